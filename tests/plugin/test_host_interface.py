# libuxpls as the console's agent sees it: exports, the factory, the product object's slots
# and the exceptions it throws, all through the test host, which never links the library.
import os
import re
import subprocess

import pytest

import harness

E00072 = "Allow local configuration changes is not supported. (E00072)"


def test_factory_publishes_each_new_object_and_delete_unpublishes(scenario):
    run = scenario.host("symbols", "factory", "plugin", "factory", "plugin",
                        "delete:previous", "delete")
    assert run.op("symbols") == {"op": "symbols", "PluginFactory": True, "plugin": True,
                                 "module_version_info": True}
    first, second = run.ops("factory")
    for made in (first, second):
        assert made == {"op": "factory", "nonNull": True, "pluginEqualsResult": True,
                        "newObject": True}
    # plugin after: each factory call, deleting the older object, deleting the newest one.
    assert [line["holds"] for line in run.ops("plugin")] == [
        "current", "current", "current", "null"]


@pytest.mark.parametrize("part,made_before", [
    ("sender", []), ("controller", ["sender"]), ("handler", ["sender", "controller"])])
def test_a_part_that_cannot_be_made_fails_the_factory(scenario, monkeypatch, part, made_before):
    """The test build fails the named part as allocation would; the parts made before it are
    destroyed again (the leak check of the sweep), the host gets the plug-in's Exception."""
    monkeypatch.setenv("KSPL_TEST_PLUGIN_INIT_FAIL", part)
    run = scenario.host("factory", "plugin")
    text = "Failed to initialize qvb plugin."
    assert run.op("factory") == {"op": "factory", "exception": {
        "type": "Exception", "what": text, "twhat": text, "code": 0}}
    assert run.op("plugin")["holds"] == "null"
    # A product controller writes the state file when it is destroyed.
    state = scenario.upper("/usr/lib/Quellor/palisar/agent/plugin-palis.conf")
    assert os.path.exists(state) == ("controller" in made_before)


def test_identity_defaults_and_stop_without_start(scenario):
    run = scenario.host("factory", "members", "interface-version", "vendor", "alive",
                        "module-info", "stop:0", "stop:12345")
    assert run.op("members") == {
        "op": "members", "productName": "Ormak Quellor Palisar (UNIX)", "productId": 111,
        "getProductName": "Ormak Quellor Palisar (UNIX)", "getProductID": 111}
    assert run.op("interface-version")["result"] == 2500
    assert run.op("vendor")["result"] == "ORMAK"
    assert run.op("alive")["result"] is True
    assert run.op("module-info") == {
        "op": "module-info", "moduleName": "unixplugin", "version": "0.00.000.000",
        "description": "QVB Unix Plugin", "restZero": True}
    assert [line["result"] for line in run.ops("stop")] == [True, True]
    assert not any("exception" in line for line in run.lines)


def test_every_slot_works_with_null_callbacks(scenario):
    # Uninstalling runs the product's uninstall script: a stand-in that succeeds.
    standin = os.path.join(harness.HERE, "..", "..", "tools", "product-standin",
                           "product-standin")
    run = scenario.host("factory", "callbacks:off", "all-slots",
                        setup="cp %s /usr/lib/Quellor/palisar/uninstall" % standin)
    slots = [line for line in run.lines if line["op"] not in ("factory", "callbacks")]
    assert len(slots) == 18
    for line in slots:
        if line["op"] == "get-configuration":
            assert line["exception"]["what"] == E00072
        else:
            assert "exception" not in line, line
    assert not run.notices("event") and not run.notices("status") and not run.notices("config")


def test_get_configuration_throws_e00072_and_leaves_the_record(scenario):
    run = scenario.host("factory", "get-configuration")
    line = run.op("get-configuration")
    assert line["exception"] == {"type": "Exception", "what": E00072, "twhat": E00072,
                                 "code": 0}
    assert "returned" not in line
    assert line["configuration"] == {
        "name": "probe",
        "sections": [{"name": "probe", "params": [{"name": "key", "value": "value"}]}]}


@pytest.mark.parametrize("name, refused", [
    ("what_else_I_could_do", None),
    ("Start", "Command not supported (Start)"),
    ("STOP", "Command not supported (STOP)"),
    ("no-such-command", "Command not supported (no-such-command)"),
])
def test_send_command(scenario, name, refused):
    line = scenario.host("factory", "send-command:" + name).op("send-command")
    if refused is None:
        assert line["returned"] is True and "exception" not in line
    else:
        assert line["exception"] == {"type": "Exception", "what": refused, "twhat": refused,
                                     "code": 0}


def test_no_notices_before_start(scenario):
    """Queries find the product not running and versions changed; both are held back until
    start."""
    run = scenario.host("factory", "product-status", "module-status", "version-info",
                        "log-files", "wait-event:1", "wait-status:1", "wait-config:0")
    for kind in ("event", "status", "config"):
        assert run.op("wait-" + kind)["received"] is False
        assert not run.notices(kind)


def test_host_is_not_linked_to_the_library():
    out = subprocess.run(["readelf", "-d", harness.HOST], capture_output=True, text=True,
                         check=True).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", out)
    assert needed and not any("uxpls" in lib for lib in needed)


def test_library_exports_only_the_host_interface():
    """Everything else stays hidden; the standard library's template copies are its own."""
    out = subprocess.run(["nm", "-D", "--defined-only", harness.LIBRARY], capture_output=True,
                         text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    # The archive library's interface and its two file-operations tables.
    archive = {n for n in names if re.match(r"(Archive|FIO_)", n)
               or n in ("kspack_default_fops", "kspack_unicode_fops")}
    assert {"ArchiveOpen", "FIO_fopen", "kspack_default_fops"} <= archive
    names -= archive
    # The installer's entry points: two C functions, two C++ ones, get_OS and its table.
    installer = {"InstallProduct2", "InstallProduct4", "get_OS", "pExMsgs",
                 "_Z14InstallProductPKcRK16EP_CONFIGURATION",
                 "_Z22validate_configurationPK16EP_CONFIGURATIONS1_"}
    assert installer <= names
    names -= installer
    # The gSOAP runtime library looks the global SOAP header and fault serializers, the
    # element hooks and the global namespace table up by name, so they stay visible.
    gsoap = {n for n in names
             if re.match(r"(_Z\d+)?(soap_|env_|SOAP_ENV)", n) or n == "namespaces"}
    assert "namespaces" in gsoap and "_Z11soap_headerP4soap" in gsoap
    assert not any("kspl" in n or "uxproduct" in n for n in gsoap)
    # Left out besides: the standard library's template copies, and what the sanitizers add
    # (AddressSanitizer's __odr_asan markers; the type information of function types that
    # clang's UndefinedBehaviorSanitizer checks indirect calls against).
    ours = {n for n in names - gsoap
            if not re.match(r"_Z(Z|GVZ)?N?K?(St|9__gnu_cxx)|_ZT[IS]F", n)
            and not n.startswith("__odr_asan")}
    assert ours == {"PluginFactory", "plugin", "module_version_info", "cfgList",
                    "_ZTI9Exception", "_ZTS9Exception", "_ZTV9Exception",
                    "_ZTI21KS_semantic_exception", "_ZTS21KS_semantic_exception",
                    "_ZTV21KS_semantic_exception"}
