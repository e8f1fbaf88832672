# Fixtures of the end-to-end scenarios: a private scenario (directory, stand-in scanner,
# origin servers, kspalisar, the mail stand-in) that ends with the common sweep.
import json
import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def e2e(request):
    """The scenario: start the daemon with e2e.start(**options), origins with
    e2e.origin(); the sweep runs when the test ends and fails it on any problem."""
    scenario = harness.Scenario()
    try:
        yield scenario
    finally:
        problems = scenario.sweep()
        failed = getattr(request.node, "rep_call", None)
        failed = failed is not None and failed.failed
        if problems or failed:
            sys.stderr.write(scenario.report())
        if not problems and not failed and not os.environ.get("PALISAR_KEEP_E2E"):
            scenario.remove()
        elif problems or failed:
            sys.stderr.write("scenario directory kept: %s\n" % scenario.directory)
        if problems:
            pytest.fail("sweep after the scenario:\n  " + "\n  ".join(problems),
                        pytrace=False)


@pytest.fixture
def origin(e2e):
    """A scripted origin server with no routes yet."""
    return e2e.origin()


@pytest.fixture
def palisar(e2e):
    """kspalisar running on the base configuration."""
    return e2e.start()


@pytest.fixture
def squid_for(e2e, request):
    """start(**options) starts kspalisar (options added, ICAP on a free port) and Debian's
    Squid as its ICAP client; returns (daemon, squid). A test module's SQUID_ICAP_LINES
    add Squid ICAP options and its SQUID_DEBUG sets Squid's debug_options."""
    import shutil
    if shutil.which("squid") is None:
        pytest.skip("squid is not installed (tools/install-deps installs it)")
    if os.geteuid() == 0 and harness.squid_user() is None:
        pytest.skip("squid started as root needs an unprivileged user to switch to")
    lines = getattr(request.module, "SQUID_ICAP_LINES", ())
    debug = getattr(request.module, "SQUID_DEBUG", "ALL,1")
    made = []

    def start(**options):
        daemon = e2e.start(ICAPPort="free", **options)
        made.append(harness.Squid(lambda _: harness.squid_icap_lines(daemon.icap_port, lines),
                                  debug))
        return daemon, made[-1]
    yield start
    for s in made:
        s.stop()


MAIL_STANDIN = os.path.normpath(os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "mail-standin",
    "mail-standin"))


@pytest.fixture
def mailbox(e2e, monkeypatch):
    """The mail stand-in as the daemon's only mail program (a sendmail); returns a
    function giving the mails it recorded so far."""
    harness.require_test_seams("the mail program is chosen through KSPL_TEST_SENDMAIL")
    path = os.path.join(e2e.directory, "mails.jsonl")
    monkeypatch.setenv("KSPL_TEST_SENDMAIL", MAIL_STANDIN)
    monkeypatch.setenv("KSPL_TEST_MAIL", "")
    monkeypatch.setenv("MAIL_STANDIN_OUTPUT", path)

    def mails():
        try:
            with open(path, encoding="ascii") as f:
                recorded = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        # Every variable of a built-in mail has a value in every protocol's table.
        for mail in recorded:
            left = re.findall(r"%(?:PRODUCT_NAME|PRODUCT_VERSION|ENGINE_VERSION|VDF_VERSION|"
                              r"COPYRIGHT|PROXY_HOST|REQUESTED_URL|DETERMINED_CLIENT_ADDRESS|"
                              r"DETERMINED_SERVER_ADDRESS|DATA_DIRECTION|ALERT|"
                              r"BLOCKED_REASON)%", mail["message"])
            assert not left, "a mail kept %s unexpanded:\n%s" % (left, mail["message"])
        return recorded
    return mails


@pytest.fixture
def small_tmp(e2e):
    """A 256 KiB file system as the temporary directory (needs root to mount)."""
    path = os.path.join(e2e.directory, "small")
    os.makedirs(path)
    if os.geteuid() != 0 or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", path],
            capture_output=True).returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    yield path + "/"
    subprocess.run(["umount", "-l", path], check=True)
