"""The agent channel, checked against what browsers see and what the database holds."""

import json
import re
import time

import pytest
import websocket

from conftest import session_token, wait_until


def session_row(daemon, sid):
    rows = daemon.sql("SELECT info, lastSeq, lastEventAt, online FROM sessions WHERE id=?", sid)
    return rows[0] if rows else None


def online_ids(daemon):
    return {s["id"] for s in daemon.get("/api/sessions").json() if s["online"]}


def test_hello_binds_envelope_id_and_welcome(daemon):
    a = daemon.agent()
    a.send({"type": "hello", "sessionId": "env-id",
            "session": {"id": "desc-id", "cwd": "/w", "model": "m", "provider": "p",
                        "agent": True, "startedAt": 5, "extra": 1}})
    w = a.recv_type("welcome")
    assert list(w) == ["lastSeq", "seq", "sessionId", "ts", "type", "v"]
    assert w["sessionId"] == "env-id" and w["lastSeq"] == 0 and w["seq"] == 0 and w["v"] == 1
    info, last_seq, last_at, online = session_row(daemon, "env-id")
    assert json.loads(info) == {"id": "env-id", "name": None, "cwd": "/w", "model": "m",
                                "provider": "p", "agent": True, "repo": None, "startedAt": 5}
    assert info.startswith('{"id":"env-id","name":null,"cwd"')
    assert (last_seq, last_at, online) == (0, None, 1)
    assert session_row(daemon, "desc-id") is None
    assert online_ids(daemon) == {"env-id"}


@pytest.mark.parametrize("session", [
    None, {"id": ""}, {"cwd": "/x"}, {"id": "x", "startedAt": "5"}, "text",
])
def test_invalid_hello_is_logged_and_leaves_connection_unbound(daemon, session):
    a = daemon.agent()
    msg = {"type": "hello", "sessionId": "s-env"}
    if session is not None:
        msg["session"] = session
    a.send(msg)
    daemon.wait_log(r"hub: hello without session payload from s-env")
    # Still open: an event on it is stored, and makes a record that no hello registered.
    a.event("s-env", 1)
    wait_until(lambda: daemon.sql("SELECT count(*) FROM events")[0][0] == 1)
    assert [(s["id"], s["online"]) for s in daemon.get("/api/sessions").json()] == [
        ("s-env", False)]


def test_takeover_by_second_connection(daemon):
    web = daemon.browser()
    web.recv_type("session_list")
    a1 = daemon.agent()
    a1.hello("s1")
    a2 = daemon.agent()
    a2.hello("s1")
    assert a1.closed()
    # After both the new hello and the old connection's unregistering: one online entry.
    def settled():
        msgs = daemon.get("/api/sessions").json()
        return msgs if len(msgs) == 1 and msgs[0]["online"] else None
    wait_until(settled)
    assert session_row(daemon, "s1")[3] == 1
    a2.event("s1", 1)
    wait_until(lambda: session_row(daemon, "s1")[1] == 1)


def test_bye_unregisters_and_closes(daemon):
    web = daemon.browser()
    web.recv_type("session_list")
    a = daemon.agent()
    a.hello("s1")
    web.recv_type("session_list", pred=lambda m: m["sessions"] and m["sessions"][0]["online"])
    a.send({"type": "bye"})
    assert a.closed()
    msg = web.recv_type("session_list", pred=lambda m: not m["sessions"][0]["online"])
    assert msg["sessions"][0]["id"] == "s1"
    assert session_row(daemon, "s1")[3] == 0


def test_disconnect_marks_offline(daemon):
    a = daemon.agent()
    a.hello("s1")
    a.close()
    wait_until(lambda: session_row(daemon, "s1")[3] == 0)
    assert online_ids(daemon) == set()


