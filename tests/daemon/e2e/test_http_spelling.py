# Names from the wire in one canonical form: a scheme or host in capitals, a host with a
# trailing dot or an IPv4 address in another numeric spelling is judged by the access
# rules and the URL filter, connected to and logged as its lower-case, dotless, dotted
# decimal form, through the HTTP proxy (requests and CONNECT), the ICAP server and the
# FTP proxy; a host that has no such form is refused.
import ftplib
import os
import re

import pytest

from harness import (WAIT, Client, icap_request, request_bytes, wait_until, zorbel_build,
                     ftp_origin)

ACL_DENIED = b"Access denied by access control list."


def acl_file(e2e, text):
    path = os.path.join(e2e.directory, "acl.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


def status_of(raw):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", raw)
    assert m, raw[:300]
    return int(m.group(1))


# Spellings of the origin's address 127.0.0.1 ({port} its port).
NUMERIC = ["127.1", "2130706433", "0177.0.0.1", "127.0.0.01", "0x7f.0.0.1", "127.0.0.1."]

# (id, rules, the request target that must be denied) with {port} the origin's port.
DENIED = (
    [("dsturi-scheme-in-capitals", "acl s dsturi http://127.0.0.1:{port}/secret\n",
      "HTTP://127.0.0.1:{port}/secret"),
     ("dstdomain-trailing-dot", "acl s dstdomain localhost\n",
      "http://localhost.:{port}/secret"),
     ("dstdomain-capitals-and-dot", "acl s dstdomain .localhost\n",
      "http://Sub.LOCALHOST.:{port}/secret"),
     ("dstdomain-regexp-trailing-dot", "acl s dstdomain_regexp ^localhost$\n",
      "http://localhost.:{port}/secret"),
     ("dsturi-regexp-trailing-dot", "acl s dsturi_regexp ^http://localhost:{port}/\n",
      "Http://LocalHost.:{port}/secret"),
     # Rule words are put in the same form.
     ("rule-word-with-trailing-dot", "acl s dstdomain LocalHost.\n",
      "http://localhost:{port}/secret"),
     ("rule-suffix-with-trailing-dot", "acl s dstdomain .LocalHost.\n",
      "http://sub.localhost:{port}/secret"),
     ("rule-word-numeric", "acl s dstdomain 0177.0.0.1\n", "http://127.0.0.1:{port}/secret")]
    + [("dstdomain-numeric-" + n, "acl s dstdomain 127.0.0.1\n",
        "http://%s:{port}/secret" % n) for n in NUMERIC]
    + [("dsturi-numeric-" + n, "acl s dsturi http://127.0.0.1:{port}/secret\n",
        "http://%s:{port}/secret" % n) for n in NUMERIC])


@pytest.mark.parametrize("rules,target", [r[1:] for r in DENIED], ids=[r[0] for r in DENIED])
def test_rules_see_the_canonical_name(e2e, origin, rules, target):
    origin.serve("/secret", b"secret")
    port = str(origin.port)
    palisar = e2e.start(AclConfigFile=acl_file(
        e2e, rules.replace("{port}", port) + "http_access deny s\n"))
    resp = palisar.request(request_bytes("GET", target.replace("{port}", port)))
    assert resp.status == 403 and ACL_DENIED in resp.body, resp.head
    assert origin.requests == []


@pytest.mark.parametrize("target", ["localhost.:{port}", "LOCALHOST:{port}",
                                    "2130706433:{port}", "127.1.:{port}"])
def test_connect_rules_see_the_canonical_name(e2e, origin, target):
    palisar = e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(origin.port),
                        AclConfigFile=acl_file(
                            e2e, "acl s dstdomain localhost 127.0.0.1\nhttp_access deny s\n"))
    raw = palisar.exchange_raw(request_bytes(
        "CONNECT", target.replace("{port}", str(origin.port))))
    assert status_of(raw) == 403 and ACL_DENIED in raw, raw[:300]
    assert origin.connections == 0


def test_allowed_request_goes_out_and_is_logged_in_canonical_form(e2e, origin):
    origin.serve("/page", b"served")
    palisar = e2e.start()
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", "HTTP://LocalHost.:%d/page" % origin.port))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"served"
        c.send(request_bytes("GET", "http://0x7F.1:%d/page" % origin.port))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"served"
    first, second = origin.requests
    assert first.header("Host") == "localhost:%d" % origin.port
    assert second.header("Host") == "127.0.0.1:%d" % origin.port
    lines = wait_until(lambda: (lambda t: t if len(t) >= 2 else None)(
        [t for _, t in palisar.access_lines()]), "both access lines")
    assert any(("http://localhost:%d/page" % origin.port) in t for t in lines), lines
    assert any(("http://127.0.0.1:%d/page" % origin.port) in t for t in lines), lines
    assert not any("LocalHost" in t or "0x7F" in t for t in lines), lines


