# Access-control file: denies by destination and content type, the tunnel verdict, set
# overrides for one request, files that stop the start, and new rules on SIGHUP.
import os
import signal
import subprocess
import threading

import pytest

from harness import (WAIT, drip_until, eicar, pattern_bytes, request_bytes, wait_until,
                     zorbel_build)

ACL_DENIED = "Access denied by access control list."
ABORTED = "Ormak Palisar aborted abnormally!"


def acl_file(e2e, text, name="acl.conf"):
    path = os.path.join(e2e.directory, name)
    with open(path, "w") as f:
        f.write(text)
    return path


# A refused upload whose body was never read: the connection closes with that body still
# arriving, which must not reset the connection under the answer. curl, sending the body at
# once (no "Expect: 100-continue"), then reported "Failure in receiving network data" (56).
@pytest.mark.parametrize("expect", [[], ["-H", "Expect:"]], ids=["expect-100", "body-at-once"])
def test_refused_upload_gets_its_answer_and_a_clean_close(e2e, expect):
    palisar = e2e.start(AclConfigFile=acl_file(
        e2e, "acl bad dstdomain .blocked.test\nhttp_access deny bad\n"))
    data = os.path.join(e2e.directory, "upload.bin")
    with open(data, "wb") as f:
        f.write(pattern_bytes(30 * 1024 * 1024))
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                        "http://127.0.0.1:%d" % palisar.port, "--data-binary", "@" + data]
                       + expect + ["http://www.blocked.test/up"],
                       capture_output=True, text=True, timeout=WAIT)
    assert (r.returncode, r.stdout) == (0, "403"), r.stderr


def test_dstdomain_denies_names_below_the_domain_in_any_case(e2e, origin):
    origin.serve("/page", b"bare domain passes")
    palisar = e2e.start(AclConfigFile=acl_file(
        e2e, "acl bad dstdomain .blocked.test .localhost\nhttp_access deny bad\n"))

    for url in ("http://WWW.Blocked.TEST/", "http://a.b.BLOCKED.test/x",
                "http://Sub.LocalHost:%d/page" % origin.port):
        resp = palisar.request(request_bytes("GET", url))
        assert resp.start_line == "HTTP/1.0 403 Forbidden", url
        assert ACL_DENIED.encode() in resp.body, url
    assert len(palisar.log_matching("^session blocked by access control list$",
                                    "WARNING")) == 3

    # The bare domain name is not below the domain.
    resp = palisar.request(request_bytes("GET", "http://LocalHost:%d/page" % origin.port))
    assert resp.status == 200 and resp.body == b"bare domain passes"
    assert palisar.log_matching("^session allowed by access control list$", "INFO")
    assert len(origin.requests) == 1


def test_reply_rules_deny_by_response_content_type(e2e, origin):
    origin.serve("/a.png", b"\x89PNG not really", headers=[("Content-Type", "IMAGE/png")])
    origin.serve("/t.txt", b"plain text", headers=[("Content-Type", "text/plain")])
    palisar = e2e.start(AclConfigFile=acl_file(
        e2e, "acl img rep_mime_type -i ^image/\nhttp_reply_access deny img\n"))

    resp = palisar.request(request_bytes("GET", origin.url("/a.png")))
    assert resp.status == 403 and ACL_DENIED.encode() in resp.body
    assert b"PNG" not in resp.body
    resp = palisar.request(request_bytes("GET", origin.url("/t.txt")))
    assert resp.status == 200 and resp.body == b"plain text"


