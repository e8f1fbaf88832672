# ICAP and FTP clients that leave at each step, and ICAP scans that fail, leave nothing
# behind (the table and its checks: test_leaks.py).
import test_leaks as leaks
from harness import free_port, icap_request, wait_until
from test_ftp_proxy import login
from test_ftp_proxy_release import passive_data
from test_icap import get_head, icap_uri, ok_head
from test_leaks import BODY, REPEAT, SCAN_FAILED


def icap_client_gone_in_request(p):
    data = icap_request("RESPMOD", icap_uri(p.daemon), req_head=get_head(),
                        res_head=ok_head(), body=BODY, chunk=4096)
    for cut in (20, 200, len(data) // 2):
        with p.daemon.icap() as c:
            c.send(data[:cut])


def icap_scanner_misbehaves(p):
    for name in ("f.silent", "f.drop", "f.junk"):
        with p.daemon.icap() as c:
            c.send(icap_request("RESPMOD", icap_uri(p.daemon),
                                req_head=get_head("http://h/" + name), res_head=ok_head(),
                                body=BODY))
            c.read_to_close()


def icap_client_gone_in_scan(p):
    n = len(p.e2e.scanner.scanned())
    with p.daemon.icap() as c:
        c.send(icap_request("RESPMOD", icap_uri(p.daemon), req_head=get_head("http://h/g.silent"),
                            res_head=ok_head(), body=BODY))
        wait_until(lambda: len(p.e2e.scanner.scanned()) > n, "the scan")


def ftp_client_gone_at_each_step(p):
    user = "USER anonymous@127.0.0.1:%d" % p.ftp.port
    for commands in ([], [user], [user, "PASS a@b"], [user, "PASS a@b", "TYPE I", "PASV"],
                     ["USER anonymous@127.0.0.1:%d" % free_port()]):
        ctl = p.daemon.ftp()
        ctl.reply()
        for command in commands:
            ctl.command(command)
        ctl.close()


def ftp_client_gone_in_transfer(p):
    for name, connect in (("ok.bin", True), ("f.silent", True), ("f.drop", True),
                          ("ok.bin", False)):
        ctl = p.daemon.ftp()
        login(ctl, p.ftp)
        ctl.command("TYPE I")
        if connect:
            data = passive_data(ctl)
            ctl.send(("RETR pub/%s\r\n" % name).encode())
            ctl.line()
            data.close()
        else:
            assert ctl.command("PASV")[0].startswith("227")
            ctl.send(("RETR pub/%s\r\n" % name).encode())
        ctl.close()


SCENARIOS = [
    ("icap-client-gone-in-request", icap_client_gone_in_request, {}, None, REPEAT),
    ("icap-scanner-misbehaves", icap_scanner_misbehaves, {}, SCAN_FAILED, 2),
    ("icap-client-gone-in-scan", icap_client_gone_in_scan, {"ScanTimeout": "300"}, SCAN_FAILED,
     REPEAT),
    ("ftp-client-gone-at-each-step", ftp_client_gone_at_each_step, {}, None, REPEAT),
    ("ftp-client-gone-in-transfer", ftp_client_gone_in_transfer, {}, SCAN_FAILED, REPEAT),
]


@leaks.error_paths(SCENARIOS)
def test_error_path_leaves_nothing_behind(e2e, action, options, errors, rounds, mode):
    leaks.leaves_nothing_behind(e2e, action, options, errors, rounds, mode)
