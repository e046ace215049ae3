"""The web UI files: directory mode and built-in mode, static file serving as a browser expects
it (types, dates, conditional and range requests, HEAD), no way out of the web directory, and
the built-in page rendered by a real browser."""

import hashlib
import http.client
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import zlib
from pathlib import Path

import pytest

from conftest import Daemon

INDEX = b"<!doctype html><title>ui</title><p>the ui index</p>\n"
SECRET = b"TOPSECRET outside the web directory\n"
DATA = bytes(range(256)) * 40  # 10240 bytes of known content
MTIME = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT
MTIME_TEXT = "Sun, 06 Nov 1994 08:49:37 GMT"
PNG_HEAD = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"
HTML = "text/html; charset=utf-8"


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())


def fetch(d, method, target, headers=None, conn=None):
    """One request with the target sent exactly as given (no client-side path cleaning)."""
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", d.port, timeout=30)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        conn.endheaders()
        resp = conn.getresponse()
        body = resp.read()
        return Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, body)
    finally:
        if own:
            conn.close()


def start(make_daemon, webdist):
    d = make_daemon()
    d.args = ["-addr", d.addr, "-db", d.db, "-webdist", str(webdist)]
    return d.start()


def placeholder():
    return (Path(__file__).resolve().parents[2] / "daemon/webdist/index.html").read_bytes()


@pytest.fixture
def site(tmp_path):
    """tmp/site/web is the web directory; tmp/secret.txt and tmp/site/secret.txt lie outside."""
    web = tmp_path / "site" / "web"
    (web / "assets").mkdir(parents=True)
    (web / "index.html").write_bytes(INDEX)
    (web / "assets" / "app.js").write_text("console.log('app')\n")
    (web / "data.bin").write_bytes(DATA)
    os.utime(web / "data.bin", (MTIME, MTIME))
    (web / "my file.txt").write_text("spaced\n")
    (tmp_path / "secret.txt").write_bytes(SECRET)
    (tmp_path / "site" / "secret.txt").write_bytes(SECRET)
    return web


@pytest.fixture
def webd(make_daemon, site):
    return start(make_daemon, site)


@pytest.fixture
def builtin(make_daemon):
    return start(make_daemon, "")


# ---- directory mode: the edge cases


@pytest.mark.parametrize("path, body, ctype", [
    ("/", INDEX, HTML),
    ("/assets/app.js", b"console.log('app')\n", "text/javascript; charset=utf-8"),
    ("/sessions/abc", INDEX, HTML),
    ("/assets", INDEX, HTML),
    ("/assets/", INDEX, HTML),
    ("/no/such/file.js", INDEX, HTML),
    ("/my%20file.txt", b"spaced\n", "text/plain; charset=utf-8"),
])
def test_directory_mode_serves_files_and_falls_back_to_index(webd, path, body, ctype):
    r = fetch(webd, "GET", path)
    assert r.status == 200
    assert r.body == body
    assert r.header("Content-Type") == ctype
    assert r.header("Location") is None  # served under the request's own URL


@pytest.mark.parametrize("webdist, sub", [
    (".", ""), ("./", ""), ("site/web", "site/web"), ("./site/web/", "site/web"),
])
def test_relative_web_directory(make_daemon, tmp_path, webdist, sub):
    root = tmp_path / sub
    root.mkdir(parents=True, exist_ok=True)
    (root / "index.html").write_bytes(INDEX)
    (root / "hello.txt").write_text("hello\n")
    d = start(make_daemon, webdist)  # the daemon's working directory is tmp_path
    assert fetch(d, "GET", "/hello.txt").body == b"hello\n"
    assert fetch(d, "GET", "/").body == INDEX
    assert fetch(d, "GET", "/elsewhere").body == INDEX


def test_directory_without_index(make_daemon, tmp_path):
    web = tmp_path / "web"
    web.mkdir()
    (web / "app.js").write_text("1\n")
    d = start(make_daemon, web)
    for path in ["/", "/missing", "/sub/dir"]:
        r = fetch(d, "GET", path)
        assert (r.status, r.body) == (404, b"404 page not found\n"), path
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert fetch(d, "GET", "/app.js").body == b"1\n"


