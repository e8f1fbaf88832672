/* Progress messages of a held download: the redirect (302, or 404 once aborted), the refresh page from the progress templates, and the built-in page. */
#include "daemon/progress/progress.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "daemon/core/log.h"
#include "daemon/core/product.h"
#include "daemon/core/util.h"
#include "daemon/net/sock.h"
#include "daemon/pages/template.h"

namespace {

// Builds and sends what a waiting client sees of its held download. progress_send_message_for is
// the way in: under the object's lock it chooses between a redirect to the progress URL and a
// refresh page, and counts the message once it is sent. Pages come from a template, whose open
// variables progress_tpl_var_provider fills from the object, or are written out in code when no
// template is found. Heads and built-in bodies are collected in a Text, which remembers a failure
// so that it can be checked once at the end.
enum { MSG_TEMPLATE_FAILED = 10803 /* failed to parse template for progress message */ };

const char DOCTYPE[] = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";

/* The progress pages' variables, in their row order. */
const TemplateVar PROGRESS_VARS[] = {
    {TPL_VAR_PRODUCT_NAME, "PRODUCT_NAME", nullptr, 0},
    {TPL_VAR_PRODUCT_VERSION, "PRODUCT_VERSION", nullptr, 0},
    {TPL_VAR_PROXY_HOST, "PROXY_HOST", nullptr, 0},
    {TPL_VAR_PROXY_DOMAIN, "PROXY_DOMAIN", nullptr, 0},
    {TPL_VAR_REQUESTED_URL, "REQUESTED_URL", nullptr, 0},
    {TPL_VAR_REQUESTED_FILE, "REQUESTED_FILE", nullptr, 0},
    {TPL_VAR_PROGRESS_URL, "PROGRESS_URL", nullptr, 0},
    {TPL_VAR_PROGRESS_LINK_TEXT, "PROGRESS_LINK_TEXT", nullptr, 0},
    {TPL_VAR_PROGRESS_SAVEAS_FILENAME, "PROGRESS_SAVEAS_FILENAME", nullptr, 0},
    {TPL_VAR_REFRESH_URL, "REFRESH_URL", nullptr, 0},
    {TPL_VAR_REFRESH_LINK_TEXT, "REFRESH_LINK_TEXT", nullptr, 0},
    {TPL_VAR_PROGRESS_STATUS, "PROGRESS_STATUS", nullptr, 0},
    {TPL_VAR_DATA_SIZE, "DATA_SIZE", nullptr, 0},
    {TPL_VAR_DATA_RECEIVED, "DATA_RECEIVED", nullptr, 0},
    {TPL_VAR_DATA_PERCENT_RECEIVED, "DATA_PERCENT_RECEIVED", nullptr, 0},
    {TPL_VAR_DOWNLOAD_RATE, "DOWNLOAD_RATE", nullptr, 0},
    {0, nullptr, nullptr, 0}};

/* A growing heap text; ok turns 0 once memory ran short. */
struct Text {
    char *s = nullptr;
    // Once 0 it stays 0 and later adds do nothing, so calls can be chained freely and checked at
    // the end.
    int ok = 1;
    ~Text() { free(s); }
    Text &add(const char *t)
    {
        if (ok && util_str_append(&s, t != nullptr ? t : "") != 0)
            ok = 0;
        return *this;
    }
    /* Adds t HTML-escaped. */
    Text &esc(const char *t)
    {
        // A failed escape clears ok before add runs, so the text is not added raw in its place.
        char *e = util_html_escape(t != nullptr ? t : "");
        if (e == nullptr)
            ok = 0;
        add(e);
        free(e);
        return *this;
    }
    Text &fmt(const char *f, unsigned long long v)
    {
        char buf[96];
        snprintf(buf, sizeof buf, f, v);
        return add(buf);
    }
    // On success s is cleared, so the caller owns the text and the destructor has nothing to free.
    // After a failure null comes back and the destructor frees the partial text.
    char *take()
    {
        char *t = ok ? s : nullptr;
        if (ok)
            s = nullptr;
        return t;
    }
};

char *save_name(const ProgressObject *o)
{
    return progress_save_name(o->url);
}

/* The connection lines of a head by the object's mode, for a body of len bytes. */
void connection_lines(Text &head, int mode, size_t len)
{
    switch (mode) {
    case PROGRESS_CONN_CLOSE:
        head.add("Connection: close\r\n");
        // A closing connection itself marks the end of the body, so the length is left out.
        // Keep-alive modes and unknown ones break out to the Content-Length line.
        return;
    case PROGRESS_CONN_KEEP_ALIVE:
        head.add("Connection: keep-alive\r\n");
        break;
    case PROGRESS_CONN_PROXY_CLOSE:
        head.add("Proxy-Connection: close\r\n");
        return;
    case PROGRESS_CONN_PROXY_KEEP_ALIVE:
        head.add("Proxy-Connection: keep-alive\r\n");
        break;
    default:
        break;
    }
    head.fmt("Content-Length: %llu\r\n", (unsigned long long)len);
}

/* Sends head and body (the head alone for a HEAD request, whose answer has no body);
 * on success the message time is now. */
int send_message_text(ProgressObject *o, Socket *socket, const char *head, const char *body,
                      bool head_only)
{
    int rc = sock_send_strings(socket, head, head_only ? nullptr : body);
    if (rc < 0)
        return rc;
    o->last_sent = time(nullptr);
    return 0;
}

/* The head of a refresh page (status line to the empty line). */
int page_head(ProgressObject *o, Socket *socket, Text &head, size_t body_len)
{
    head.add("HTTP/1.0 200 OK\r\n");
    // An aborted download, or a complete one without auto_send, gets no Refresh line, so the
    // browser stays on the page. A complete one with auto_send reloads after 1 second, the others
    // after refresh_interval.
    if (!(o->status == PROGRESS_ABORTED || (o->status == PROGRESS_COMPLETE && !o->auto_send))) {
        head.fmt("Refresh: %llu", o->status == PROGRESS_COMPLETE ? 1ULL
                                                                 : (unsigned long long)o->refresh_interval);
        // Without a url the browser reloads the address it is at. With no_redirect it may not have
        // been sent to the progress URL yet, so the line has to name it.
        if (o->no_redirect) {
            char *url = progress_url(o, socket, o->status);
            if (url == nullptr)
                return -1;
            head.add("; url=").add(url);
            free(url);
        }
        head.add("\r\n");
    }
    head.add("Cache-Control: no-cache\r\nContent-Type: text/html\r\n");
    connection_lines(head, o->connection_mode, body_len);
    head.add("\r\n");
    return head.ok ? 0 : -1;
}

/* One hidden form field. */
void hidden(Text &b, const char *name, const char *value)
{
    b.add("     <INPUT type=\"hidden\" name=\"").add(name).add("\" value=\"").esc(value).add("\">\n");
}

/* The action form of the built-in page for status (1 abort, 3 get file). */
void action_form(Text &b, ProgressObject *o, Socket *socket, int status)
{
    // The URL carries the status that the button asks for, not the present one. Without a progress
    // host the form goes to the raw URL of the request, and the hidden fields below name the
    // object and the wanted status instead.
    char *action = o->progress_host != nullptr
                       ? progress_url(o, socket, status == PROGRESS_COMPLETE ? 3 : 4)
                       : strdup(o->url->raw != nullptr ? o->url->raw : "");
    b.add("   <TD>\n    <FORM action=\"").esc(action).add("\">\n");
    free(action);
    if (o->progress_host == nullptr) {
        char id[24];
        snprintf(id, sizeof id, "%lu", o->key.id);
        hidden(b, PROGRESS_KEY_ID, id);
        hidden(b, PROGRESS_KEY_CRC, o->key.crc);
        hidden(b, PROGRESS_KEY_STATUS, status == PROGRESS_COMPLETE ? "complete" : "aborted");
    }
    if (status == PROGRESS_COMPLETE) {
        char *file = save_name(o);
        hidden(b, PROGRESS_KEY_FILE, file);
        free(file);
        b.add("     <INPUT type=\"submit\" value=\"Get file...\">\n    </FORM>\n   </TD>\n");
    } else {
        b.add("     <INPUT type=\"submit\" value=\"Abort download\">\n    </FORM>\n   </TD>\n");
    }
}

/* A table row of the built-in page. */
void row(Text &b, const char *label, const char *value_html)
{
    // Both texts go in as HTML without escaping, so a value that may hold markup characters must
    // be escaped by the caller.
    b.add("  <TR>\n   <TD>").add(label).add("</TD>\n   <TD>").add(value_html).add("</TD>\n  </TR>\n");
}

/* Sends a page body (taken over and freed) under its head. */
int send_page_text(ProgressObject *o, Socket *socket, char *body, bool head_only)
{
    Text head;
    // The length is that of the whole body even when only the head is sent, since the answer to
    // HEAD describes the same page as GET. body must not be null.
    int rc = page_head(o, socket, head, strlen(body));
    if (rc == 0)
        rc = send_message_text(o, socket, head.s, body, head_only);
    free(body);
    return rc;
}

int send_builtin_page(ProgressObject *o, Socket *socket, bool head_only)
{
    Text b;
    char *file = save_name(o);
    // progress_shorten gives null for a name that needs no cut; the full name is used then.
    char *title_file = file != nullptr && strlen(file) > 40 ? progress_shorten(file, 40) : nullptr;
    b.add(DOCTYPE).add("<!-- HTML progress message generated by " PRODUCT_NAME " " PRODUCT_VERSION
                       " -->\n<HTML>\n<HEAD>\n <TITLE>");
    b.add(progress_status_word(o->status)).add(" (").esc(title_file != nullptr ? title_file : file);
    b.add(")</TITLE>\n");
    free(title_file);
    b.add(" <STYLE type=\"text/css\">\n <!--\n   table { border: 0; }\n   td { font-family: "
          "monospace; white-space: nowrap; padding-left: 2px; padding-right: 8px; padding-top: "
          "4px; padding-bottom: 2px; }\n -->\n </STYLE>\n");
    if (o->top_location)
        b.add(" <SCRIPT type=\"text/javascript\">\n <!--\n   if (top!=self)\n     "
              "top.location=self.location;\n //-->\n </SCRIPT>\n");
    b.add("</HEAD>\n<BODY>\n <H4>" PRODUCT_NAME);
    if (o->status == PROGRESS_COMPLETE)
        b.add(" has completed your request.</H4>\n");
    else if (o->status == PROGRESS_ABORTED)
        b.add(": Download aborted!</H4>\n");
    else
        b.add(" is processing your request, please wait ...</H4>\n");
    b.add(" <TABLE>\n");
    char *url = url_to_string(o->url, URL_TEXT_USER);
    // The URL is cut first and escaped afterwards, because a cut through escaped text could split
    // a character entity in two.
    char *short_url = url != nullptr ? progress_shorten(url, 70) : nullptr;
    char *shown = util_html_escape(short_url != nullptr ? short_url : (url != nullptr ? url : ""));
    b.add("  <TR>\n   <TD>Requested file: </TD>\n   <TD> ").add(shown).add("</TD>\n  </TR>\n");
    free(shown);
    free(short_url);
    free(url);
    char num[32];
    // 0 means the size is unknown. The row is left out then, and so is the bar below, where the
    // size is the divisor.
    if (o->expected_size > 0) {
        snprintf(num, sizeof num, "%" PRIu64, o->expected_size);
        row(b, "Expected bytes: ", num);
    }
    snprintf(num, sizeof num, "%" PRIu64, o->received);
    row(b, "Received bytes: ", num);
    row(b, "Current status: ", progress_status_word(o->status));
    if (o->expected_size > 0) {
        // 300 of 1200 bytes gives 25: a blue cell of 25% and a grey one for the rest. 0 and 100
        // take one full-width cell instead of a pair.
        int p = (int)(o->received * 100 / o->expected_size);
        b.add("  <TR>\n   <TD>Progress: </TD>\n   <TD>\n    <TABLE border=\"0\" width=\"100%\" "
              "bgcolor=\"#FFFFFF\">\n     <TR>\n");
        if (p == 0)
            b.add("      <TD width=\"100%\" bgcolor=\"#EEEEEE\">&#160;</TD>\n");
        else if (p == 100)
            b.add("      <TD width=\"100%\" bgcolor=\"#0000FF\">&#160;</TD>\n");
        else
            b.fmt("      <TD width=\"%llu", (unsigned long long)p)
                .add("%\" bgcolor=\"#0000FF\">&#160;</TD>\n      <TD width=\"*\" "
                     "bgcolor=\"#EEEEEE\">&#160;</TD>\n");
        b.add("     </TR>\n    </TABLE>\n   </TD>\n  </TR>\n");
    }
    b.add("  <TR>\n");
    if (o->status == PROGRESS_COMPLETE || o->status == PROGRESS_ABORTED) {
        b.add("   <TD>&#160;</TD>\n");
    } else {
        char *refresh = progress_url(o, socket, o->status);
        if (refresh == nullptr) {
            free(file);
            return -1;
        }
        b.add("   <TD><A href=\"").esc(refresh).add("\">Refresh</A></TD>\n");
        free(refresh);
    }
    // Abort is offered only while downloading, and the file only for a complete download that is
    // not blocked. Otherwise an empty cell keeps the row at two columns.
    if (o->status == PROGRESS_DOWNLOADING)
        action_form(b, o, socket, PROGRESS_DOWNLOADING);
    else if (o->status == PROGRESS_COMPLETE && !o->blocked)
        action_form(b, o, socket, PROGRESS_COMPLETE);
    else
        b.add("   <TD>&#160;</TD>\n");
    b.add("  </TR>\n </TABLE>\n <HR/>\n <I>Generated by " PRODUCT_NAME " " PRODUCT_VERSION
          "</I>\n</BODY>\n</HTML>\n");
    free(file);
    char *body = b.take();
    if (body == nullptr)
        return -1;
    return send_page_text(o, socket, body, head_only);
}

int template_for(const ProgressObject *o)
{
    switch (o->status) {
    case PROGRESS_DOWNLOADING:
        return TPL_PROGRESS_DOWNLOADING;
    case PROGRESS_SCANNING:
        return TPL_PROGRESS_SCANNING;
    case PROGRESS_COMPLETE:
        // A blocked download keeps the scanning template even when complete, in line with
        // send_page, which gives it no link to the file.
        return o->blocked ? TPL_PROGRESS_SCANNING : TPL_PROGRESS_COMPLETE;
    case PROGRESS_ABORTED:
        return TPL_PROGRESS_ABORTED;
    default:
        return TPL_PROGRESS;
    }
}

int send_page(ProgressObject *o, Socket *socket, bool head_only)
{
    char *current = progress_url(o, socket, o->status);
    if (current == nullptr)
        return -1;
    char *tpl = tpl_get(template_for(o));
    // The choice falls back twice: from the template of the status to the general one, then to the
    // built-in page.
    if (tpl == nullptr)
        tpl = tpl_get(TPL_PROGRESS);
    if (tpl == nullptr) {
        free(current);
        return send_builtin_page(o, socket, head_only);
    }
    // PROGRESS_VARS is shared and constant, so the values of this message go into a copy. Rows not
    // set here are left to progress_tpl_var_provider.
    TemplateVar *table = tpl_table_copy(PROGRESS_VARS);
    char *action = nullptr;
    const char *link = "";
    if (o->status == PROGRESS_DOWNLOADING) {
        action = progress_url(o, socket, PROGRESS_ABORTED);
        link = "Abort download";
    } else if (o->status == PROGRESS_COMPLETE && !o->blocked) {
        /* A blocked download is not offered: its link would only fetch the alert. */
        action = progress_url(o, socket, PROGRESS_COMPLETE);
        link = "Get file...";
    }
    int final = o->status == PROGRESS_COMPLETE || o->status == PROGRESS_ABORTED;
    char *body = nullptr;
    if (table != nullptr) {
        tpl_table_set(table, TPL_VAR_PROGRESS_URL, action != nullptr ? action : "");
        tpl_table_set(table, TPL_VAR_PROGRESS_LINK_TEXT, link);
        tpl_table_set(table, TPL_VAR_REFRESH_URL, final ? "" : current);
        tpl_table_set(table, TPL_VAR_REFRESH_LINK_TEXT, final ? "" : "Refresh");
        body = tpl_expand(tpl, table, progress_tpl_var_provider, o, TPL_HTML);
    }
    free(table);
    free(action);
    free(tpl);
    free(current);
    if (body == nullptr) {
        log_msg(4, KSLOG_ERROR, MSG_TEMPLATE_FAILED, 0);
        return -1;
    }
    return send_page_text(o, socket, body, head_only);
}

int send_redirect(ProgressObject *o, Socket *socket, bool head_only)
{
    char *url = progress_url(o, socket, o->status);
    if (url == nullptr)
        return -1;
    char *file = save_name(o);
    Text b;
    b.add(DOCTYPE)
        .add("<!-- HTTP redirect message generated by " PRODUCT_NAME " " PRODUCT_VERSION
             " -->\n<HTML>\n<HEAD>\n <TITLE>")
        .add(progress_status_word(o->status))
        .add(" (")
        .esc(file)
        .add(")</TITLE>\n</HEAD>\n<BODY>\n <H4>The document has moved <A HREF=\"")
        .esc(url)
        .add("\">here</A></H4>\n <HR/>\n <I>Generated by " PRODUCT_NAME " " PRODUCT_VERSION
             "</I>\n</BODY>\n</HTML>\n");
    free(file);
    char *body = b.take(); /* without memory for it the message goes out bodiless */
    Text head;
    // An aborted download is answered with 404 and no Location, so the browser does not follow on
    // by itself; the body still links to the progress URL.
    if (o->status == PROGRESS_ABORTED)
        head.add("HTTP/1.0 404 Not Found\r\n");
    else
        head.add("HTTP/1.0 302 Found\r\nLocation: ").add(url).add("\r\n");
    head.add("Cache-Control: no-cache\r\n");
    if (body != nullptr)
        head.add("Content-Type: text/html\r\n");
    connection_lines(head, o->connection_mode, body != nullptr ? strlen(body) : 0);
    head.add("\r\n");
    free(url);
    int rc = head.ok ? send_message_text(o, socket, head.s, body, head_only) : -1;
    free(body);
    return rc;
}

/* Machine names for PROXY_HOST and PROXY_DOMAIN. */
char *machine_name(int domain)
{
    char buf[256] = "";
    int rc = domain ? getdomainname(buf, sizeof buf - 1) : gethostname(buf, 32);
    if (rc != 0)
        return nullptr;
    // gethostname need not terminate a name that it cuts, so the last byte is set here. Host names
    // keep at most 31 characters, domain names 255.
    buf[domain ? 255 : 31] = '\0';
    return strdup(buf);
}

} // namespace

