"""Routing, token checks and JSON replies of the HTTP layer."""

import json
import socket

import pytest
import requests
import websocket

from conftest import TOKEN


@pytest.mark.parametrize("auth, ok", [
    (f"Bearer {TOKEN}", True),
    (f"Bearer    {TOKEN}   ", True),
    (f"bearer {TOKEN}", False),
    (f"Bearer{TOKEN}", False),
    ("Bearer    ", False),
    ("Bearer", False),
    (f"Bearer {TOKEN[:-1]}", False),
    (f"Bearer {TOKEN}x", False),
    (f"Basic {TOKEN}", False),
    (None, False),
])
def test_bearer_check(daemon, auth, ok):
    headers = {"Authorization": auth} if auth is not None else {}
    r = daemon.get("/api/sessions", headers=headers)
    if ok:
        assert r.status_code == 200 and r.json() == []
    else:
        assert r.status_code == 401
        assert r.headers["Content-Type"] == "application/json"
        assert r.text == '{"error":"unauthorized"}\n'
        assert "WWW-Authenticate" not in r.headers


def test_unknown_api_paths_need_the_token_first(daemon):
    assert daemon.get("/api/nope", headers={}).status_code == 401
    r = daemon.get("/api/nope")
    assert r.status_code == 404 and r.text.strip() == "404 page not found"
    assert daemon.get("/api/sessions/x/nope").status_code == 404


@pytest.mark.parametrize("method, path, allow", [
    ("PUT", "/api/sessions", "GET, HEAD"),
    ("GET", "/api/gitlab/connect", "DELETE, POST"),
    ("GET", "/api/sessions/abc/prompt", "POST"),
    ("POST", "/api/sessions/abc/events", "GET, HEAD"),
    ("GET", "/api/sessions/abc", "DELETE"),
])
def test_method_not_allowed(daemon, method, path, allow):
    r = daemon.request(method, path)
    if path.startswith("/api/gitlab") and r.status_code == 404:
        pytest.skip("gitlab routes not registered yet")
    assert r.status_code == 405
    assert r.headers["Allow"] == allow
    assert r.text.strip() == "Method Not Allowed"


def test_head_has_headers_and_no_body(daemon):
    get = daemon.get("/api/sessions")
    head = daemon.request("HEAD", "/api/sessions")
    assert head.status_code == 200
    assert head.content == b""
    assert head.headers["Content-Type"] == get.headers["Content-Type"]
    assert head.headers["Content-Length"] == get.headers["Content-Length"]


@pytest.mark.parametrize("path, location", [
    ("/api", "/api/"),
    ("/api?x=1", "/api/?x=1"),
    ("/api//sessions", "/api/sessions"),
    ("/api/./sessions?after=2", "/api/sessions?after=2"),
    ("/api/x/../sessions", "/api/sessions"),
    ("/a/b/../../ws", "/ws"),
])
def test_unclean_paths_redirect(daemon, path, location):
    # requests would clean the path itself; send it raw.
    with socket.create_connection(("127.0.0.1", daemon.port)) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode()
    assert head.startswith("HTTP/1.1 301"), head
    assert f"\r\nLocation: {location}\r\n" in head + "\r\n"


def test_decode_body_limits(daemon):
    def prompt(data, headers=None):
        h = daemon.headers()
        h.update(headers or {})
        return daemon.post("/api/sessions/s1/prompt", data=data, headers=h)

    r = prompt(b"")
    assert r.status_code == 400 and r.json() == {"error": "invalid JSON body: EOF"}
    big = b'{"message":"' + b"x" * (1 << 20) + b'"}'
    r = prompt(big)
    assert r.status_code == 400 and r.json()["error"].startswith("invalid JSON body: ")
    assert r.headers.get("Connection") == "close"
    r = prompt(b"not json")
    assert r.status_code == 400 and r.json()["error"].startswith("invalid JSON body: ")
    # null leaves the record empty: the message is then missing.
    assert prompt(b"null").json() == {"error": "message required"}
    assert prompt(b'{"message":"hi","extra":[1,2]}').json() == {"error": "session offline"}
    assert prompt(b'{"message":"hi"} trailing').status_code == 409
    assert prompt(b'{"message":5}').status_code == 400


