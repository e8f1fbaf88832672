# A hostile scanning service (peers and checks: test_scanner_hostile.py): replies cut
# short by a hang-up, answers without a code or with an unknown one (the rest of which may
# come only after the next request) fail the scan within ScanTimeout; one that drops
# every connection the daemon makes to repeat a scan, or answers it with a line that fits
# no request, ends as a scan time-out within ScanTimeout; a reply nobody asked for never
# answers the next scan.
import time

import pytest

import test_scanner_hostile as hostile
from test_scanner_hostile import MALFORMED, MARGIN, PROTOCOLS, SCAN_TIMEOUT, SERVICE_GAVE_UP, Peers


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("mode", MALFORMED)
def test_a_hostile_service_fails_the_scan_within_scan_timeout(e2e, mode, protocol):
    hostile.fails_the_scan_within_scan_timeout(e2e, mode, protocol)


# After the daemon's first two connections (the version query at start-up and the one
# pooled connection), the service accepts every connection and drops it at once. The
# scan itself is dropped, or answered with a line that fits no request: either way the
# daemon reconnects to repeat it.
RECONNECT_SCRIPT = """\
connect
  count 2
  answer
end
connect
  drop
end
scan *.dropped
  drop
end
scan *.garbage
  send 999 what
end
"""


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("mode", ["dropped", "garbage"])
def test_reconnections_that_keep_failing_end_as_a_scan_time_out_within_scan_timeout(
        e2e, mode, protocol):
    # Before, the waits between the daemon's attempts to reconnect (and each attempt's
    # own time-outs) came on top of ScanTimeout: the download was held for 14 s and more.
    p = Peers(e2e, protocol, script=RECONNECT_SCRIPT, modes=[mode])
    started = time.monotonic()
    delivered, outcome = p.fetch(protocol, "f." + mode)
    took = time.monotonic() - started
    assert not delivered, "a body passed unscanned: %s" % (outcome,)
    assert took < SCAN_TIMEOUT + MARGIN, "the scan error took %.1f s" % took
    # The failure is the scan time-out's, not the give-up on an unreachable service.
    assert p.daemon.log_matching(r"^scan timed out while scanning file \S*f\.%s " % mode,
                                 "WARNING")
    assert p.daemon.log_matching(r"^failed to scan file \S*f\.%s " % mode, "ERROR")
    assert not p.daemon.log_matching(SERVICE_GAVE_UP)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_reply_nobody_asked_for_never_answers_the_next_scan(e2e, protocol):
    """The service answers a clean body twice. The second "200" waits on the pooled
    connection: it must not pass for the verdict of the infected body scanned next. Both
    go out in one write, so the second is there before the next scan (one that came
    only after the next request went out could not be told from its answer)."""
    p = Peers(e2e, protocol)
    assert p.fetch(protocol, "f.twice")[0]
    delivered, outcome = p.fetch(protocol, "eicar.com")
    assert not delivered, "the infected body passed on a stale verdict: %s" % (outcome,)
    assert p.daemon.log_matching(r"Eicar-Test-Signature")
    assert p.fetch(protocol, "ok.bin")[0]
