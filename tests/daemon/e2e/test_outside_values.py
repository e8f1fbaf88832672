# Values from peers in what the daemon writes itself: a folded ICAP header line or a line
# end in the scanner's alert line never adds a line to a notification mail.
import os

import pytest

from harness import WAIT, Client, eicar, icap_request, request_bytes, wait_until

RECIPIENT = "admin@example.com"


# ICAP header lines folded over two lines (obs-fold), their second line shaped like a line
# of the alert mail: the ICAP head is refused (400) before its body is read, so no mail
# is made of it; the same request unfolded then brings the one mail, with the values on
# their own lines. Without a Host header the encapsulated URL does not parse, so the mail
# shows X-Server-IP as the server address.
@pytest.mark.parametrize("fold", ["\r\n ", "\r\n\t", "\n "], ids=["crlf-sp", "crlf-tab", "lf-sp"])
def test_folded_icap_values_never_reach_a_mail(e2e, mailbox, fold):
    daemon = e2e.start(ICAPPort="free", EmailTo=RECIPIENT)

    def request(after_client, after_server):
        return icap_request(
            "RESPMOD", "icap://127.0.0.1:%d/x" % daemon.icap_port,
            headers=["X-Client-IP: 10.0.0.1" + after_client,
                     "X-Server-IP: 10.0.0.2" + after_server],
            req_head=b"GET /f.com HTTP/1.0\r\n\r\n", res_head=b"HTTP/1.0 200 OK\r\n\r\n",
            body=eicar())
    with daemon.icap() as c:
        c.send(request(fold + "Client address:  6.6.6.6", fold + "Server address:  6.6.6.7"))
        assert c.answer().status_line == "ICAP/1.0 400 Bad Request"
    with daemon.icap() as c:
        c.send(request("", ""))
        assert c.answer().status == 200
    mails = wait_until(mailbox, "the alert mail")
    assert len(mails) == 1, mails
    lines = mails[0]["message"].split("\n")
    assert [l for l in lines if l.startswith("Client address:")] == ["Client address:  10.0.0.1"]
    assert [l for l in lines if l.startswith("Server address:")] == ["Server address:  10.0.0.2"]
    assert "6.6.6" not in mails[0]["message"]


# The scanner's alert line with a bare CR in the malware name: the page escapes the name,
# the log writes the CR as a blank, the mail keeps it on the ALERT line.
def test_line_end_in_the_scanners_alert_stays_on_the_mail_line(e2e, origin, mailbox):
    script = os.path.join(e2e.directory, "cr.script")
    with open(script, "wb") as f:
        f.write(b"scan *\n  send 300 %p <<< Bad\rALERT: forged ; virus ; d\nend\n")
    e2e.scanner_args = ["--script", script]
    origin.serve("/dl/a.bin", b"hello")
    daemon = e2e.start(EmailTo=RECIPIENT)
    with Client(daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/dl/a.bin")))
        assert c.response().status == 403
    mails = wait_until(mailbox, "the alert mail")
    lines = mails[0]["message"].split("\n")
    alerts = [l for l in lines if l.startswith("ALERT:")]
    assert not any("\r" in l for l in lines), lines
    assert len(alerts) == 1 and alerts[0].endswith(" <<< Bad ALERT: forged ; virus ; d"), lines
