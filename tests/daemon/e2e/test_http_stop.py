# Stopping: SIGTERM or SIGINT ends the daemon with its finish message while clients are
# connected and a response is outstanding; every session ends and nothing is left.
import signal

import pytest

from harness import FINISH_TEXT, PRODUCT, request_bytes, wait_until


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_signal_stops_the_daemon_with_sessions_running(e2e, origin, sig):
    def silent(conn, req):
        conn.hold()
        return False
    origin.route("/silent", silent)
    origin.serve("/ok", b"ok")
    palisar = e2e.start(ServerTimeout="600", ClientTimeout="600")

    idle = palisar.connect()
    idle.send(request_bytes("GET", origin.url("/ok")))
    assert idle.response().body == b"ok"  # idle keep-alive connection from here on
    waiting = palisar.connect()
    waiting.send(request_bytes("GET", origin.url("/silent")))
    wait_until(lambda: origin.requests_for("/silent"), "the request at the origin")
    threads = palisar.thread_count()
    assert threads >= 3  # the main thread and two sessions

    assert palisar.stop(sig) == 0
    assert idle.closed_by_peer()
    assert waiting.closed_by_peer()
    idle.close()
    waiting.close()

    texts = [t for _, t in palisar.log("INFO")]
    # The accept loop announces the stop; a worker pool's main thread stops silently.
    pooled = int(palisar.options.get("WorkerPoolSize") or 0) > 0
    assert ("signal received: shutting down %s ..." % PRODUCT in texts) != pooled
    assert texts.count("signal received: terminating session ...") == 2
    assert texts[-1] == FINISH_TEXT
