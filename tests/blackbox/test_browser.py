"""The browser channel, the session list and the session endpoints."""

import json
import socket
import time
import uuid

import pytest
import websocket

from conftest import wait_until
from test_agent import PROBE, collect, subscribed


def test_first_message_is_the_session_list(daemon):
    a = daemon.agent()
    a.hello("s1", name="first", repo="g/p")
    web = daemon.browser()
    msg = web.recv()
    assert msg["type"] == "session_list"
    (s,) = msg["sessions"]
    assert list(s) == ["id", "name", "cwd", "model", "provider", "agent", "repo", "startedAt",
                       "online", "lastEventAt"]
    assert (s["id"], s["name"], s["repo"], s["online"], s["lastEventAt"]) == (
        "s1", "first", "g/p", True, 0)


def test_empty_list_and_raw_encoding(daemon):
    web = daemon.browser()
    web.ws.settimeout(5)
    assert web.ws.recv() == '{"sessions":[],"type":"session_list"}'
    assert daemon.get("/api/sessions").text == "[]\n"


def test_three_events_in_one_interval_come_as_one_batch(daemon):
    a = daemon.agent()
    a.hello("s1")
    web = daemon.browser()
    web.recv_type("session_list")
    web.send({"type": "subscribe", "sessionId": "s1"})
    wait_until(lambda: subscribed(daemon, web, a, "s1"))
    # One WebSocket message carrying three events, so they arrive within one 40 ms interval
    # however loaded the machine is: send them back to back from one buffer.
    frames = b"".join(
        websocket.ABNF.create_frame(json.dumps(
            {"v": 1, "type": "message", "sessionId": "s1", "seq": n, "ts": n, "text": f"m{n}"}),
            websocket.ABNF.OPCODE_TEXT).format() for n in (7, 8, 9))
    a.ws.sock.sendall(frames)
    msg = web.recv_type("events", pred=lambda m: m["events"][0]["seq"] != PROBE)
    assert list(msg) == ["after", "events", "sessionId", "type"]
    assert msg["after"] == 6 and msg["sessionId"] == "s1"
    assert [e["seq"] for e in msg["events"]] == [7, 8, 9]
    assert msg["events"][0] == {"v": 1, "type": "message", "sessionId": "s1", "seq": 7, "ts": 7,
                                "text": "m7"}


def test_events_before_subscription_never_arrive(daemon):
    a = daemon.agent()
    a.hello("s1")
    web = daemon.browser()
    web.recv_type("session_list")
    a.event("s1", 1)
    wait_until(lambda: daemon.sql("SELECT count(*) FROM events")[0][0] == 1)
    web.send({"type": "subscribe", "sessionId": "s1"})
    wait_until(lambda: subscribed(daemon, web, a, "s1"))
    a.event("s1", 2)
    assert [e["seq"] for e in collect(web, 1)] == [2]


@pytest.mark.parametrize("msg", [
    {"type": "subscribe"}, {"type": "subscribe", "sessionId": 5}, {"type": "unsubscribe"},
])
def test_subscribe_without_a_string_id_watches_nothing(daemon, msg):
    a = daemon.agent()
    a.hello("s1")
    web = daemon.browser()
    web.recv_type("session_list")
    web.send({"type": "subscribe", "sessionId": "s1"})
    wait_until(lambda: subscribed(daemon, web, a, "s1"))
    web.send(msg)
    web.send("not json")
    web.send({"type": "whatever", "sessionId": "s1"})
    # The browser's messages are read in order: a second browser's subscription, set after
    # ours, is in place once it sees events, and so is our change.
    other = daemon.browser()
    other.recv_type("session_list")
    other.send({"type": "subscribe", "sessionId": "s1"})
    wait_until(lambda: subscribed(daemon, other, a, "s1"))
    while True:  # drain probes queued before our change took effect
        try:
            web.recv_type("events", timeout=0.3)
        except websocket.WebSocketTimeoutException:
            break
    a.event("s1", 1)
    assert [e["seq"] for e in collect(other, 1)] == [1]
    with pytest.raises(websocket.WebSocketTimeoutException):
        web.recv_type("events", timeout=0.5)


