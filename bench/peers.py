# bench/peers.py: the outside programs the benchmark scripts start beside kspalisar: nginx as
# the origin, and Debian's squid as a forward proxy with one worker and no cache, each on a
# loopback port in a directory of its own.
import grp
import os
import pwd
import shutil
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(TOP, "tests", "daemon", "e2e"))
from harness import squid_user  # noqa: E402  (the user Squid switches to as root)

READY = "Accepting HTTP Socket connections at"


def tool_path(name):
    """The program's path, or None; nginx and squid lie in /usr/sbin, which a user's PATH
    may lack."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def nginx_config(nd, port, root, workers):
    """nginx.conf text: in the foreground, its files under nd, serving root on
    127.0.0.1:port with keep-alive and no access log."""
    user = ""
    if os.geteuid() == 0:
        # Workers keep the caller's account instead of dropping to "nobody".
        user = "user %s %s;" % (pwd.getpwuid(os.getuid()).pw_name,
                                grp.getgrgid(os.getgid()).gr_name)
    return """daemon off;
%(user)s
worker_processes %(workers)d;
pid %(nd)s/nginx.pid;
error_log %(nd)s/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60;
  keepalive_requests 1000000;
  client_body_temp_path %(nd)s/body;
  proxy_temp_path %(nd)s/proxy;
  fastcgi_temp_path %(nd)s/fastcgi;
  uwsgi_temp_path %(nd)s/uwsgi;
  scgi_temp_path %(nd)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
  }
}
""" % {"user": user, "workers": workers, "nd": nd, "port": port, "root": root}


def icap_lines(port, service):
    """Lines that send every response (RESPMOD) to the ICAP service at
    icap://127.0.0.1:port/service, persistent ICAP connections, no bypass."""
    return ["icap_enable on", "icap_persistent_connections on",
            "icap_service bench_resp respmod_precache icap://127.0.0.1:%d/%s bypass=off"
            % (port, service),
            "adaptation_access bench_resp allow all"]


def start_squid(procs, tmp, name, port, lines, failure):
    """Starts squid -N on 127.0.0.1:port with its files in tmp/name: 1 worker, no cache
    (no disk cache, "cache deny all"), no access log, requests from 127.0.0.1 allowed,
    and the further configuration lines. procs.start runs it (stopped with the script's
    other children); ready once its cache.log says it accepts on the port; a start that
    fails raises failure(text)."""
    d = os.path.join(tmp, name)
    os.makedirs(d)
    user = None
    if os.geteuid() == 0:
        # Squid started as root switches to an unprivileged user, who must write here.
        user = squid_user()
        if user is None:
            raise failure("squid started as root needs an unprivileged user (proxy, nobody)")
        os.chmod(d, 0o755)
        os.chown(d, user.pw_uid, user.pw_gid)
    cache_log = os.path.join(d, "cache.log")
    conf = os.path.join(d, "squid.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "http_port 127.0.0.1:%d" % port, "workers 1",
            "pid_filename %s/squid.pid" % d, "cache_log %s" % cache_log,
            "access_log none", "coredump_dir %s" % d, "netdb_filename none",
            "cache deny all", "cache_mem 8 MB", "debug_options ALL,1",
            "visible_hostname localhost", "shutdown_lifetime 0 seconds",
            "pinger_enable off", "dns_nameservers 127.0.0.1",
            "acl bench_client src 127.0.0.1"] + list(lines) + [
            "http_access allow bench_client", "http_access deny all"]
            + (["cache_effective_user %s" % user.pw_name] if user else [])) + "\n")
    err = os.path.join(d, "stderr")
    p = procs.start(name, [tool_path("squid"), "-N", "-f", conf], os.path.join(d, "stdout"), err)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(cache_log, errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        if READY in text and ":%d " % port in text:
            return p
        if p.poll() is not None or "Address already in use" in text:
            break
        time.sleep(0.1)
    with open(err, errors="replace") as f:
        raise failure("%s did not start on 127.0.0.1:%d:\n%s%s" % (
            name, port, "".join(text.splitlines(True)[-20:]), f.read()[-2000:]))
