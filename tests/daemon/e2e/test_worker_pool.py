# Worker-pool mode (WorkerPoolSize above 0): HTTP, ICAP and the FTP proxy served by the
# workers without a thread per connection, MaxConnections against busy workers, SIGHUP
# resizing the pool (also while every worker holds a connection), stops by SIGTERM and
# SIGQUIT (also while a scan is running), load while reloads arrive, downloads held for
# their progress requests, and idle HTTP and ICAP connections giving their workers up to
# waiting ones (also with Squid), but not while their clients still read an answer.
import ftplib
import io
import os
import re
import select
import signal
import socket
import threading
import time

import pytest

from harness import (BULK_WAIT, FINISH_TEXT, SANITIZER_MARKS, WAIT, Client, HarnessError,
                     IcapClient, curl_via, digest, eicar, ftp_origin, icap_request,
                     pattern_bytes, request_bytes, tail, timed_reply, wait_until)

HTTP_OVERLOAD = (b"HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\n"
                 b"Proxy-Connection: close\r\n\r\n"
                 b"<HTML>\n<HEAD>\n<TITLE>Server overload</TITLE>\n</HEAD>\n<BODY>\n"
                 b"<H2>Ormak Palisar is busy ...</H2>\n</BODY>\n</HTML>\n")
ICAP_OVERLOAD = re.compile(rb'ICAP/1\.0 503 Service Overloaded\r\nServer: \S+\r\n'
                           rb'ISTag: "[0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{8}"\r\n'
                           rb'Encapsulated: null-body=0\r\nConnection: close\r\n\r\n')
FTP_OVERLOAD = (b"421-Ormak Palisar connection limit reached!\r\n"
                b"421 Service not available, closing control connection.\r\n")
STARTED = r"^thread pool started, number of running threads: %d$"
RELOADED = r"^reconfigure: reconfiguration of Ormak Palisar 3\.2\.0\.34 successful$"


def icap_uri(daemon):
    return "icap://127.0.0.1:%d/x" % daemon.icap_port


def get_head(url="http://h/f"):
    return ("GET %s HTTP/1.0\r\nHost: h\r\n\r\n" % url).encode("latin-1")


def ok_head(length):
    return ("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\n\r\n" % length).encode("latin-1")


def icap_answer(daemon, data):
    with daemon.icap() as c:
        c.send(data)
        return c.answer()


def ftp_download(daemon, origin, name):
    """Logs in through the proxy, fetches pub/<name>; returns (data, final reply)."""
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % origin.port, "a@b")
    got = io.BytesIO()
    final = f.retrbinary("RETR pub/" + name, got.write)
    f.quit()
    return got.getvalue(), final


def reload(daemon, **changes):
    for k, v in changes.items():
        daemon.options[k] = v
    daemon.write_config()
    daemon.proc.send_signal(signal.SIGHUP)


def keep_alive_get(client, url):
    client.send(request_bytes("GET", url))
    return client.response()


@pytest.fixture
def pool(e2e):
    """kspalisar with five workers serving HTTP, ICAP and the FTP proxy, and the
    pyftpdlib origin with pub/a.bin."""
    origin = ftp_origin(e2e)
    with open(os.path.join(origin.root, "pub", "a.bin"), "wb") as f:
        f.write(pattern_bytes(50000, seed=5))
    daemon = e2e.start(WorkerPoolSize="5", ICAPPort="free", FTPPort="free")
    return daemon, origin


