# Dot segments in request paths: "." and ".." (also spelt "%2e") are resolved before the
# URL is rated or checked by access rules, as an origin resolves them, so that a spelling
# of a blocked path is blocked like the path itself, through the HTTP proxy (absolute and
# origin-form targets) and through ICAP REQMOD; the request line sent on carries the
# resolved path and the query as sent; ftp:// URLs with dot segments still fetch. The
# same holds for percent-encoded unreserved characters ("%73" for "s") in path and host,
# while reserved encodings such as "%2F" stay data.
import os
import re

import pytest

from harness import (WAIT, Client, ftp_origin, icap_request, request_bytes, wait_until,
                     zorbel_build)

ACL_DENIED = b"Access denied by access control list."

# Spellings of "/{top}/page" that an origin resolving dot segments serves as that path.
SPELLINGS = [
    "/x/../{top}/page",
    "/./{top}/page",
    "/%2e/{top}/page",
    "/%2E/{top}/page",
    "/x/%2e%2E/{top}/page",
    "/x/.%2e/{top}/page",
    "/x/y/../../{top}/page",
    "/a//../../{top}/page",
    # Above the root stays at the root.
    "/../../{top}/page",
    "/x/../{top}/./page",
]
FORMS = ["absolute", "origin"]


def send_target(daemon, port, form, path):
    """The raw answer to GET of path on 127.0.0.1:port, in absolute or origin form."""
    target = "http://127.0.0.1:%d%s" % (port, path) if form == "absolute" else path
    return daemon.exchange_raw(request_bytes(
        "GET", target, headers=[("Host", "127.0.0.1:%d" % port), ("Connection", "close")]))


def acl_file(e2e, text):
    path = os.path.join(e2e.directory, "acl.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


def secret_rule(e2e, origin):
    return acl_file(e2e, "acl secret dsturi_regexp ^http://127\\.0\\.0\\.1:%d/secret\n"
                         "http_access deny secret\n" % origin.port)


@pytest.mark.parametrize("form", FORMS)
def test_spellings_of_a_denied_path_are_denied_by_its_rule(e2e, origin, form):
    origin.serve("/secret/page", b"must not be served")
    origin.serve("/open/page", b"served")
    daemon = e2e.start(AclConfigFile=secret_rule(e2e, origin))
    for spelling in ["/{top}/page"] + SPELLINGS:
        path = spelling.format(top="secret")
        raw = send_target(daemon, origin.port, form, path)
        assert raw.startswith(b"HTTP/1.0 403 Forbidden\r\n"), (path, raw[:200])
        assert ACL_DENIED in raw, path
    assert origin.requests == []
    # The same spellings of a path the rule does not match pass, resolved.
    for spelling in SPELLINGS:
        raw = send_target(daemon, origin.port, form, spelling.format(top="open"))
        assert raw.startswith(b"HTTP/1.1 200 ") and raw.endswith(b"\r\n\r\nserved"), raw
    assert [r.target for r in origin.requests] == ["/open/page"] * len(SPELLINGS)


def test_spellings_of_a_rated_path_get_its_category(e2e, origin):
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["127.0.0.1/bad/ 2"])
    daemon = e2e.start(LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60")
    for form in FORMS:
        for spelling in SPELLINGS:
            path = spelling.format(top="bad")
            raw = send_target(daemon, origin.port, form, path)
            assert raw.startswith(b"HTTP/1.0 403 Forbidden\r\n"), (form, path, raw[:200])
            assert b"<li>Malware</li>" in raw, (form, path)
    assert origin.requests == []
    # The alert names the resolved URL, as the rating saw it.
    url = "http://127.0.0.1:%d/bad/page" % origin.port
    daemon.wait_log(r"^Ormak URL Filtering \(local\) library blocked request .*"
                    r"request: %s$" % re.escape(url), "ALERT", count=2 * len(SPELLINGS))


def test_query_is_sent_as_received_behind_the_resolved_path(e2e, origin):
    origin.serve("/good", b"fine")
    daemon = e2e.start()
    for target in ["http://127.0.0.1:%d/x/../good?to=/a/../b&p=%%2e%%2e" % origin.port,
                   "/x/%2e%2e/good?to=/a/../b&p=%2e%2e"]:
        with Client(daemon.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", target,
                                 headers=[("Host", "127.0.0.1:%d" % origin.port)]))
            resp = c.response()
        assert resp.status == 200 and resp.body == b"fine"
    assert [r.target for r in origin.requests] == ["/good?to=/a/../b&p=%2e%2e"] * 2
    shown = wait_until(lambda: (lambda t: t if len(t) >= 2 else None)(
        [t for _, t in daemon.access_lines() if "/good?to=/a/../b" in t]), "both access lines")
    assert len(shown) == 2, daemon.access_lines()