def test_events_without_a_hello_make_a_session_that_can_be_forgotten(daemon):
    web = daemon.browser()
    web.recv_type("session_list")
    web.send({"type": "subscribe", "sessionId": "anon"})
    a = daemon.agent()
    wait_until(lambda: subscribed(daemon, web, a, "anon"))
    a.event("anon", 1, text="x")
    # The record they make lists the session, offline, described by its id alone, so that what
    # is stored is listed, expires and is forgotten like any session.
    relayed, listed = [], None
    while not relayed or listed is None:
        msg = web.recv()
        if msg["type"] == "events":
            relayed += [e["seq"] for e in msg["events"] if e["seq"] != PROBE]
        elif msg["type"] == "session_list" and msg["sessions"]:
            listed = msg["sessions"]
    assert relayed == [1]
    assert daemon.sql("SELECT seq FROM events WHERE sessionId='anon'") == [(1,)]
    assert listed == [{"id": "anon", "name": None, "cwd": "", "model": "", "provider": "",
                       "agent": False, "repo": None, "startedAt": 0, "online": False,
                       "lastEventAt": 1001}]
    a.close()
    r = daemon.request("DELETE", "/api/sessions/anon")
    assert (r.status_code, r.json()) == (200, {"ok": True})
    assert daemon.sql("SELECT count(*) FROM events") == [(0,)]
    assert daemon.get("/api/sessions").json() == []


def test_message_update_is_relayed_not_stored(daemon):
    a = daemon.agent()
    a.hello("s1")
    a.event("s1", 1, ts=111)
    wait_until(lambda: session_row(daemon, "s1")[1] == 1)
    web = daemon.browser()
    web.recv_type("session_list")
    web.send({"type": "subscribe", "sessionId": "s1"})
    wait_until(lambda: subscribed(daemon, web, a, "s1"))
    a.event("s1", 2, typ="message_update", ts=222, delta="par")
    got = web.recv_type("events", pred=lambda m: m["events"][0]["seq"] == 2)
    assert got["after"] == 1
    assert daemon.sql("SELECT seq FROM events") == [(1,)]
    assert session_row(daemon, "s1")[1:3] == (1, 111)


PROBE = -100


def subscribed(daemon, web, agent, sid):
    """Sends a probe message_update until the browser sees it: the subscription is in place."""
    agent.event(sid, PROBE, typ="message_update")
    try:
        web.recv_type("events", timeout=0.5)
        return True
    except websocket.WebSocketTimeoutException:
        return False


def collect(web, n, timeout=10):
    """The next n relayed events, probes left out."""
    got = []
    while len(got) < n:
        got += [e for e in web.recv_type("events", timeout=timeout)["events"] if e["seq"] != PROBE]
    return got


def test_duplicate_seq_keeps_first_and_is_relayed_again(daemon):
    a = daemon.agent()
    a.hello("s1")
    web = daemon.browser()
    web.recv_type("session_list")
    web.send({"type": "subscribe", "sessionId": "s1"})
    wait_until(lambda: subscribed(daemon, web, a, "s1"))
    a.event("s1", 5, text="first", ts=10)
    a.event("s1", 5, text="second", ts=5)
    seen = collect(web, 2)
    assert [e["text"] for e in seen] == ["first", "second"]
    (payload,), = daemon.sql("SELECT payload FROM events WHERE seq=5")
    assert json.loads(payload)["text"] == "first"
    # The second copy still moved the record's time back to its own ts.
    wait_until(lambda: session_row(daemon, "s1")[1:3] == (5, 5))


# Seqs an event may not have (the JSON as sent), and how the refusal's log line shows each.
REFUSED_SEQS = [
    ("1.5", "seq 1.5 written as a fraction"),
    ("20.0", "seq 20 written as a fraction"),
    ('"27"', 'seq "27", a string'),
    ("null", "seq null, not a number"),
    (None, "no seq"),
    ("0", "seq 0"),
    ("-3", "seq -3"),
    (str(2 ** 53 + 1), f"seq {2 ** 53 + 1}"),
    (str(2 ** 63 - 1), f"seq {2 ** 63 - 1}"),
    (str(2 ** 63), f"seq {2 ** 63}"),
    (str(2 ** 64), "seq 1.8446744073709552e+19 written as a fraction"),
]


