# Progress messages for held downloads: redirect chains and refresh pages while a slow
# origin sends, the download's hand-over to the client that comes back for it, aborts,
# unknown and malformed progress URLs, and downloads nobody fetches.
import re
import signal
import threading
import time
import urllib.parse

import pytest

from harness import (WAIT, digest, pattern_bytes, request_bytes, timed_reply, wait_until)

QUERY = re.compile(r"palisar-progress-id=(\d+)&palisar-progress-crc=([0-9a-f]{8})"
                   r"&status=(\w+)&c=(\d+)&file=(.*)$")
BODY = pattern_bytes(200000, seed=14)


def slow_origin(origin, path="/files/big.bin", pieces=6, interval=0.7, **kw):
    origin.route(path, timed_reply(BODY, pieces=pieces, interval=interval, **kw))
    return origin.url(path)


def polls(interval=0.3):
    """Yields until the caller breaks off, interval seconds apart after the first time;
    ends after WAIT seconds, so that a loop over it is a bounded poll."""
    deadline = time.monotonic() + WAIT
    yield
    while time.monotonic() < deadline:
        time.sleep(interval)
        yield


def get(palisar, url, headers=(), method="GET"):
    """One request on a new connection (closed by the client after the answer)."""
    with palisar.connect() as c:
        c.send(request_bytes(method, url, headers=list(headers) + [("Connection", "close")]))
        return c.response(method)


def test_redirect_chain_query_form_delivers_the_file(e2e, origin):
    url = slow_origin(origin)
    palisar = e2e.start(RedirectInterval="2", ProgressHost="80")
    started = time.monotonic()
    resp = get(palisar, url)
    assert time.monotonic() - started >= 1.0
    assert resp.status == 302, resp.head
    assert resp.head.startswith(b"HTTP/1.0 302 Found\r\n")
    location = resp.header("Location")
    assert location.startswith(url + "?")
    m = QUERY.search(location)
    assert m, location
    assert m.group(3) == "downloading" and m.group(4) == "1" and m.group(5) == "big.bin"
    assert resp.header("Cache-Control") == "no-cache"

    rc, head, body, err = palisar.curl(location, "-L")
    assert rc == 0, err
    assert digest(body) == digest(BODY)
    assert "302 Found" in head
    palisar.wait_log(r"progress object inserted into progress list")


def test_redirect_chain_host_form_delivers_the_file(e2e, origin):
    url = slow_origin(origin)
    palisar = e2e.start(RedirectInterval="2", ProgressHost="progress.palisar.invalid:80")
    rc, head, body, err = palisar.curl(url, "-L")
    assert rc == 0, err
    assert digest(body) == digest(BODY)
    locations = re.findall(r"(?im)^Location: (\S+)", head)
    assert locations
    # The progress host with its port, the key, the status and counter, then the
    # download's host and path: the browser names a saved file after its last part.
    assert re.match(r"http://progress\.palisar\.invalid:80/\d+/[0-9a-f]{8}/downloading/1/"
                    r"127\.0\.0\.1/files/big\.bin$", locations[0]), locations[0]


def cut_reply(framing, pieces=5, interval=0.7):
    """A slow route that announces 1000 bytes more than BODY (by its length, or in its
    last chunk's size) and closes after BODY."""
    def handler(conn, req):
        length = "Content-Length: %d" % (len(BODY) + 1000) if framing == "length" \
            else "Transfer-Encoding: chunked"
        conn.send(b"HTTP/1.1 200 OK\r\n%s\r\n\r\n" % length.encode())
        step = len(BODY) // pieces
        for i in range(0, len(BODY), step):
            time.sleep(interval)
            part = BODY[i:i + step]
            if framing == "chunked":
                size = len(part) + (1000 if i + step >= len(BODY) else 0)
                part = (b"\r\n" if i else b"") + b"%x\r\n" % size + part
            conn.send(part)
        return False
    return handler


# The download handed to the client that comes for it shows the origin's cut: no length
# or last chunk passes it off as whole.
@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_download_the_origin_cut_short_is_delivered_cut(e2e, origin, framing):
    origin.route("/files/cut.bin", cut_reply(framing))
    palisar = e2e.start(RedirectInterval="2", ProgressHost="80")
    rc, head, body, err = palisar.curl(origin.url("/files/cut.bin"), "-L")
    assert "302 Found" in head
    assert rc == 18, (rc, err)  # "transfer closed with ... remaining"
    assert body == BODY[:len(body)]
    palisar.wait_log(r"progress object inserted into progress list")


