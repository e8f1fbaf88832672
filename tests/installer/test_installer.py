# The package installer through the test host in the plug-in's sandbox: packages made with
# tar czf, the install script's arguments, settings, log, exit-code texts and rollback.
import gzip
import os
import stat
import subprocess
import sys
import zlib

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugin"))

import harness  # noqa: E402

TOP = "quellor-palisar-1.0"
PACKAGE = TOP + ".tar.gz"
LOG = "/var/log/kspalisar-installation.log"
PRODUCT_DIR = "/usr/lib/Quellor/palisar/"
ROLLED_BACK = PRODUCT_DIR + "rolled-back"
PRODUCT_FILES = ("/etc/ormak/kspalisar.conf", "/etc/ormak/kspalisar-scanner.conf",
                 "/etc/ormak/ksupdate-palisar.conf")
SETUP_LINES = ["PRODUCT=PALISAR", "INSTALL_DIR=/usr/lib/Quellor/palisar"]

# The install script records how it was run beside the package, prints two lines and exits
# with the code in its own "code" file.
INSTALL = """#!/bin/sh
here=$(dirname "$0")
printf '%s\\n' "$0" "$@" > "$here/../ran"
echo "installing Palisar"
echo "done"
exit $(cat "$here/code")
"""
UNINSTALL = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + ROLLED_BACK + "\n"


@pytest.fixture
def scenario():
    s = harness.Scenario()
    try:
        # the product's uninstall script, for the rollback
        os.makedirs(s.upper(PRODUCT_DIR))
        with open(s.upper(PRODUCT_DIR + "uninstall"), "w") as f:
            f.write(UNINSTALL)
        s.pkgdir = os.path.join(s.dir, "pkg")
        os.makedirs(s.pkgdir)
        yield s
        problems = s.sweep()
        assert not problems, "\n".join(problems)
    finally:
        s.close()


def make_tree(root, code=0, install=INSTALL, setup=True, extra=()):
    top = os.path.join(root, TOP)
    os.makedirs(os.path.join(top, "qvbpkg"))
    if install is not None:
        with open(os.path.join(top, "install"), "w") as f:
            f.write(install)
    with open(os.path.join(top, "code"), "w") as f:
        f.write("%d\n" % code)
    if setup:
        with open(os.path.join(top, "qvbpkg", "setup.inf"), "w") as f:
            f.write("\n".join(SETUP_LINES) + "\n")
    for name, content in extra:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
    return top


def tar_czf(scenario, names, package=PACKAGE, src=None):
    src = src or os.path.join(scenario.dir, "src")
    subprocess.run(["tar", "czf", os.path.join(scenario.pkgdir, package), "-C", src, *names],
                   check=True)


def package(scenario, **kw):
    src = os.path.join(scenario.dir, "src")
    make_tree(src, **kw)
    tar_czf(scenario, [TOP])


def config_file(scenario, name, sections):
    path = os.path.join(scenario.dir, name)
    with open(path, "w") as f:
        for section, params in sections:
            f.write("[%s]\n" % section)
            for key, value in params:
                f.write("%s=%s\n" % (key, value))
    return path


def install4(scenario, installer_cfg="", errlen="", package_name=PACKAGE, setup="",
             directory=None, teardown=""):
    run = scenario.host("install4:%s:%s:%s::%s" % (directory or scenario.pkgdir, package_name,
                                                    installer_cfg, errlen), setup=setup,
                        teardown=teardown)
    return run.op("install4")


def read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


def test_package_installs_and_runs_its_script(scenario):
    package(scenario)
    cfg = config_file(scenario, "installer.cfg", [("installer", [("PRODUCT_AUTOSTART", "Yes")])])
    result = install4(scenario, cfg)
    assert result == {"op": "install4", "result": True, "error": ""}
    top = os.path.join(scenario.pkgdir, TOP)
    assert read_lines(os.path.join(scenario.pkgdir, "ran")) == [
        top + "/install", "--inf=" + top + "/qvbpkg/setup.inf", "--fast"]
    assert read_lines(scenario.upper(LOG)) == ["installing Palisar", "done"]
    assert stat.S_IMODE(os.lstat(scenario.upper(LOG)).st_mode) == 0o640
    assert not os.path.exists(os.path.join(scenario.pkgdir, TOP + ".tar"))
    assert read_lines(os.path.join(top, "qvbpkg", "setup.inf")) == SETUP_LINES + [
        "PALISAR_AUTOSTART=y"]
    for path in PRODUCT_FILES:
        assert os.path.isfile(scenario.upper(path)), path
    assert not os.path.exists(scenario.upper(ROLLED_BACK))