def test_seqs_other_than_1_to_2_pow_53_are_refused(daemon):
    a = daemon.agent()
    a.hello("s1")
    a.event("s1", 7)
    a.event("s1", 3)
    for i, (seq, shown) in enumerate(REFUSED_SEQS):
        sid = f"bad{i}"
        member = "" if seq is None else f',"seq":{seq}'
        b = daemon.agent()
        b.send(f'{{"type":"message","sessionId":"{sid}","ts":1{member}}}')
        b.send(f'{{"type":"message","sessionId":"{sid}","ts":2{member}}}')
        daemon.wait_log(rf"hub: event of session {sid} from 127\.0\.0\.1:\d+ refused: its seq is "
                        rf"not an integer from 1 to 9007199254740992 \({re.escape(shown)}\)")
        b.close()
    # The highest seq a browser holds exactly is taken; the welcome names it.
    a.event("s1", 2 ** 53)
    wait_until(lambda: daemon.sql("SELECT count(*) FROM events")[0][0] == 3)
    assert daemon.sql("SELECT seq FROM events ORDER BY seq") == [(3,), (7,), (2 ** 53,)]
    assert [s["id"] for s in daemon.get("/api/sessions").json()] == ["s1"]
    a.close()
    b = daemon.agent()
    assert b.hello("s1")["lastSeq"] == 2 ** 53
    # One line per connection, and the second event of each only counted.
    wait_until(lambda: len(re.findall(r"hub: agent from \S+: 2 events refused in all",
                                      daemon.log())) == len(REFUSED_SEQS), what="the counts")
    assert len(re.findall(r"hub: event of session bad\d+ from", daemon.log())) == \
        len(REFUSED_SEQS)


def test_message_size_limit(daemon):
    a = daemon.agent()
    a.hello("s1")
    base = {"type": "message", "sessionId": "s1", "seq": 1, "ts": 1, "pad": ""}
    overhead = len(json.dumps(base, separators=(",", ":")))
    base["pad"] = "x" * ((1 << 20) - overhead)
    exact = json.dumps(base, separators=(",", ":"))
    assert len(exact) == 1 << 20
    a.send(exact)
    wait_until(lambda: daemon.sql("SELECT count(*) FROM events")[0][0] == 1)
    a.send_oversized()
    assert a.close_code() == 1009
    wait_until(lambda: session_row(daemon, "s1")[3] == 0)


def test_malformed_frames_are_skipped(daemon):
    a = daemon.agent()
    for bad in ["not json", "[1,2]", '"str"', ""]:
        a.send(bad)
    daemon.wait_log(r"hub: malformed frame from agent: ")
    a.send("null")  # an event without a session: ignored silently
    a.ws.send_binary(json.dumps({"type": "message", "sessionId": "b", "seq": 1, "ts": 1}).encode())
    wait_until(lambda: daemon.sql("SELECT sessionId FROM events") == [("b",)])


def test_session_info_updates_description_without_registering(daemon):
    a = daemon.agent()
    a.send({"type": "session_info", "session": {"id": "s9", "name": "first", "cwd": "/c"}})
    wait_until(lambda: session_row(daemon, "s9") is not None)
    assert online_ids(daemon) == set()
    a.hello("s9")
    a.send({"type": "session_info", "sessionId": "s9", "session": {"id": "s9", "name": "renamed"}})
    wait_until(lambda: json.loads(session_row(daemon, "s9")[0])["name"] == "renamed")
    assert session_row(daemon, "s9")[3] == 1


def test_rebinding_to_a_new_id_leaves_no_ghost_online(daemon):
    a = daemon.agent()
    a.hello("old")
    a.hello("new")
    wait_until(lambda: online_ids(daemon) == {"new"})
    assert session_row(daemon, "old")[3] == 0
    a.close()
    wait_until(lambda: online_ids(daemon) == set())
    assert session_row(daemon, "new")[3] == 0


def test_long_description_fields_are_cut_to_their_limits(daemon):
    a = daemon.agent()
    a.hello("s1", name="n" * 1_000_000, cwd="/" + "d" * 5000, model="é" * 200,
            provider="p" * 300, repo="g/" + "r" * 2000)
    (s,) = daemon.get("/api/sessions").json()
    ellipsis = "\u2026"
    assert s["name"] == "n" * 253 + ellipsis
    assert s["cwd"] == "/" + "d" * 1020 + ellipsis
    assert s["model"] == "é" * 126 + ellipsis
    assert s["provider"] == "p" * 253 + ellipsis
    assert s["repo"] == "g/" + "r" * 1019 + ellipsis
    # An id longer than 256 bytes is no session's: refused, with a line that does not hold it.
    b = daemon.agent()
    b.send({"type": "hello", "sessionId": "x" * 300, "session": info("x" * 300)})
    daemon.wait_log(r"hub: hello from \S+ refused: its session id x{64}… \(300 bytes\) is "
                    r"longer than 256 bytes")
    b.event("y" * 300, 1)
    daemon.wait_log(r"hub: event of session y{64}… \(300 bytes\) from \S+ refused: its session "
                    r"id is too long")
    assert [s["id"] for s in daemon.get("/api/sessions").json()] == ["s1"]
    assert daemon.sql("SELECT count(*) FROM events") == [(0,)]