def test_workers_serve_every_protocol_without_a_thread_per_connection(pool, origin):
    daemon, ftp = pool
    daemon.wait_log(STARTED % 5, "INFO")  # written just after "ready to accept connections"
    assert not daemon.log_matching(r"^Thread pool is disabled$")
    origin.serve("/a", b"got a")
    origin.serve("/p", b"posted")

    def every_protocol():
        assert daemon.request(request_bytes("GET", origin.url("/a"))).body == b"got a"
        resp = daemon.request(request_bytes("POST", origin.url("/p"), body=b"x" * 3000))
        assert resp.status == 200 and resp.body == b"posted"
        assert icap_answer(daemon, icap_request("OPTIONS", icap_uri(daemon))).status == 200
        body = pattern_bytes(2000, seed=9)
        a = icap_answer(daemon, icap_request("RESPMOD", icap_uri(daemon), req_head=get_head(),
                                             res_head=ok_head(len(body)), body=body))
        assert a.status == 200 and a.body == body
        data, final = ftp_download(daemon, ftp, "a.bin")
        assert data == pattern_bytes(50000, seed=5)
        assert final.startswith("226")

    every_protocol()
    assert origin.requests_for("/p")[0].body == b"x" * 3000
    idle = daemon.thread_count()

    # Four idle keep-alive connections occupy four workers; the fifth serves the rest.
    held = [Client(daemon.port) for _ in range(4)]
    try:
        for c in held:
            assert keep_alive_get(c, origin.url("/a")).body == b"got a"
        every_protocol()
        assert daemon.thread_count() == idle
        for c in held:
            assert keep_alive_get(c, origin.url("/a")).body == b"got a"
    finally:
        for c in held:
            c.close()


def test_connections_beyond_max_connections_get_the_overload_answers(e2e, origin):
    origin.serve("/a", b"got a")
    daemon = e2e.start(WorkerPoolSize="5", MaxConnections="2", ICAPPort="free",
                       FTPPort="free")
    assert len(HTTP_OVERLOAD) == 197
    held = [Client(daemon.port) for _ in range(2)]
    try:
        for c in held:
            assert keep_alive_get(c, origin.url("/a")).status == 200
        assert daemon.exchange_raw(request_bytes("GET", origin.url("/a"))) == HTTP_OVERLOAD
        with daemon.icap() as c:
            c.send(icap_request("OPTIONS", icap_uri(daemon)))
            assert ICAP_OVERLOAD.fullmatch(c.read_to_close())
        with daemon.ftp() as c:
            assert c.read_to_close() == FTP_OVERLOAD
        daemon.wait_log(r"^maximum number of connections \(2\) reached$", "WARNING")
        # The held sessions go on.
        for c in held:
            assert keep_alive_get(c, origin.url("/a")).body == b"got a"
    finally:
        for c in held:
            c.close()
    assert origin.requests_for("/a") and len(origin.requests_for("/a")) == 4

    # With the sessions ended, clients are served again.
    def served():
        try:
            return daemon.request(request_bytes("GET", origin.url("/a"))).status == 200
        except HarnessError:
            return False
    wait_until(served, "a client served after the held sessions ended")


def test_sighup_resizes_the_pool_and_a_failed_reload_keeps_it(e2e, pool, origin):
    daemon, _ = pool
    origin.serve("/a", b"got a")
    assert daemon.request(request_bytes("GET", origin.url("/a"))).body == b"got a"
    five = daemon.thread_count()

    reload(daemon, WorkerPoolSize="3")
    daemon.wait_log(RELOADED, "INFO", 1)
    wait_until(lambda: daemon.thread_count() == five - 2, "two workers leaving")

    reload(daemon, WorkerPoolSize="8")
    daemon.wait_log(RELOADED, "INFO", 2)
    daemon.wait_log(STARTED % 8, "INFO")
    wait_until(lambda: daemon.thread_count() == five + 3, "five workers more")

    reload(daemon, WorkerPoolSize="0")
    daemon.wait_log(RELOADED, "INFO", 3)
    assert daemon.log_matching(r"^cannot enable/disable thread pool during reconfigure$",
                               "INFO")
    assert daemon.thread_count() == five + 3
    assert daemon.request(request_bytes("GET", origin.url("/a"))).body == b"got a"

    # A configuration file that cannot be loaded leaves the pool serving.
    for text in (r"^ERROR: reconfigure: could not load config file ",
                 r"^Accepted values are numbers between 0 and ", r"^Error at line \d+ in "):
        e2e.expect_error(text)
    with open(daemon.conf_path, "a") as f:
        f.write("WorkerPoolSize many\n")
    daemon.proc.send_signal(signal.SIGHUP)
    daemon.wait_log(r"^ERROR: reconfigure: could not load config file ", "ERROR")
    assert daemon.request(request_bytes("GET", origin.url("/a"))).body == b"got a"
    assert daemon.thread_count() == five + 3
    assert len(daemon.log_matching(r"^thread pool started")) == 2


