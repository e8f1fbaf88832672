/* Logging of the HTTP session's catalogue messages, with the English text used while the catalogue lacks an entry. */
#ifndef DAEMON_HTTP_LOG_H
#define DAEMON_HTTP_LOG_H

/* Logs catalogue message msgid at level and sub-level with nargs (kind, value) pairs
 * (kinds as log_msg takes them). When the message passes the log's filter but the
 * catalogue cannot render it, english (with "{n}" placeholders) is filled in and
 * logged as an access-style line instead. Safe from any thread. */
void http_log_msg(int sublevel, int level, int msgid, const char *english, int nargs, ...);

#endif
