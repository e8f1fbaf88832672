# One policy, every protocol: each row names one resource, spelled as each protocol lets
# a client spell it, and every protocol that applies the row's policy must decide alike,
# against one configuration:
# - a blocked extension (BlockExtensions): the HTTP proxy (http:// and ftp:// URLs), the
#   ICAP server (RESPMOD) and the FTP proxy (RETR) block the file, or all pass it;
# - a destination port outside AllowDestinationPorts: the HTTP proxy (http:// and ftp://
#   URLs) and the FTP proxy (USER user@host:port) refuse it and never reach it (the ICAP
#   server connects nowhere);
# - a host in a blocked URL category: the HTTP proxy (http:// and ftp:// URLs) and the
#   ICAP server (REQMOD) answer the category page (the FTP proxy rates no URLs).
# None stands where a protocol has no spelling of the resource or does not apply the policy.
import ftplib
import os
import re

import pytest

from harness import WAIT, ftp_origin, icap_request, request_bytes, zorbel_build

BODY = b"file body\n"
ORIGIN_ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(BODY))

# The scanning service (the plain stand-in here, no scripted replies) matches the blocked
# extensions against the name of the file it scans, which the daemon gives the extension
# of the requested name: a file with content is blocked on its SCAN, as an empty one is on
# its MATCH.

# {web} and {ftp} are the ports of the origins the ports list allows, {wall} and {ftpwall}
# those of the origins it leaves out.
ROWS = [
    # (id, policy, file on the servers or None, http:// target, ICAP request target,
    #  ftp:// URL, FTP proxy argument (RETR for files, USER for ports), blocked)
    ("ext-plain", "ext", "evil.exe", "http://127.0.0.1:{web}/evil.exe",
     "http://files.test/evil.exe", "ftp://127.0.0.1:{ftp}/evil.exe", "evil.exe", True),
    ("ext-upper-case", "ext", "EVIL.EXE", "http://127.0.0.1:{web}/EVIL.EXE",
     "http://files.test/EVIL.EXE", "ftp://127.0.0.1:{ftp}/EVIL.EXE", "EVIL.EXE", True),
    ("ext-double-blocked-last", "ext", "evil.txt.exe", "http://127.0.0.1:{web}/evil.txt.exe",
     "/evil.txt.exe", "ftp://127.0.0.1:{ftp}/evil.txt.exe", "evil.txt.exe", True),
    ("ext-double-blocked-first", "ext", "evil.exe.txt", "http://127.0.0.1:{web}/evil.exe.txt",
     "/evil.exe.txt", "ftp://127.0.0.1:{ftp}/evil.exe.txt", "evil.exe.txt", False),
    ("ext-percent-encoded", "ext", "evil.exe", "http://127.0.0.1:{web}/evil%2Eex%65",
     "http://files.test/evil%2eex%65", "ftp://127.0.0.1:{ftp}/evil%2Eex%65", None, True),
    ("ext-dot-segments", "ext", "evil.exe", "http://127.0.0.1:{web}/sub/../evil.exe",
     "/sub/../evil.exe", "ftp://127.0.0.1:{ftp}/pub/../evil.exe", "pub/../evil.exe", True),
    ("ext-query", "ext", "evil.exe", "http://127.0.0.1:{web}/evil.exe?x=1",
     "http://files.test/evil.exe?x=1", None, None, True),
    # RFC 1738: ";type=" is a parameter of the transfer; the file is the one before it.
    ("ext-ftp-type-binary", "ext", "evil.exe", None, None,
     "ftp://127.0.0.1:{ftp}/evil.exe;type=i", None, True),
    ("ext-ftp-type-ascii", "ext", "evil.exe", None, None,
     "ftp://127.0.0.1:{ftp}/evil.exe;TYPE=A", None, True),
    ("port-plain", "port", None, "http://127.0.0.1:{wall}/x", None,
     "ftp://127.0.0.1:{ftpwall}/x", "anonymous@127.0.0.1:{ftpwall}", True),
    ("port-name-case-trailing-dot", "port", None, "http://LocalHost.:{wall}/x", None,
     "ftp://LocalHost.:{ftpwall}/x", "anonymous@LocalHost.:{ftpwall}", True),
    ("port-short-ipv4", "port", None, "http://127.1:{wall}/x", None,
     "ftp://127.1:{ftpwall}/x", "anonymous@127.1:{ftpwall}", True),
    ("port-hex-and-number-ipv4", "port", None, "http://0x7f.0.0.1:{wall}/x", None,
     "ftp://2130706433:{ftpwall}/x", "anonymous@0x7f.1:{ftpwall}", True),
    ("port-leading-zero", "port", None, "http://127.0.0.1:0{wall}/x", None,
     "ftp://127.0.0.1:0{ftpwall}/x", "anonymous@127.0.0.1:0{ftpwall}", True),
    ("category-plain", "category", None, "http://bad.test/x", "http://bad.test/x",
     "ftp://bad.test/x", None, True),
    ("category-case-dot-port", "category", None, "http://BAD.Test.:80/x", "/x",
     "ftp://BAD.TEST.:21/x;type=i", None, True),
    ("category-userinfo", "category", None, "http://u:p@bad.test/x",
     "http://u@bad.test/x", "ftp://u:p@bad.test/x", None, True),
    ("category-encoded-host", "category", None, "http://b%61d.test/x",
     "http://bad%2Etest/x", "ftp://b%61d.test/x", None, True),
]


