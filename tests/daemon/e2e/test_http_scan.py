# Scanning: an infected body (the EICAR test string) is never delivered, in a response
# or in a request, whatever its framing or size; the access line names the scan result; a
# client that leaves during a scan ends it; a scan that the daemon's stop cuts short never
# passes the body; an alert page under an origin's status line that already went out
# describes itself, not the object.
import re
import threading

import pytest

from harness import (WAIT, Client, drip_until, eicar, pattern_bytes, read_text, request_bytes,
                     wait_until)


def access_line_of(palisar, url, level):
    # The line of a response passed on comes once the response went out.
    lines = wait_until(lambda: [t for lv, t in palisar.access_lines() if lv == level and url in t],
                       "the access line of " + url)
    assert len(lines) == 1, palisar.access_lines()
    return lines[0]


# framing of the infected response, bytes in front of the test string, chunk size (the
# chunked rows split the string across chunks).
INFECTED = [("length", 0, None), ("close", 100, None), ("chunked", 30, 40),
            ("chunked", 3 * 1024 * 1024, 65536)]


@pytest.mark.parametrize("framing,prefix,chunk", INFECTED,
                         ids=["length", "close", "chunked-split", "chunked-large"])
def test_infected_response_is_never_delivered(e2e, origin, framing, prefix, chunk):
    body = pattern_bytes(prefix, seed=9) + eicar() + b"\r\ntrailing"
    origin.serve("/eicar.com", body, framing=framing, chunk=chunk)
    palisar = e2e.start()
    url = origin.url("/eicar.com")

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", url))
        raw = c.read_to_close()  # a blocked response ends the connection
    assert eicar() not in raw
    assert b"EICAR-STANDARD" not in raw
    assert raw.startswith(b"HTTP/1.0 403 Forbidden\r\n"), raw[:200]

    line = access_line_of(palisar, url, "ALERT")
    assert re.fullmatch(r"request from 127\.0\.0\.1 : %s ;  response from \S+ : "
                        r"HTTP/1\.1 200 OK ; scan result : .*Eicar-Test-Signature.* ; "
                        r"file blocked" % re.escape(url), line), line
    assert len(palisar.scanner.scanned()) == 1


def test_clean_response_has_an_info_access_line(e2e, origin):
    origin.serve("/clean.txt", b"nothing to see", status="404 Not Found")
    palisar = e2e.start()
    url = origin.url("/clean.txt")

    resp = palisar.request(request_bytes("GET", url))
    assert resp.status == 404 and resp.body == b"nothing to see"
    line = access_line_of(palisar, url, "INFO")
    assert re.fullmatch(r"request from 127\.0\.0\.1 : %s ;  response from \S+ : "
                        r"HTTP/1\.1 404 Not Found" % re.escape(url), line), line
    assert len(palisar.scanner.scanned()) == 1


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_infected_request_body_never_reaches_the_origin(e2e, origin, framing):
    origin.serve("/upload", b"should not be asked")
    palisar = e2e.start()
    url = origin.url("/upload")

    body = b"form data " + eicar() + b" more"
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("POST", url, body, framing=framing, chunk=25))
        raw = c.read_to_close()
    assert raw.startswith(b"HTTP/1.0 403 Forbidden\r\n"), raw[:200]
    assert eicar() not in raw
    assert origin.requests == []

    line = access_line_of(palisar, url, "ALERT")
    assert re.fullmatch(r"request from 127\.0\.0\.1 : %s ; scan result : "
                        r".*Eicar-Test-Signature.* ; file blocked" % re.escape(url),
                        line), line


def test_clean_and_infected_on_one_connection(e2e, origin):
    origin.serve("/clean", b"clean body")
    origin.serve("/bad", eicar())
    palisar = e2e.start()

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/clean")))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"clean body"
        c.send(request_bytes("GET", origin.url("/bad")))
        raw = c.read_to_close()
    assert raw.startswith(b"HTTP/1.0 403 Forbidden\r\n")
    assert eicar() not in raw
    assert [lv for lv, _ in palisar.access_lines()] == ["INFO", "ALERT"]


def test_silent_scanner_without_scan_deadline_ends_in_500(e2e, origin):
    # "ScanTimeout 0" sets no overall deadline, but each reply line of the scanning
    # service is awaited at most the connection's reply time-out: a service that falls
    # silent fails the scan as a time-out instead of holding the request for ever.
    e2e.scanner_script("scan *\n  silence\nend\n", "silent.script")
    origin.serve("/quiet.bin", b"never scanned")
    e2e.expect_error(r"^failed to scan ")
    palisar = e2e.start(ScanTimeout="0")
    url = origin.url("/quiet.bin")

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", url))
        resp = c.response()
    assert resp.start_line == "HTTP/1.0 500 Internal Server Error"
    assert b"never scanned" not in resp.body
    # The first attempt ended waiting for a reply line (-65); the second found the
    # connection broken.
    assert palisar.log_matching(r"^unable to scan file quiet\.bin \(source .*\) \(-65\)", "INFO")