@pytest.mark.parametrize("query", [
    "palisar-progress-id=12345&palisar-progress-crc=deadbeef&status=downloading",
    "palisar-progress-id=x1&palisar-progress-crc=deadbeef&status=downloading",
    "palisar-progress-id=12345&palisar-progress-crc=dead&status=downloading",
], ids=["unknown", "malformed-id", "short-crc"])
def test_unknown_or_malformed_progress_url_gets_410(e2e, origin, query):
    origin.serve("/x.bin", b"never asked")
    palisar = e2e.start(RedirectInterval="2", ProgressHost="80")
    resp = get(palisar, origin.url("/x.bin?" + query))
    assert resp.status == 410, resp.head
    assert resp.header("Cache-Control") == "no-cache"
    assert b"The requested resource is no longer available." in resp.body
    assert origin.requests_for("/x.bin") == []


@pytest.mark.parametrize("path", ["/1/deadbeef/abort/x/y.bin", "/1/deadbeef"])
def test_progress_host_path_that_does_not_parse_gets_404(e2e, path):
    palisar = e2e.start(RedirectInterval="2", ProgressHost="progress.palisar.invalid:80")
    resp = get(palisar, "http://progress.palisar.invalid" + path)
    assert resp.status == 404, resp.head


def test_progress_host_unknown_download_gets_410(e2e):
    palisar = e2e.start(RedirectInterval="2", ProgressHost="progress.palisar.invalid:80")
    resp = get(palisar, "http://progress.palisar.invalid/77/deadbeef/downloading/1/h/a.bin")
    assert resp.status == 410, resp.head


def test_abort_ends_the_download(e2e, origin):
    url = slow_origin(origin, pieces=10, interval=0.8)
    palisar = e2e.start(RedirectInterval="1", ProgressHost="80")
    resp = get(palisar, url)
    assert resp.status == 302, resp.head
    # An abort is answered once the interval since the last message has passed.
    time.sleep(1.2)
    abort = resp.header("Location").replace("status=downloading", "status=aborted")
    resp = get(palisar, abort)
    assert resp.head.startswith(b"HTTP/1.0 404 Not Found\r\n"), resp.head
    palisar.wait_log(r"download aborted: terminating session")
    wait_until(lambda: palisar.temp_files() == [], "temporary files removed")


def test_refresh_pages_then_the_file(e2e, origin):
    url = slow_origin(origin, pieces=6, interval=0.8)
    palisar = e2e.start(RefreshInterval="2", RefreshDelay="2", ProgressHost="80")
    ua = [("User-Agent", "Mozilla/5.0 (X11)")]
    resp = get(palisar, url, ua)
    assert resp.status == 302, resp.head
    location = resp.header("Location")
    m = re.search(r"palisar-progress-id=(\d+)&palisar-progress-crc=([0-9a-f]{8})&status=\w+"
                  r"&file=big\.bin$", location)
    assert m, location
    pages = []
    for _ in polls():
        resp = get(palisar, location, ua)
        if resp.status != 200 or resp.header("Content-Type") != "text/html":
            break
        pages.append(resp)
    assert resp.status == 200 and digest(resp.body) == digest(BODY), resp.head
    assert pages and pages[0].header("Refresh") == "2"
    last = pages[-1]
    assert last.header("Refresh") is None
    assert b"Get file..." in last.body
    assert b"complete" in last.body


def test_refresh_without_redirect_names_the_url(e2e, origin):
    url = slow_origin(origin, pieces=4, interval=0.8)
    palisar = e2e.start(RefreshInterval="2", RefreshDelay="2", ProgressHost="80",
                        ProgressUseRedirect="no")
    resp = get(palisar, url, [("User-Agent", "Mozilla/5.0 (X11)")])
    assert resp.status == 200, resp.head
    refresh = resp.header("Refresh")
    assert refresh.startswith("2; url=" + url + "?palisar-progress-id="), refresh
    # The download goes on behind the page: the scenario ends once it is scanned, not
    # while a stop would cut its scan short.
    palisar.wait_log(r"HTTP response body scanned and found ok")


