# libuxpls and the product's management SOAP service: tools/soap-standin serves it over HTTPS
# in the sandbox's own network namespace at the default endpoint 127.0.0.1:50358, with test
# certificates made by tests/plugin/soap/make_certs.sh.
import os
import shutil
import subprocess
import tempfile

import pytest

import harness
from test_config_writer import escape, scramble
from test_runtime import INIT, calls, install

SOAP_STANDIN = os.environ.get("SOAP_STANDIN", "")
MAKE_CERTS = os.environ.get("MAKE_CERTS") or os.path.join(harness.HERE, "soap", "make_certs.sh")
DAEMON_CONF = "/etc/ormak/kspalisar.conf"
SECRET = "s3cret-pass"


@pytest.fixture(scope="module")
def certs():
    """The test certificates, made once for the module's scenarios, which only read them."""
    path = tempfile.mkdtemp(prefix="plugin-soap-certs-")
    try:
        subprocess.run(["/bin/sh", MAKE_CERTS, path, SECRET], check=True)
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def configure(scenario, certs, cafile=None, extra=""):
    target = scenario.upper(DAEMON_CONF)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        f.write("GuiCAFile %s\nGuiCertPass %s\n%s" % (
            cafile or os.path.join(certs, "test-ca.crt"), SECRET, extra))


def service(scenario, certs, *args, cert="server.pem"):
    """Shell lines that start the stand-in service in the sandbox and end it."""
    assert SOAP_STANDIN, "SOAP_STANDIN must name the built stand-in service"
    out = os.path.join(scenario.dir, "standin.out")
    setup = ('%s --listen 127.0.0.1:50358 --cert %s --trace %s %s >%s 2>%s.err & pid=$!\n'
             'i=0; while ! grep -q ready %s 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; '
             'i=$((i+1)); done' % (SOAP_STANDIN, os.path.join(certs, cert),
                                   os.path.join(scenario.dir, "standin.log"), " ".join(args),
                                   out, out, out))
    return {"setup": setup, "teardown": "kill $pid; wait $pid"}


def standin_log(scenario):
    with open(os.path.join(scenario.dir, "standin.log")) as f:
        return f.read().splitlines()


def no_secret(run):
    assert SECRET not in "".join(str(line) for line in run.lines)


def test_status_with_the_service_up(scenario, certs):
    configure(scenario, certs)
    run = scenario.host("factory", "product-status", "module-status",
                        **service(scenario, certs))
    assert run.op("product-status")["result"] == {"status": 1, "message": ""}
    assert [r["executionState"] for r in run.op("module-status")["result"]] == [1, 1]


def test_hand_edited_settings_count_as_the_daemon_reads_them(scenario, certs):
    """Options repeated by hand, quoted and with trailing blanks: the plug-in takes the
    service address and CA file the daemon itself goes by (the last line, its value without
    quotes and outer blanks) and reaches the service there."""
    configure(scenario, certs, cafile="/nonexistent/ca.crt",
              extra='GuiHostname 10.9.9.9:1\nGuiCAFile %s\nguihostname "127.0.0.1:50358" \t\n'
              % os.path.join(certs, "test-ca.crt"))
    run = scenario.host("factory", "product-status", **service(scenario, certs))
    assert run.op("product-status")["result"] == {"status": 1, "message": ""}


@pytest.mark.parametrize("case", ["other-ca", "unreadable-ca", "silent"])
def test_unreachable_service_is_not_running(scenario, certs, case):
    cafile = "/nonexistent/ca.pem" if case == "unreadable-ca" else None
    configure(scenario, certs, cafile=cafile)
    kwargs = service(scenario, certs, *(["--mute"] if case == "silent" else []),
                     cert="server-other.pem" if case == "other-ca" else "server.pem")
    run = scenario.host("factory", "product-status", "threads", timeout=60, **kwargs)
    assert run.op("product-status")["result"] == {"status": 2, "message": "module should run"}
    no_secret(run)