def test_closed_tab_makes_others_receive_a_list(daemon):
    w1 = daemon.browser()
    w1.recv_type("session_list")
    w2 = daemon.browser()
    w2.recv_type("session_list")
    w2.close()
    assert w1.recv_type("session_list", timeout=10)["sessions"] == []


def test_stalled_browser_is_dropped_and_others_told(daemon):
    fast = daemon.browser()
    fast.recv_type("session_list")
    # A browser that never reads: tiny receive buffer, so its writes stall at once.
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.connect(("127.0.0.1", daemon.port))
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    raw.sendall((f"GET /ws?token={daemon.token} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                 f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    hdr = b""
    while b"\r\n\r\n" not in hdr:
        hdr += raw.recv(1)
    assert b" 101 " in hdr
    frame = websocket.ABNF.create_frame(json.dumps({"type": "subscribe", "sessionId": "s1"}),
                                        websocket.ABNF.OPCODE_TEXT)
    frame.get_mask_key = lambda n: b"abcd"
    raw.sendall(frame.format())
    a = daemon.agent()
    a.hello("s1")
    pad = "x" * 4000
    # Big events fill the socket buffers; then the queue reaches its limit of 4096 items
    # (or the 5-second write deadline passes) and the daemon gives the browser up.
    def dropped():
        for i in range(200):
            a.event("s1", i + 1, pad=pad)
        try:
            return fast.recv_type("session_list", timeout=0.2)
        except websocket.WebSocketTimeoutException:
            return None
    wait_until(dropped, timeout=60, interval=0)
    # The agent was never slowed to a stop: a fresh event is stored at once.
    a.event("s1", 999999)
    wait_until(lambda: daemon.sql("SELECT count(*) FROM events WHERE seq=999999")[0][0] == 1)
    raw.close()


def test_browser_message_over_limit_closes_with_1009(daemon):
    web = daemon.browser()
    web.recv_type("session_list")
    web.send_oversized()
    assert web.close_code() == 1009


def test_events_endpoint_parameters(daemon):
    a = daemon.agent()
    a.hello("s1")
    for n in range(1, 26):
        a.event("s1", n, text=f"t{n}")
    wait_until(lambda: daemon.sql("SELECT count(*) FROM events")[0][0] == 25)

    def seqs(query):
        r = daemon.get(f"/api/sessions/s1/events{query}")
        assert r.status_code == 200, r.text
        return [e["seq"] for e in r.json()]

    assert seqs("") == list(range(1, 26))
    assert seqs("?after=&limit=") == list(range(1, 26))
    assert seqs("?after=20") == [21, 22, 23, 24, 25]
    assert seqs("?after=%2B20&limit=2") == [21, 22]
    assert seqs("?after=25") == []
    assert seqs("?limit=50000") == list(range(1, 26))
    # before=N: the limit events with the highest seqs below N, ascending.
    assert seqs("?before=26&limit=3") == [23, 24, 25]
    assert seqs("?before=9223372036854775807&limit=2") == [24, 25]
    assert seqs("?before=5") == [1, 2, 3, 4]
    assert seqs("?before=10&after=6") == [7, 8, 9]
    assert seqs("?before=1") == []
    assert seqs("?before=") == list(range(1, 26))
    for query, error in [("?before=-1", "invalid before"), ("?before=x", "invalid before"),
                         ("?before=99999999999999999999", "invalid before"),
                         ("?after=x&before=x", "invalid after"),
                         ("?before=x&limit=0", "invalid before")]:
        r = daemon.get(f"/api/sessions/s1/events{query}")
        assert (r.status_code, r.json()) == (400, {"error": error}), query
    for query, error in [("?after=-1", "invalid after"), ("?after=abc", "invalid after"),
                         ("?after=1.5", "invalid after"),
                         ("?after=99999999999999999999", "invalid after"),
                         ("?limit=0", "invalid limit"), ("?limit=x", "invalid limit"),
                         ("?after=x&limit=0", "invalid after")]:
        r = daemon.get(f"/api/sessions/s1/events{query}")
        assert (r.status_code, r.json()) == (400, {"error": error}), query
    assert daemon.get("/api/sessions/nobody/events").json() == []


def test_paging_to_the_end_and_the_limits(daemon):
    a = daemon.agent()
    a.hello("big")
    total = 10050
    for n in range(1, total + 1):
        a.send({"type": "m", "sessionId": "big", "seq": n, "ts": n})
    wait_until(lambda: daemon.sql("SELECT count(*) FROM events")[0][0] == total, timeout=120)
    assert len(daemon.get("/api/sessions/big/events").json()) == 1000
    assert len(daemon.get("/api/sessions/big/events?limit=50000").json()) == 10000
    after, got = 0, []
    while True:
        page = daemon.get(f"/api/sessions/big/events?after={after}&limit=3000").json()
        got += [e["seq"] for e in page]
        if len(page) < 3000:
            break
        after = page[-1]["seq"]
    assert got == list(range(1, total + 1))
    # A backward page is read highest seq first, in pieces of 1,000: it still comes ascending.
    page = daemon.get(f"/api/sessions/big/events?before={total + 1}&limit=3000").json()
    assert [e["seq"] for e in page] == list(range(total - 2999, total + 1))


def test_a_page_is_cut_by_bytes_but_always_holds_an_event(daemon):
    a = daemon.agent()
    a.hello("fat")
    big = "x" * 900_000
    total = 24
    for n in range(1, total + 1):
        a.send({"type": "m", "sessionId": "fat", "seq": n, "ts": n, "text": big})
    wait_until(lambda: daemon.sql("SELECT count(*) FROM events")[0][0] == total, timeout=120)
    # 16 MiB of payload is about 18 of these: a page of 10000 stops there, and paging on
    # (forward with after, backward with before) still reaches every event exactly once.
    page = daemon.get("/api/sessions/fat/events?limit=10000").json()
    assert 10 <= len(page) < total
    forward, after = [], 0
    while page := daemon.get(f"/api/sessions/fat/events?after={after}&limit=10000").json():
        forward += [e["seq"] for e in page]
        after = page[-1]["seq"]
    assert forward == list(range(1, total + 1))
    backward, before = [], 9223372036854775807
    while page := daemon.get(f"/api/sessions/fat/events?before={before}&limit=10000").json():
        assert [e["seq"] for e in page] == sorted(e["seq"] for e in page)
        backward = [e["seq"] for e in page] + backward
        before = page[0]["seq"]
    assert backward == list(range(1, total + 1))


def test_the_lowest_seq_is_relayed_with_after_at_that_seq(daemon):
    # "after" is the first seq - 1, which does not exist for the lowest 64-bit seq: the batch
    # says after = that seq instead of overflowing (the sanitizer build would report it). Only a
    # message_update, never stored, may have it.
    a = daemon.agent()
    a.hello("low")
    web = daemon.browser()
    web.recv_type("session_list")
    web.send({"type": "subscribe", "sessionId": "low"})
    wait_until(lambda: subscribed(daemon, web, a, "low"))
    lowest = -(2 ** 63)
    a.send({"type": "message_update", "sessionId": "low", "seq": lowest, "ts": 1, "text": "low"})
    msg = web.recv_type("events", pred=lambda m: m["events"][0]["seq"] != PROBE)
    assert (msg["after"], [e["seq"] for e in msg["events"]]) == (lowest, [lowest])
    assert daemon.get("/api/sessions").status_code == 200


def test_payload_overlay_and_odd_payloads(daemon):
    a = daemon.agent()
    a.hello("s1")
    a.send({"type": "message", "sessionId": "s1", "seq": 3, "ts": 30, "v": 2,
            "z": {"b": 1.0, "a": 12345678901234567890}, "big": 9223372036854775807,
            "html": "<b>&"})
    wait_until(lambda: daemon.sql("SELECT count(*) FROM events")[0][0] == 1)
    # Stored payloads that are not objects show only the envelope.
    with __import__("sqlite3").connect(daemon.db) as c:
        c.execute("INSERT INTO events VALUES('s1', 4, 40, 't4', '[1,2]')")
        c.execute("INSERT INTO events VALUES('s1', 5, 50, 't5', 'not json')")
        c.execute("INSERT INTO events VALUES('s1', 6, 60, 't6', "
                  "'{\"seq\":99,\"v\":2,\"type\":\"other\",\"extra\":true}')")
    r = daemon.get("/api/sessions/s1/events")
    assert r.status_code == 200
    text = r.text
    assert text.startswith('[{"big":9223372036854775807,"html":"\\u003cb\\u003e\\u0026",'
                           '"seq":3,"sessionId":"s1","ts":30,"type":"message","v":1,'
                           '"z":{"a":12345678901234567890,"b":1}}')
    body = r.json()
    assert body[1] == {"v": 1, "sessionId": "s1", "seq": 4, "ts": 40, "type": "t4"}
    assert body[2] == {"v": 1, "sessionId": "s1", "seq": 5, "ts": 50, "type": "t5"}
    assert body[3] == {"v": 1, "sessionId": "s1", "seq": 6, "ts": 60, "type": "t6", "extra": True}


def test_prompt_and_abort_reach_the_agent(daemon):
    a = daemon.agent()
    a.hello("s1")
    r = daemon.post("/api/sessions/s1/prompt", json={"message": "  do it  ", "x": 1})
    assert (r.status_code, r.text) == (200, '{"ok":true}\n')
    a.ws.settimeout(10)
    raw = a.ws.recv()
    p = json.loads(raw)
    assert list(p) == ["message", "promptId", "sessionId", "ts", "type", "v"]
    assert p["message"] == "  do it  " and p["type"] == "prompt" and p["sessionId"] == "s1"
    assert uuid.UUID(p["promptId"]).version == 4
    r = daemon.post("/api/sessions/s1/abort", data=b"anything at all")
    assert r.json() == {"ok": True}
    ab = json.loads(a.ws.recv())
    assert list(ab) == ["sessionId", "ts", "type", "v"] and ab["type"] == "abort"


def test_prompt_and_abort_errors(daemon):
    assert daemon.post("/api/sessions/s1/prompt", json={"message": "   "}).json() == {
        "error": "message required"}
    r = daemon.post("/api/sessions/s1/prompt", json={"message": "hi"})
    assert (r.status_code, r.json()) == (409, {"error": "session offline"})
    r = daemon.post("/api/sessions/s1/abort")
    assert (r.status_code, r.json()) == (409, {"error": "session offline"})
    r = daemon.post("/api/sessions/s1/prompt", data=b"{oops")
    assert r.status_code == 400 and r.json()["error"].startswith("invalid JSON body: ")


def test_sessions_listed_in_byte_order_with_last_event_time(daemon):
    for sid in ["b", "B", "a"]:
        a = daemon.agent()
        a.hello(sid)
        a.close()
    a = daemon.agent()
    a.hello("a")
    a.event("a", 1, ts=500)
    a.event("a", 2, typ="message_update", ts=900)
    wait_until(lambda: daemon.get("/api/sessions").json()[1]["lastEventAt"] == 500)
    listed = daemon.get("/api/sessions").json()
    assert [s["id"] for s in listed] == ["B", "a", "b"]
    assert [s["online"] for s in listed] == [False, True, False]
    assert listed[0]["name"] is None and listed[0]["repo"] is None