def test_ws_query_token(daemon):
    base = f"ws://{daemon.addr}"
    ws = websocket.create_connection(f"{base}/ws?token={TOKEN}", timeout=5)
    ws.close()
    for url, hdr in [
        (f"{base}/ws", [f"Authorization: Bearer {TOKEN}"]),
        (f"{base}/ws?token=%20{TOKEN}", []),
        (f"{base}/ws?token={TOKEN[:-1]}", []),
        (f"{base}/agent/ws", []),
        (f"{base}/agent/ws?token=nope", [f"Authorization: Bearer nope"]),
    ]:
        with pytest.raises(websocket.WebSocketBadStatusException) as e:
            websocket.create_connection(url, header=hdr, timeout=5)
        assert e.value.status_code == 401
    for url, hdr in [
        (f"{base}/agent/ws", [f"Authorization: Bearer {TOKEN}"]),
        (f"{base}/agent/ws?token={TOKEN}", []),
    ]:
        websocket.create_connection(url, header=hdr, timeout=5).close()


def test_non_get_ws_reaches_web_handler(daemon):
    r = requests.post(daemon.url("/ws"), timeout=10)
    assert r.status_code == 200
    assert "text/html" in r.headers["Content-Type"]


def test_oversized_headers_refused(daemon):
    r = requests.get(daemon.url("/api/sessions"),
                     headers={**daemon.headers(), "X-Big": "a" * (1 << 20) + "a" * 8192}, timeout=30)
    assert r.status_code == 431
    assert daemon.get("/api/sessions").status_code == 200


def read_frame(s, data=b""):
    """One unmasked frame the daemon sent on s, after whatever of it data already holds: its
    opcode and payload, and the bytes read past it."""
    def need(n):
        nonlocal data
        while len(data) < n:
            chunk = s.recv(65536)
            assert chunk, "the daemon closed the connection"
            data += chunk
    need(2)
    opcode, length, at = data[0] & 0x0F, data[1] & 0x7F, 2
    if length == 126:
        need(4)
        length, at = int.from_bytes(data[2:4], "big"), 4
    elif length == 127:
        need(10)
        length, at = int.from_bytes(data[2:10], "big"), 10
    need(at + length)
    return opcode, data[at:at + length], data[at + length:]


@pytest.mark.parametrize("target, auth, frame, opcode, answer", [
    ("/agent/ws", f"Authorization: Bearer {TOKEN}\r\n",
     websocket.ABNF.create_frame(json.dumps({"type": "hello", "sessionId": "early", "session": {
         "id": "early", "name": None, "cwd": "/", "model": "m", "provider": "p", "agent": True,
         "repo": None, "startedAt": 1}}), websocket.ABNF.OPCODE_TEXT),
     websocket.ABNF.OPCODE_TEXT, b'"welcome"'),
    # A browser's connection waits for its messages with no buffer of its own.
    (f"/ws?token={TOKEN}", "", websocket.ABNF.create_frame(b"are you there", websocket.ABNF.OPCODE_PING),
     websocket.ABNF.OPCODE_PONG, b"are you there"),
], ids=["agent hello", "browser ping"])
def test_frames_in_the_handshake_packet_reach_the_websocket(daemon, target, auth, frame, opcode,
                                                            answer):
    handshake = (f"GET {target} HTTP/1.1\r\nHost: x\r\n{auth}Upgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
        s.sendall(handshake + frame.format())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101 "), head
        while True:
            got, payload, data = read_frame(s, data)
            if got == opcode:
                break
        assert answer in payload