@pytest.mark.parametrize("mode", ["directory", "builtin"])
@pytest.mark.parametrize("target, location", [
    ("/index.html", "./"),
    ("/index.html?a=1&b=2", "./?a=1&b=2"),
    ("/assets/index.html", "./"),
    ("/nowhere/index.html?x", "./?x"),
    ("/index%2ehtml", "./"),
])
def test_index_html_redirects_to_its_directory(request, mode, target, location):
    d = request.getfixturevalue("webd" if mode == "directory" else "builtin")
    r = fetch(d, "GET", target)
    assert r.status == 301
    assert r.header("Location") == location


def test_file_asked_for_as_directory_is_redirected_to_its_name(webd):
    assert fetch(webd, "GET", "/assets/app.js/").header("Location") == "../app.js"
    r = fetch(webd, "GET", "/my%20file.txt/?v=2")
    assert (r.status, r.header("Location")) == (301, "../my%20file.txt?v=2")


def test_files_replaced_on_disk_are_served_at_once(webd, site):
    assert fetch(webd, "GET", "/new.js").body == INDEX
    (site / "new.js").write_text("v1\n")
    assert fetch(webd, "GET", "/new.js").body == b"v1\n"
    (site / "new.js").write_text("v2, longer\n")
    assert fetch(webd, "GET", "/new.js").body == b"v2, longer\n"


# ---- both modes: methods and the built-in page


@pytest.mark.parametrize("mode", ["directory", "builtin"])
@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH", "OPTIONS"])
def test_every_method_is_served_like_get(request, mode, method):
    d = request.getfixturevalue("webd" if mode == "directory" else "builtin")
    want = INDEX if mode == "directory" else placeholder()
    for path in ["/ws", "/anything"]:  # "/ws" only routes GET to the browser channel
        r = fetch(d, method, path)
        assert r.status == 200, (method, path)
        assert r.body == want


def test_post_with_body_to_ws_reaches_web_handler(webd):
    conn = http.client.HTTPConnection("127.0.0.1", webd.port, timeout=30)
    conn.request("POST", "/ws", body=b'{"x":1}', headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    assert (r.status, r.read()) == (200, INDEX)
    conn.request("GET", "/assets/app.js")  # the same connection carries on
    assert conn.getresponse().read() == b"console.log('app')\n"
    conn.close()


@pytest.mark.parametrize("path", ["/", "/foo", "/a/b/c", "/assets/", "/index.htm"])
def test_builtin_placeholder_everywhere(builtin, path):
    r = fetch(builtin, "GET", path)
    assert r.status == 200
    assert r.body == placeholder()
    assert b"<h1>velk daemon</h1>" in r.body
    assert r.header("Content-Type") == HTML
    assert r.header("Accept-Ranges") == "bytes"
    assert r.header("Last-Modified") is None  # built-in files carry no date
    assert r.header("Location") is None


def test_builtin_ignores_if_modified_since_and_honours_ranges(builtin):
    r = fetch(builtin, "GET", "/", headers={"If-Modified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"})
    assert r.status == 200 and r.body == placeholder()
    r = fetch(builtin, "GET", "/x", headers={"Range": "bytes=0-14"})
    assert (r.status, r.body) == (206, b"<!doctype html>")
    assert r.header("Content-Range") == f"bytes 0-14/{len(placeholder())}"


@pytest.mark.parametrize("mode", ["directory", "builtin"])
def test_head_sends_headers_only(request, mode):
    d = request.getfixturevalue("webd" if mode == "directory" else "builtin")
    want = INDEX if mode == "directory" else placeholder()
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=30)
    head = fetch(d, "HEAD", "/some/page", conn=conn)
    assert head.status == 200 and head.body == b""
    assert head.header("Content-Length") == str(len(want))
    assert head.header("Content-Type") == HTML
    # Had the HEAD reply carried a body, this reply on the same connection would be garbled.
    get = fetch(d, "GET", "/some/page", conn=conn)
    assert get.body == want
    conn.close()


# ---- static file serving


