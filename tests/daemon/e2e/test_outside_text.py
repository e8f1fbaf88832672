# Texts from peers in what the daemon writes itself: a user name of any length keeps the
# FTP access line naming the server that was contacted; a file name in the query of a
# progress URL stays one parameter; a server entry of the category service with a line
# end is no server, neither tried nor kept in the state file.
import ftplib
import io
import os
import urllib.parse

import pytest

from harness import WAIT, digest, free_port, ftp_origin, read_text
from test_progress import BODY, get, slow_origin
from test_urlfilter import catsvc_env, tarzel  # noqa: F401 (catsvc_env is a fixture)


# Long user names (an FTP proxy user is "<name>@<server>", so the name may hold "@" and
# look like a server of its own): the access line still shows the whole name, "@" and
# the server the proxy connected to.
@pytest.mark.parametrize("user", [
    "u" * 200,
    "u" * 90 + "@good.example:21/pub/" + "p" * 20,
], ids=["long", "long-with-a-server-of-its-own"])
@pytest.mark.parametrize("direction", ["download", "upload"])
def test_ftp_access_line_names_the_whole_user_and_the_server(e2e, user, direction):
    origin = ftp_origin(e2e, "--user", user, "--password", "pw")
    with open(os.path.join(origin.root, "pub", "f.txt"), "wb") as out:
        out.write(b"hello")
    daemon = e2e.start(FTPPort="free")
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("%s@127.0.0.1:%d" % (user, origin.port), "pw")
    if direction == "download":
        f.retrbinary("RETR /pub/f.txt", lambda b: None)
    else:
        f.storbinary("STOR /pub/g.txt", io.BytesIO(b"hello"))
    f.quit()
    verb = "download" if direction == "download" else "upload"
    path = "/pub/f.txt" if direction == "download" else "/pub/g.txt"
    lines = daemon.wait_log(r"^FTP %s by " % verb)
    assert [t for _, t in daemon.log() if t.startswith("FTP %s by " % verb)] == [
        "FTP %s by 127.0.0.1 : 127.0.0.1: ftp://%s@127.0.0.1:%d %s ; scan result : ok"
        % (verb, user, origin.port, path)], lines


# A file name with "&" (a plain character in a path) goes into the progress URL's query as
# one "file" parameter: the download's status is the daemon's own, never a parameter the
# name spells, and the redirect chain ends with the file.
@pytest.mark.parametrize("name", ["x&status=aborted&y.bin", "Tom&Jerry=1.bin"],
                         ids=["status-in-the-name", "plain-ampersand"])
def test_progress_query_holds_the_file_name_as_one_parameter(e2e, origin, name):
    url = slow_origin(origin, path="/files/" + name)
    palisar = e2e.start(RedirectInterval="2", ProgressHost="80")
    resp = get(palisar, url)
    assert resp.status == 302, resp.head
    location = resp.header("Location")
    assert location.startswith(url + "?"), location
    params = urllib.parse.parse_qsl(location[len(url) + 1:])
    assert [k for k, _ in params] == ["palisar-progress-id", "palisar-progress-crc", "status",
                                      "c", "file"], params
    assert params[2] == ("status", "downloading") and params[4] == ("file", name), params
    rc, head, body, err = palisar.curl(location, "-L")
    assert rc == 0, err
    assert digest(body) == digest(BODY), head


# The category service's server list with an entry that holds a line end: such an entry
# names no server ("host:port" holds no control byte). It is left out of the list: the
# start never tries it (its text taken apart at the last ":" named a port the service did
# not name), and "storage.dat", one server per line, never reads it back as two servers.
@pytest.mark.parametrize("line_end", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_a_server_entry_with_a_line_end_adds_no_server_to_the_state_file(e2e, catsvc_env,
                                                                          line_end):
    port = free_port()
    own = "127.0.0.1:%d" % port
    standin = tarzel(e2e, "", "--port", str(port),
                     "--servers", "self,%s%s127.0.0.1:%d" % (own, line_end, free_port()))
    assert standin.address == own
    palisar = e2e.start(OnlineFilter="1", WSInitServer=own, BlockCategories="12")
    state = read_text(os.path.join(palisar.options["CacheDir"], "storage.dat")).split("\n")
    assert state == ["0", own, ""], state
