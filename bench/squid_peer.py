# bench/squid_peer.py: Debian's squid for the benchmark scripts, as a forward proxy with one
# worker and no cache, on a loopback port in a directory of its own.
import os
import shutil
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(TOP, "tests", "daemon", "e2e"))
from harness import squid_user  # noqa: E402  (the user Squid switches to as root)

READY = "Accepting HTTP Socket connections at"


def squid_path():
    """squid's path, or None; it lies in /usr/sbin, which a user's PATH may lack."""
    return shutil.which("squid") or shutil.which("squid", path="/usr/sbin:/sbin")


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
    p = procs.start(name, [squid_path(), "-N", "-f", conf], os.path.join(d, "stdout"), err)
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
