# TemporaryDir changed from outside. A reload to a value that cannot be used leaves the
# daemon on the old directory, with a warning; body directories removed by someone else
# are made anew. Bodies, in memory or beyond MemoryCacheSize, keep passing.
import os
import re
import shutil

import pytest

from harness import pattern_bytes, request_bytes
from test_reload import reload, wait_reload

BODY = pattern_bytes(20000, seed=5)


def below_a_file(directory, blocker):
    return blocker + "/tmp/"


def the_file_itself(directory, blocker):
    return blocker


@pytest.mark.parametrize("unusable", [below_a_file, the_file_itself])
def test_a_reload_to_an_unusable_temporary_dir_keeps_the_old_one(e2e, origin, unusable):
    origin.serve("/body.bin", BODY)
    palisar = e2e.start(MemoryCacheSize="1024")
    old = palisar.options["TemporaryDir"]
    blocker = os.path.join(e2e.directory, "a-file")
    open(blocker, "w").close()
    reload(palisar, TemporaryDir=unusable(e2e.directory, blocker))
    wait_reload(palisar)
    palisar.options["TemporaryDir"] = old
    assert palisar.log_matching("^using fallback temporary directory %s$" % re.escape(old),
                                "WARNING")

    response = palisar.request(request_bytes("GET", origin.url("/body.bin")))
    assert (response.status, response.body) == (200, BODY)
    [scanned] = palisar.scanner.scanned()
    assert re.fullmatch(re.escape(old) + r"kspl-dir-\w{6}/kspl_\w{6}\.bin", scanned), scanned


def get(client, origin, path):
    client.send(request_bytes("GET", origin.url(path)))
    response = client.response()
    return response.status, response.body


@pytest.mark.parametrize("held", ["memory", "file"])
def test_body_directories_removed_from_outside_are_made_anew(e2e, origin, held):
    """Someone empties TemporaryDir while a connection idles: its next body, held in
    memory or beyond MemoryCacheSize in a file, is scanned in a new body directory."""
    origin.serve("/body.bin", BODY)
    palisar = e2e.start(MemoryCacheSize="1024" if held == "file" else "65536")
    tmp = palisar.options["TemporaryDir"]
    with palisar.connect() as c:
        assert get(c, origin, "/body.bin") == (200, BODY)
        [before] = palisar.scanner.scanned()
        for name in os.listdir(tmp):
            shutil.rmtree(os.path.join(tmp, name))
        assert get(c, origin, "/body.bin") == (200, BODY)
    [_, after] = palisar.scanner.scanned()
    assert os.path.dirname(after) != os.path.dirname(before)
    assert re.fullmatch(re.escape(tmp) + r"kspl-dir-\w{6}/kspl_\w{6}\.bin", after), after
