/* urlcheck-tool: starts the URL-check front end as the daemon's URL filter does, rates
 * each URL with a session of its own and prints "<status> <category>" per URL. */
#include "urlrating/urlrating.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: urlcheck-tool [--local DIR] [--online SERVERS] [--user U --password P] [--ca FILE]\n"
    "                     [--proxy HOST:PORT [--proxy-user U --proxy-password P]]\n"
    "                     [--cache-file PATH] [URL...]\n";

// A null field means that the option was not given. The pointers refer to argv, so nothing here is
// freed.
struct Options {
  const char *local = nullptr, *online = nullptr, *user = nullptr, *password = nullptr;
  const char *ca = nullptr, *proxy = nullptr, *proxy_user = nullptr, *proxy_password = nullptr;
  const char *cache_file = nullptr;
  std::vector<const char *> urls;
};

bool parse(int argc, char **argv, Options *o) {
  // Pairs each option name with the address of its field, so a new option needs a field and a row
  // here. An option given twice keeps its last value.
  const struct {
    const char *name;
    const char **field;
  } table[] = {{"--local", &o->local},           {"--online", &o->online},
               {"--user", &o->user},             {"--password", &o->password},
               {"--ca", &o->ca},                 {"--proxy", &o->proxy},
               {"--proxy-user", &o->proxy_user}, {"--proxy-password", &o->proxy_password},
               {"--cache-file", &o->cache_file}};
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (strncmp(arg, "--", 2) != 0) {
      o->urls.push_back(arg);
      continue;
    }
    bool known = false;
    for (const auto &t : table) {
      if (strcmp(arg, t.name) != 0) continue;
      // The next argument is taken as the value even if it starts with "--". arg still holds the
      // option name after the step forward, so the remaining rows are compared with the name and
      // not with the value.
      if (i + 1 >= argc) return false;
      *t.field = argv[++i];
      known = true;
    }
    if (!known) return false;
  }
  return true;
}

/* What start() was doing when it failed, for the error message. */
struct Step {
  // The default names the library itself, which covers a failure of InitURLCheck before any other
  // step is set. name can become null, for instance when no --ca is given.
  const char *what = "URL-check library";
  const char *name = "";
};

/* Steps 1 to 3 of the daemon's URL filter start; *step names the failing one. */
int start(const Options &o, Step *step) {
  // Each *step is set before its call, so an early return leaves the failing one named. The local
  // database is loaded before the cloud settings, so a bad --local ends the start first.
  int rc = InitURLCheck();
  if (rc != 0) return rc;
  if (o.online) SetUseOnline(nullptr, 1);
  if (o.local) {
    SetUseLocal(nullptr, 1);
    *step = {"local database", o.local};
    if ((rc = LoadLocalDB(o.local)) != 0) return rc;
  }
  if (o.online) {
    *step = {"cloud service", o.online};
    if ((rc = SetServiceAddress(nullptr, o.online, o.user, o.password)) != 0) return rc;
    *step = {"CA certificate", o.ca};
    if (o.ca && (rc = SetCACertificate(nullptr, o.ca)) != 0) return rc;
    *step = {"proxy", o.proxy ? o.proxy : "(none)"};
    // The proxy is set in both cases, so a start without --proxy states that explicitly too.
    rc = o.proxy ? SetProxyAddress(nullptr, o.proxy, 0, o.proxy_user, o.proxy_password)
                 : SetProxyAddress(nullptr, "", 4, nullptr, nullptr);
    if (rc != 0) return rc;
  }
  *step = {"cache file", o.cache_file};
  if (o.cache_file && (rc = SetCacheFile(o.cache_file)) != 0) return rc;
  if (o.online) {
    *step = {"cloud service", o.online};
    // A trial session, so that a wrong server or password shows at start and not at the first URL.
    // The whitelist is only updated if the session could be applied, and the session is destroyed
    // either way.
    URLCheckSession *s = CreateURLCheckSession();
    if (!s) return -3;
    rc = ApplyURLCheckSession(s);
    if (rc == 0) rc = UpdateWhitelist(s);
    DestroyURLCheckSession(&s);
    // Having nothing new to fetch counts as a successful start.
    if (rc == URLCHECK_NOUPDATE) rc = 0;
  }
  return rc;
}

/* The cause behind a start result, worded for the operator. */
const char *cause(int rc) {
  // Returns fixed texts that the caller must not free. A code without a case of its own gives
  // "failed", and main prints the number beside it.
  switch (rc) {
    case URLCHECK_NOMUTEX: return "cannot create the local library's lock";
    case URLCHECK_NOCLOUD: return "cannot start the cloud library";
    case URLCHECK_DB_OPEN: return "a database file is missing or cannot be opened";
    case URLCHECK_DB_READ: return "a database file cannot be read or its header is malformed";
    case URLCHECK_DB_FORMAT: return "a database file has an unsupported format or version";
    case -2: return "invalid argument";
    case -3: return "out of memory";
    case -4: return "the service is unavailable (HTTP 503)";
    case -5: return "authentication failed: check --user and --password";
    case -7: return "no server given";
    case -8: return "cannot use the cache file";
    case -11: return "unexpected answer from the service";
    case -21: return "read error on the connection";
    case -22: return "cannot connect to the server, or it refused the request";
    case -23: return "cannot resolve the server's name";
    case -24: return "the server did not answer in time";
    case -25: return "cannot open the file";
    case -28: return "the server's certificate is not trusted: check --ca";
    case -29: return "TLS handshake failed";
    default: return "failed";
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fputs(kUsage, stderr);
    return 1;
  }
  Step step;
  int rc = start(o, &step);
  if (rc != 0) {
    fprintf(stderr, "start failed: %d (%s %s: %s)\n", rc, step.what,
            step.name ? step.name : "", cause(rc));
    // Also runs when the start stopped half-way, so what the earlier steps set up is shut down.
    ShutdownURLCheck();
    return 1;
  }
  for (const char *url : o.urls) {
    URLCheckSession *s = CreateURLCheckSession();
    URLCategory category = 0;
    // Stays -3, the code for out of memory, if no session can be created. category likewise stays
    // 0 unless CheckURL sets it.
    int status = -3;
    if (s) {
      status = ApplyURLCheckSession(s);
      // The URL is checked only if the session could be applied; otherwise the error from that
      // step is printed as the status.
      if (status == 0) status = CheckURL(s, url, &category);
      DestroyURLCheckSession(&s);
    }
    printf("%d %d\n", status, category);
    // Flushed per URL, so a program reading through a pipe gets each line before the next check
    // starts.
    fflush(stdout);
  }
  ShutdownURLCheck();
  // The exit status only tells that the start worked. A failed check shows in its own line.
  return 0;
}