def hold_a_worker(daemon, origin, ftp, kind):
    """Opens a connection of kind whose session stays on its worker; returns the
    connection and a function that makes one more exchange on it."""
    if kind == "http":
        c = Client(daemon.port, timeout=WAIT)

        def again():
            assert keep_alive_get(c, origin.url("/a")).body == b"got a"
    elif kind == "icap":
        c = daemon.icap()

        def again():
            c.send(icap_request("OPTIONS", icap_uri(daemon)))
            assert c.answer().status == 200
    else:
        c = daemon.ftp()
        assert c.reply()[-1].startswith("220 ")
        assert c.command("USER anonymous@127.0.0.1:%d" % ftp.port)[-1].startswith("331 ")
        assert c.command("PASS a@b")[-1].startswith("230 ")

        def again():
            assert c.command("NOOP")[-1].startswith("200 ")
    again()
    return c, again


@pytest.mark.parametrize("kind", ["http", "icap", "ftp"])
def test_a_raised_pool_size_serves_clients_while_every_worker_holds_one(e2e, origin, kind):
    """SIGHUP raises WorkerPoolSize while the one worker holds an idle connection: the
    new worker starts at once and serves clients of every protocol, and the held session
    goes on."""
    ftp = ftp_origin(e2e)
    with open(os.path.join(ftp.root, "pub", "a.bin"), "wb") as f:
        f.write(pattern_bytes(5000, seed=5))
    origin.serve("/a", b"got a")
    # The held session outlasts every wait of the test.
    daemon = e2e.start(WorkerPoolSize="1", ClientTimeout="600", ICAPPort="free",
                       FTPPort="free")
    held, again = hold_a_worker(daemon, origin, ftp, kind)
    try:
        reload(daemon, WorkerPoolSize="2")
        daemon.wait_log(RELOADED, "INFO")
        daemon.wait_log(STARTED % 2, "INFO")
        with Client(daemon.port, timeout=WAIT) as c:
            assert keep_alive_get(c, origin.url("/a")).body == b"got a"
        assert icap_answer(daemon, icap_request("OPTIONS", icap_uri(daemon))).status == 200
        data, final = ftp_download(daemon, ftp, "a.bin")
        assert data == pattern_bytes(5000, seed=5) and final.startswith("226")
        again()
    finally:
        held.close()


SQUID_ICAP_LINES = ["icap_persistent_connections on"]


@pytest.mark.parametrize("kind", ["http", "icap"])
def test_an_idle_connection_gives_its_worker_to_a_waiting_one(e2e, origin, kind):
    """With every worker held by a connection idle between requests, a connection that
    waits for a worker gets one: the idle connection ends, one whose request has begun
    does not."""
    origin.serve("/a", b"got a")
    # Idle connections would otherwise hold their workers beyond every wait of the test.
    daemon = e2e.start(WorkerPoolSize="2", ClientTimeout="600", ICAPPort="free")
    if kind == "http":
        port, request = daemon.port, request_bytes("GET", origin.url("/a"))

        def answered(c):
            assert c.response().body == b"got a"
        connect = Client
    else:
        port, request = daemon.icap_port, icap_request("OPTIONS", icap_uri(daemon))

        def answered(c):
            assert c.answer().status == 200
        connect = IcapClient
    idle, begun = connect(port, timeout=WAIT), connect(port, timeout=WAIT)
    try:
        for c in (idle, begun):
            c.send(request)
            answered(c)
        begun.send(request[:10])
        with connect(port, timeout=WAIT) as waiting:
            waiting.send(request)
            answered(waiting)
        assert idle.read_to_close() == b""
        begun.send(request[10:])
        answered(begun)
    finally:
        idle.close()
        begun.close()


