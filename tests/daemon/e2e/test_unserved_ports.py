# Listeners this build cannot serve: a configuration with FTPPort fails the start, in the
# foreground and detached, with exit status 1 and a message naming the option, instead of
# accepting connections only to drop them.
import os
import socket
import subprocess

import pytest

from harness import SANITIZER_MARKS, WAIT, clean_environment, free_port

SERVICES = {"FTPPort": "FTP proxy"}


def missing_text(option):
    return ("ERROR: %s is set, but this build of Ormak Palisar has no %s; remove %s "
            "from the configuration" % (option, SERVICES[option], option))


@pytest.mark.parametrize("option", sorted(SERVICES))
def test_unserved_port_fails_the_foreground_start(e2e, option):
    port = free_port()
    failed = e2e.start_failing(**{option: "127.0.0.1:%d" % port})
    assert failed.returncode == 1
    assert failed.stderr().splitlines() == [missing_text(option), "Ormak Palisar aborted!"]
    errors = [text for _, text in failed.log("ERROR")]
    assert len(errors) == 1 and errors[0].endswith(missing_text(option)[len("ERROR: "):])
    assert not failed.log_matching("ready to accept connections")
    # Nothing listens on the port the configuration named.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()


@pytest.mark.parametrize("option", sorted(SERVICES))
def test_unserved_port_fails_the_detached_start(e2e, option):
    # The first start only writes the configuration; the detached run reads the same file.
    failed = e2e.start_failing(**{option: "127.0.0.1:%d" % free_port()})
    err_path = os.path.join(e2e.directory, "detached.err")
    with open(err_path, "wb") as err:
        rc = subprocess.run([os.environ["KSPALISAR"], "-C", failed.conf_path],
                            stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL,
                            cwd=e2e.directory, env=clean_environment(),
                            timeout=WAIT).returncode
    with open(err_path) as f:
        text = f.read()
    lines = text.splitlines()
    assert rc == 1
    assert not SANITIZER_MARKS.search(text), text
    assert missing_text(option) in lines
    assert "Ormak Palisar aborted!" in lines
