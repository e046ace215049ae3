"""Session lists at scale (coalesced broadcasts) and forgetting sessions."""

import json
import socket
import time

import websocket

from conftest import wait_until


def hello_msg(sid):
    return json.dumps({"type": "hello", "sessionId": sid, "session": {
        "id": sid, "name": None, "cwd": "/work", "model": "m", "provider": "p", "agent": True,
        "repo": None, "startedAt": 1}})


def agents(daemon, n):
    return [daemon.agent() for _ in range(n)]


def lists_until(web, done, timeout=60):
    """Every session_list the browser receives until done(list) holds; the lists, in order."""
    got = []
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, f"no complete list within {timeout}s ({len(got)} lists)"
        msg = web.recv(timeout=left)
        if msg["type"] != "session_list":
            continue
        got.append(msg["sessions"])
        if done(msg["sessions"]):
            return got


def all_online(n):
    return lambda sessions: sum(s["online"] for s in sessions) == n


def test_a_slow_browser_gets_the_final_list_of_200_agents(daemon):
    web = daemon.browser()
    # A small receive buffer, and nothing read while the agents connect: what the daemon has
    # for this browser waits on its side.
    web.ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    conns = agents(daemon, 200)
    for i, a in enumerate(conns):
        a.send(hello_msg(f"s{i:03}"))
    for a in conns:
        a.recv_type("welcome", timeout=30)
    time.sleep(1)  # the slow reader's pause itself; nothing waits on it
    lists = lists_until(web, all_online(200))
    assert [s["id"] for s in lists[-1]] == [f"s{i:03}" for i in range(200)]
    # Still served: a fresh change reaches it.
    conns[0].close()
    lists_until(web, all_online(199))
    for a in conns[1:]:
        a.close()


def test_a_burst_of_list_changes_arrives_as_a_few_lists(daemon):
    web = daemon.browser()
    assert web.recv()["type"] == "session_list"
    conns = agents(daemon, 100)
    # Every hello at once, back to back.
    for i, a in enumerate(conns):
        a.send(hello_msg(f"b{i:03}"))
    for a in conns:
        a.recv_type("welcome", timeout=30)
    lists = lists_until(web, all_online(100))
    assert len(lists[-1]) == 100
    # Each list replaced the one waiting before it: at most one per flush while the burst lasted.
    assert len(lists) <= 50, f"{len(lists)} lists for 100 changes"
    for a in conns:
        a.close()


def offline(daemon, sid):
    return lambda: any(s["id"] == sid and not s["online"] for s in daemon.get("/api/sessions").json())


def test_forgetting_a_session(make_daemon):
    d = make_daemon().start()
    old = d.agent()
    old.hello("old")
    for seq in (1, 2, 3):
        old.event("old", seq)
    live = d.agent()
    live.hello("live")
    live.event("live", 1)
    wait_until(lambda: len(d.get("/api/sessions/old/events").json()) == 3)
    old.send({"type": "bye"})
    wait_until(offline(d, "old"))

    web = d.browser()
    web.recv_type("session_list")
    assert d.request("DELETE", "/api/sessions/old", headers={}).status_code == 401
    r = d.request("DELETE", "/api/sessions/old")
    assert (r.status_code, r.json()) == (200, {"ok": True})
    lists_until(web, lambda ss: [s["id"] for s in ss] == ["live"], timeout=10)
    assert d.get("/api/sessions/old/events").json() == []
    assert [s["id"] for s in d.get("/api/sessions").json()] == ["live"]

    for sid, status, error in [("old", 404, "session not found"),
                               ("never", 404, "session not found"),
                               ("live", 409, "session online")]:
        r = d.request("DELETE", f"/api/sessions/{sid}")
        assert (r.status_code, r.json()) == (status, {"error": error}), sid
    assert len(d.get("/api/sessions/live/events").json()) == 1

    live.close()
    d.stop()
    d2 = make_daemon(db=d.db).start()
    assert [s["id"] for s in d2.get("/api/sessions").json()] == ["live"]
    assert d2.get("/api/sessions/old/events").json() == []
    assert d2.sql("SELECT COUNT(*) FROM events WHERE sessionId='old'") == [(0,)]


def test_retention_forgets_only_what_is_old_enough(make_daemon):
    now = int(time.time() * 1000)
    d = make_daemon(env={"VELK_SESSION_RETENTION": "1h",
                         "VELK_SESSION_RETENTION_CHECK": "200ms"}).start()
    d.wait_log(r"hub: forgetting offline sessions idle for more than 1h")
    web = d.browser()
    old_online = d.agent()
    old_online.hello("old-online")
    old_online.event("old-online", 1, ts=now - 3 * 3600_000)
    recent = d.agent()
    recent.hello("recent")
    recent.event("recent", 1, ts=now - 60_000)
    old = d.agent()
    old.hello("old")
    old.event("old", 1, ts=now - 2 * 3600_000)
    wait_until(lambda: len(d.get("/api/sessions/old/events").json()) == 1)
    old.close()
    recent.close()
    d.wait_log(r"hub: forgot 1 sessions idle for more than 3600 s", timeout=20)
    wait_until(lambda: [s["id"] for s in d.get("/api/sessions").json()] == ["old-online", "recent"])
    # A browser is told too, without waiting for another change.
    lists_until(web, lambda ss: [s["id"] for s in ss] == ["old-online", "recent"], timeout=20)
    assert d.get("/api/sessions/old/events").json() == []
    assert len(d.get("/api/sessions/old-online/events").json()) == 1
    # Once its agent leaves, the old online session goes too; the recent one stays.
    old_online.close()
    wait_until(lambda: [s["id"] for s in d.get("/api/sessions").json()] == ["recent"], timeout=20)


def test_an_invalid_retention_stops_start_up(make_daemon):
    d = make_daemon(env={"VELK_SESSION_RETENTION": "soon"})
    d.spawn()
    assert d.proc.wait(timeout=20) == 1
    assert 'VELK_SESSION_RETENTION: invalid value "soon": want a duration above 0' in d.log()