def test_icap_reqmod_rates_the_resolved_path(e2e):
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["h.test/bad/ 2"])
    daemon = e2e.start(ICAPPort="free", LocalFilter="1", UrlCheckDatFiles=db,
                       BlockCategories="60")

    def reqmod(path):
        head = ("GET http://h.test%s HTTP/1.0\r\nHost: h.test\r\n\r\n" % path).encode()
        with daemon.icap() as c:
            c.send(icap_request("REQMOD", "icap://127.0.0.1:%d/x" % daemon.icap_port,
                                req_head=head))
            return c.answer()

    for spelling in ["/{top}/page"] + SPELLINGS:
        path = spelling.format(top="bad")
        a = reqmod(path)
        assert a.status == 200 and "res-hdr" in a.heads, (path, a.raw_head, a.heads)
        assert a.heads["res-hdr"].startswith(b"HTTP/1.0 403 Forbidden\r\n"), path
        assert b"<li>Malware</li>" in a.body, path
    a = reqmod("/x/../open/page")
    assert "res-hdr" not in a.heads, a.raw_head


def test_ftp_url_with_dot_segments_fetches_the_resolved_file(e2e):
    origin = ftp_origin(e2e)
    with open(os.path.join(origin.root, "pub", "f.txt"), "wb") as f:
        f.write(b"the file\n")
    daemon = e2e.start()
    for path in ["/pub/f.txt", "/other/../pub/./f.txt", "/%2e%2e/pub/%2e/f.txt"]:
        resp = daemon.request(request_bytes(
            "GET", "ftp://127.0.0.1:%d%s" % (origin.port, path)))
        assert (resp.status, resp.body) == (200, b"the file\n"), (path, resp.head)


# Spellings with percent-encoded unreserved characters of "/{top}/page" on the host.
ENCODED = [
    "/%{first:02x}{rest}/page",
    "/%{first:02X}{rest}/p%61ge",
    "/{top}/%70%61%67%65",
    "/x/%2E%2E/{top}/pag%65",
]


def encoded(spelling, top):
    return spelling.format(first=ord(top[0]), rest=top[1:], top=top)


@pytest.mark.parametrize("form", FORMS)
def test_encoded_unreserved_characters_meet_the_rules_as_plain_ones(e2e, origin, form):
    origin.serve("/secret/page", b"must not be served")
    origin.serve("/open/page", b"served")
    origin.serve("/open%2Fpage", b"encoded slash")
    daemon = e2e.start(AclConfigFile=secret_rule(e2e, origin))
    for spelling in ENCODED:
        path = encoded(spelling, "secret")
        raw = send_target(daemon, origin.port, form, path)
        assert raw.startswith(b"HTTP/1.0 403 Forbidden\r\n"), (path, raw[:200])
        assert ACL_DENIED in raw, path
    assert origin.requests == []
    # Passed on in the plain spelling the rules saw; "%2F" is data, not a '/'.
    for spelling in ENCODED:
        raw = send_target(daemon, origin.port, form, encoded(spelling, "open"))
        assert raw.startswith(b"HTTP/1.1 200 ") and raw.endswith(b"\r\n\r\nserved"), raw
    raw = send_target(daemon, origin.port, form, "/%6Fpen%2Fpage")
    assert raw.endswith(b"\r\n\r\nencoded slash"), raw
    assert [r.target for r in origin.requests] == ["/open/page"] * len(ENCODED) + ["/open%2Fpage"]


def test_encoded_unreserved_characters_in_path_and_host_get_the_category(e2e, origin):
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["127.0.0.1/bad/ 2"])
    daemon = e2e.start(LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60")
    targets = ["http://127.0.0.1:%d%s" % (origin.port, encoded(s, "bad")) for s in ENCODED]
    targets.append("http://127.0.0.%%31:%d/bad/page" % origin.port)
    for target in targets:
        raw = daemon.exchange_raw(request_bytes("GET", target,
                                                headers=[("Connection", "close")]))
        assert raw.startswith(b"HTTP/1.0 403 Forbidden\r\n"), (target, raw[:200])
        assert b"<li>Malware</li>" in raw, target
    assert origin.requests == []
