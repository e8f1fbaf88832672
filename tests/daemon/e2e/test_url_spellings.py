# Spellings of a URL in a blocked category that name the same resource as the plain one:
# the URL filter rates what the next hop is asked for, so each is blocked like the plain
# URL, through the HTTP proxy (absolute form) and the ICAP server (REQMOD and RESPMOD),
# and nothing reaches the origin.
# - user information with a ':' in the user name and no path ("http://a:b:c@host"): the
#   origin is asked for "/" of the host, while the local database takes "a" for the host
#   of a path-less URL text (an ftp:// URL with such user information is refused before
#   it is rated);
# - a fragment behind the path ("/bad/#x", which reaches the ICAP server): no origin sees
#   it, while the database key would hold it.
#
# A URL that the URL parser cannot read gives no rating: while URLs are rated, the ICAP
# server refuses the request as it refuses other encapsulated request heads it cannot
# take, instead of passing it unrated, whatever BlockOnFilteringError says: the answer
# carries the HTTP error page "400 Bad Request" in place of the message (a RESPMOD's
# connection then ends, its response unread). Among them: an IPv6 literal (the daemon
# does not connect to one) in the URL or the Host field, a ';' or a '?' right behind the
# host, a fragment right behind the host, an empty port. (The HTTP proxy answers such a
# target with 400 already.)
import os
import re

import pytest

from harness import icap_request, request_bytes, zorbel_build

# The origins run on loopback: "localhost" and "127.0.0.1" are both in the blocked
# category, and so is the directory "/bad/" of ok.test.
ENTRIES = ["localhost/ 2", "127.0.0.1/ 2", "ok.test/bad/ 2"]


def start(e2e, **options):
    db = zorbel_build(os.path.join(e2e.directory, "db"), ENTRIES)
    return e2e.start(LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60",
                     BlockOnFilteringError="no", **options)


def assert_category_page(head, body):
    assert re.match(rb"HTTP/1\.[01] 403 ", head), head
    assert b"BLOCKED PAGE" in body and b"<li>Malware</li>" in body, body[:300]


# (id, request target) through the HTTP proxy; {port} is the origin's port.
HTTP = [
    ("http-user-with-colon-no-path", "http://a:b:c@localhost:{port}"),
    ("http-user-with-colon-no-path-numeric-host", "http://ok.test:1:x@127.1:{port}"),
]


@pytest.mark.parametrize("target", [r[1] for r in HTTP], ids=[r[0] for r in HTTP])
def test_http_spelling_is_blocked(e2e, origin, target):
    origin.serve("/", b"served")
    palisar = start(e2e)
    resp = palisar.request(request_bytes("GET", target.replace("{port}", str(origin.port))))
    assert_category_page(resp.head, resp.body)
    assert origin.requests == [] and origin.connections == 0


# (id, ICAP method, encapsulated request head) through the ICAP server.
ICAP = [
    ("reqmod-user-with-colon-no-path", "REQMOD",
     b"GET http://a:b:c@localhost HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ("reqmod-fragment-absolute", "REQMOD",
     b"GET http://ok.test/bad/#x HTTP/1.1\r\nHost: ok.test\r\n\r\n"),
    ("reqmod-fragment-origin-form", "REQMOD",
     b"GET /bad/#x HTTP/1.1\r\nHost: ok.test\r\n\r\n"),
    ("respmod-user-with-colon-no-path", "RESPMOD",
     b"GET http://a:b:c@localhost HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ("respmod-fragment", "RESPMOD",
     b"GET http://ok.test/bad/#x HTTP/1.1\r\nHost: ok.test\r\n\r\n"),
]

ORIGIN_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\n"


def icap_for(palisar, method, req_head):
    """The ICAP request of method that carries req_head (and for RESPMOD an answer)."""
    uri = "icap://127.0.0.1:%d/x" % palisar.icap_port
    if method == "REQMOD":
        return icap_request(method, uri, req_head=req_head)
    return icap_request(method, uri, req_head=req_head, res_head=ORIGIN_ANSWER,
                        body=b"served")


@pytest.mark.parametrize("method,req_head", [r[1:] for r in ICAP], ids=[r[0] for r in ICAP])
def test_icap_spelling_is_blocked(e2e, method, req_head):
    palisar = start(e2e, ICAPPort="free")
    with palisar.icap() as c:
        c.send(icap_for(palisar, method, req_head))
        a = c.answer()
    # The ICAP client gets the category page in place of the request or the response.
    assert a.status == 200 and "res-hdr" in a.encapsulated, a.raw_head
    assert_category_page(a.heads["res-hdr"], a.body or b"")


# (id, ICAP method, encapsulated request head) that the URL filter cannot rate.
UNREADABLE = [
    ("reqmod-ipv6-loopback", "REQMOD",
     b"GET http://[::1]/ HTTP/1.1\r\nHost: [::1]\r\n\r\n"),
    ("reqmod-ipv6-mapped-ipv4", "REQMOD",
     b"GET http://[::ffff:127.0.0.1]/ HTTP/1.1\r\nHost: [::ffff:127.0.0.1]\r\n\r\n"),
    ("reqmod-ipv6-with-port", "REQMOD",
     b"GET http://[::1]:80/x HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"),
    ("reqmod-ipv6-host-field", "REQMOD",
     b"GET /x HTTP/1.1\r\nHost: [::ffff:127.0.0.1]\r\n\r\n"),
    ("reqmod-ipv6-connect", "REQMOD",
     b"CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n"),
    ("reqmod-semicolon-behind-host", "REQMOD",
     b"GET http://localhost;x/ HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ("reqmod-query-behind-host", "REQMOD",
     b"GET http://localhost?q HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ("reqmod-fragment-behind-host", "REQMOD",
     b"GET http://localhost#x HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ("reqmod-empty-port", "REQMOD",
     b"GET http://localhost:/ HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ("respmod-query-behind-host", "RESPMOD",
     b"GET http://127.0.0.1?q HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ("respmod-empty-port", "RESPMOD",
     b"GET http://127.0.0.1:/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ("respmod-ipv6-mapped-ipv4", "RESPMOD",
     b"GET http://[::ffff:127.0.0.1]/ HTTP/1.1\r\nHost: [::ffff:127.0.0.1]\r\n\r\n"),
    ("respmod-ipv6-host-field", "RESPMOD",
     b"GET /x HTTP/1.1\r\nHost: [::1]\r\n\r\n"),
]


@pytest.mark.parametrize("method,req_head", [r[1:] for r in UNREADABLE],
                         ids=[r[0] for r in UNREADABLE])
def test_icap_refuses_a_url_it_cannot_rate(e2e, method, req_head):
    palisar = start(e2e, ICAPPort="free")
    with palisar.icap() as c:
        c.send(icap_for(palisar, method, req_head))
        a = c.answer()
        assert a.status == 200 and "res-hdr" in a.encapsulated, a.raw_head
        assert a.heads["res-hdr"].startswith(b"HTTP/1.0 400 Bad Request\r\n")
        assert b"<i>Unable to parse request URI.</i>" in a.body
        if method == "RESPMOD":
            assert c.closed_by_peer()
        else:
            c.send(icap_request("OPTIONS", "icap://127.0.0.1:%d/x" % palisar.icap_port))
            assert c.answer().status == 200
    palisar.wait_log(r"failed to parse encapsulated request URI", "INFO")