def test_a_client_leaving_during_a_silent_scan_ends_it_at_once(e2e, origin):
    """The client is watched while the scanning service is silent: its hang-up ends the
    scan and drops the scan's connection (its slot is free again) long before
    ScanTimeout, without any progress line from the service."""
    e2e.scanner_script("scan *.slow\n  silence\nend\n", "silent.script")
    origin.serve("/files/held.slow", pattern_bytes(5000, seed=3))
    origin.serve("/files/next.bin", b"next")
    palisar = e2e.start(ScanTimeout="300", ScannerPoolSize="1")

    client = Client(palisar.port, timeout=WAIT)
    client.send(request_bytes("GET", origin.url("/files/held.slow")))
    wait_until(lambda: [p for p in e2e.scanner.scanned() if p.endswith(".slow")],
               "the scan to start")
    client.close()
    palisar.wait_log(r"^scan aborted while scanning file \S+\.slow ", "DEBUG")
    wait_until(lambda: re.search(r"(?m)^\d+\t#close$", read_text(e2e.scanner.log_path)),
               "the scan's connection dropped")
    palisar.wait_log(r"^finished session with id")

    # The next client is served and scanned on a fresh connection.
    resp = palisar.request(request_bytes("GET", origin.url("/files/next.bin")))
    assert resp.status == 200 and resp.body == b"next"
    assert len(e2e.scanner.scanned()) == 2


# Fields of the origin's head that would make the alert page pass for the object: its
# framing, its representation, its validators and its freshness.
OBJECT_FIELDS = [("ETag", '"v1"'), ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"),
                 ("Cache-Control", "public, max-age=3600"),
                 ("Expires", "Thu, 01 Jan 2037 00:00:00 GMT"), ("Age", "5"),
                 ("Pragma", "public"), ("Content-MD5", "Q2hlY2sgSW50ZWdyaXR5IQ=="),
                 ("Content-Disposition", 'attachment; filename="setup.exe"'),
                 ("Content-Location", "/setup.exe"), ("Content-Language", "de"),
                 ("Content-Type", "application/octet-stream"), ("Content-Encoding", "gzip")]


def test_alert_page_under_the_origins_status_line_is_not_the_object(e2e, origin):
    body = pattern_bytes(40, seed=3) + eicar()
    seen = threading.Event()

    def handler(conn, req):
        # The body comes a byte at a time until the client has seen a keep-alive line,
        # so that the status line goes out before the verdict.
        conn.send(b"HTTP/1.1 200 OK\r\n" +
                  b"".join(b"%s: %s\r\n" % (n.encode(), v.encode()) for n, v in OBJECT_FIELDS) +
                  b"Content-Length: %d\r\n\r\n" % len(body))
        drip_until(conn, body, seen)
        return True

    origin.route("/setup.exe", handler)
    palisar = e2e.start(KeepaliveInterval=1)
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/setup.exe")))
        while b"X-Palisar-Status: processing" not in c.stream.buf:
            assert c.stream._fill(), c.stream.buf
        seen.set()
        resp = c.response()
        assert c.closed_by_peer()
    assert resp.status == 200 and resp.framing == "close", resp.head
    assert b"Eicar-Test-Signature" in resp.body and eicar() not in resp.body
    for name, _ in OBJECT_FIELDS:
        if name not in ("Content-Type", "Cache-Control"):
            assert resp.header(name) is None, (name, resp.head)
    assert resp.header_values("Content-Type") == ["text/html"], resp.head
    assert resp.header_values("Cache-Control") == ["no-store"], resp.head
    assert resp.header("Content-Length") is None, resp.head


def test_a_scan_the_daemon_stop_cuts_short_never_passes_the_body(e2e, origin):
    # The stop ends the scan under way (its service is silent) as aborted: that judged
    # nothing, so the body, infected here, is not delivered and nothing reports it clean.
    # Before, it was delivered whole, "scanned and found ok".
    e2e.scanner_script("scan *.held\n  silence\nend\n", "silent.script")
    e2e.expect_error(r"^failed to scan (response: |HTTP response body$)")
    body = pattern_bytes(30000, seed=14) + eicar()
    origin.serve("/f.held", body)
    palisar = e2e.start()
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/f.held")))
        wait_until(lambda: palisar.scanner.scanned(), "the scan to start")
        got = []
        reader = threading.Thread(target=lambda: got.append(c.read_to_close()))
        reader.start()
        assert palisar.stop() == 0
        reader.join(WAIT)
    assert got and eicar() not in got[0] and not got[0].startswith(b"HTTP/1.1 200"), got[:1]
    assert not palisar.log_matching(r"scanned and found ok$")
    assert palisar.access_lines() == []