@pytest.mark.parametrize("name, content, ctype", [
    ("page.html", b"<p>x</p>", HTML),
    ("a.css", b"p{}", "text/css; charset=utf-8"),
    ("a.mjs", b"export {}", "text/javascript; charset=utf-8"),
    ("a.json", b"{}", "application/json"),
    ("a.js.map", b"{}", "application/json"),
    ("a.svg", b"<svg/>", "image/svg+xml"),
    ("a.PNG", PNG_HEAD, "image/png"),
    ("a.woff2", b"wOF2", "font/woff2"),
    ("a.wasm", b"\x00asm", "application/wasm"),
    ("notes.txt", b"<html>not html", "text/plain; charset=utf-8"),  # the extension wins
    ("picture", PNG_HEAD, "image/png"),  # no extension: sniffed
    ("README", b"plain words\n", "text/plain; charset=utf-8"),
    ("fragment", b"<!DOCTYPE html><p>", HTML),
    ("blob.unknownext", b"\x00\x01\x02\x03", "application/octet-stream"),
])
def test_content_type(webd, site, name, content, ctype):
    (site / name).write_bytes(content)
    r = fetch(webd, "GET", "/" + name)
    assert r.status == 200 and r.body == content
    assert r.header("Content-Type") == ctype


def test_last_modified_and_no_headers_of_our_own(webd):
    r = fetch(webd, "GET", "/data.bin")
    assert r.status == 200 and r.body == DATA
    assert r.header("Last-Modified") == MTIME_TEXT
    assert r.header("Accept-Ranges") == "bytes"
    assert r.header("Content-Length") == str(len(DATA))
    for name in ["ETag", "Cache-Control", "Expires", "Pragma", "Vary"]:
        assert r.header(name) is None, name


@pytest.mark.parametrize("method, headers, status", [
    ("GET", {"If-Modified-Since": MTIME_TEXT}, 304),
    ("HEAD", {"If-Modified-Since": MTIME_TEXT}, 304),
    ("GET", {"If-Modified-Since": "Sun, 06 Nov 1994 08:49:36 GMT"}, 200),
    ("GET", {"If-Modified-Since": "Sunday, 06-Nov-94 08:49:37 GMT"}, 304),
    ("GET", {"If-Modified-Since": "Sun Nov  6 08:49:37 1994"}, 304),
    ("GET", {"If-Modified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"}, 304),
    ("GET", {"If-Modified-Since": "not a date"}, 200),
    ("POST", {"If-Modified-Since": MTIME_TEXT}, 200),  # only GET and HEAD are conditional
    ("GET", {"If-Unmodified-Since": "Sun, 06 Nov 1994 08:49:36 GMT"}, 412),
    ("GET", {"If-Unmodified-Since": MTIME_TEXT}, 200),
    ("GET", {"If-None-Match": "*"}, 304),
    ("GET", {"If-Match": '"some-tag"'}, 412),
])
def test_conditional_requests(webd, method, headers, status):
    r = fetch(webd, method, "/data.bin", headers=headers)
    assert r.status == status
    if status == 304:
        assert r.body == b""
        assert r.header("Content-Type") is None
        assert r.header("Last-Modified") == MTIME_TEXT
    if status == 200 and method != "HEAD":
        assert r.body == DATA


@pytest.mark.parametrize("rng, status, part", [
    ("bytes=0-9", 206, (0, 10)),
    ("bytes=10-", 206, (10, len(DATA))),
    ("bytes=-16", 206, (len(DATA) - 16, len(DATA))),
    ("bytes=10235-20000", 206, (10235, len(DATA))),
    ("bytes=5000-5000", 206, (5000, 5001)),
    ("bytes=20000-30000, 3-4", 206, (3, 5)),
    ("bytes=10240-", 416, None),
    ("bytes=-0", 416, None),
    ("bytes=0-1,4-5", 200, None),  # several ranges: the whole file
    ("bytes=9-3", 200, None),  # malformed: ignored
    ("lines=1-2", 200, None),  # unknown unit: ignored
])
def test_range_requests(webd, rng, status, part):
    r = fetch(webd, "GET", "/data.bin", headers={"Range": rng})
    assert r.status == status
    if status == 206:
        a, b = part
        assert r.body == DATA[a:b]
        assert r.header("Content-Range") == f"bytes {a}-{b - 1}/{len(DATA)}"
        assert r.header("Content-Length") == str(b - a)
        assert r.header("Accept-Ranges") == "bytes"
    elif status == 416:
        assert r.header("Content-Range") == f"bytes */{len(DATA)}"
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
    else:
        assert r.body == DATA and r.header("Content-Range") is None


