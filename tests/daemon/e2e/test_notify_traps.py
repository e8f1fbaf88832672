# SNMP traps of scanned objects, received by Debian's snmptrapd: one malware trap per alert
# line of the scanner, each naming the request with long or non-ASCII URLs kept whole, and
# the traps of an ICAP object whose request line names no URL.
import os

import pytest

from harness import WAIT, Client, eicar, icap_request, request_bytes, wait_until

ALERT_OID = ".1.3.6.1.4.1.53817.0.1.64.1.0"
REQUEST_OID = ".1.3.6.1.4.1.53817.0.1.64.2.0"
CODE_OID = ".1.3.6.1.4.1.53817.0.1.64.3.0"

# Two alert lines (an interim 310 and the final 300) for files named *.two.
TWO_ALERTS = b"""scan *.two
  send 310 %p/inner1.exe <<< First-Bad ; virus ; one
  send 300 %p/inner2 <<< Second-Bad ; trojan ; two
end
"""


def malware_traps(traps, count):
    """The malware traps (those that bind an alert line), once count of them arrived."""
    def found():
        got = [t for t in traps.traps() if ALERT_OID in t]
        return got if len(got) >= count else None
    return wait_until(found, "%d malware trap(s)" % count)


def request_of(trap):
    """The request text bound in a trap (the last binding, a quoted octet string)."""
    tail = trap.split(REQUEST_OID + " = ", 1)[1]
    assert tail.startswith('"') and tail.endswith('"'), trap
    return tail[1:-1]


@pytest.mark.parametrize("path,names", [
    ("/dl/a.two", ["First-Bad", "Second-Bad"]),
    ("/dl/" + "x" * 3000 + "/e.com", ["Eicar-Test-Signature"]),
    ("/dl/\u00e9t\u00e9/e.com", ["Eicar-Test-Signature"]),
], ids=["two-alert-lines", "long-url", "non-ascii-url"])
def test_one_malware_trap_per_alert_line_with_the_whole_url(e2e, origin, path, names):
    script = os.path.join(e2e.directory, "two.script")
    with open(script, "wb") as f:
        f.write(TWO_ALERTS)
    e2e.scanner_args = ["--script", script]
    wire_path = path.encode("utf-8").decode("latin-1")
    origin.serve(wire_path, eicar())
    traps = e2e.trap_receiver()
    palisar = e2e.start(SNMPRecipient=traps.peer)
    url = origin.url(wire_path)
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", url))
        assert c.response().status == 403
    got = malware_traps(traps, len(names))
    assert len(got) == len(names), got
    for trap, name in zip(got, names):
        assert " <<< %s ; " % name in trap, trap
        assert request_of(trap) == url, trap


# An ICAP request line with a target that is no URL: the object's trap is still sent, with
# an empty request text: the malware trap of a blocked object, and the verdict trap
# (reason code 8) of an encrypted archive that BlockEncryptedArchive lets pass.
@pytest.mark.parametrize("finding,binding", [
    (None, ALERT_OID + ' = "'),
    (b"scan *\n  send 200 ENCRYPTED\nend\n", CODE_OID + " = INTEGER: 8"),
], ids=["malware", "passed-encrypted"])
def test_icap_object_without_url_still_sends_its_trap(e2e, finding, binding):
    if finding is not None:
        script = os.path.join(e2e.directory, "finding.script")
        with open(script, "wb") as f:
            f.write(finding)
        e2e.scanner_args = ["--script", script]
    traps = e2e.trap_receiver()
    daemon = e2e.start(ICAPPort="free", SNMPRecipient=traps.peer)
    data = icap_request("REQMOD", "icap://127.0.0.1:%d/x" % daemon.icap_port,
                        req_head=b"POST /upload HTTP/1.1\r\n\r\n", body=eicar())
    with daemon.icap() as c:
        c.send(data)
        answer = c.answer()
    if finding is None:
        assert answer.status == 200 and answer.heads["res-hdr"].startswith(b"HTTP/1.0 403 ")
    got = wait_until(lambda: [t for t in traps.traps() if binding in t], "the object's trap")
    assert len(got) == 1 and request_of(got[0]) == "", got
    assert not daemon.log_matching("could not be sent")