def test_cron_settings_are_appended(scenario):
    package(scenario)
    cfg = config_file(scenario, "installer.cfg", [("a", [("updater_cron_sig", "false")])])
    assert install4(scenario, cfg)["result"] is True
    setup = read_lines(os.path.join(scenario.pkgdir, TOP, "qvbpkg", "setup.inf"))
    assert setup == SETUP_LINES + ["REPLACE_CRONJOB=y", "REPLACE_CRONJOB_PRODUCT=y",
                                   "UPDATER_ADDCRONJOB=n"]


def test_a_setting_the_package_repeats_is_left_once_with_the_installers_value(scenario):
    """Whichever of a key's lines the install script goes by, it sees the installer's value:
    the settings file keeps no earlier line of a key the installer sets."""
    src = os.path.join(scenario.dir, "src")
    top = make_tree(src)
    with open(os.path.join(top, "qvbpkg", "setup.inf"), "w") as f:
        f.write("\n".join(SETUP_LINES + ["PALISAR_AUTOSTART=n", "KEEP=1",
                                         "PALISAR_AUTOSTART=n"]) + "\n")
    tar_czf(scenario, [TOP])
    cfg = config_file(scenario, "installer.cfg", [("installer", [("PRODUCT_AUTOSTART", "Yes")])])
    assert install4(scenario, cfg)["result"] is True
    setup = read_lines(os.path.join(scenario.pkgdir, TOP, "qvbpkg", "setup.inf"))
    assert setup == SETUP_LINES + ["KEEP=1", "PALISAR_AUTOSTART=y"]


ROLLBACK = ["/usr/lib/Quellor/palisar/uninstall", "--product=PALISAR",
            "--inf=/usr/lib/Quellor/palisar/run.inf"]


@pytest.mark.parametrize("code,text,rollback", [
    (2, "Failed to start product.", True),
    (3, "Product installation failed.", False),
    (4, "Product installation failed.", False),
    (27, "SunOS version not supported by dazuko.", True),
    (99, "Product installation failed.", True),
])
def test_exit_codes_give_texts_and_rollback(scenario, code, text, rollback):
    package(scenario, code=code)
    result = install4(scenario)
    assert result == {"op": "install4", "result": False, "error": text}
    if rollback:
        assert read_lines(scenario.upper(ROLLED_BACK)) == ROLLBACK
    else:
        assert not os.path.exists(scenario.upper(ROLLED_BACK))


def gzip_with_name(data, fname):
    """A gzip member with the FNAME field as given (Python's gzip module strips paths)."""
    comp = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = comp.compress(data) + comp.flush()
    head = b"\x1f\x8b\x08\x08" + b"\0\0\0\0" + b"\0\x03" + fname.encode() + b"\0"
    return head + body + zlib.crc32(data).to_bytes(4, "little") + \
        (len(data) & 0xFFFFFFFF).to_bytes(4, "little")


def plain_tar(scenario, name):
    src = os.path.join(scenario.dir, "src")
    make_tree(src)
    subprocess.run(["tar", "cf", os.path.join(scenario.pkgdir, name), "-C", src, TOP],
                   check=True)