# Content-Type given twice or as a list: a browser goes by the last type, so the rules
# see every one.
def test_type_rules_see_every_content_type_field(e2e, origin):
    origin.serve("/two.png", b"\x89PNG not really",
                 headers=[("Content-Type", "text/plain"), ("content-type", "image/png")])
    origin.serve("/list.png", b"\x89PNG not really",
                 headers=[("Content-Type", "text/plain, image/png")])
    origin.serve("/up", b"stored")
    palisar = e2e.start(AclConfigFile=acl_file(
        e2e, "acl img rep_mime_type -i ^image/\nhttp_reply_access deny img\n"
             "acl form req_mime_type ^multipart/\nhttp_access deny form\n"))

    for path in ("/two.png", "/list.png"):
        resp = palisar.request(request_bytes("GET", origin.url(path)))
        assert resp.status == 403 and ACL_DENIED.encode() in resp.body, path
        assert b"PNG" not in resp.body
    resp = palisar.request(request_bytes(
        "POST", origin.url("/up"), body=b"--x--",
        headers=[("Content-Type", "text/plain"), ("Content-Type", "multipart/form-data")]))
    assert resp.status == 403 and ACL_DENIED.encode() in resp.body
    assert origin.requests_for("/up") == []


def test_browser_rules_see_every_user_agent_field(e2e, origin):
    # The origin gets every User-Agent field: a harmless one put first does not get the
    # request past a rule on another.
    origin.serve("/x", b"served")
    palisar = e2e.start(AclConfigFile=acl_file(
        e2e, "acl bot browser -i ^badbot\nhttp_access deny bot\n"))
    for agents in (["BadBot/1"], ["curl/8", "BadBot/1"], ["curl/8", "", "badbot"]):
        resp = palisar.request(request_bytes(
            "GET", origin.url("/x"), headers=[("User-Agent", a) for a in agents]))
        assert resp.status == 403 and ACL_DENIED.encode() in resp.body, agents
    assert origin.requests == []
    resp = palisar.request(request_bytes("GET", origin.url("/x"),
                                         headers=[("User-Agent", "curl/8")]))
    assert resp.status == 200 and resp.body == b"served"


def test_an_empty_file_allows_everything(e2e, origin):
    origin.serve("/x", b"allowed")
    palisar = e2e.start(AclConfigFile=acl_file(e2e, "# nothing but a comment\n\n"))
    assert palisar.log_matching("^no valid entries encountered while parsing acl config file",
                                "WARNING")
    resp = palisar.request(request_bytes("GET", origin.url("/x")))
    assert resp.status == 200 and resp.body == b"allowed"


@pytest.mark.parametrize("text, message", [
    ("http_reply_access scan all\n",
     r"action \"scan\" cannot be used in the context of rule \"http_reply_access\""),
    ("acl a dstdomain a.test\nhttp_access deny", "invalid rule values encountered"),
    ("acl words dstdomain \"missing-quote.txt\n", "error parsing acl, aborting"),
    ("acl p browser -f \"{dir}/no-such-patterns\"\n", "could not open file .*no-such-patterns"),
    ("acl p browser (unclosed\nhttp_access deny p\n", "PCRE compilation failed at offset"),
])
def test_bad_files_stop_the_start(e2e, text, message):
    path = acl_file(e2e, text.replace("{dir}", e2e.directory))
    d = e2e.start_failing(AclConfigFile=path)
    assert d.returncode == 1
    err = d.stderr()
    expected = "Error parsing acl configuration file %s, check log file for details \n" % path
    assert expected in err
    assert err.index(expected) < err.index(ABORTED)
    assert d.log_matching(message)
    assert d.log_matching(r"^error parsing acl configuration file \(%s\)" % path, "ERROR")


@pytest.mark.parametrize("options, status", [
    # "0-65535" names every port; a single 0 names none, so the list denies the origin's port.
    ({"AllowDestinationPorts": '"0-65535"'}, 200),
    ({"AllowDestinationPorts": '"0"'}, 403),
    ({"acl": "acl every port 0-65535\nhttp_access deny every\n"}, 403),
    ({"acl": "acl zero port 0 0-\nhttp_access deny zero\n"}, 200),
])
def test_port_lists_from_zero(e2e, origin, options, status):
    origin.serve("/p", b"reached")
    options = dict(options)
    text = options.pop("acl", None)
    if text is not None:
        options["AclConfigFile"] = acl_file(e2e, text)
    palisar = e2e.start(**options)
    resp = palisar.request(request_bytes("GET", origin.url("/p")))
    assert resp.status == status
    if status == 200:
        assert resp.body == b"reached"
    else:
        assert ACL_DENIED.encode() in resp.body and not origin.requests