def test_pings_are_answered(daemon):
    a = daemon.agent()
    a.ws.ping("hi")
    a.ws.settimeout(5)
    op, frame = a.ws.recv_data_frame(True)
    assert op == websocket.ABNF.OPCODE_PONG and frame.data == b"hi"


def test_close_frame_is_echoed(daemon):
    a = daemon.agent()
    a.hello("s1")
    a.ws.send_close(status=4001)
    a.ws.settimeout(5)
    op, frame = a.ws.recv_data_frame(True)
    assert op == websocket.ABNF.OPCODE_CLOSE
    assert int.from_bytes(frame.data[:2], "big") == 4001
    wait_until(lambda: session_row(daemon, "s1")[3] == 0)


# ---- session tokens: what a spawned agent holds ----

def stored_sessions(daemon):
    return {r[0] for r in daemon.sql("SELECT id FROM sessions")}


def stored_events(daemon):
    return daemon.sql("SELECT sessionId, seq FROM events ORDER BY sessionId, seq")


def info(sid):
    return {"id": sid, "name": None, "cwd": "/w", "model": "m", "provider": "p", "agent": True,
            "repo": None, "startedAt": 1}


# Messages that would write into session "other"; each one ends a connection bound to "mine".
FOREIGN = {
    "hello naming another id": {"type": "hello", "sessionId": "other", "session": info("other")},
    "hello whose description names another id": {"type": "hello", "session": info("other")},
    "session_info for another id": {"type": "session_info", "sessionId": "other",
                                    "session": info("other")},
    "session_info whose description names another id": {"type": "session_info",
                                                        "session": info("other")},
    "event of another session": {"v": 1, "type": "message", "sessionId": "other", "seq": 7,
                                 "ts": 1},
    "untyped event of another session": {"sessionId": "other", "seq": 8, "ts": 1},
    "message_update of another session": {"v": 1, "type": "message_update",
                                          "sessionId": "other", "seq": 9, "ts": 1},
}


@pytest.mark.parametrize("name", list(FOREIGN))
@pytest.mark.parametrize("presented", ["header", "query"])
def test_session_token_writes_its_own_session_only(daemon, name, presented):
    token = session_token(daemon.token, "mine")
    if presented == "header":
        a = daemon.agent(token=token)
    else:
        a = daemon.agent(query=f"token={token}", header=False)
    watcher = daemon.browser()
    watcher.recv_type("session_list")
    watcher.send({"type": "subscribe", "sessionId": "other"})
    probe = daemon.agent()
    wait_until(lambda: subscribed(daemon, watcher, probe, "other"), what="subscribed")
    # Its own session: events before the hello, the hello, events after it.
    a.event("mine", 1)
    w = a.hello("mine")
    assert (w["sessionId"], w["lastSeq"]) == ("mine", 1)
    a.event("mine", 2)
    a.send({"type": "session_info", "sessionId": "mine", "session": info("mine")})
    wait_until(lambda: stored_events(daemon) == [("mine", 1), ("mine", 2)], what="own events")
    # Then the foreign message, and right behind it one more of its own, already read ahead.
    a.send(FOREIGN[name])
    try:
        a.event("mine", 3)
    except (websocket.WebSocketConnectionClosedException, OSError):
        pass  # closed already
    assert a.close_code() == 1008
    daemon.wait_log(r"hub: agent of session mine sent .+ for session other; closing")
    wait_until(lambda: "mine" not in online_ids(daemon), what="mine offline")
    assert stored_sessions(daemon) == {"mine"}
    assert stored_events(daemon) == [("mine", 1), ("mine", 2)]
    assert daemon.sql("SELECT online FROM sessions WHERE id='mine'") == [(0,)]
    # Nothing of it reached a browser watching the other session (a late probe may).
    with pytest.raises(websocket.WebSocketTimeoutException):
        watcher.recv_type("events", timeout=0.5,
                          pred=lambda m: any(e["seq"] != PROBE for e in m["events"]))
    log = daemon.log()
    assert len(re.findall(r"hub: agent of session mine sent", log)) == 1
    assert token not in log and token.rsplit(".", 1)[1] not in log