@pytest.mark.parametrize("case,errlen,text", [
    ("missing", "", "No package archive file available."),
    ("plain-tar", "", "Package invalid."),
    ("plain-tar", "10", "Package "),
    ("other-entry", "", "Package content invalid."),
    ("no-install", "", "Package content invalid."),
    ("no-setup", "", "Package content invalid."),
    ("install-link", "", "Package content invalid."),
    ("left-over", "", "Package content invalid."),
    ("corrupt", "", "Failed to extract installation source."),
])
def test_bad_packages_are_refused_before_anything_runs(scenario, case, errlen, text):
    src = os.path.join(scenario.dir, "src")
    if case == "plain-tar":
        plain_tar(scenario, PACKAGE)
    elif case == "other-entry":
        make_tree(src, extra=[("other/x", "x")])
        tar_czf(scenario, [TOP + "/install", TOP + "/code", "other/x"])
    elif case == "no-install":
        package(scenario, install=None)
    elif case == "no-setup":
        package(scenario, setup=False)
    elif case == "install-link":
        make_tree(src, install=None)
        os.symlink("code", os.path.join(src, TOP, "install"))
        tar_czf(scenario, [TOP])
    elif case == "left-over":
        # an "install" already on disk that the package does not hold
        package(scenario, install=None)
        os.makedirs(os.path.join(scenario.pkgdir, TOP))
        with open(os.path.join(scenario.pkgdir, TOP, "install"), "w") as f:
            f.write(INSTALL)
    elif case == "corrupt":
        package(scenario)
        path = os.path.join(scenario.pkgdir, PACKAGE)
        data = bytearray(open(path, "rb").read())
        data[len(data) // 2] ^= 0xFF
        data[10] ^= 0x02  # the first deflate block type becomes invalid (3)
        open(path, "wb").write(bytes(data))
    result = install4(scenario, errlen=errlen)
    assert result == {"op": "install4", "result": False, "error": text}
    assert not os.path.exists(os.path.join(scenario.pkgdir, "ran"))
    assert not os.path.exists(scenario.upper(ROLLED_BACK))
    assert not os.path.exists(scenario.upper(LOG))


# Packages as vendors make them with GNU tar. A file with a second name in the package is
# stored once, and its second name as a hard link to it: the install script or the settings
# file may be such a link, and is installed as the file it names.
LONG_FOLDER = "defaults-" + "x" * 100  # beyond the 100 characters of a tar header's name


def install_is_hard_link(top):
    os.makedirs(os.path.join(top, "bin"))
    os.rename(os.path.join(top, "install"), os.path.join(top, "bin", "install.sh"))
    os.link(os.path.join(top, "bin", "install.sh"), os.path.join(top, "install"))
    return "install"


def setup_is_hard_link_to_long_name(top):
    os.makedirs(os.path.join(top, LONG_FOLDER))
    os.rename(os.path.join(top, "qvbpkg", "setup.inf"),
              os.path.join(top, LONG_FOLDER, "setup.inf"))
    os.link(os.path.join(top, LONG_FOLDER, "setup.inf"),
            os.path.join(top, "qvbpkg", "setup.inf"))
    return "qvbpkg/setup.inf"


@pytest.mark.parametrize("tar_format,shape", [
    ("gnu", install_is_hard_link),
    ("pax", setup_is_hard_link_to_long_name),
])
def test_packages_made_by_tar_install(scenario, tar_format, shape):
    src = os.path.join(scenario.dir, "src")
    linked = shape(make_tree(src))
    package = os.path.join(scenario.pkgdir, PACKAGE)
    subprocess.run(["tar", "--format=" + tar_format, "--sort=name", "-czf", package, "-C", src,
                    TOP], check=True)
    listing = subprocess.run(["tar", "-tvzf", package], capture_output=True, text=True,
                             check=True).stdout
    assert "%s/%s link to " % (TOP, linked) in listing  # the tar holds the link, not a copy
    cfg = config_file(scenario, "installer.cfg", [("installer", [("product_autostart", "yes")])])
    result = install4(scenario, cfg)
    assert result == {"op": "install4", "result": True, "error": ""}
    top = os.path.join(scenario.pkgdir, TOP)
    assert read_lines(os.path.join(scenario.pkgdir, "ran")) == [
        top + "/install", "--inf=" + top + "/qvbpkg/setup.inf", "--fast"]
    assert read_lines(os.path.join(top, "qvbpkg", "setup.inf")) == SETUP_LINES + [
        "PALISAR_AUTOSTART=y"]
    assert read_lines(scenario.upper(LOG)) == ["installing Palisar", "done"]
    assert not os.path.exists(scenario.upper(ROLLED_BACK))
    assert sorted(os.listdir(scenario.pkgdir)) == sorted([PACKAGE, TOP, "ran"])


def test_stored_member_name_cannot_reach_outside(scenario):
    src = os.path.join(scenario.dir, "src")
    make_tree(src)
    tarball = subprocess.run(["tar", "cf", "-", "-C", src, TOP], capture_output=True,
                             check=True).stdout
    # the package lies two levels below the victim's folder
    pkgdir = os.path.join(scenario.pkgdir, "a", "b")
    os.makedirs(pkgdir)
    victim = os.path.join(scenario.pkgdir, "victim.tar")
    with open(victim, "w") as f:
        f.write("untouched")
    with open(os.path.join(pkgdir, PACKAGE), "wb") as f:
        f.write(gzip_with_name(tarball, "../../victim.tar"))
    result = install4(scenario, directory=pkgdir)
    assert result == {"op": "install4", "result": True, "error": ""}
    assert open(victim).read() == "untouched"
    assert not os.path.exists(os.path.join(pkgdir, "victim.tar"))  # removed once unpacked
    assert os.path.exists(os.path.join(pkgdir, "ran"))


def test_install2_log_limit_and_get_os(scenario):
    src = os.path.join(scenario.dir, "src")
    noisy = INSTALL.replace('echo "done"', 'yes "0123456789abcdef" | head -n 70000')
    make_tree(src, install=noisy)
    tar_czf(scenario, [TOP])
    run = scenario.host("install2:%s/%s:second.bin" % (scenario.pkgdir, PACKAGE), "get-os")
    assert run.op("install2") == {"op": "install2", "result": True}
    assert run.op("get-os") == {"op": "get-os", "result": 1}
    with open(scenario.upper(LOG), "rb") as f:
        log = f.read()
    lines = log.decode().splitlines()
    assert lines[0] == "installing Palisar"
    assert len(log) - len(lines[-1]) - 1 <= 1 << 20
    assert "cut" in lines[-1]
    assert lines[-2] == "0123456789abcdef"


def test_plain_gzip_is_not_a_package(scenario):
    with open(os.path.join(scenario.pkgdir, PACKAGE), "wb") as f:
        f.write(gzip.compress(b"not a tar archive"))
    # the member is named "quellor-palisar-1.0.tar" but holds no tar archive
    result = install4(scenario)
    assert result == {"op": "install4", "result": False, "error": "Package invalid."}


def test_link_named_like_the_top_folder_is_never_written_through(scenario):
    # the package folder holds a link named like the package's top folder
    package(scenario)
    elsewhere = os.path.join(scenario.dir, "elsewhere")
    os.makedirs(os.path.join(elsewhere, "qvbpkg"))
    os.symlink(elsewhere, os.path.join(scenario.pkgdir, TOP))
    result = install4(scenario)
    assert result == {"op": "install4", "result": False,
                      "error": "Failed to extract installation source."}
    assert os.listdir(elsewhere) == ["qvbpkg"] and os.listdir(os.path.join(elsewhere, "qvbpkg")) == []
    assert not os.path.exists(os.path.join(scenario.pkgdir, "ran"))
    assert not os.path.exists(os.path.join(elsewhere, "..", "ran"))
    assert not os.path.exists(scenario.upper(LOG))


# The tar member is unpacked from a file of its own: it never lands on a file of the package's
# folder, whatever its name says. The package holds a blob larger than one read of the gzip
# reader, so that a member written over the package would cut what is still to be read.
@pytest.mark.parametrize("case", ["package-named-like-member", "file-named-like-member",
                                  "stored-name-of-another-file"])
def test_tar_member_never_lands_on_a_file_of_the_folder(scenario, case):
    src = os.path.join(scenario.dir, "src")
    make_tree(src, extra=[(TOP + "/blob", os.urandom(300000).hex())])
    tarball = subprocess.run(["tar", "cf", "-", "-C", src, TOP], capture_output=True,
                             check=True).stdout
    name, data, keep = PACKAGE, gzip.compress(tarball), TOP + ".tar"
    if case == "package-named-like-member":
        # a gzip package saved under a ".tar" name, without a stored name: the member's
        # name is the package's own
        name = keep
    elif case == "stored-name-of-another-file":
        data, keep = gzip_with_name(tarball, "other.tar"), "other.tar"
    with open(os.path.join(scenario.pkgdir, name), "wb") as f:
        f.write(data)
    if keep != name:
        with open(os.path.join(scenario.pkgdir, keep), "wb") as f:
            f.write(b"not the package's")
    before = open(os.path.join(scenario.pkgdir, keep), "rb").read()
    result = install4(scenario, package_name=name)
    assert result == {"op": "install4", "result": True, "error": ""}
    assert open(os.path.join(scenario.pkgdir, keep), "rb").read() == before
    assert sorted(os.listdir(scenario.pkgdir)) == sorted({name, keep, TOP, "ran"})


# Whatever stops an unpack, the tar member written for it is removed; the package and what
# was extracted from it stay, and no script runs.
@pytest.mark.parametrize("case,text", [
    ("cut", "Failed to extract installation source."),
    ("bad-crc", "Failed to extract installation source."),
    ("entry-outside-top", "Package content invalid."),
    ("not-a-tar", "Package invalid."),
    ("no-install", "Package content invalid."),
])
def test_failed_unpack_leaves_no_tar_member(scenario, case, text):
    src = os.path.join(scenario.dir, "src")
    path = os.path.join(scenario.pkgdir, PACKAGE)
    if case == "entry-outside-top":
        make_tree(src, extra=[("other/x", "x")])
        tar_czf(scenario, [TOP + "/install", TOP + "/code", "other/x"])
    elif case == "not-a-tar":
        with open(path, "wb") as f:
            f.write(gzip.compress(os.urandom(100000)))
    elif case == "no-install":
        package(scenario, install=None)
    else:
        make_tree(src, extra=[(TOP + "/blob", os.urandom(300000).hex())])
        tar_czf(scenario, [TOP])
        data = bytearray(open(path, "rb").read())
        if case == "cut":
            del data[len(data) * 2 // 3:]
        else:
            data[-8] ^= 0x01  # the CRC-32 in the trailer
        open(path, "wb").write(bytes(data))
    result = install4(scenario)
    assert result == {"op": "install4", "result": False, "error": text}
    left = [n for n in os.listdir(scenario.pkgdir) if n != PACKAGE and n != TOP]
    assert left == []
    assert not os.path.exists(os.path.join(scenario.pkgdir, "ran"))
    assert not os.path.exists(scenario.upper(LOG))


# The installation log is replaced, never rewritten in place: a full disk leaves the earlier
# log whole, and a link at its name (symbolic or hard) is replaced, so the file it shares
# with keeps its content. No temporary copy stays behind, nor one a killed writer left.
@pytest.mark.parametrize("case,log", [
    ("full-disk", "earlier installation\n"),
    ("hard-link", "installing Palisar\ndone\n"),
    ("symbolic-link", "installing Palisar\ndone\n"),
])
def test_installation_log_is_replaced_whole(scenario, case, log):
    setup = ""
    if case == "full-disk":
        # more output than the page the earlier log's truncation would free
        make_tree(os.path.join(scenario.dir, "src"),
                  install=INSTALL.replace('echo "done"', 'yes "0123456789abcdef" | head -n 2000'))
        tar_czf(scenario, [TOP])
        setup = ("mount -t tmpfs -o size=64k tmpfs /var/log && printf 'earlier installation\\n'"
                 " > %s && echo kept > /var/log/other && echo half > %s.tmp.Left01 && "
                 "{ dd if=/dev/zero of=/var/log/fill bs=1k 2>/dev/null; true; }" % (LOG, LOG))
    else:
        package(scenario)
        os.makedirs(scenario.upper("/var/log"))
        with open(scenario.upper("/var/log/other"), "w") as f:
            f.write("kept\n")
        if case == "hard-link":
            os.link(scenario.upper("/var/log/other"), scenario.upper(LOG))
        else:
            os.symlink("other", scenario.upper(LOG))
    teardown = ("cp %s /etc/kept-log; cp /var/log/other /etc/kept-other; "
                "ls -A /var/log > /etc/var-log-names" % LOG)
    result = install4(scenario, setup=setup, teardown=teardown)
    assert result == {"op": "install4", "result": True, "error": ""}
    with open(scenario.upper("/etc/kept-log")) as f:
        assert f.read() == log
    with open(scenario.upper("/etc/kept-other")) as f:
        assert f.read() == "kept\n"
    with open(scenario.upper("/etc/var-log-names")) as f:
        names = [n for n in f.read().split() if n.startswith(os.path.basename(LOG))]
    assert names == [os.path.basename(LOG)]
    if case != "full-disk":
        assert stat.S_IMODE(os.lstat(scenario.upper(LOG)).st_mode) == 0o640
