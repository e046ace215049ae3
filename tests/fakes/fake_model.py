"""A fake OpenAI-compatible Chat Completions server on loopback that plays scripted turns.

Each POST to /v1/chat/completions takes the next turn of the script (the last one repeats when
"repeat" is set, otherwise an exhausted script answers 500) and records the request. A turn:

    {"text": "hello", "chunk": 2}                 the text in chunks of 2 characters
    {"tools": [{"name": "bash", "arguments": {...}}], "split": 5}
                                                  tool calls, their arguments in 5-char pieces
    {"status": 429, "retryAfter": "0"}            an error answer (with Retry-After)
    {"cut": true, "text": "par"}                  some text, then the connection is dropped
    {"malformed": true, "text": "ok"}             garbage chunks between good ones
    {"delay": 0.5}                                pause before each chunk; {"hold": 30} waits
                                                  before answering at all
    {"usage": [12, 3]}                            prompt and completion tokens (default [10, 5])

Use in-process:  m = FakeModel(); m.script([...]); m.url  ->  "http://127.0.0.1:PORT/v1"
FakeModel(tls_dir=DIR) serves HTTPS with the certificate fake_gitlab.make_certificate keeps in DIR.
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        fake = self.server.fake
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        turn = fake._take(self.path, dict(self.headers), parsed)
        if self.path != "/v1/chat/completions":
            self._plain(404, "no such path")
            return
        if turn is None:
            self._plain(500, "script exhausted")
            return
        if turn.get("hold"):
            fake._held.wait(turn["hold"])
        if "status" in turn:
            self.send_response(turn["status"])
            if "retryAfter" in turn:
                self.send_header("Retry-After", str(turn["retryAfter"]))
            data = json.dumps({"error": {"message": turn.get("message", "scripted failure")}}).encode()
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            self._stream(turn)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _plain(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _send(self, raw):
        data = raw.encode() if isinstance(raw, str) else raw
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def _event(self, obj, delay):
        if delay:
            time.sleep(delay)
        self._send("data: " + json.dumps(obj) + "\n\n")

    def _stream(self, turn):
        delay = turn.get("delay", 0)
        base = {"id": "c1", "object": "chat.completion.chunk", "model": "fake"}
        text = turn.get("text", "")
        n = max(1, turn.get("chunk", 4))
        pieces = [text[i:i + n] for i in range(0, len(text), n)]
        for i, p in enumerate(pieces):
            self._event({**base, "choices": [{"index": 0, "delta": {"content": p}}]}, delay)
            if turn.get("malformed") and i % 2 == 0:
                self._send("data: {not json\n\n")
            if turn.get("cut") and i == len(pieces) - 1:
                self.wfile.write(b"5\r\ndata:")  # half a chunk, then the connection goes
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
                return
        split = max(1, turn.get("split", 1000000))
        for idx, call in enumerate(turn.get("tools", [])):
            args = json.dumps(call["arguments"])
            first = {"index": idx, "id": call.get("id", f"call-{idx}"), "type": "function",
                     "function": {"name": call["name"], "arguments": ""}}
            self._event({**base, "choices": [{"index": 0, "delta": {"tool_calls": [first]}}]}, delay)
            for i in range(0, len(args), split):
                part = {"index": idx, "function": {"arguments": args[i:i + split]}}
                self._event({**base, "choices": [{"index": 0, "delta": {"tool_calls": [part]}}]},
                            delay)
        reason = "tool_calls" if turn.get("tools") else "stop"
        self._event({**base, "choices": [{"index": 0, "delta": {}, "finish_reason": reason}]}, delay)
        pt, ct = turn.get("usage", [10, 5])
        self._event({**base, "choices": [],
                     "usage": {"prompt_tokens": pt, "completion_tokens": ct,
                               "total_tokens": pt + ct}}, 0)
        self._send("data: [DONE]\n\n")
        self._send(b"")


class FakeModel:
    def __init__(self, host="127.0.0.1", tls_dir=None):
        self._lock = threading.Lock()
        self._turns = []
        self._repeat = False
        self.requests = []
        self._held = threading.Event()
        self.server = ThreadingHTTPServer((host, 0), _Handler)
        self.server.daemon_threads = True
        self.server.fake = self
        self.port = self.server.server_address[1]
        scheme = "http"
        if tls_dir:
            import ssl
            from fake_gitlab import make_certificate
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(*make_certificate(tls_dir))
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://{host}:{self.port}/v1"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def script(self, turns, repeat=False):
        with self._lock:
            self._turns = list(turns)
            self._repeat = repeat
            self.requests = []

    def _take(self, path, headers, body):
        with self._lock:
            self.requests.append({"path": path, "headers": headers, "body": body})
            if not self._turns:
                return None
            if self._repeat and len(self._turns) == 1:
                return self._turns[0]
            return self._turns.pop(0)

    def release(self):
        self._held.set()

    def models_file(self, path, key_env=None, context=32768, max_tokens=1024):
        provider = {"baseUrl": self.url,
                    "models": [{"id": "fake-coder", "contextWindow": context,
                                "maxTokens": max_tokens}]}
        if key_env:
            provider["apiKeyEnv"] = key_env
        path.write_text(json.dumps({"default": "fake/fake-coder", "providers": {"fake": provider}}))
        return path

    def stop(self):
        self._held.set()
        self.server.shutdown()
        self.server.server_close()
