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

struct Options {
  const char *local = nullptr, *online = nullptr, *user = nullptr, *password = nullptr;
  const char *ca = nullptr, *proxy = nullptr, *proxy_user = nullptr, *proxy_password = nullptr;
  const char *cache_file = nullptr;
  std::vector<const char *> urls;
};

bool parse(int argc, char **argv, Options *o) {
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
      if (i + 1 >= argc) return false;
      *t.field = argv[++i];
      known = true;
    }
    if (!known) return false;
  }
  return true;
}

/* Steps 1 to 3 of the daemon's URL filter start. */
int start(const Options &o) {
  int rc = InitURLCheck();
  if (rc != 0) return rc;
  if (o.online) SetUseOnline(nullptr, 1);
  if (o.local) {
    SetUseLocal(nullptr, 1);
    if ((rc = LoadLocalDB(o.local)) != 0) return rc;
  }
  if (o.online) {
    if ((rc = SetServiceAddress(nullptr, o.online, o.user, o.password)) != 0) return rc;
    if (o.ca && (rc = SetCACertificate(nullptr, o.ca)) != 0) return rc;
    rc = o.proxy ? SetProxyAddress(nullptr, o.proxy, 0, o.proxy_user, o.proxy_password)
                 : SetProxyAddress(nullptr, "", 4, nullptr, nullptr);
    if (rc != 0) return rc;
  }
  if (o.cache_file && (rc = SetCacheFile(o.cache_file)) != 0) return rc;
  if (o.online) {
    URLCheckSession *s = CreateURLCheckSession();
    if (!s) return -3;
    rc = ApplyURLCheckSession(s);
    if (rc == 0) rc = UpdateWhitelist(s);
    DestroyURLCheckSession(&s);
    if (rc == URLCHECK_NOUPDATE) rc = 0;
  }
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fputs(kUsage, stderr);
    return 1;
  }
  int rc = start(o);
  if (rc != 0) {
    fprintf(stderr, "start failed: %d\n", rc);
    ShutdownURLCheck();
    return 1;
  }
  for (const char *url : o.urls) {
    URLCheckSession *s = CreateURLCheckSession();
    URLCategory category = 0;
    int status = -3;
    if (s) {
      status = ApplyURLCheckSession(s);
      if (status == 0) status = CheckURL(s, url, &category);
      DestroyURLCheckSession(&s);
    }
    printf("%d %d\n", status, category);
    fflush(stdout);
  }
  ShutdownURLCheck();
  return 0;
}