// Gives the value of one table row as heap text for the caller to free, or null on failure and for
// rows it does not handle, such as the link rows that send_page sets itself. It takes no lock:
// send_page passes the object on while progress_send_message_for holds it.
char *progress_tpl_var_provider(const TemplateVar *table, int row, void *context)
{
    const ProgressObject *o = static_cast<const ProgressObject *>(context);
    char num[32];
    switch (table[row].id) {
    case TPL_VAR_PRODUCT_NAME:
        return strdup(PRODUCT_NAME);
    case TPL_VAR_PRODUCT_VERSION:
        return strdup(PRODUCT_VERSION);
    case TPL_VAR_PROXY_HOST:
        return machine_name(0);
    case TPL_VAR_PROXY_DOMAIN:
        return machine_name(1);
    case TPL_VAR_REQUESTED_URL: {
        char *url = url_to_string(o->url, URL_TEXT_USER);
        char *shorter = url != nullptr ? progress_shorten(url, 70) : nullptr;
        if (shorter == nullptr)
            return url;
        free(url);
        return shorter;
    }
    case TPL_VAR_REQUESTED_FILE: {
        const char *f = o->url != nullptr && o->url->file_name != nullptr ? o->url->file_name : "";
        char *shorter = progress_shorten(f, 40);
        return shorter != nullptr ? shorter : strdup(f);
    }
    case TPL_VAR_PROGRESS_SAVEAS_FILENAME:
        return save_name(o);
    case TPL_VAR_PROGRESS_STATUS:
        return strdup(progress_status_word(o->status));
    case TPL_VAR_DATA_SIZE:
        if (o->expected_size == 0)
            return strdup("unknown");
        snprintf(num, sizeof num, "%" PRIu64, o->expected_size);
        return strdup(num);
    case TPL_VAR_DATA_RECEIVED:
        snprintf(num, sizeof num, "%" PRIu64, o->received);
        return strdup(num);
    case TPL_VAR_DATA_PERCENT_RECEIVED: {
        uint64_t p = 0;
        // 50 of 20000 bytes would come to 0 and is raised to 1, so 0 is shown only for an unknown
        // size. A quotient above 100000 skips the multiplication and gives 9999999; one of exactly
        // 100000 would give at least 10000000 and is cut to the same limit.
        if (o->expected_size > 0) {
            p = o->received / o->expected_size > 100000 ? 9999999
                                                         : o->received * 100 / o->expected_size;
            if (p < 1)
                p = 1;
            if (p > 9999999)
                p = 9999999;
        }
        snprintf(num, sizeof num, "%" PRIu64, p);
        return strdup(num);
    }
    default:
        return nullptr;
    }
}

