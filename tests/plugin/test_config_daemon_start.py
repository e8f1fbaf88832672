# The daemon's file the configuration writer makes is one the real daemon starts with: a
# console value the daemon would refuse at its start (a list it parses itself, options that
# must agree, a file or user it needs) is refused by the configuration call, and every file
# left unchanged; an accepted value starts the daemon. Each refusal row also starts the
# daemon on the line the value would have become, which it must refuse, so that writer and
# daemon are held to the same rules. And the other way: what the plug-in reads back from a
# daemon's file edited by hand is what the daemon uses.
import importlib.util
import os
import sys

import pytest

from test_config_writer import (CA, CERT, CERT_DIR, DAEMON, FILES, HEADER, body, certificates,
                                configure, dump_config, dumped_text, put, snapshot)

HERE = os.path.dirname(os.path.abspath(__file__))


def _daemon_harness():
    """The daemon's end-to-end harness, loaded under its own name beside this one's."""
    spec = importlib.util.spec_from_file_location(
        "daemon_harness", os.path.join(HERE, "..", "daemon", "e2e", "harness.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules["daemon_harness"] = module
    spec.loader.exec_module(module)
    return module


daemon_harness = _daemon_harness()

# The writer's fixed lines, which the daemon harness sets for a daemon of its own.
FIXED = ("ScannerListenAddress", "User", "Group")


@pytest.fixture
def e2e():
    """A daemon scenario (scanner stand-in, private directory), swept at the end."""
    s = daemon_harness.Scenario()
    try:
        yield s
        problems = s.sweep()
        assert not problems, "\n".join(problems)
    finally:
        s.remove()


def options(lines):
    """The options of "name value" lines, the last line of a name winning as in the daemon."""
    out = {}
    for line in lines:
        name, _, value = line.partition(" ")
        if not name.startswith("#") and name not in FIXED:
            out[name] = value
    return out


REFUSED = "Failed to write product configuration. "

# Each row: console sections, then for an accepted configuration the daemon's lines the
# writer must make from them (and a list count the daemon must log), or for a refused one
# the refusal and the daemon's lines the values would have become. {dir} is the daemon
# scenario's directory.
ROWS = [
    # Client addresses: one line for the list, blank and repeated entries as the daemon
    # takes them.
    ([("net", [("allowclientaddresses", "127.0.0.1;;127.0.0.1; 10.0.0.0/8;"
                                        "192.168.0.0-192.168.0.255/24;172.16/255.240.0.0")])],
     ["AllowClientAddresses 127.0.0.1 127.0.0.1  10.0.0.0/8 192.168.0.0-192.168.0.255/24 "
      "172.16/255.240.0.0"],
     "number of valid entries found in list of allowed client addresses: 5", None),
    ([("net", [("allowclientaddresses", "127.0.0.1;10.0.0.300")])], None,
     'AllowClientAddresses holds an invalid address entry "10.0.0.300".',
     {"AllowClientAddresses": "127.0.0.1 10.0.0.300"}),
    ([("net", [("allowclientaddresses", "127.0.0.1,10.0.0.1")])], None,
     'AllowClientAddresses holds an invalid address entry "127.0.0.1,10.0.0.1".',
     {"AllowClientAddresses": "127.0.0.1,10.0.0.1"}),
    ([("net", [("allowclientaddresses", "10.0.0.0/33")])], None,
     'AllowClientAddresses holds an invalid address entry "10.0.0.0/33".',
     {"AllowClientAddresses": "10.0.0.0/33"}),
    ([("net", [("allowclientaddresses", "127.0.0.1;host.example")])], None,
     'AllowClientAddresses holds an invalid address entry "host.example".',
     {"AllowClientAddresses": "127.0.0.1 host.example"}),
    # The line the daemon goes by is the last one written: an empty value writes none.
    ([("net", [("allowdestinationports", "65536"), ("allowdestinationports", "")])], None,
     'AllowDestinationPorts holds an invalid port entry "65536".',
     {"AllowDestinationPorts": "65536"}),
    ([("a", [("allowclientaddresses", "127.0.0.1;10.1")]),
      ("b", [("allowclientaddresses", "127.0.0.1;10.1/")])], None,
     'AllowClientAddresses holds an invalid address entry "10.1/".',
     {"AllowClientAddresses": "127.0.0.1 10.1/"}),
    ([("url", [("blockcategories", "1,2"), ("BlockCategories", "")])], None,
     'BlockCategories holds an invalid category entry "1,2".', {"BlockCategories": "1,2"}),
    # Blocked categories: blank-separated numbers and ranges of 0 to 79.
    ([("url", [("blockcategories", "0 5-7\t79")])], ["BlockCategories 0 5-7\t79"], None, None),
    ([("url", [("blockcategories", "1,2")])], None,
     'BlockCategories holds an invalid category entry "1,2".', {"BlockCategories": "1,2"}),
    ([("url", [("blockcategories", "1 80")])], None,
     'BlockCategories holds an invalid category entry "80".', {"BlockCategories": "1 80"}),
    ([("url", [("blockcategories", "7-5")])], None,
     'BlockCategories holds an invalid category entry "7-5".', {"BlockCategories": "7-5"}),
    # Trickled data below the reserve, the daemon's own values counting where none is sent.
    ([("extended", [("trickledatasize", "1K"), ("reservedatasize", "2K")])],
     ["TrickleDataSize 1K", "ReserveDataSize 2K"], None, None),
    ([("extended", [("trickledatasize", "2048")])], None,
     "TrickleDataSize must be smaller than ReserveDataSize.", {"TrickleDataSize": "2048"}),
    ([("extended", [("trickledatasize", "1K"), ("reservedatasize", "1024")])], None,
     "TrickleDataSize must be smaller than ReserveDataSize.",
     {"TrickleDataSize": "1K", "ReserveDataSize": "1024"}),
    ([("a", [("reservedatasize", "4K")]), ("b", [("reservedatasize", "1")])], None,
     "TrickleDataSize must be smaller than ReserveDataSize.", {"ReserveDataSize": "1"}),
    # The temporary directory: absolute, blanks inside allowed.
    ([("extended", [("temporarydir", "{dir}/tmp dir/")])], ["TemporaryDir {dir}/tmp dir/"],
     None, None),
    ([("extended", [("temporarydir", "tmp/")])], None, "TemporaryDir must be an absolute path.",
     {"TemporaryDir": "tmp/"}),
    ([("extended", [("temporarydir", " /tmp/")])], None,
     "TemporaryDir must be an absolute path.", {"TemporaryDir": '" /tmp/"'}),
    # GUI and database support need the certificate file.
    ([("gui", [("manual_certs", "1"), ("guisupp_guicafile", CA)])], None,
     "GUI Support and database support need a GuiCertFile.",
     {"GuiSupport": "yes", "GuiCAFile": CA}),
    ([("dbsupport", [("dbsupport", "1")])], None,
     "GUI Support and database support need a GuiCertFile.", {"DBsupport": "yes"}),
    # The access rules: a file (a blank in its name is part of it).
    ([("net", [("aclconfigfile", "{dir}/access rules.conf")])],
     ["AclConfigFile {dir}/access rules.conf"], None, None),
    ([("net", [("aclconfigfile", "{dir}/access")])], None, "AclConfigFile does not name a file.",
     {"AclConfigFile": "{dir}/access"}),
    ([("net", [("aclconfigfile", "{dir}")])], None, "AclConfigFile does not name a file.",
     {"AclConfigFile": "{dir}"}),
    # The user the daemon switches to.
    ([("user", [("enable_user_group", "1"), ("pl_user", "no-such-user")])], None,
     "User no-such-user does not exist.", {"User": "no-such-user"}),
]


@pytest.mark.parametrize("sections,lines,logged,daemon_lines", ROWS,
                         ids=lambda v: repr(v)[:40] if isinstance(v, list) else None)
def test_the_daemon_starts_on_what_the_writer_accepts(scenario, e2e, monkeypatch, sections, lines,
                                                      logged, daemon_lines):
    # The harness makes the temporary directory it is given, a relative one from here.
    monkeypatch.chdir(e2e.directory)

    def here(text):
        return text.replace("{dir}", e2e.directory)

    sections = [(name, [(k, here(v)) for k, v in params]) for name, params in sections]
    with open(os.path.join(e2e.directory, "access rules.conf"), "w") as f:
        f.write("acl local src 127.0.0.1\nhttp_access allow local\n")
    certificates(scenario)
    for path in FILES:
        put(scenario, path, ("%s\nkept %s\n" % (HEADER, path)).encode(), 0o640)
    before = snapshot(scenario)
    result = configure(scenario, sections)
    if lines is None:
        refused = REFUSED + logged
        assert result.get("exception") == {"type": "KS_semantic_exception", "what": refused,
                                           "twhat": refused, "code": 0}, result
        assert snapshot(scenario) == before
        daemon = e2e.start_failing(**{k: here(v) for k, v in daemon_lines.items()})
        assert daemon.returncode not in (None, 0)
        return
    assert result.get("returned"), result
    written = body(scenario, DAEMON)
    expected = [here(line) for line in lines]
    assert [line for line in written if line.partition(" ")[0] not in FIXED] == expected
    daemon = e2e.start(**options(written))
    if logged:
        daemon.wait_log(logged)


# Paths of files the semantic check looks for are whole values: a blank inside one is part of
# the file's name, as for the daemon, which reads the rest of its line.
@pytest.mark.parametrize("files,params,refused", [
    ([CERT_DIR + "my ca.pem", CERT_DIR + "my cert.pem"],
     [("manual_certs", "1"), ("guisupp_guicafile", CERT_DIR + "my ca.pem"),
      ("guisupp_guicertfile", CERT_DIR + "my cert.pem")], None),
    # The file before the blank exists, the one named does not.
    ([], [("manual_certs", "1"), ("guisupp_guicafile", CA + " old")],
     "GUI Support GuiCAFile does not exist! (E00083)"),
    ([], [("manual_certs", "1"), ("guisupp_guicafile", CA), ("guisupp_guicertfile", CERT + " x")],
     "GUI Support GuiCertFile does not exist! (E00084)"),
    (["/etc/odbc test.ini"], [("dbsupport", "1"), ("dbodbcini", "/etc/odbc test.ini")], None),
    ([], [("dbsupport", "1"), ("dbodbcini", "/etc/passwd x")],
     "ODBC Ini Path does not exist! (E00088)"),
], ids=lambda v: repr(v)[:40] if isinstance(v, list) else None)
def test_paths_with_blanks_are_looked_for_whole(scenario, files, params, refused):
    certificates(scenario)
    for path in files:
        put(scenario, path, b"x\n")
    # The database support needs the GUI's certificate file too: the default one.
    sections = [("dbsupport", params), ("gui", [])] if params[0][0] == "dbsupport" else [
        ("gui", params)]
    result = configure(scenario, sections)
    if refused:
        text = REFUSED + refused
        assert result.get("exception") == {"type": "KS_semantic_exception", "what": text,
                                           "twhat": text, "code": 0}, result
        assert not os.path.exists(scenario.upper(DAEMON))
        return
    assert result.get("returned"), result
    proc = dump_config(scenario)
    assert proc.returncode == 0, proc.stderr
    dumped = dict(line.partition(" ")[::2] for line in proc.stdout.splitlines())
    for key, value in params:
        option = {"guisupp_guicafile": "GuiCAFile", "guisupp_guicertfile": "GuiCertFile",
                  "dbodbcini": "DBodbcIni"}.get(key)
        if option:
            assert dumped_text(dumped[option]) == value


def test_hand_edited_log_path_is_the_one_the_daemon_uses(scenario):
    """A daemon's file edited elsewhere (carriage returns, a repeated option, comments, no
    last line feed): the log list shows the log the daemon writes."""
    used = "/var/log/pal isar.log"
    put(scenario, DAEMON, b"LogFile /var/log/old.log\r\n# LogFile /var/log/comment.log\r\n"
                          b"// LogFile /var/log/other.log\r\n  logfile /var/log/pal\risar.log")
    for path in (used, "/var/log/palisar.log", "/var/log/old.log"):
        put(scenario, path, b"logged\n")
    proc = dump_config(scenario)
    assert proc.returncode == 0, proc.stderr
    dumped = dict(line.partition(" ")[::2] for line in proc.stdout.splitlines())
    assert dumped_text(dumped["LogFile"]) == used
    run = scenario.host("factory", "log-files")
    assert [f["path"] for f in run.op("log-files")["result"]] == [used]
