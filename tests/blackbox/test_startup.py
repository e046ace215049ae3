"""Start-up, configuration and shutdown of the velkd binary."""

import os
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import Daemon, velkd_path, wait_until

LOG_LINE = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def run(args, env=None, cwd=None, timeout=20):
    e = {k: v for k, v in os.environ.items() if not k.startswith("VELK_")}
    e.update(env or {})
    return subprocess.run([velkd_path(), *args], env=e, cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("args, status, out", [
    (["-h"], 0, "Usage of velkd"),
    (["--help"], 0, "Usage of velkd"),
    (["-nope"], 2, "flag provided but not defined: -nope"),
    (["--addr"], 2, "flag needs an argument: -addr"),
])
def test_command_line(args, status, out):
    r = run(args, env={"VELK_TOKEN": "t"})
    assert r.returncode == status
    assert out in r.stderr
    if status == 2 or args[0] in ("-h", "--help"):
        for name, default in [("addr", '":8686"'), ("db", '"/data/velk.db"'),
                              ("webdist", '"/app/web-dist"')]:
            assert f"-{name} string" in r.stderr and f"(default {default})" in r.stderr


def test_usage_shows_velk_db_default():
    r = run(["-h"], env={"VELK_DB": "  /tmp/x.db "})
    assert '(default "/tmp/x.db")' in r.stderr


@pytest.mark.parametrize("token", [None, ""])
def test_token_required(tmp_path, token):
    env = {} if token is None else {"VELK_TOKEN": token}
    r = run(["-db", str(tmp_path / "d" / "v.db"), "-addr", "127.0.0.1:0"], env=env)
    assert r.returncode == 1
    assert r.stderr.strip().endswith("VELK_TOKEN must be set")
    assert not (tmp_path / "d").exists()


def test_db_directory_and_file_modes(make_daemon, tmp_path):
    d = make_daemon(db=tmp_path / "a" / "b" / "velk.db").start()
    assert stat.S_IMODE(os.stat(tmp_path / "a" / "b").st_mode) == 0o755 & ~current_umask()
    assert stat.S_IMODE(os.stat(tmp_path / "a" / "b" / "velk.db").st_mode) == 0o600
    assert d.stop() == 0
    assert "shutting down" in d.log()


def current_umask():
    m = os.umask(0)
    os.umask(m)
    return m


def test_bare_db_file_name_lands_in_working_directory(make_daemon, tmp_path):
    d = make_daemon()
    d.args = ["-addr", d.addr, "-db", "bare.db"]
    d.start()
    assert (tmp_path / "bare.db").exists()
    assert d.stop() == 0


def test_db_directory_failure(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    r = run(["-db", str(blocker / "sub" / "v.db"), "-addr", "127.0.0.1:0"], env={"VELK_TOKEN": "t"})
    assert r.returncode == 1
    assert "create db dir: " in r.stderr


def test_store_failure_is_fatal(tmp_path):
    (tmp_path / "v.db").mkdir()
    r = run(["-db", str(tmp_path / "v.db"), "-addr", "127.0.0.1:0"], env={"VELK_TOKEN": "t"})
    assert r.returncode == 1
    assert "open store: apply schema: " in r.stderr


def test_velk_db_env_and_precedence(make_daemon, tmp_path):
    d = make_daemon(env={"VELK_DB": str(tmp_path / "env.db")})
    d.args = ["-addr", d.addr]
    d.start()
    d.wait_log(r"velk daemon listening on 127\.0\.0\.1:\d+ \(db .*env\.db\)")
    assert (tmp_path / "env.db").exists()
    d.stop()
    d2 = make_daemon(env={"VELK_DB": str(tmp_path / "env.db")})
    d2.args = ["-addr", d2.addr, "-db", str(tmp_path / "flag.db")]
    d2.start()
    assert (tmp_path / "flag.db").exists()


def test_listen_failure_after_listening_line(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        r = run(["-addr", f"127.0.0.1:{port}", "-db", str(tmp_path / "v.db")],
                env={"VELK_TOKEN": "t"})
    assert r.returncode == 1
    lines = r.stderr.strip().splitlines()
    assert "velk daemon listening on" in lines[0]
    assert "listen: " in lines[-1] and "address already in use" in lines[-1].lower()


def test_log_format_and_clean_shutdown(daemon):
    assert daemon.stop(signal.SIGINT) == 0
    import re
    lines = daemon.log().splitlines()
    assert all(re.match(LOG_LINE, l) for l in lines), lines
    assert lines[-1].endswith("shutting down")


def test_blank_token_authenticates_nobody(make_daemon):
    d = make_daemon(token="   ").start()
    assert d.get("/api/sessions", headers={"Authorization": "Bearer    "}).status_code == 401
    assert d.get("/api/sessions", headers={"Authorization": "Bearer x"}).status_code == 401


def request_in_flight(daemon):
    """A prompt request whose handler is reading a body that never comes. The 100 Continue the
    handler sends shows that the request is in progress."""
    s = socket.create_connection(("127.0.0.1", daemon.port))
    s.sendall(f"POST /api/sessions/x/prompt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
              f"{daemon.token}\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n".encode())
    s.settimeout(10)
    assert s.recv(64).startswith(b"HTTP/1.1 100 Continue")
    s.sendall(b"{")
    return s


def test_shutdown_waits_for_request_in_flight(daemon):
    s = request_in_flight(daemon)
    idle = socket.create_connection(("127.0.0.1", daemon.port))
    daemon.proc.send_signal(signal.SIGTERM)
    daemon.wait_log("shutting down")
    # The idle connection is closed at once (reset when it was still in the listener's backlog).
    idle.settimeout(5)
    try:
        assert idle.recv(1) == b""
    except ConnectionResetError:
        pass
    assert daemon.proc.wait(timeout=30) == 0
    assert "shutdown: context deadline exceeded" in daemon.log()
    s.close()


def test_second_signal_does_not_cut_shutdown_short(daemon):
    s = request_in_flight(daemon)
    daemon.proc.send_signal(signal.SIGTERM)
    daemon.wait_log("shutting down")
    daemon.proc.send_signal(signal.SIGINT)
    assert daemon.proc.wait(timeout=30) == 0
    assert "shutdown: " in daemon.log()
    s.close()


def test_empty_webdist_and_missing_webdist_serve_builtin(make_daemon, tmp_path):
    f = tmp_path / "plain-file"
    f.write_text("x")
    for webdist in ["", str(f), str(tmp_path / "missing")]:
        d = make_daemon()
        d.args = ["-addr", d.addr, "-db", d.db, "-webdist", webdist]
        d.start()
        r = d.get("/anything", headers={})
        assert r.status_code == 200 and "velk daemon" in r.text
        d.stop()


@pytest.mark.skipif(os.geteuid() != 0, reason="port 80 needs root")
def test_empty_addr_listens_on_port_80(make_daemon):
    d = make_daemon(port=80)
    d.args = ["-addr", "", "-db", d.db, "-webdist", ""]
    d.start()
    d.wait_log(r"velk daemon listening on  \(db ")
    assert d.get("/api/sessions").status_code == 200