# URL rules see the URL with and without its user information: the origin serves the same
# resource either way, so a user name put into the URL does not get it past a rule written
# without one, while a rule that names a user still holds for that user only.
@pytest.mark.parametrize("word, target, denied", [
    ("dsturi http://127.0.0.1:{port}/secret", "http://x@127.0.0.1:{port}/secret", True),
    ("dsturi http://127.0.0.1:{port}/secret", "http://x:y@127.0.0.1:{port}/secret", True),
    ("dsturi http://127.0.0.1:{port}/secret", "http://@127.0.0.1:{port}/secret", True),
    ("dsturi_regexp ^http://127\\.0\\.0\\.1:{port}/secret$",
     "http://x@127.0.0.1:{port}/secret", True),
    ("dsturi http://bob@127.0.0.1:{port}/secret", "http://bob:pw@127.0.0.1:{port}/secret", True),
    ("dsturi http://bob@127.0.0.1:{port}/secret", "http://127.0.0.1:{port}/secret", False),
    ("dsturi http://bob@127.0.0.1:{port}/secret", "http://eve@127.0.0.1:{port}/secret", False),
])
def test_url_rules_see_the_url_with_and_without_its_user(e2e, origin, word, target, denied):
    origin.serve("/secret", b"secret")
    port = str(origin.port)
    palisar = e2e.start(AclConfigFile=acl_file(
        e2e, "acl s %s\nhttp_access deny s\n" % word.replace("{port}", port)))
    resp = palisar.request(request_bytes("GET", target.replace("{port}", port)))
    if denied:
        assert resp.status == 403 and ACL_DENIED.encode() in resp.body, resp.head
        assert origin.requests == []
    else:
        assert resp.status == 200 and resp.body == b"secret"


# URL words are put in the form the URL texts of requests are compared in: a word that
# spells a default port, a host in capitals or with a trailing dot, a numeric host in
# another form, a dot segment or an encoded unreserved character still denies the request
# for that URL; the path itself stays exact.
URL_WORDS = [
    # rule word, request target ({port}: the origin's port), denied
    ("http://127.0.0.1:80/a", "http://127.0.0.1/a", True),
    ("http://127.0.0.1:0080/b", "http://127.0.0.1/b", True),
    ("http://bob@127.0.0.1:80/c", "http://bob:pw@127.0.0.1/c", True),
    ("HTTP://LocalHost.:{port}/d", "http://localhost:{port}/d", True),
    ("http://127.1:{port}/e", "http://127.0.0.1:{port}/e", True),
    ("http://0x7f.0.0.1:{port}/f", "http://127.0.0.1:{port}/f", True),
    ("http://127.0.0.1:{port}/x/../g", "http://127.0.0.1:{port}/g", True),
    ("http://127.0.0.1:{port}/%68", "http://127.0.0.1:{port}/h", True),
    ("http://127.0.0.1:{port}/i", "http://127.0.0.1:{port}/I", False),
]


def test_url_words_are_compared_in_the_form_of_request_urls(e2e, origin):
    origin.serve("/I", b"another path")
    port = str(origin.port)
    words = " ".join(w.replace("{port}", port) for w, _, _ in URL_WORDS)
    palisar = e2e.start(AclConfigFile=acl_file(e2e, "acl s dsturi %s\nhttp_access deny s\n"
                                               % words))
    wrong = []
    for word, target, denied in URL_WORDS:
        resp = palisar.request(request_bytes("GET", target.replace("{port}", port)))
        if (resp.status == 403 and ACL_DENIED.encode() in resp.body) != denied:
            wrong.append((word, target, resp.status))
    assert wrong == []
    assert [r.path for r in origin.requests] == ["/I"]


