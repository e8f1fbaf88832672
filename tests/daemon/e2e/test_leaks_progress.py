# Downloads held behind progress redirects whose clients leave leave nothing behind (the
# table and its checks: test_leaks.py).
import test_leaks as leaks
from harness import WAIT, Client, request_bytes


def progress_not_followed(p):
    """A download held behind progress redirects whose client never comes back."""
    release = p.hold_drip()
    with Client(p.daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", p.origin.url("/drip.bin")))
        assert c.response().status == 302
    release.set()


def progress_followed_then_gone(p):
    """The client follows the redirect while the download runs, and leaves at once."""
    release = p.hold_drip()
    with Client(p.daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", p.origin.url("/drip.bin")))
        location = c.response().header("Location")
    found = len(p.daemon.log_matching(FOUND))
    with Client(p.daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", location))
    p.daemon.wait_log(FOUND, count=found + 1)
    release.set()


# What the daemon logs once a progress request found its download.
FOUND = r"^progress object with id \d+ and crc \S+ found$"
# Only the held download goes behind progress redirects, so that the checks between
# rounds get their file whatever the machine's load makes of its time.
PROGRESS = {"ProgressHost": "80", "ProgressHoldTime": "2",
            "acl": "acl progress set RedirectInterval 1\nacl drip dsturi_regexp /drip\\.bin$\n"
                   "http_access allow progress drip\n"}
SCENARIOS = [
    ("progress-not-followed", progress_not_followed, PROGRESS, None, leaks.REPEAT),
    ("progress-followed-then-gone", progress_followed_then_gone, PROGRESS, None, leaks.REPEAT),
]


@leaks.error_paths(SCENARIOS)
def test_error_path_leaves_nothing_behind(e2e, action, options, errors, rounds, mode):
    leaks.leaves_nothing_behind(e2e, action, options, errors, rounds, mode)
