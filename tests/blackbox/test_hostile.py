"""Hostile clients against the real binary, none of them holding the token unless it says so:
headers Beast cannot store, redirects too long to send, idle, stalled and unread connections, and
more connections than the server takes. After each attack another agent and another browser
must still be served, and the daemon's memory must come back to its level.

To add an attack, write a function that takes the daemon, attacks it, checks the reply it
expects, and returns whatever it holds open (sockets, WebSocket peers: anything with a close()),
and add an Attack row to ATTACKS with the settings it needs (limits lowered so that the test is
quick). An attack that by design keeps every place of one kind of
client taken while it holds on (a cap reached) names that kind in `fills`: the check made while
it holds on leaves that kind out, and the check after it has let go covers it again."""

import json
import os
import resource
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Callable

import pytest

from conftest import TOKEN, Daemon, rss, wait_until
from test_faults import OutsideLock, big_event, client_frame, hello_frame, raw_websocket

MiB = 1 << 20


def connect(d, timeout=10):
    s = socket.create_connection(("127.0.0.1", d.port), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_reply(s, limit=1 << 20):
    """The status code of the reply on s and everything read of it, until the header's end."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < limit:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    assert data.startswith(b"HTTP/1.1 "), data[:200]
    return int(data[9:12]), data


def request(d, raw, timeout=10):
    """Sends raw bytes on a fresh connection; the reply's status and head."""
    with connect(d, timeout) as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the daemon answered and closed before taking everything
        return read_reply(s)


def closed_by_daemon(s, timeout):
    """True once the daemon has closed s (EOF or reset), reading and dropping what it sends."""
    s.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not s.recv(1 << 16):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


def get(path, headers=b"", token=False):
    auth = f"Authorization: Bearer {TOKEN}\r\n".encode() if token else b""
    return (f"GET {path} HTTP/1.1\r\nHost: x\r\n".encode() + auth + headers + b"\r\n")


# ---- the attacks ----

def long_header_value(d):
    status, _ = request(d, get("/", b"X-A: " + b"a" * 65534 + b"\r\n"))
    assert status == 431


def long_header_name(d):
    status, _ = request(d, get("/", b"X" * 70000 + b": a\r\n"))
    assert status == 431


def many_ranges(d):
    ranges = ",".join(["0-0"] * 20000).encode()
    status, _ = request(d, get("/", b"Range: bytes=" + ranges + b"\r\n"))
    assert status == 431


def many_fields(d):
    # Each field is fine; together they are more than a connection may hold.
    fields = b"".join(b"X-%d: %s\r\n" % (i, b"v" * 1000) for i in range(400))
    status, _ = request(d, get("/", fields))
    assert status == 431


def long_trailer(d):
    body = b'{"token":"x"}'
    raw = (b"POST /api/gitlab/connect HTTP/1.1\r\nHost: x\r\n"
           + f"Authorization: Bearer {TOKEN}\r\n".encode()
           + b"Transfer-Encoding: chunked\r\n\r\n"
           + b"%x\r\n" % len(body) + body + b"\r\n0\r\n"
           + b"X-T: " + b"t" * 70000 + b"\r\n\r\n")
    status, _ = request(d, raw)
    assert status == 431


def long_trailer_no_token(d):
    # The 401 leaves the body unread; the server reads it away to keep the connection.
    raw = (b"POST /api/spawn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"1\r\na\r\n0\r\n" + b"X-T: " + b"t" * 70000 + b"\r\n\r\n")
    status, _ = request(d, raw)
    assert status == 401


def long_redirect(d):
    status, head = request(d, get("/api?" + "a" * 70000))
    assert status == 414
    assert b"\r\nlocation:" not in head.lower()


def header_hoarders(d):
    # Partial headers of 200 KB each from more connections than the server takes: what they
    # hold is bounded by the connection limit times the header limit.
    held = []
    for _ in range(48):
        s = connect(d)
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-A: " + b"a" * 60000 + b"\r\nX-B: "
                      + b"b" * 60000 + b"\r\nX-C: " + b"c" * 60000 + b"\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # made room for a later one
        held.append(s)
    return held


def idle_keepalive(d):
    # Connections that send one request and then sit idle: the daemon closes them.
    held = []
    for _ in range(20):
        s = connect(d)
        s.sendall(get("/"))
        read_reply(s)
        held.append(s)
    for s in held:
        assert closed_by_daemon(s, 20)
    return held


def stalled_body(d):
    # Content-Length 200000, ten bytes sent: the daemon stops waiting.
    held = []
    for path in ("/api/spawn", "/"):
        s = connect(d)
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n".encode()
                  + b"0123456789")
        held.append(s)
    for s in held:
        assert closed_by_daemon(s, 20)
    return held


BIG = 32 * MiB


def server_side_established(port, client_ports):
    """How many of the daemon's ends of the connections from client_ports are still
    established (state 01 in /proc/net/tcp): a daemon that closes its end leaves that state,
    whatever is still in flight."""
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if (int(local.split(":")[1], 16) == port and state == "01"
                    and int(remote.split(":")[1], 16) in client_ports):
                n += 1
    return n


def unread_reply(d):
    # A large file asked for and never read: the daemon gives up on the reply.
    held = []
    for _ in range(4):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", d.port))
        s.sendall(get("/big.bin"))
        held.append(s)
    ports = {s.getsockname()[1] for s in held}
    wait_until(lambda: server_side_established(d.port, ports) == 0, timeout=30,
               what="the daemon to close the stalled replies")
    for s in held:
        total = 0
        s.settimeout(30)
        try:
            while chunk := s.recv(1 << 16):
                total += len(chunk)
        except ConnectionResetError:
            pass
        assert total < BIG, "the whole reply arrived: the daemon never gave up on it"
    return held


def serves(s):
    """True when the connection s still answers a request (with 200)."""
    s.sendall(get("/", b"Connection: close\r\n"))
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    return b"HTTP/1.1 200 " in data


def too_many_idle(d):
    # More idle connections than the server takes: the oldest make room for newcomers, while
    # the newest are kept.
    held = []
    for _ in range(40):
        s = connect(d)
        s.sendall(get("/"))
        read_reply(s)
        held.append(s)
    assert closed_by_daemon(held[0], 10), "the oldest idle connection was kept"
    assert serves(held[-1]), "the newest idle connection was closed"
    return held


def all_busy(d):
    # Every place taken by a request that stalls in its body: a newcomer is told 503 at once,
    # and served again once one of them ends.
    held = []
    def hold():
        s = connect(d)
        try:
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx")
        except (BrokenPipeError, ConnectionResetError):
            pass
        held.append(s)
    for _ in range(24):
        hold()
    # A place whose request the daemon has not read yet counts as not begun, and the next comer
    # takes it. So while newcomers are served, one more stalled request for each, until every
    # place is busy; a daemon that never refuses fails at the limit of those.
    def refused():
        try:
            if request(d, get("/"))[0] == 503:
                return True
        except OSError:
            return False
        assert len(held) < 64, "newcomers are served although every place is taken"
        hold()
        return False
    wait_until(refused, timeout=20, what="a newcomer refused with 503")
    for s in held:
        s.close()
    wait_until(lambda: request(d, get("/"))[0] == 200, timeout=20, what="served again")
    return []


def bad_websocket_keys(d):
    for key in ("abc", "dGhlIHNhbXBsZSBub25jZQ", "!!!!!!!!!!!!!!!!!!!!!!==",
                "dGhlIHNhbXBsZSBub25jZQ==AA", "dGhlIHNhbXBsZSBub25j"):
        raw = get("/agent/ws", token=True, headers=(
            b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            + b"Sec-WebSocket-Key: " + key.encode() + b"\r\n"))
        status, _ = request(d, raw)
        assert status == 400, key
    good = get("/agent/ws", token=True, headers=(
        b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"))
    status, _ = request(d, good)
    assert status == 101


# ---- attacks with an agent's or a browser's credentials ----

def stalled_browser_big_events(d):
    # A browser that reads nothing while its session's agent relays 1 MiB updates: closed as too
    # slow once 16 MiB wait for it, rather than holding all of them.
    agent = raw_websocket(d, "/agent/ws")
    agent.sendall(hello_frame("big"))
    wait_until(lambda: any(s["online"] for s in d.get("/api/sessions").json()),
               what="the agent online")
    browser = raw_websocket(d, f"/ws?token={d.token}", rcvbuf=4096)
    browser.sendall(client_frame(b'{"type":"subscribe","sessionId":"big"}'))
    for seq in range(1, 201):
        agent.sendall(big_event("big", seq, typ="message_update"))
        if "too slow" in d.log():
            break
    d.wait_log(r"hub: browser \S+ too slow: ")
    return [agent, browser]


def flood_while_locked(d):
    # Agents that send 1 MiB events while another process holds the database: read within the
    # read-ahead budget, then not at all; once the lock goes, every event is stored.
    n, each = 16, 2
    socks = [raw_websocket(d, "/agent/ws") for _ in range(n)]
    for i, s in enumerate(socks):
        s.sendall(hello_frame(f"flood-{i}"))
    wait_until(lambda: sum(s["online"] for s in d.get("/api/sessions").json()) == n,
               what="every agent online")
    lock = OutsideLock(d.db)
    senders = []
    try:
        for i, s in enumerate(socks):
            frames = b"".join(big_event(f"flood-{i}", seq) for seq in range(1, each + 1))
            senders.append(threading.Thread(target=s.sendall, args=(frames,), daemon=True))
            senders[-1].start()
        d.wait_log(r"hub: persist event flood-\d+#1: database is locked; trying again",
                   timeout=60)
    finally:
        lock.release()
    for t in senders:
        t.join(timeout=60)
    wait_until(lambda: d.sql("SELECT count(*) FROM events")[0][0] == n * each, timeout=60,
               what="every event stored")
    return socks


def deleted_database(d):
    # The database file removed under the daemon: health says so instead of 200.
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(d.db + suffix):
            os.unlink(d.db + suffix)
    r = d.get("/api/health")
    assert r.status_code == 503 and "has been deleted or replaced" in r.json()["error"], r.text


def huge_names(d):
    # A 1 MB name, again and again: what reaches the browsers is a name cut to 256 bytes, and
    # a list per second at most for this agent.
    agent = d.agent()
    agent.hello("named")
    web = d.browser()
    web.recv_type("session_list")
    for i in range(50):
        agent.send({"type": "session_info", "sessionId": "named",
                    "session": {"id": "named", "name": f"{i}" + "n" * 1_000_000}})
    got = web.recv_type("session_list", pred=lambda m: any(
        s["id"] == "named" and (s["name"] or "").startswith("49") for s in m["sessions"]),
        timeout=30)
    assert len(json.dumps(got)) < 2000
    return [agent.ws.sock, web.ws.sock]


def seq_at_the_top(d):
    # Seqs no browser can hold exactly, or no page reach, are refused; the session goes on.
    agent = d.agent()
    agent.hello("top")
    for seq in (2 ** 63 - 1, 0, -5, "7", 1.5):
        agent.send({"type": "message", "sessionId": "top", "seq": seq, "ts": 1})
    agent.event("top", 1)
    wait_until(lambda: d.sql("SELECT seq FROM events WHERE sessionId='top'") == [(1,)],
               what="the next event stored")
    return [agent.ws.sock]


def events_without_hello(d):
    # Events of a session nobody described: listed, and forgotten with their record.
    agent = d.agent()
    agent.event("ghost", 1)
    wait_until(lambda: [s["id"] for s in d.get("/api/sessions").json()] == ["before", "ghost"],
               what="the ghost session listed")
    agent.close()
    r = d.request("DELETE", "/api/sessions/ghost")
    assert (r.status_code, r.json()) == (200, {"ok": True})
    assert d.sql("SELECT count(*) FROM events WHERE sessionId='ghost'") == [(0,)]


@dataclass
class Attack:
    name: str
    run: Callable
    env: dict = field(default_factory=dict)
    big_file: bool = False  # serve a web directory holding big.bin (BIG bytes)
    fills: tuple = ()  # "agent", "browser": kinds whose places the attack keeps taken


ATTACKS = [
    Attack("long header value", long_header_value),
    Attack("long header name", long_header_name),
    Attack("Range of 20,000 ranges", many_ranges),
    Attack("many fields", many_fields),
    Attack("long chunked trailer", long_trailer),
    Attack("long chunked trailer, no token", long_trailer_no_token),
    Attack("redirect too long", long_redirect),
    Attack("header hoarders", header_hoarders, {"VELK_HTTP_MAX_CONNECTIONS": "32"}),
    Attack("idle keep-alive", idle_keepalive, {"VELK_HTTP_IDLE_TIMEOUT": "1"}),
    Attack("stalled body", stalled_body, {"VELK_HTTP_READ_TIMEOUT": "1"}),
    Attack("unread reply", unread_reply, {"VELK_HTTP_WRITE_TIMEOUT": "1"}, big_file=True),
    Attack("too many idle connections", too_many_idle, {"VELK_HTTP_MAX_CONNECTIONS": "16"}),
    Attack("every connection busy", all_busy, {"VELK_HTTP_MAX_CONNECTIONS": "16"}),
    Attack("bad WebSocket keys", bad_websocket_keys),
    Attack("browser that never reads, 1 MiB updates", stalled_browser_big_events),
    Attack("agents flooding a locked database", flood_while_locked,
           {"VELK_AGENT_READ_BUDGET": str(8 << 20)}),
    Attack("database file deleted", deleted_database),
    Attack("1 MB session names, repeated", huge_names),
    Attack("seqs at and past the top", seq_at_the_top),
    Attack("events without a hello", events_without_hello),
]


def still_served(d, sid, skip=()):
    """Another agent says hello and another browser sees its session (each unless skipped); the
    API answers."""
    agent = d.agent() if "agent" not in skip else None
    browser = d.browser() if "browser" not in skip else None
    try:
        if agent:
            agent.hello(sid)
        if browser:
            browser.recv_type("session_list", pred=lambda m: agent is None or any(
                s["id"] == sid for s in m.get("sessions") or []))
        assert d.get("/api/sessions").status_code == 200
    finally:
        for peer in (agent, browser):
            if peer:
                peer.close()


def daemon_for(tmp_path, attack):
    env = dict(attack.env)
    # ASan keeps freed memory in quarantine; a small one lets the resident size come back.
    env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"
    d = Daemon(tmp_path, env=env)
    if attack.big_file:
        web = tmp_path / "web"
        web.mkdir()
        (web / "index.html").write_text("<!doctype html><title>velk</title>")
        with open(web / "big.bin", "wb") as f:
            f.truncate(BIG)
        d.args = ["-addr", d.addr, "-db", d.db, "-webdist", str(web)]
    return d


@pytest.mark.parametrize("attack", ATTACKS, ids=lambda a: a.name)
def test_attack_leaves_everybody_else_served(tmp_path, attack):
    d = daemon_for(tmp_path, attack).start()
    try:
        still_served(d, "before")
        base = rss(d.proc.pid)
        held = attack.run(d) or []
        assert d.proc.poll() is None, f"velkd ended: {d.log()[-2000:]}"
        assert rss(d.proc.pid) < base + 160 * MiB
        still_served(d, "during", skip=attack.fills)
        for s in held:
            s.close()
        wait_until(lambda: rss(d.proc.pid) < base + 64 * MiB, timeout=20,
                   what="memory back to its level")
        still_served(d, "after")
        assert "terminate called" not in d.log()
    finally:
        assert d.stop() == 0


REDIRECTS = [
    # (target as sent, the Location it must get)
    ("/./\\evil.com", "/%5Cevil.com"),
    ("/.//evil.com", "/evil.com"),
    ("/./\\\\evil.com/", "/%5C%5Cevil.com/"),
    ("/a/../b", "/b"),
]


@pytest.mark.parametrize("target,location", REDIRECTS)
def test_redirects_never_name_another_host(daemon, target, location):
    status, head = request(daemon, f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert status == 301
    got = [l for l in head.decode("latin-1").split("\r\n") if l.lower().startswith("location:")]
    assert got == [f"Location: {location}"]
    # Where it leads is served, not redirected again.
    status, _ = request(daemon, f"GET {location} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert status == 200


def test_soft_descriptor_limit_is_raised(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard <= 256:
        pytest.skip("hard descriptor limit too low to tell")
    d = Daemon(tmp_path)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        d.start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        with open(f"/proc/{d.proc.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        assert line.split()[3:5] == [str(hard), str(hard)]
        # More keep-alive connections than the old soft limit, and still served.
        held = []
        for _ in range(300):
            s = connect(d)
            s.sendall(get("/"))
            read_reply(s)
            held.append(s)
        still_served(d, "s")
        for s in held:
            s.close()
    finally:
        assert d.stop() == 0
