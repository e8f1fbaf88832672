# A URL that the URL parser cannot read gives no rating: while URLs are rated, the ICAP
# server refuses the request as it refuses other encapsulated heads it cannot take (400,
# the connection ends) instead of passing it unrated, whatever BlockOnFilteringError says.
# Among them: an IPv6 literal (the daemon does not connect to one) in the URL or the Host
# field, a ';' or a '?' right behind the host, a fragment right behind the host, an empty
# port. (The HTTP proxy answers such a target with 400 already.)
import os

import pytest

from harness import icap_request, zorbel_build

# "localhost" and "127.0.0.1" are in the blocked category.
ENTRIES = ["localhost/ 2", "127.0.0.1/ 2"]

ORIGIN_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\n"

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
    db = zorbel_build(os.path.join(e2e.directory, "db"), ENTRIES)
    palisar = e2e.start(LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60",
                        BlockOnFilteringError="no", ICAPPort="free")
    uri = "icap://127.0.0.1:%d/x" % palisar.icap_port
    if method == "REQMOD":
        request = icap_request(method, uri, req_head=req_head)
    else:
        request = icap_request(method, uri, req_head=req_head, res_head=ORIGIN_ANSWER,
                               body=b"served")
    with palisar.icap() as c:
        c.send(request)
        a = c.answer()
        assert a.status_line == "ICAP/1.0 400 Bad Request", a.raw_head
        assert a.lines[-2:] == ["Encapsulated: null-body=0", "Connection: close"]
        assert c.closed_by_peer()
    palisar.wait_log(r"failed to parse encapsulated request URI", "INFO")