@pytest.mark.parametrize("if_range, partial", [
    (MTIME_TEXT, True),
    ("Sun, 06 Nov 1994 08:49:36 GMT", False),  # changed since: the whole file
    ('"an-etag"', False),
])
def test_if_range(webd, if_range, partial):
    r = fetch(webd, "GET", "/data.bin", headers={"Range": "bytes=0-3", "If-Range": if_range})
    assert (r.status, r.body) == ((206, DATA[:4]) if partial else (200, DATA))


def test_head_of_a_range(webd):
    r = fetch(webd, "HEAD", "/data.bin", headers={"Range": "bytes=100-199"})
    assert (r.status, r.body) == (206, b"")
    assert r.header("Content-Length") == "100"


def test_large_file_is_streamed_intact(webd, site):
    big = os.urandom(3 << 20) + bytes(range(256)) * 4096  # 4 MiB, several send chunks
    (site / "big.bin").write_bytes(big)
    r = fetch(webd, "GET", "/big.bin")
    assert r.status == 200
    assert r.header("Content-Length") == str(len(big))
    assert hashlib.sha256(r.body).digest() == hashlib.sha256(big).digest()
    r = fetch(webd, "GET", "/big.bin", headers={"Range": "bytes=65530-200000"})
    assert r.status == 206 and r.body == big[65530:200001]


def test_empty_file(webd, site):
    (site / "empty.txt").write_bytes(b"")
    r = fetch(webd, "GET", "/empty.txt")
    assert (r.status, r.body, r.header("Content-Length")) == (200, b"", "0")
    r = fetch(webd, "GET", "/empty.txt", headers={"Range": "bytes=0-10"})
    assert (r.status, r.body) == (200, b"")


# ---- errors


def test_unopenable_index_is_500(make_daemon, tmp_path):
    web = tmp_path / "web"
    web.mkdir()
    os.symlink("index.html", web / "index.html")  # a link to itself: too many levels
    (web / "ok.txt").write_text("ok\n")
    d = start(make_daemon, web)
    for path in ["/", "/missing"]:
        r = fetch(d, "GET", path)
        assert (r.status, r.body) == (500, b"500 Internal Server Error\n"), path
    assert fetch(d, "GET", "/ok.txt").body == b"ok\n"


def test_fifo_is_refused_without_holding_the_daemon(webd, site):
    os.mkfifo(site / "pipe")
    for _ in range(8):  # more than the blocking pool has threads, were any of them stuck
        r = fetch(webd, "GET", "/pipe")
        assert (r.status, r.body) == (403, b"403 Forbidden\n")
    assert fetch(webd, "GET", "/assets/app.js").status == 200


class UnprivilegedDaemon(Daemon):
    """velkd run as nobody, so that file permissions bind it even when the tests run as root."""

    def spawn(self):
        self.logfile = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.command(), env=self.environment(), cwd=self.tmp,
                                     stdout=self.logfile, stderr=self.logfile,
                                     stdin=subprocess.DEVNULL, user=65534, group=65534,
                                     extra_groups=[])
        return self.proc


def test_unreadable_file_is_403():
    # Outside pytest's private temporary directory, which nobody may not enter.
    top = Path(tempfile.mkdtemp(prefix="velk-web-"))
    try:
        os.chmod(top, 0o755)
        web = top / "web"
        web.mkdir()
        (web / "index.html").write_bytes(INDEX)
        (web / "locked.txt").write_text("locked\n")
        os.chmod(web / "locked.txt", 0)
        (top / "data").mkdir(mode=0o777)
        os.chmod(top / "data", 0o777)
        cls = UnprivilegedDaemon if os.geteuid() == 0 else Daemon
        d = cls(top)
        d.args = ["-addr", d.addr, "-db", d.db, "-webdist", str(web)]
        d.start()
        try:
            r = fetch(d, "GET", "/locked.txt")
            assert (r.status, r.body) == (403, b"403 Forbidden\n")
            assert fetch(d, "GET", "/").body == INDEX
        finally:
            d.stop()
    finally:
        shutil.rmtree(top, ignore_errors=True)


# ---- no way out of the web directory