# A keep-alive answer larger than the client takes at once, per protocol: (listener,
# first request, reader of an answer returning its body).
UNREAD = pattern_bytes(1 << 20, seed=7)
SLOW_READER_CASES = {
    "http": (lambda d: d.port,
             lambda d, o: request_bytes("GET", o.url("/big")),
             lambda c: c.response().body),
    "icap": (lambda d: d.icap_port,
             lambda d, o: icap_request("RESPMOD", icap_uri(d), req_head=get_head(),
                                       res_head=ok_head(len(UNREAD)), body=UNREAD),
             lambda c: c.answer().body),
}


def scan_file_emptied(daemon):
    """True once a body file that held UNREAD for its scan holds only zeros: the idle
    poll of its session empties it."""
    for name in daemon.temp_files():
        try:
            with open(os.path.join(daemon.options["TemporaryDir"], name), "rb") as f:
                data = f.read()
        except OSError:
            continue
        if len(data) == len(UNREAD) and data.count(0) == len(data):
            return True
    return False


@pytest.mark.parametrize("kind", list(SLOW_READER_CASES))
def test_a_connection_whose_client_still_reads_its_answer_keeps_its_worker(e2e, origin,
                                                                           kind):
    """The only worker serves a keep-alive client whose answer still sits in the send
    buffers, while another connection waits: the connection is not idle until its client
    has taken the answer, so the client's next request on it is answered, and only then
    does the waiting connection get the worker."""
    origin.serve("/big", UNREAD)
    origin.serve("/a", b"got a")
    # The body is held in memory, so that it is scanned in the session's own file.
    daemon = e2e.start(WorkerPoolSize="1", ClientTimeout="600", ICAPPort="free",
                       MemoryCacheSize=str(4 * len(UNREAD)))
    listener, first, body_of = SLOW_READER_CASES[kind]
    client_class = Client if kind == "http" else IcapClient
    with client_class(listener(daemon), timeout=WAIT) as slow:
        slow.send(first(daemon, origin))
        assert select.select([slow.sock], [], [], WAIT)[0], "no answer began"
        waiting = Client(daemon.port, timeout=WAIT)
        waiting.send(request_bytes("GET", origin.url("/a")))
        # A slow client: it leaves the answer unread until the session has been idle
        # once with a connection waiting for its worker (the idle poll empties the file
        # the body was scanned in).
        wait_until(lambda: scan_file_emptied(daemon), "the session's idle poll")
        assert body_of(slow) == UNREAD
        slow.send(first(daemon, origin))
        assert body_of(slow) == UNREAD
        with waiting:
            assert waiting.response().body == b"got a"


def test_squid_with_persistent_icap_connections_is_served_by_one_worker(e2e, origin,
                                                                       squid_for):
    """Squid keeps its REQMOD and RESPMOD connections open: with a single worker, each
    idle one gives the worker up to the other, and concurrent fetches come back whole."""
    bodies = [pattern_bytes(3000 + i, seed=i) for i in range(4)]
    for i, body in enumerate(bodies):
        origin.serve("/s%d" % i, body)
    daemon, squid = squid_for(WorkerPoolSize="1", ClientTimeout="600")
    results = {}

    def fetch(i):
        own = os.path.join(e2e.directory, "curl-s%d" % i)
        os.makedirs(own)
        results[i] = curl_via(squid.port, own, origin.url("/s%d" % i), limit=WAIT)
    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(len(bodies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, body in enumerate(bodies):
        rc, head, got, err = results[i]
        assert rc == 0, (i, err, squid.log_tail())
        assert head.startswith("HTTP/1.1 200") and got == body, (i, head)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGQUIT], ids=["TERM", "QUIT"])