# OPTIONS of the whole server ("*" with the Host field) meets the rules, and shows in the
# access line, as its absolute form without a path: the "*" is no part of the host or port.
def test_options_of_the_whole_server_meets_the_rules_of_its_url(e2e, origin):
    other = e2e.origin()
    for o in (origin, other):
        o.route("*", lambda conn, req: conn.send(
            b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") or True)
    denied = "http://127.0.0.1:%d" % origin.port
    palisar = e2e.start(AclConfigFile=acl_file(e2e, "acl s dsturi %s\nhttp_access deny s\n"
                                               % denied))
    for target in ["*", denied]:
        resp = palisar.request(request_bytes(
            "OPTIONS", target, headers=[("Host", "127.0.0.1:%d" % origin.port)]), "OPTIONS")
        assert resp.status == 403 and ACL_DENIED.encode() in resp.body, (target, resp.head)
    assert origin.requests == []
    resp = palisar.request(request_bytes(
        "OPTIONS", "*", headers=[("Host", "127.0.0.1:%d" % other.port)]), "OPTIONS")
    assert resp.status == 200 and [r.target for r in other.requests] == ["*"]
    # The access line follows the answer.
    lines = wait_until(lambda: [t for _, t in palisar.access_lines()], "the access line")
    assert lines == [
        "request from 127.0.0.1 : http://127.0.0.1:%d ;  response from 127.0.0.1 : "
        "HTTP/1.1 200 OK" % other.port]


def test_a_missing_file_stops_the_start(e2e):
    path = os.path.join(e2e.directory, "absent.conf")
    d = e2e.start_failing(AclConfigFile=path)
    assert d.returncode == 1
    assert ("error opening acl configuration file for reading (%s)" % path) in d.stderr()


def test_tunnel_verdict_relays_unscanned_and_keeps_ranges(e2e, origin):
    origin.serve("/eicar.com", eicar())
    palisar = e2e.start(AclConfigFile=acl_file(e2e, "http_access tunnel all\n"))

    resp = palisar.request(request_bytes("GET", origin.url("/eicar.com"),
                                         headers=[("Range", "bytes=0-9")]))
    assert resp.status == 200 and resp.body == eicar()
    [seen] = origin.requests_for("/eicar.com")
    assert seen.header("Range") == "bytes=0-9"
    assert palisar.log_matching("switching to tunnel mode$", "INFO")
    assert not e2e.scanner.scanned()


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
def test_tunnel_verdict_relays_chunked_answers_as_the_client_can_read_them(e2e, origin, version):
    body = b"relayed in small chunks"
    origin.serve("/c", body, framing="chunked", chunk=4)
    palisar = e2e.start(AclConfigFile=acl_file(e2e, "http_access tunnel all\n"))

    # Read to the close, which an HTTP/1.1 client's kept connection would put off for
    # ClientTimeout.
    raw = palisar.exchange_raw(request_bytes("GET", origin.url("/c"), version=version,
                                             headers=[("Connection", "close")]))
    head, _, rest = raw.partition(b"\r\n\r\n")
    fields = head.lower()
    if version == "HTTP/1.1":
        # Relayed as it came: the chunks and their sizes.
        assert b"transfer-encoding: chunked" in fields
        assert rest.startswith(b"4\r\n" + body[:4] + b"\r\n") and rest.endswith(b"0\r\n\r\n")
    else:
        # An HTTP/1.0 client knows no chunked coding: the body alone, ended by the close.
        assert b"transfer-encoding" not in fields and b"connection: close" in fields
        assert rest == body
    assert not e2e.scanner.scanned()


TUNNEL_UPLOADS = "acl up dsturi_regexp /tunnel/\nhttp_access tunnel up\n"


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_request_pipelined_behind_a_tunnel_verdict_is_read_and_scanned(e2e, origin, framing):
    origin.serve("/tunnel/up", b"stored")
    origin.serve("/eicar.com", eicar())
    palisar = e2e.start(AclConfigFile=acl_file(e2e, TUNNEL_UPLOADS))
    with palisar.connect() as c:
        # Only the first request's body, by its framing, is tunnel data.
        c.send(request_bytes("POST", origin.url("/tunnel/up"), body=b"hello", framing=framing)
               + request_bytes("GET", origin.url("/eicar.com")))
        first = c.response()
        second = c.response()
    assert first.status == 200 and first.body == b"stored"
    assert second.status == 403, second.head
    assert eicar() not in second.body
    [up] = origin.requests_for("/tunnel/up")
    assert up.body == b"hello"
    [get] = origin.requests_for("/eicar.com")
    assert get.connection != up.connection
    assert e2e.scanner.scanned()


def test_the_request_after_a_tunnel_verdict_is_rated(e2e, origin):
    origin.serve("/tunnel/up", b"stored")
    origin.serve("/bad/page", b"rated content")
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["127.0.0.1/bad/ 2"])
    palisar = e2e.start(AclConfigFile=acl_file(e2e, TUNNEL_UPLOADS), LocalFilter="1",
                        UrlCheckDatFiles=db, BlockCategories="60", BlockOnFilteringError="no")
    with palisar.connect() as c:
        c.send(request_bytes("POST", origin.url("/tunnel/up"), body=b"hello"))
        first = c.response()
        assert first.status == 200 and first.body == b"stored"
        # The same connection's next request starts from a fresh verdict.
        c.send(request_bytes("GET", origin.url("/bad/page")))
        second = c.response()
    assert second.status == 403, second.head
    assert b"BLOCKED PAGE" in second.body
    assert origin.requests_for("/bad/page") == []


def test_without_tunnel_verdict_ranges_never_reach_the_origin(e2e, origin):
    origin.serve("/r", b"whole body", headers=[("Accept-Ranges", "bytes")])
    palisar = e2e.start(AclConfigFile=acl_file(e2e, "acl all2 port 1-65535\n"
                                                    "http_access allow all2\n"))
    resp = palisar.request(request_bytes("GET", origin.url("/r"),
                                         headers=[("Range", "bytes=0-3")]))
    assert resp.status == 200 and resp.body == b"whole body"
    assert resp.header("Accept-Ranges") is None
    [seen] = origin.requests_for("/r")
    assert seen.header("Range") is None


def trickling(release, size):
    """A route handler sending its head at once and its body of size bytes a byte at a
    time until release is set (bounded), then the rest."""
    body = b"x" * size

    def handler(conn, req):
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
        drip_until(conn, body, release)
        return True
    return handler


def test_set_acl_changes_keepalive_lines_of_the_matching_request_only(e2e, origin):
    fast = threading.Event()
    origin.route("/fast", trickling(fast, 10000))
    # 15 pieces 0.2 s apart: longer than the rule's 1 second, far below the global 30.
    origin.route("/other", trickling(threading.Event(), 16))
    palisar = e2e.start(AclConfigFile=acl_file(
        e2e, "acl ka set KeepaliveInterval 1\nacl fastpath dsturi_regexp /fast$\n"
             "http_access allow ka fastpath\n"))

    with palisar.connect() as c:
        c.send(request_bytes("GET", origin.url("/fast")))
        # The held response keeps the client alive with its status line, then with
        # progress lines.
        while b"X-Palisar-Status: processing" not in c.stream.buf:
            assert c.stream._fill(), c.stream.buf
        assert c.stream.buf.startswith(b"HTTP/1.1 200 OK\r\n")
        fast.set()
        resp = c.response()
        assert resp.status == 200 and resp.body == b"x" * 10000
        assert resp.header("X-Palisar-Status") == "processing..."

    with palisar.connect() as c:
        c.send(request_bytes("GET", origin.url("/other")))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"x" * 16
        assert resp.header("X-Palisar-Status") is None


def test_sighup_swaps_in_the_new_rules(e2e, origin):
    origin.serve("/x", b"now allowed")
    path = acl_file(e2e, "acl here dstdomain 127.0.0.1\nhttp_access deny here\n")
    palisar = e2e.start(AclConfigFile=path)
    assert palisar.request(request_bytes("GET", origin.url("/x"))).status == 403

    acl_file(e2e, "acl here dstdomain 127.0.0.1\nhttp_access allow here\n")
    palisar.proc.send_signal(signal.SIGHUP)
    palisar.wait_log("^reconfigure: reconfiguration of .* successful$")
    resp = palisar.request(request_bytes("GET", origin.url("/x")))
    assert resp.status == 200 and resp.body == b"now allowed"