TRAVERSALS = [
    # (target, what the router or the web handler answers)
    ("/../secret.txt", ("redirect", "/secret.txt")),
    ("/assets/../../secret.txt", ("redirect", "/secret.txt")),
    ("/%2e%2e/secret.txt", "index"),
    ("/%2E%2E/%2e%2e/secret.txt", "index"),
    ("/assets/%2e%2e/%2e%2e/%2e%2e/secret.txt", "index"),
    ("/..%2fsecret.txt", "index"),
    ("/..%2f..%2fsecret.txt", "index"),
    ("/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", "index"),
    ("/..%5csecret.txt", "index"),
    ("/..%5c..%5csecret.txt", "index"),
    ("/..\\..\\secret.txt", "index"),
    ("/%252e%252e/secret.txt", "index"),
    ("/secret.txt%00", "index"),
    ("/%00", "index"),
    ("/assets/app.js%00.html", "index"),  # not app.js: a NUL names no file
    ("/%2e%2e", "index"),
    ("/%2f%2e%2e%2f%2e%2e%2fsecret.txt", "index"),
]


@pytest.mark.parametrize("mode", ["directory", "builtin"])
@pytest.mark.parametrize("target, outcome", TRAVERSALS)
def test_no_way_out(request, mode, target, outcome):
    d = request.getfixturevalue("webd" if mode == "directory" else "builtin")
    r = fetch(d, "GET", target)
    assert SECRET not in r.body
    if outcome == "index":
        assert (r.status, r.body) == (200, INDEX if mode == "directory" else placeholder())
    else:
        assert (r.status, r.header("Location")) == (301, outcome[1])
        follow = fetch(d, "GET", outcome[1])
        assert SECRET not in follow.body and follow.status == 200


def test_symbolic_links_are_followed(webd, site, tmp_path):
    shared = tmp_path / "site" / "shared"
    shared.mkdir()
    (shared / "file.txt").write_text("through a linked directory\n")
    os.symlink(shared, site / "linked")
    (tmp_path / "site" / "linked.txt").write_text("a linked file\n")
    os.symlink("../linked.txt", site / "out.txt")
    assert fetch(webd, "GET", "/linked/file.txt").body == b"through a linked directory\n"
    assert fetch(webd, "GET", "/out.txt").body == b"a linked file\n"
    assert fetch(webd, "GET", "/linked").body == INDEX  # a directory, through the link too
    os.symlink("missing-target", site / "dangling.js")
    assert fetch(webd, "GET", "/dangling.js").body == INDEX


# ---- the built-in page in a real browser


def chromium(tmp_path, name, *args):
    exe = shutil.which("chromium")
    if exe is None:
        pytest.skip("chromium is not installed (scripts/deps.sh installs it)")
    profile = tmp_path / f"profile-{name}"
    profile.mkdir()
    cmd = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           f"--user-data-dir={profile}", "--window-size=800,600", *args]
    if os.geteuid() == 0:
        cmd.insert(1, "--no-sandbox")
    return subprocess.run(cmd, capture_output=True, timeout=180, cwd=tmp_path,
                          stdin=subprocess.DEVNULL)


def png_pixels(data):
    """The RGB(A) pixels of an 8-bit truecolour PNG as a list of rows of tuples."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
        elif kind == b"IDAT":
            idat += chunk
        elif kind == b"IEND":
            break
    assert depth == 8 and colour in (2, 6), (depth, colour)
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    rows = []
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, bpp)])
        prev = line
    return rows


def test_builtin_page_renders_in_a_browser(builtin, tmp_path):
    dom = chromium(tmp_path, "dom", "--dump-dom", builtin.url("/"))
    assert dom.returncode == 0, dom.stderr.decode(errors="replace")[-2000:]
    assert b"<h1>velk daemon</h1>" in dom.stdout

    shot = tmp_path / "page.png"
    run = chromium(tmp_path, "shot", f"--screenshot={shot}", builtin.url("/sessions/x"))
    assert run.returncode == 0, run.stderr.decode(errors="replace")[-2000:]
    assert shot.exists() and shot.stat().st_size > 0
    rows = png_pixels(shot.read_bytes())
    colours = {px for row in rows for px in row}
    assert len(colours) > 1, "the screenshot is a single colour"
    assert rows[0][0] == (0x11, 0x11, 0x11)  # the dark background
    assert any(min(px) >= 0xC0 for px in colours)  # light text on it