@pytest.mark.parametrize("target", [
    "http://256.0.0.1/x", "http://1.2.3.4.5/x", "http://a..example/x", "http://h../x",
    "http://08.0.0.1/x", "http://example.123/x"])
def test_host_without_canonical_form_is_refused(e2e, target):
    e2e.expect_error(r"^failed to parse request URI$")
    palisar = e2e.start()
    raw = palisar.exchange_raw(request_bytes("GET", target))
    assert status_of(raw) == 400, raw[:300]
    assert palisar.log_matching(r"^invalid URL \(%s\)$" % re.escape(target), "INFO")


def test_connect_without_canonical_form_is_refused(e2e):
    e2e.expect_error(r"^failed to parse request URI$")
    palisar = e2e.start(AllowHTTPSTunnel="yes")
    raw = palisar.exchange_raw(request_bytes("CONNECT", "300.1.1.1:443"))
    assert status_of(raw) == 400, raw[:300]
    assert palisar.log_matching(r"^invalid URL \(300\.1\.1\.1:443\)$", "INFO")


def test_url_filter_blocks_and_logs_the_canonical_url(e2e):
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["www.blocked.test/ 2"])
    palisar = e2e.start(LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60")
    raw = palisar.exchange_raw(request_bytes("GET", "HTTP://WWW.Blocked.TEST./page"))
    assert status_of(raw) == 403 and b"BLOCKED PAGE" in raw, raw[:300]
    palisar.wait_log(r"^Ormak URL Filtering \(local\) library blocked request from "
                     r"127\.0\.0\.1, matched categories: Malware, "
                     r"request: http://www\.blocked\.test/page$", "ALERT")


def test_icap_url_filter_logs_the_canonical_url(e2e):
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["www.blocked.test/ 2"])
    daemon = e2e.start(ICAPPort="free", LocalFilter="1", UrlCheckDatFiles=db,
                       BlockCategories="60")
    head = b"GET HTTP://WWW.Blocked.TEST./page HTTP/1.0\r\nHost: WWW.Blocked.TEST.\r\n\r\n"
    with daemon.icap() as c:
        c.send(icap_request("REQMOD", "icap://127.0.0.1:%d/x" % daemon.icap_port,
                            req_head=head))
        a = c.answer()
    assert a.status == 200
    daemon.wait_log(r"^Ormak URL Filtering \(local\) library blocked request from "
                    r"127\.0\.0\.1, matched categories: Malware, "
                    r"request: http://www\.blocked\.test/page$", "ALERT")


def test_icap_url_without_canonical_form_is_not_rated(e2e):
    daemon = e2e.start(ICAPPort="free")
    head = b"GET http://256.0.0.1/page HTTP/1.0\r\nHost: 256.0.0.1\r\n\r\n"
    with daemon.icap() as c:
        c.send(icap_request("REQMOD", "icap://127.0.0.1:%d/x" % daemon.icap_port,
                            req_head=head))
        c.answer()
    assert daemon.wait_log(r"^invalid URL \(http://256\.0\.0\.1/page\)$", "INFO")


def test_ftp_destination_in_canonical_form(e2e):
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free")
    with open(os.path.join(origin.root, "pub", "a.txt"), "wb") as f:
        f.write(b"hello\n")
    with daemon.ftp() as ctl:
        ctl.reply()
        for host in ("256.0.0.1", "a..example", "h.."):
            assert ctl.command("USER bob@%s:%d" % (host, origin.port)) == \
                ["501 Login failed. Unknown destination."], host
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@LocalHost.:%d" % origin.port, "a@b")
    got = []
    f.retrbinary("RETR /pub/a.txt", got.append)
    f.quit()
    assert b"".join(got) == b"hello\n"
    access = [t for _, t in daemon.log() if t.startswith("FTP download by ")]
    assert access == ["FTP download by 127.0.0.1 : 127.0.0.1: ftp://anonymous@localhost:%d "
                      "/pub/a.txt ; scan result : ok" % origin.port]
