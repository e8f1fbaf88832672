# Name resolution: the DNS helper processes run as children of the daemon, requests by
# host name go through them, helpers killed from outside are marked unusable and
# look-ups go on by the direct way, an unknown name gets the DNS error page, and no
# helper outlives the daemon.
import os
import signal

from harness import process_gone, request_bytes, wait_until

DNS_FAILED = "Unable to connect to nosuch.invalid:80 (DNS lookup failed)."
# The resolver's answer for an unknown name depends on the machine's DNS set-up; a
# "try again" or "non-recoverable" answer is logged as an error.
UNKNOWN_NAME_ERROR = r"^unable to resolve hostname nosuch\.invalid \("


def helper_processes(palisar):
    """Process ids of the daemon's children that run the daemon's own program (the DNS
    helpers are forked without exec)."""
    exe = os.readlink("/proc/%d/exe" % palisar.proc.pid)
    found = []
    for task in os.listdir("/proc/%d/task" % palisar.proc.pid):
        with open("/proc/%d/task/%s/children" % (palisar.proc.pid, task)) as f:
            for pid in f.read().split():
                try:
                    if os.readlink("/proc/%s/exe" % pid) == exe:
                        found.append(int(pid))
                except FileNotFoundError:
                    pass
    return sorted(found)


def get_by_name(palisar, origin, path):
    url = "http://localhost:%d%s" % (origin.port, path)
    return palisar.request(request_bytes("GET", url, headers=[("Host", "localhost")]))


def test_four_helpers_resolve_survive_their_death_and_end_with_the_daemon(e2e, origin):
    origin.serve("/named", b"reached by name")
    e2e.expect_error(UNKNOWN_NAME_ERROR)
    palisar = e2e.start(DNSHelpers="4", DNSTTL="0")
    helpers = helper_processes(palisar)
    assert len(helpers) == 4, helpers
    assert len(palisar.log_matching(r"^dns helper \d with pid \d+ created \(fd \d+, \d+\)$",
                                    "DEBUG")) == 4
    assert palisar.log_matching("^4 dns helper processes created$", "DEBUG")

    for i in range(3):
        resp = get_by_name(palisar, origin, "/named")
        assert resp.status == 200 and resp.body == b"reached by name"
    assert len(palisar.log_matching(r"returned 1 ip address\(es\) for localhost$",
                                    "DEBUG")) == 3

    # A dead helper is noticed by the write of the next request or the end of its pipe.
    e2e.expect_error(r"^failed to (write request to|read result from) dns helper \d with pid")
    for pid in helpers:
        os.kill(pid, signal.SIGKILL)
    for i in range(3):
        resp = get_by_name(palisar, origin, "/named")
        assert resp.status == 200 and resp.body == b"reached by name", i
    unusable = palisar.log_matching(r"^marked dns helper \d with pid \d+ as unusable$", "INFO")
    assert len(unusable) == 4
    assert len(palisar.log_matching(
        "^no more dns helpers alive, restart of Ormak Palisar is required$", "WARNING")) == 1
    assert palisar.log_matching("^no usable dns helpers available, restart required$",
                                "DEBUG")
    assert len(origin.requests_for("/named")) == 6

    raw = palisar.exchange_raw(request_bytes("GET", "http://nosuch.invalid/",
                                             headers=[("Host", "nosuch.invalid")]))
    assert raw.startswith(b"HTTP/1.0 503 Service Unavailable\r\n"), raw[:200]
    assert DNS_FAILED.encode() in raw

    assert palisar.stop() == 0
    assert all(not os.path.exists("/proc/%d" % p) for p in helpers)
    assert len(palisar.log_matching(r"^dns helper \d with pid \d+ destroyed", "DEBUG")) == 4
    assert palisar.log_matching("^dns helper processes destroyed$", "DEBUG")


def test_names_are_cached_for_dnsttl_seconds(e2e, origin):
    origin.serve("/c", b"cached")
    palisar = e2e.start(DNSHelpers="2", DNSTTL="300")
    for _ in range(3):
        assert get_by_name(palisar, origin, "/c").body == b"cached"
    assert len(palisar.log_matching(r"returned 1 ip address\(es\) for localhost$")) == 1
    assert len(palisar.log_matching("^valid DNS cache entry found for localhost$")) == 2


def test_no_helpers_resolve_directly(e2e, origin):
    origin.serve("/direct", b"direct")
    palisar = e2e.start(DNSHelpers="0", DNSTTL="0")
    assert helper_processes(palisar) == []
    assert get_by_name(palisar, origin, "/direct").body == b"direct"
    assert not palisar.log_matching("dns helper")
    assert not palisar.log_matching("no usable dns helpers")
    wait_until(lambda: origin.requests_for("/direct"), "the request at the origin")


# A helper that never answers (its resolver hangs; here it is stopped) holds neither a
# request nor the daemon past a stop request: the request's wait ends at the stop and the
# helper, which would never read the end of its pipe, is killed. Without that the stop
# waited for the helper's answer (two minutes) and then for its exit (for ever).
STOP_BOUND = 30


def test_a_helper_that_never_answers_does_not_hold_the_stop(e2e, origin):
    palisar = e2e.start(DNSHelpers="1", DNSTTL="0")
    [helper] = helper_processes(palisar)
    os.kill(helper, signal.SIGSTOP)
    try:
        client = palisar.connect()
        client.send(request_bytes("GET", "http://localhost:%d/never" % origin.port,
                                  headers=[("Host", "localhost")]))
        palisar.wait_log(r"^pass host name localhost to dns helper 1 with pid %d" % helper,
                         "DEBUG")
        assert palisar.stop(limit=STOP_BOUND) == 0, palisar.stderr()
        client.close()
        wait_until(lambda: process_gone(helper), "the helper to be gone")
    finally:
        if not process_gone(helper):
            os.kill(helper, signal.SIGCONT)  # lets a helper left behind read its pipe's end
    assert not origin.requests_for("/never")