def test_idle_pool_stops_at_once(e2e, sig):
    daemon = e2e.start(WorkerPoolSize="5", ICAPPort="free")
    began = time.monotonic()
    assert daemon.stop(sig) == 0
    # Idle workers are woken, not waited for: far less than the 10-second grace.
    assert time.monotonic() - began < 9
    assert daemon.log_matching("^" + re.escape(FINISH_TEXT) + "$", "INFO")


def quarantine_is_whole(directory):
    """Every quarantine copy has its INDEX line, and INDEX holds whole lines only."""
    names = sorted(n for n in os.listdir(directory) if n != "INDEX")
    index = os.path.join(directory, "INDEX")
    text = ""
    if os.path.exists(index):
        with open(index, encoding="latin-1") as f:
            text = f.read()
        assert text.endswith("\n"), repr(text[-200:])
    listed = [line.split(" ", 1)[0] for line in text.splitlines()]
    for name in names:
        assert os.path.join(directory, name) in listed, (name, text)
    return names


def test_stop_while_a_worker_waits_on_a_slow_scan(e2e, origin):
    # The scan would outlast every wait of the test: a stop that waited for it fails.
    e2e.scanner_args = ["--delay", "600000"]
    # The stop ends the scan, which then fails: the body is never passed unscanned.
    e2e.expect_error(r"^failed to scan (response: |HTTP response body$)")
    quarantine = os.path.join(e2e.directory, "quarantine")
    os.makedirs(quarantine)
    origin.serve("/dl/eicar.com", pattern_bytes(1000, seed=4) + eicar())
    daemon = e2e.start(WorkerPoolSize="3", MoveConcerningFilesTo=quarantine)
    client = daemon.connect()
    client.send(request_bytes("GET", origin.url("/dl/eicar.com")))
    wait_until(lambda: e2e.scanner.scanned(), "the scan to start")

    daemon._collect_children()
    daemon.proc.send_signal(signal.SIGTERM)
    rc = daemon.proc.wait(WAIT)
    client.close()
    assert rc == 0, tail(daemon.log_text())
    assert daemon.log_matching("^" + re.escape(FINISH_TEXT) + "$", "INFO")
    assert not SANITIZER_MARKS.search(daemon.stderr()), daemon.stderr()
    quarantine_is_whole(quarantine)
    # A session cut off by the end of the process may leave its body file.
    daemon.remove_temp_leftovers()
    daemon.proc = None
    daemon.returncode = 0


def test_load_of_every_protocol_while_reloads_arrive(e2e, origin):
    ftp = ftp_origin(e2e)
    with open(os.path.join(ftp.root, "pub", "s.bin"), "wb") as f:
        f.write(pattern_bytes(3000, seed=6))
    origin.serve("/a", b"A" * 1000)
    daemon = e2e.start(WorkerPoolSize="8", ICAPPort="free", FTPPort="free")
    assert daemon.request(request_bytes("GET", origin.url("/a"))).status == 200
    idle = daemon.thread_count()

    stop = threading.Event()
    failures = []
    counts = {"http": 0, "icap": 0, "ftp": 0}
    lock = threading.Lock()
    body = pattern_bytes(1500, seed=8)

    def one(kind):
        if kind == "http":
            resp = daemon.request(request_bytes("GET", origin.url("/a")))
            ok = resp.status == 200 and resp.body == b"A" * 1000
        elif kind == "icap":
            a = icap_answer(daemon, icap_request("RESPMOD", icap_uri(daemon),
                                                 req_head=get_head(),
                                                 res_head=ok_head(len(body)), body=body))
            ok = a is not None and a.status == 200 and a.body == body
        else:
            data, final = ftp_download(daemon, ftp, "s.bin")
            ok = data == pattern_bytes(3000, seed=6) and final.startswith("226")
        return ok

    kinds = ["http"] * 16 + ["icap"] * 12 + ["ftp"] * 4
    served = [0] * len(kinds)

    def client(n, kind):
        while not stop.is_set():
            try:
                ok = one(kind)
            except (OSError, EOFError, HarnessError, ftplib.Error) as e:
                ok = False
                err = repr(e)
            else:
                err = "wrong answer"
            with lock:
                if ok:
                    counts[kind] += 1
                    served[n] += 1
                else:
                    failures.append((kind, err))

    threads = [threading.Thread(target=client, args=(n, k)) for n, k in enumerate(kinds)]
    for t in threads:
        t.start()
    # Reloads keep arriving until every client has had three requests served after at
    # least ten reloads: no listener starves while another always has a connection
    # waiting. The bound only ends a run that never gets there.
    reloads = 0
    seen = None
    deadline = time.monotonic() + BULK_WAIT
    while time.monotonic() < deadline and not failures:
        daemon.proc.send_signal(signal.SIGHUP)
        reloads += 1
        if reloads == 10:
            with lock:
                seen = list(served)
        if seen is not None:
            with lock:
                if all(now - then >= 3 for now, then in zip(served, seen)):
                    break
        time.sleep(0.5)
    stop.set()
    for t in threads:
        t.join(WAIT * 2)
    assert not failures, failures[:10]
    with lock:
        assert seen is not None and all(now - then >= 3 for now, then in zip(served, seen)), \
            (counts, served, seen)
    assert daemon.log_matching(RELOADED, "INFO")
    wait_until(lambda: daemon.thread_count() == idle, "the idle thread count again")