def test_progress_template_and_escaping(e2e, origin):
    path = "/files/a%3Cb%3E.bin"
    url = slow_origin(origin, path=path, pieces=4, interval=0.8)
    templates = e2e.directory + "/templates"
    import os
    os.makedirs(templates)
    with open(templates + "/progress_downloading.html", "w") as f:
        f.write("<p>OWN %PROGRESS_STATUS% %REQUESTED_FILE% %PROGRESS_LINK_TEXT%</p>\n")
    # The scenario may end (the daemon stops) while the download is scanned: that scan
    # fails.
    e2e.expect_error(r"^failed to scan (response: |HTTP response body$)")
    palisar = e2e.start(RefreshInterval="2", RefreshDelay="2", ProgressHost="80",
                        ProgressUseRedirect="no", TemplateDir=templates)
    resp = get(palisar, url, [("User-Agent", "Mozilla/5.0 (X11)")])
    assert resp.status == 200, resp.head
    assert resp.body.startswith(b"<p>OWN downloading a%3Cb%3E.bin Abort download</p>")


def test_blocked_download_gets_scanning_template_without_get_file(e2e, origin):
    from harness import eicar
    import os
    origin.route("/files/bad.bin", timed_reply(eicar() + b"x" * 20000, pieces=4,
                                               interval=0.8))
    templates = e2e.directory + "/templates"
    os.makedirs(templates)
    with open(templates + "/progress_scanning.html", "w") as f:
        f.write("<p>SCANNING-TPL %PROGRESS_STATUS% [%PROGRESS_LINK_TEXT%]</p>\n")
    palisar = e2e.start(RefreshInterval="2", RefreshDelay="2", ProgressHost="80",
                        TemplateDir=templates)
    ua = [("User-Agent", "Mozilla/5.0 (X11)")]
    resp = get(palisar, origin.url("/files/bad.bin"), ua)
    assert resp.status == 302, resp.head
    location = resp.header("Location")
    seen = []
    for _ in polls():
        resp = get(palisar, location, ua)
        seen.append(resp)
        if resp.status != 200:
            break
    assert resp.status == 403, resp.head
    assert all(b"Get file..." not in r.body for r in seen)
    # The complete but blocked download shows the scanning template, then the alert.
    assert any(r.body.startswith(b"<p>SCANNING-TPL complete []</p>") for r in seen), \
        [r.body[:60] for r in seen]


def test_download_nobody_fetches_ends_after_hold_time(e2e, origin):
    url = slow_origin(origin, pieces=4, interval=0.8)
    palisar = e2e.start(RedirectInterval="1", ProgressHost="80", ProgressHoldTime="1")
    resp = get(palisar, url)
    assert resp.status == 302, resp.head
    # The finished download waits in the download registry, and its session ends at
    # once. Nobody comes back: after the hold time (1 s) and three intervals the
    # download ends and its body file is gone.
    palisar.wait_log(r"HTTP response body scanned and found ok")
    palisar.wait_log(r"^waiting for progress message request \.\.\.$", "DEBUG")
    palisar.wait_log(r"finished session with id")
    palisar.wait_log(r"^timeout while waiting for progress message request$", "INFO")
    wait_until(lambda: palisar.temp_files() == [], "the body file removed")
    assert not palisar.log_matching(r"further progress message requests")


def test_scanning_shown_during_a_long_scan(e2e, origin):
    origin.route("/files/long.bin", timed_reply(BODY, pieces=1, interval=0.1))
    e2e.scanner_args = ["--delay", "1500", "--progress", "30", "--progress-interval", "200"]
    # The scenario ends (the daemon stops) while the scan still runs: that scan fails.
    e2e.expect_error(r"^failed to scan (response: |HTTP response body$)")
    palisar = e2e.start(RefreshInterval="1", RefreshDelay="1", ProgressHost="80",
                        ProgressUseRedirect="no")
    ua = [("User-Agent", "Mozilla/5.0 (X11)")]
    resp = get(palisar, origin.url("/files/long.bin"), ua)
    assert resp.status == 200, resp.head
    url = re.search(r"url=(\S+)", resp.header("Refresh")).group(1)
    for _ in polls():
        resp = get(palisar, url, ua)
        if b"scanning" in resp.body:
            break
    assert b"scanning" in resp.body, resp.body[:300]


def test_sigterm_wakes_clients_waiting_for_the_next_message(e2e, origin):
    # The download lasts longer than the stop is waited for, and the interval leaves the
    # stop ample time to come before the next message is due.
    origin.route("/files/long.bin", timed_reply(BODY, pieces=200, interval=1))
    palisar = e2e.start(RedirectInterval="10", ProgressHost="80")
    resp = get(palisar, origin.url("/files/long.bin"))
    assert resp.status == 302, resp.head
    outcome = []

    def wait_for_next():
        try:
            outcome.append(get(palisar, resp.header("Location")).status)
        except Exception as e:  # the daemon ends the waiting request without an answer
            outcome.append(repr(e))
    waiter = threading.Thread(target=wait_for_next, daemon=True)
    waiter.start()
    palisar.wait_log(r"^progress object with id \d+ and crc [0-9a-f]{8} found$", "DEBUG")
    assert outcome == []  # the request waits for the interval
    assert palisar.stop() == 0
    waiter.join(WAIT)
    assert outcome and outcome[0] != 302, outcome


