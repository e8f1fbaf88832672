# The default mode's answer to a RESPMOD client that waits: a body held beyond 32 KiB
# whose client pauses gets the answer's heads once the part held has been scanned clean
# (a virus in it gets the block page, in trickle mode too), then single bytes of the part
# scanned clean at each further pause, the reserve always held; the final verdict sends the
# rest or cuts the connection. A client that does not pause gets the whole answer (or
# the block page) at the end, as for any body; one that sends slowly gets the same body
# back in either mode.
import re

import pytest

from harness import eicar, icap_page_head, pattern_bytes

HELD = 32768
RESERVE = 1024


def respmod_start(daemon, size):
    req = b"GET http://h/big.bin HTTP/1.1\r\nHost: h\r\n\r\n"
    res = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size
    return (("RESPMOD icap://127.0.0.1:%d/x ICAP/1.0\r\nEncapsulated: req-hdr=0, "
             "res-hdr=%d, res-body=%d\r\n\r\n" % (daemon.icap_port, len(req),
                                                   len(req) + len(res))).encode()
            + req + res)


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def read_answer_heads(c):
    head = c.stream.read_head()
    assert head.startswith(b"ICAP/1.0 200 OK\r\n"), head
    enc = re.search(rb"Encapsulated: res-hdr=0, res-body=(\d+)\r\n", head)
    return c.stream.read_exact(int(enc.group(1)))


def read_one_byte_chunk(c):
    assert c.stream.read_line() == b"1"
    data = c.stream.read_exact(3)
    assert data[1:] == b"\r\n"
    return data[:1]


def test_paused_client_gets_heads_then_scanned_bytes_then_the_rest(e2e):
    daemon = e2e.start(ICAPPort="free", ReserveDataSize=str(RESERVE))
    body = pattern_bytes(200000, seed=9)
    with daemon.icap() as c:
        c.send(respmod_start(daemon, len(body)) + chunk(body[:HELD + 5000]))
        # The client waits: the heads arrive, then one byte per pause.
        assert read_answer_heads(c).startswith(b"HTTP/1.1 200 OK\r\n")
        got = b"".join(read_one_byte_chunk(c) for _ in range(3))
        assert got == body[:3]
        c.send(chunk(body[HELD + 5000:]) + b"0\r\n\r\n")
        rest, sizes = c.stream.read_chunked()
        assert got + rest == body
    assert daemon.wait_log(r"big\.bin HTTP/1\.1  ; response : HTTP/1\.1 200 OK ; "
                           r"scan result : ok$", "INFO")


def test_paused_client_with_a_late_virus_is_cut_off(e2e):
    daemon = e2e.start(ICAPPort="free", ReserveDataSize=str(RESERVE))
    clean = pattern_bytes(HELD + 5000, seed=10)
    with daemon.icap() as c:
        c.send(respmod_start(daemon, len(clean) + len(eicar())) + chunk(clean))
        read_answer_heads(c)
        read_one_byte_chunk(c)
        c.send(chunk(eicar()) + b"0\r\n\r\n")
        got = c.stream.buf + c.read_to_close()
        # Never the last chunk, never a byte of the reserve or of the virus.
        assert not got.endswith(b"0\r\n\r\n")
        assert eicar()[:8] not in got and clean[-RESERVE:] not in got
    assert daemon.wait_log(r"big\.bin HTTP/1\.1  ; response : HTTP/1\.1 200 OK ; .*"
                           r"; file blocked$", "ALERT")


@pytest.mark.parametrize("mode,options", [
    ("default", {}),
    ("trickle", {"KeepAliveMode": "trickle", "KeepaliveInterval": "30"}),
], ids=["default", "trickle"])
def test_paused_client_with_a_virus_in_the_part_held_gets_the_block_page(e2e, mode, options):
    # The part held is scanned before the heads go out: a virus in it is answered with
    # the block page, and the rest of the body is not read.
    daemon = e2e.start(ICAPPort="free", ReserveDataSize=str(RESERVE), **options)
    part = pattern_bytes(HELD + 5000, seed=13) + eicar()
    with daemon.icap() as c:
        c.send(respmod_start(daemon, len(part) + 100000) + chunk(part))
        a = c.answer()
        assert a.status == 200 and a.heads["res-hdr"] == icap_page_head(a.body)
        assert eicar() not in a.body
        assert c.read_to_close() == b""
    assert daemon.wait_log(r"big\.bin HTTP/1\.1  ; response : HTTP/1\.1 200 OK ; .*"
                           r"; file blocked$", "ALERT")


def test_client_without_pause_gets_the_block_page(e2e):
    daemon = e2e.start(ICAPPort="free")
    body = pattern_bytes(300000, seed=11) + eicar()
    with daemon.icap() as c:
        c.send(respmod_start(daemon, len(body)) + chunk(body) + b"0\r\n\r\n")
        a = c.answer()
        assert a.status == 200 and a.heads["res-hdr"] == icap_page_head(a.body)
        assert eicar() not in a.body


# Pauses of about a millisecond between writes of 4 KiB, in either mode: whenever the
# answer starts, the body comes back whole and unchanged.
SLOW_MODES = [
    ("default", {}),
    ("trickle", {"KeepAliveMode": "trickle", "KeepaliveInterval": "1"}),
]


@pytest.mark.parametrize("mode,options", SLOW_MODES, ids=[m[0] for m in SLOW_MODES])
def test_slow_client_gets_the_body_unchanged(e2e, mode, options):
    daemon = e2e.start(ICAPPort="free", **options)
    body = pattern_bytes(200000, seed=12)
    with daemon.icap() as c:
        c.send_slowly(respmod_start(daemon, len(body)) + chunk(body) + b"0\r\n\r\n",
                      step=4096)
        a = c.answer()
        assert a.status == 200 and a.heads["res-hdr"].startswith(b"HTTP/1.1 200 OK\r\n")
        assert a.body == body
    assert daemon.wait_log(r"big\.bin HTTP/1\.1  ; response : HTTP/1\.1 200 OK ; "
                           r"scan result : ok$", "INFO")