HELD = pattern_bytes(150000, seed=23)


def held_until(release):
    """A route handler that sends HELD a little at a time until release is set (bounded),
    so that the download outlasts its first progress message, then the rest."""
    def handler(conn, req):
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(HELD))
        sent = 0
        deadline = time.monotonic() + WAIT
        while not release.is_set() and sent < len(HELD) // 2 and time.monotonic() < deadline:
            conn.send(HELD[sent:sent + 100])
            sent += 100
            time.sleep(0.2)
        conn.send(HELD[sent:])
        return True
    return handler


@pytest.mark.parametrize("size", [1, 2])
def test_held_downloads_give_their_workers_back(e2e, origin, size):
    """A finished download that waits for the browser's progress request waits in the
    download registry, not in a worker: with one or two workers, downloads as many as
    the workers reach their clients through the progress pages, and while downloads
    wait unfetched the workers serve other clients."""
    origin.serve("/a", b"got a")
    followed, left = threading.Event(), threading.Event()
    urls = []
    for i in range(2 * size):
        origin.route("/dl/%d.bin" % i, held_until(followed if i < size else left))
        urls.append(origin.url("/dl/%d.bin" % i))
    daemon = e2e.start(WorkerPoolSize=str(size), RedirectInterval="1", ProgressHost="80")

    # Downloads that outlast the first progress message: each browser follows its
    # progress URL, which a worker must be free to answer.
    results = {}

    def fetch(url):
        own = os.path.join(e2e.directory, "curl-" + url.rsplit("/", 1)[1])
        os.makedirs(own)
        results[url] = curl_via(daemon.port, own, url, "-L", limit=WAIT)
    threads = [threading.Thread(target=fetch, args=(u,)) for u in urls[:size]]
    for t in threads:
        t.start()
    daemon.wait_log(r"^progress message sent to ", "DEBUG", size)
    followed.set()
    for t in threads:
        t.join()
    for url in urls[:size]:
        rc, head, body, err = results[url]
        assert rc == 0, (url, err)
        assert "302 Found" in head
        assert digest(body) == digest(HELD)

    # Downloads nobody comes back for: once they are complete the workers are free.
    for url in urls[size:]:
        with Client(daemon.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", url, headers=[("Connection", "close")]))
            assert c.response().status == 302
    left.set()
    daemon.wait_log(r"^HTTP response body scanned and found ok$", "DEBUG", 2 * size)
    with Client(daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/a")))
        assert c.response().body == b"got a"
    daemon.wait_log(r"^waiting for progress message request \.\.\.$", "DEBUG", 2 * size)