def test_held_file_served_again_within_hold_time_after_get_and_head(e2e, origin):
    url = slow_origin(origin, pieces=4, interval=0.6)
    palisar = e2e.start(RedirectInterval="1", ProgressHost="80",
                        ProgressHoldTimeAfterGetFile="30")
    resp = get(palisar, url)
    assert resp.status == 302, resp.head
    location = resp.header("Location")
    complete = re.sub(r"status=\w+&c=\d+", "status=complete&c=9", location)
    rc, head, body, err = palisar.curl(location, "-L")
    assert rc == 0, err
    assert digest(body) == digest(BODY)
    # Within the hold time the same download is handed out again, and a HEAD request
    # gets its head.
    head_resp = get(palisar, complete, method="HEAD")
    assert head_resp.status == 200, head_resp.head
    assert head_resp.header("Content-Length") == str(len(BODY))
    again = get(palisar, complete)
    assert again.status == 200, again.head
    assert digest(again.body) == digest(BODY)
    # Methods are case-sensitive: "head" is not HEAD, and its answer carries the body its
    # head announces.
    other = get(palisar, complete, method="head")
    assert other.status == 200, other.head
    assert digest(other.body) == digest(BODY)
    # Each delivery parks the download again once its answer went out, so the last
    # line may follow the client's last byte.
    def waits():
        return palisar.log_matching(r"^waiting for further progress message requests \.\.\.$",
                                    "DEBUG")
    wait_until(lambda: len(waits()) >= 3, "the download parked again after each delivery")
    assert len(waits()) == 3


def test_further_fetches_end_after_hold_time_after_get(e2e, origin):
    url = slow_origin(origin, pieces=4, interval=0.6)
    palisar = e2e.start(RedirectInterval="1", ProgressHost="80",
                        ProgressHoldTimeAfterGetFile="1")
    resp = get(palisar, url)
    assert resp.status == 302, resp.head
    rc, head, body, err = palisar.curl(resp.header("Location"), "-L")
    assert rc == 0, err
    assert digest(body) == digest(BODY)
    # Fetched once, the download waits a second for a further fetch, then ends.
    palisar.wait_log(r"^waiting for further progress message requests \.\.\.$", "DEBUG")
    palisar.wait_log(r"^timeout while waiting for further progress message requests$", "DEBUG")
    wait_until(lambda: palisar.temp_files() == [], "the body file removed")
    again = get(palisar, re.sub(r"status=\w+&c=\d+", "status=complete&c=9",
                                resp.header("Location")))
    assert again.status == 410, again.head


# A HEAD request for a progress URL gets the message's head alone: on a connection kept
# open, a body after it would be read as the answer to the client's next request.
@pytest.mark.parametrize("kind", ["redirect", "refresh"])
def test_head_request_for_a_progress_message_gets_no_body(e2e, origin, kind):
    url = slow_origin(origin, pieces=10, interval=0.7)
    options = {"ProgressHost": "80"}
    if kind == "redirect":
        options["RedirectInterval"] = "1"
    else:
        options.update(RefreshInterval="1", RefreshDelay="1")
    palisar = e2e.start(**options)
    ua = [("User-Agent", "Mozilla/5.0 (X11)")]
    first = get(palisar, url, ua)
    assert first.status == 302, first.head
    location = first.header("Location")
    with palisar.connect() as c:
        c.send(request_bytes("HEAD", location, headers=ua + [("Connection", "keep-alive")]))
        head = c.response("HEAD")
        assert head.status == (302 if kind == "redirect" else 200), head.head
        assert int(head.header("Content-Length")) > 0
        c.send(request_bytes("GET", location, headers=ua + [("Connection", "close")]))
        rest = c.read_to_close()
    # The next bytes on the connection are the next answer's status line.
    assert rest.startswith(b"HTTP/1.0 "), rest[:120]
    # The scenario ends once the download is scanned, not while a stop would cut its
    # scan short.
    palisar.wait_log(r"HTTP response body scanned and found ok")