// Null means either a failure or a text that already fits, so callers go on with the original.
// Otherwise both ends are kept around three dots: for n = 40 part is 19, and the result has 19 + 3
// + 19 = 41 characters.
char *progress_shorten(const char *text, size_t n)
{
    if (text == nullptr || n < 4)
        return nullptr;
    size_t len = strlen(text);
    if (len <= n)
        return nullptr;
    size_t part = n / 2 - 1;
    char *out = static_cast<char *>(malloc(part * 2 + 4));
    if (out == nullptr)
        return nullptr;
    memcpy(out, text, part);
    memcpy(out + part, "...", 3);
    memcpy(out + part + 3, text + len - part, part);
    out[part * 2 + 3] = '\0';
    return out;
}

int progress_send_message(ProgressObject *o, Socket *socket, int type)
{
    return progress_send_message_for(o, socket, type, 0);
}

// A type of 0 stands for the object's own type. The lock covers the choice, the sending and the
// bookkeeping; the senders above use the object's fields without locking, so they must be entered
// from here.
int progress_send_message_for(ProgressObject *o, Socket *socket, int type, int head_only)
{
    if (o == nullptr || socket == nullptr)
        return -1;
    pthread_mutex_lock(&o->lock);
    int t = type != 0 ? type : o->type;
    int rc;
    // A refresh download opens with a redirect that brings the browser to the progress URL, and
    // pages follow once a message has been sent. no_redirect gives the page from the first message
    // on, and a refresh interval of 0 stays with redirects.
    if ((o->messages_sent != 0 || o->no_redirect) && t == PROGRESS_TYPE_REFRESH &&
        o->refresh_interval != 0)
        rc = send_page(o, socket, head_only != 0);
    else
        rc = send_redirect(o, socket, head_only != 0);
    // A failed send leaves the count alone, so after a failed first message the next try still
    // opens with the redirect.
    if (rc == 0) {
        o->last_status_sent = o->status;
        o->messages_sent++;
    }
    pthread_mutex_unlock(&o->lock);
    return rc;
}