def soap_answer(scenario, name, body):
    """Writes a whole SOAP answer around body (the Body's content) to name in the
    scenario's directory, for the stand-in's --raw; returns its path."""
    path = os.path.join(scenario.dir, name)
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV='
                '"http://schemas.xmlsoap.org/soap/envelope/" xmlns:kspl="urn:ormak:kspalisar">'
                '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>\n' % body)
    return path


def test_status_query_is_bounded_when_the_service_drips_its_answer(scenario, certs):
    """A service that sends its ping answer a byte a second (some minutes for the whole):
    the status query gives up after the call's time-out and reports the product as not
    running, instead of holding the host's call for as long as the service drips."""
    configure(scenario, certs)
    answer = soap_answer(scenario, "ping-answer",
                         "<kspl:pingResponse><foo>1</foo></kspl:pingResponse>")
    run = scenario.host("factory", "product-status", timeout=150,
                        **service(scenario, certs, "--raw", "ping", answer, "--drip", "1000"))
    assert run.op("product-status")["result"] == {"status": 2, "message": "module should run"}


def test_pinging_goes_on_after_a_failed_set_up(scenario, certs):
    missing = "/etc/ormak/ca-later.pem"
    configure(scenario, certs, cafile=missing)
    with open(os.path.join(certs, "test-ca.crt")) as f:
        ca = f.read().rstrip("\n")
    run = scenario.host("factory", "start", "wait-status:10", "append-file:%s:%s" % (missing, ca),
                        "wait-status:40", "stop:0", timeout=90, **service(scenario, certs))
    assert [line["received"] for line in run.ops("wait-status")] == [True, True]
    assert [n["status"] for n in run.notices("status")] == [2, 1]


def test_alert_poller(scenario, certs):
    configure(scenario, certs)
    objects = os.path.join(scenario.dir, "objects")
    with open(objects, "w") as f:
        f.write("5\t0\tEicar\thttp://x/\n")
    alert = 'ALERT "Eicar"  in URL http://x/'
    run = scenario.host(
        "factory", "threads", "start", "wait-message:20:" + alert,
        "append-file:%s:9\t0\tWorm\thttp://w/" % objects,
        "wait-message:20:ALERT \"Worm\"  in URL http://w/",
        "append-file:%s:10\t12\tclean\thttp://c/" % objects,
        "append-file:%s:11\t0\tDrop\thttp://d/" % objects,
        "wait-message:30:ALERT \"Drop\"  in URL http://d/",
        "stop:0", "threads", timeout=120,
        **service(scenario, certs, "--objects", objects, "--drop-once", "11"))
    assert [line["received"] for line in run.ops("wait-message")] == [True] * 3
    alerts = [e for e in run.notices("event") if e["type"] == 1021]
    assert [e["message"] for e in alerts] == [alert, 'ALERT "Worm"  in URL http://w/',
                                              'ALERT "Drop"  in URL http://d/']
    first = alerts[0]
    assert (first["module"], first["level"], first["messageId"], first["arg1"],
            first["arg3"]) == ("Ormak Quellor Scan Module", 4, 21, "Eicar", "http://x/")
    missed = [e for e in run.notices("event") if e["type"] == 2]
    assert len(missed) == 1
    assert (missed[0]["message"], missed[0]["level"], missed[0]["arg4"], missed[0]["arg5"],
            missed[0]["module"]) == (
        "Missed Alert Information, please view the Log-File for Details", 0, "access denied",
        "unknown", "")
    asked = [line for line in standin_log(scenario) if line.startswith("asked ")]
    # 5 again at start, 6 answered by 9, 10 clean, 11 dropped once and asked again, then 12
    # (unless the stop came first).
    assert asked[:5] == ["asked 5", "asked 6", "asked 10", "asked 11", "asked 11"]
    assert set(asked[5:]) <= {"asked 12"}
    assert any(line.startswith("unregistered ") for line in standin_log(scenario)), standin_log(scenario)
    before, after = run.ops("threads")
    assert after["count"] == before["count"]
    no_secret(run)