def test_session_token_is_refused_everywhere_but_the_agent_channel(daemon):
    token = session_token(daemon.token, "mine")
    a = daemon.agent()
    a.hello("mine")
    hdrs = {"Authorization": f"Bearer {token}"}
    refused = [
        daemon.get("/api/sessions", headers=hdrs),
        daemon.get("/api/sessions/mine/events", headers=hdrs),
        daemon.post("/api/sessions/mine/prompt", headers=hdrs, json={"message": "hi"}),
        daemon.post("/api/sessions/mine/abort", headers=hdrs),
        daemon.get("/api/spawn/status", headers=hdrs),
        daemon.get(f"/ws?token={token}", headers={}),
    ]
    for r in refused:
        assert (r.status_code, r.json()) == (401, {"error": "unauthorized"}), r.url
    with pytest.raises(websocket.WebSocketBadStatusException) as e:
        websocket.create_connection(f"ws://{daemon.addr}/ws?token={token}", timeout=10)
    assert e.value.status_code == 401
    # The prompt did not reach the agent.
    with pytest.raises(websocket.WebSocketTimeoutException):
        a.recv_type("prompt", timeout=0.5)


@pytest.mark.parametrize("token", [
    session_token("another daemon token", "mine"),
    session_token("test-token-0123456789", "mine")[:-1],
    session_token("test-token-0123456789", "mine") + "A",
    "v1.mine." + session_token("test-token-0123456789", "yours").rsplit(".", 1)[1],
    "v1.mine",
])
def test_forged_session_tokens_are_refused_at_the_handshake(daemon, token):
    assert daemon.token == "test-token-0123456789"
    for kw in ({"token": token}, {"query": f"token={token}", "header": False}):
        with pytest.raises(websocket.WebSocketBadStatusException) as e:
            daemon.agent(**kw)
        assert e.value.status_code == 401


def test_daemon_token_writes_any_session(daemon):
    a = daemon.agent()
    a.hello("one")
    a.event("two", 1)
    a.send({"type": "session_info", "sessionId": "three", "session": info("three")})
    assert a.hello("four")["sessionId"] == "four"
    # An event alone makes its session's record too.
    wait_until(lambda: stored_sessions(daemon) == {"one", "two", "three", "four"},
               what="sessions")
    assert stored_events(daemon) == [("two", 1)]
    q = daemon.agent(query=f"token={daemon.token}", header=False)
    assert q.hello("five")["sessionId"] == "five"


def test_lone_surrogate_escapes_read_as_replacement_character(daemon):
    # A JavaScript agent that cuts a string inside an emoji writes a lone surrogate escape; it is
    # valid JSON, and JSON.parse reads it. The daemon reads it as U+FFFD.
    a = daemon.agent()
    a.send('{"type":"hello","sessionId":"s1","session":{"id":"s1","name":"cut \\ud83d",'
           '"cwd":"/w","model":"m","provider":"p","agent":true,"repo":null,"startedAt":1}}')
    a.recv_type("welcome")
    assert [s["name"] for s in daemon.get("/api/sessions").json()] == ["cut \ufffd"]
    web = daemon.browser()
    web.recv_type("session_list")
    web.send({"type": "subscribe", "sessionId": "s1"})
    wait_until(lambda: subscribed(daemon, web, a, "s1"))
    texts = {3: '"\\ud83d"', 4: '"\\ude00 and \\ud83d\\ude00"', 5: '"\\\\ud83d"'}
    want = {3: "\ufffd", 4: "\ufffd and \U0001F600", 5: "\\ud83d"}
    for seq, text in texts.items():
        a.send(f'{{"type":"message","sessionId":"s1","seq":{seq},"ts":1,"text":{text}}}')
    assert {e["seq"]: e["text"] for e in collect(web, 3)} == want
    page = daemon.get("/api/sessions/s1/events").json()
    assert {e["seq"]: e["text"] for e in page} == want
    # Stored mended, so that a strict reader takes it too.
    assert daemon.sql("SELECT payload FROM events WHERE seq=3") == [
        ('{"type":"message","sessionId":"s1","seq":3,"ts":1,"text":"\\ufffd"}',)]
    assert "malformed frame" not in daemon.log()