@pytest.fixture
def gateway(e2e):
    ftp = ftp_origin(e2e)
    ftpwall = ftp_origin(e2e, "--log", os.path.join(e2e.directory, "ftp-wall.log"))
    web, wall = e2e.origin(), e2e.origin()
    os.makedirs(os.path.join(ftp.root, "sub"), exist_ok=True)
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["bad.test/ 2"])
    daemon = e2e.start(BlockExtensions="exe", FTPPort="free", ICAPPort="free",
                       MemoryCacheSize="100000",
                       AllowDestinationPorts="%d %d" % (web.port, ftp.port),
                       LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60",
                       BlockOnFilteringError="no")
    ports = {"web": web.port, "wall": wall.port, "ftp": ftp.port, "ftpwall": ftpwall.port}
    return daemon, web, wall, ftp, ports


def http_status(head):
    return int(head.split(b" ", 2)[1])


def judge(policy, blocked, head, body, what):
    """Checks one HTTP answer (also one that the ICAP server carries) against the row."""
    if policy == "ext":
        if blocked:
            assert http_status(head) == 403 and b"BLOCKED" in body, (what, head, body[:200])
        else:
            assert http_status(head) == 200 and body == BODY, (what, head, body[:200])
    elif policy == "port":
        # A port the URL parser reads as written is refused by the list (403); one it does
        # not read (a leading zero beyond five digits) is refused as a bad URL (400).
        assert http_status(head) in (400, 403), (what, head)
    else:
        assert http_status(head) == 403 and b"BLOCKED PAGE" in body, (what, head, body[:200])


def through_icap(daemon, policy, target):
    if target.startswith("/"):
        host = "files.test" if policy == "ext" else "BAD.TEST."
        req = "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, host)
    else:
        req = "GET %s HTTP/1.1\r\nHost: files.test\r\n\r\n" % target
    uri = "icap://127.0.0.1:%d/x" % daemon.icap_port
    if policy == "ext":
        data = icap_request("RESPMOD", uri, req_head=req.encode(), res_head=ORIGIN_ANSWER,
                            body=BODY)
    else:
        data = icap_request("REQMOD", uri, req_head=req.encode())
    with daemon.icap() as c:
        c.send(data)
        a = c.answer()
    assert a.status == 200 and "res-hdr" in a.encapsulated, (target, a.raw_head)
    return a.heads["res-hdr"], a.body or b""


def through_ftp_proxy(daemon, ftp_port, policy, argument):
    """The FTP proxy's final reply: to USER argument for a port row, else to RETR argument
    (with the data it passed on)."""
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    data = []
    try:
        if policy == "port":
            return f.sendcmd("USER " + argument), b""
        f.login("anonymous@127.0.0.1:%d" % ftp_port, "a@b")
        return f.retrbinary("RETR " + argument, data.append), b"".join(data)
    except ftplib.Error as e:
        return str(e), b"".join(data)
    finally:
        f.close()


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_every_protocol_decides_alike(e2e, gateway, row):
    _, policy, name, http_target, icap_target, ftp_url, ftp_argument, blocked = row
    daemon, web, wall, ftp, ports = gateway
    if row[0] == "port-leading-zero":
        e2e.expect_error(r"^failed to parse request URI$")
    if name is not None:
        for folder in ("", "pub"):
            with open(os.path.join(ftp.root, folder, name), "wb") as f:
                f.write(BODY)
    answers = []
    if http_target is not None:
        target = http_target.format(**ports)
        # The proxy asks for the file by its plain name (encodings and dot segments read).
        for path in ("/" + target.split("/", 3)[3], "/%s" % name):
            web.serve(path, BODY, headers=[("Content-Type", "application/octet-stream")])
        resp = daemon.request(request_bytes("GET", target))
        answers.append((resp.head, resp.body, target))
    if icap_target is not None:
        answers.append(through_icap(daemon, policy, icap_target) + ("icap " + icap_target,))
    if ftp_url is not None:
        url = ftp_url.format(**ports)
        resp = daemon.request(request_bytes("GET", url))
        answers.append((resp.head, resp.body, url))
    for head, body, what in answers:
        judge(policy, blocked, head, body, what)
    if ftp_argument is not None:
        argument = ftp_argument.format(**ports)
        reply, data = through_ftp_proxy(daemon, ports["ftp"], policy, argument)
        if policy == "port":
            assert reply == "421 Access denied by access control list.", (argument, reply)
        elif blocked:
            assert reply.startswith("550") and "\n550 File blocked" in reply, (argument, reply)
            assert data == b""
        else:
            assert reply.startswith("226") and data == BODY, (argument, reply)
    # What the policy refuses never reaches a server.
    assert wall.connections == 0
    if policy == "category":
        assert daemon.log_matching(r"Connecting") == []