@pytest.mark.parametrize("release", ["fault", "empty", "last"])
def test_long_poll_released_at_stop_reports_nothing_new(scenario, certs, release):
    """However the service answers the long poll that stopping releases (a fault, an empty
    object, or the last object again), the stop adds no alert and no missed-alert alert: the
    last object is reported once, as the start asks for it again."""
    configure(scenario, certs)
    objects = os.path.join(scenario.dir, "objects")
    with open(objects, "w") as f:
        f.write("5\t0\tEicar\thttp://x/\n")
    trace = os.path.join(scenario.dir, "standin.log")
    run = scenario.host(
        "factory", "start", "wait-file:30:%s:asked 6" % trace, "stop:0", timeout=120,
        **service(scenario, certs, "--objects", objects, "--release-with", release))
    assert run.op("wait-file")["found"] is True
    assert "released 6" in standin_log(scenario)
    alerts = [(e["type"], e["message"]) for e in run.notices("event") if e["type"] in (2, 1021)]
    assert alerts == [(1021, 'ALERT "Eicar"  in URL http://x/')]


def test_stop_is_bounded_when_the_service_never_answers_the_long_poll(scenario, certs):
    """The service keeps the long poll open even after unregister-client: stop still returns
    within seconds."""
    configure(scenario, certs)
    requests = os.path.join(scenario.dir, "requests.log")
    run = scenario.host(
        "factory", "start", "wait-file:30:%s:get-processedObject" % requests, "stop:0",
        "threads", timeout=120,
        **service(scenario, certs, "--silent", "get-processedObject", "--log", requests))
    assert run.op("wait-file")["found"] is True
    stop = run.op("stop")
    assert stop["result"] is True
    assert stop["ms"] < 10000, stop
    assert any(line.startswith("unregistered ") for line in standin_log(scenario))


def test_stop_is_bounded_while_the_long_poll_answer_trickles_in(scenario, certs):
    """The service answers the long poll a byte every few milliseconds, never pausing long
    enough to count as silent (the whole answer would take minutes): stop still returns
    within seconds."""
    configure(scenario, certs)
    answer = soap_answer(scenario, "object-answer",
                         "<kspl:processedObject><status>0</status><info>%s</info>"
                         "<index>42</index></kspl:processedObject>" % ("x" * 100000))
    requests = os.path.join(scenario.dir, "requests.log")
    run = scenario.host(
        "factory", "start", "wait-file:30:%s:get-processedObject" % requests, "stop:0",
        timeout=150, **service(scenario, certs, "--raw", "get-processedObject", answer,
                               "--drip", "2", "--log", requests))
    assert run.op("wait-file")["found"] is True
    stop = run.op("stop")
    assert stop["result"] is True
    assert stop["ms"] < 10000, stop


def test_settings_the_writer_quoted_reach_the_service(scenario):
    """A pass phrase and a CA path that the writer quotes or escapes for the daemon are read
    back as the daemon reads them: the plug-in reaches the service, counts the product as
    running and has it reload the new configuration."""
    secret = 'pa"ss\\ '
    certs = os.path.join(scenario.dir, "certs")
    os.makedirs(certs)
    subprocess.run(["/bin/sh", MAKE_CERTS, certs, secret], check=True)
    cafile = os.path.join(certs, 'test"ca.crt')
    shutil.copyfile(os.path.join(certs, "test-ca.crt"), cafile)
    install(scenario, INIT)
    params = [("manual_certs", "1"), ("guisupp_guicafile", cafile),
              ("guisupp_guicertfile", os.path.join(certs, "client-enc.pem")),
              ("guicertpass_scrambled", scramble(secret))]
    console = os.path.join(scenario.dir, "console-config")
    with open(console, "w") as f:
        f.write("[gui]\n" + "".join("%s=%s\n" % (k, escape(v)) for k, v in params))
    run = scenario.host("factory", "set-config-file:" + console, "module-status",
                        **service(scenario, certs))
    assert run.op("set-config-file") == {"op": "set-config-file", "returned": True}
    with open(scenario.upper(DAEMON_CONF)) as f:
        assert "\nGuiCAFile %s\n" % cafile not in f.read()
    assert calls(scenario, INIT) == [["restart", "LC_MESSAGES="]]
    assert [r["executionState"] for r in run.op("module-status")["result"]] == [1, 1]
