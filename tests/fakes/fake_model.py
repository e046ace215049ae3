"""A fake OpenAI-compatible Chat Completions server on loopback that plays scripted turns in the
byte forms real model servers send, and refuses requests as they do.

Each POST to /v1/chat/completions is first checked as the chosen server checks it (see SERVERS:
the tool-call arguments in the history, DeepSeek's reasoning_content rule, OpenAI's max_tokens
rule, a context limit counted in tokens); a refused request takes no turn. Otherwise it takes the
next turn of the script (the last one repeats when "repeat" is set, otherwise an exhausted script
answers 500) and the request is recorded. A turn:

    {"text": "hello", "chunk": 2}                 the text in chunks of 2 characters
    {"reasoning": "let me see", "text": "ok"}     the model's thinking, then its answer
    {"tools": [{"name": "bash", "arguments": {...}}], "split": 5}
                                                  tool calls, their arguments in 5-char pieces
                                                  ("arguments" as a string: sent as it stands)
    {"finish": "length"}                          the finish reason (default: stop/tool_calls)
    {"error": "overloaded"}                       after the rest, an error in the stream
    {"status": 429, "retryAfter": "0"}            an error answer (with Retry-After); "body":
                                                  the exact JSON body, else one with "message"
    {"cut": true, "text": "par"}                  some text, then the connection is dropped
    {"malformed": true, "text": "ok"}             garbage chunks between good ones
    {"delay": 0.5}                                pause before each chunk; {"hold": 30} waits
                                                  before answering at all
    {"keepalive": 0.2}                            after the rest, keep-alive comments this far
                                                  apart until the client goes (no [DONE])
    {"silent": 30}                                after the text, nothing for 30 s (or until
                                                  release), then the connection is dropped
    {"usage": [12, 3]}                            prompt and completion tokens (default [10, 5],
                                                  or with a context limit the prompt's count)
    {"server": "vllm"}                            this turn in another server's form

m.respond = fn: fn(body) gives the turn for a request (one the checks passed) before the script
does, or None to leave it to the script (to answer requests the script cannot foresee).

Use in-process:  m = FakeModel(); m.script([...], server="vllm"); m.url  ->
"http://127.0.0.1:PORT/v1"
FakeModel(tls_dir=DIR) serves HTTPS with the certificate fake_gitlab.make_certificate keeps in DIR.
"""

import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# How each server streams and what it refuses. Keys:
#   tools      how tool-call deltas look:
#              "openai"   id, type and name once, then the arguments in pieces, each call its
#                         own index
#              "repeat"   the whole name, and the id inside "function", in every delta
#              "blank"    later deltas carry "name": "" and "type"
#              "whole"    each call whole in one delta; "whole0": all of them with index 0
#   reasoning  the delta member of the thinking ("reasoning_content", "reasoning", "both"), or
#              "think" for <think>...</think> at the start of the content
#   errors     how an error in the stream looks: "data" ({"error": ...}), "field" ("error:"
#              line), "object" (vLLM's {"object": "error"}), "openrouter" (an error member and
#              finish_reason "error")
#   comments   keep-alive comments sent before the first chunk
#   checks     what the server refuses in a request: "args" (tool-call arguments in the history
#              that are not JSON), "reasoning" (an assistant turn with tool calls but without its
#              reasoning_content)
#   context    the form of a context-limit refusal (see _context_error)
SERVERS = {
    # OpenAI API reference, "The chat completion chunk object" and "Error codes".
    "openai": dict(tools="openai", reasoning="reasoning_content", errors="data", comments=[],
                   checks=[], context="openai"),
    # llama.cpp server before mid-2025 (ggml-org/llama.cpp issue 13774, PR 13800: the name and
    # function.id in every delta; PR 16109 and coddy-agent PR 106: errors as an "error:" field,
    # then data: [DONE], also for a context overflow).
    "llamacpp-old": dict(tools="repeat", reasoning="think", errors="field", comments=[],
                         checks=[], context="llamacpp-old"),
    # llama.cpp server after PR 13800 and PR 16109, with --jinja (reasoning_content by default;
    # PR 15780: exceed_context_size_error).
    "llamacpp": dict(tools="openai", reasoning="reasoning_content", errors="data", comments=[],
                     checks=[], context="llamacpp"),
    # vLLM with a tool parser and a reasoning parser, before the rename (RFC 27755); it parses the
    # history's tool-call arguments with json.loads (vllm issue 43995, PR 48922).
    "vllm": dict(tools="openai", reasoning="reasoning_content", errors="object", comments=[],
                 checks=["args"], context="vllm"),
    # vLLM after reasoning_content became "reasoning" (vllm PR 34030; strands-agents PR 2191).
    "vllm-new": dict(tools="openai", reasoning="reasoning", errors="data", comments=[],
                     checks=["args"], context="vllm"),
    # Ollama's /v1 before 0.20.6: every parallel call with index 0 (ollama issues 15457, 15497),
    # thinking as <think> in the content; "invalid tool call arguments" for a broken history
    # (NousResearch/hermes-agent PR 3468).
    "ollama-old": dict(tools="whole0", reasoning="think", errors="data", comments=[],
                       checks=["args"], context="ollama"),
    # Ollama's /v1 with numbered calls and delta.reasoning (Qwen-Agent PR 843, odysseus PR 591).
    "ollama": dict(tools="whole", reasoning="reasoning", errors="data", comments=[],
                   checks=["args"], context="ollama"),
    # LM Studio: later tool-call deltas with "name": "" (lmstudio-bug-tracker issue 649),
    # reasoning_content (lmstudio-bug-tracker issue 378).
    "lmstudio": dict(tools="blank", reasoning="reasoning_content", errors="data", comments=[],
                     checks=[], context="openai"),
    # DeepSeek API, "Thinking Mode": reasoning_content, which must come back with a turn that
    # called tools; keep-alive comments while it queues.
    "deepseek": dict(tools="openai", reasoning="reasoning_content", errors="data",
                     comments=[": keep-alive"], checks=["reasoning"], context="openai"),
    # OpenRouter, "Streaming" and "Errors": ": OPENROUTER PROCESSING" comments, delta.reasoning,
    # mid-stream errors as an error member with finish_reason "error".
    "openrouter": dict(tools="openai", reasoning="reasoning", errors="openrouter",
                       comments=[": OPENROUTER PROCESSING"], checks=[], context="openai"),
}

# Exact error bodies of the servers, for scripts to answer with.
BODIES = {
    # OpenAI, GPT-5 and o-series models asked with max_tokens.
    "max_tokens": {"error": {
        "message": "Unsupported parameter: 'max_tokens' is not supported with this model. "
                   "Use 'max_completion_tokens' instead.",
        "type": "invalid_request_error", "param": "max_tokens", "code": "unsupported_parameter"}},
    # OpenAI, an account without credit (HTTP 429).
    "insufficient_quota": {"error": {
        "message": "You exceeded your current quota, please check your plan and billing details. "
                   "For more information on this error, read the docs: "
                   "https://platform.openai.com/docs/guides/error-codes/api-errors.",
        "type": "insufficient_quota", "param": None, "code": "insufficient_quota"}},
    # OpenAI, a rate limit (HTTP 429).
    "rate_limit": {"error": {
        "message": "Rate limit reached for requests. Please try again in 20ms.",
        "type": "requests", "param": None, "code": "rate_limit_exceeded"}},
    # llama.cpp started without --jinja, asked with tools (HTTP 500).
    "jinja": {"error": {"code": 500, "message": "tools param requires --jinja flag",
                        "type": "server_error"}},
    # DeepSeek, a thinking turn's reasoning_content left out (HTTP 400).
    "reasoning_content": {"error": {
        "message": "The reasoning_content in the thinking mode must be passed back to the API.",
        "type": "invalid_request_error", "param": None, "code": "invalid_request_error"}},
    # Ollama, a history whose tool-call arguments are not JSON (HTTP 400).
    "ollama_args": {"error": {"message": "invalid tool call arguments",
                              "type": "invalid_request_error", "param": None, "code": None}},
}

# Pieces as a byte-pair tokenizer's pre-tokenizer cuts them (a word or a run of punctuation with
# the blank before it, numbers in threes, runs of white space), each counted as one token: about
# 3.5 bytes a token on numbered source code, near the 3.35 a real tokenizer measures.
_WORD = re.compile(r" ?[A-Za-z]+| ?[0-9]{1,3}| ?[^\sA-Za-z0-9]+|\s+(?!\S)|\s+")


def count_tokens(body):
    """About what a tokenizer counts (see _WORD) of the messages' text, of the tool calls'
    arguments and of the tool definitions (servers render them into the prompt too)."""
    n = len(_WORD.findall(json.dumps(body.get("tools")))) if body.get("tools") else 0
    for m in body.get("messages") or []:
        content = m.get("content")
        if isinstance(content, str):
            n += len(_WORD.findall(content)) + 4  # the role's framing
        for tc in m.get("tool_calls") or []:
            n += len(_WORD.findall(str(tc.get("function", {}).get("arguments", ""))))
    return n


def _context_error(style, prompt, limit):
    """(status, body, streamed) of a request of prompt tokens over a context of limit tokens."""
    if style == "llamacpp-old":
        return 200, {"code": 400, "message": "the request exceeds the available context size. "
                     "try increasing the context size or enable context shift",
                     "type": "invalid_request_error"}, True
    if style == "llamacpp":
        return 400, {"error": {"code": 400, "message": f"request ({prompt} tokens) exceeds the "
                     f"available context size ({limit} tokens), try increasing it",
                     "type": "exceed_context_size_error", "n_prompt_tokens": prompt,
                     "n_ctx": limit}}, False
    if style == "vllm":
        return 400, {"error": {"message": f"This model's maximum context length is {limit} "
                     f"tokens. However, your request has {prompt} input tokens. Please reduce "
                     "the length of the input messages.", "type": "BadRequestError",
                     "param": None, "code": 400}}, False
    if style == "ollama":
        return 400, {"error": {"message": "prompt is too long", "type": "invalid_request_error",
                               "param": None, "code": None}}, False
    return 400, {"error": {"message": f"This model's maximum context length is {limit} tokens. "
                 f"However, your messages resulted in {prompt} tokens. Please reduce the length "
                 "of the messages.", "type": "invalid_request_error", "param": "messages",
                 "code": "context_length_exceeded"}}, False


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
        refusal, turn = fake._take(self.path, dict(self.headers), parsed)
        if self.path != "/v1/chat/completions":
            self._plain(404, "no such path")
            return
        if refusal:
            status, data, streamed = refusal
            if streamed:
                self._begin_stream()
                self._send(b"error: " + json.dumps(data).encode() + b"\n\n")
                self._send(b"data: [DONE]\n\n")
                self._send(b"")
            else:
                self._json(status, data)
            return
        if turn is None:
            self._plain(500, "script exhausted")
            return
        if turn.get("hold"):
            fake._held.wait(turn["hold"])
        if "status" in turn:
            data = turn.get("body") or {"error": {"message": turn.get("message",
                                                                       "scripted failure")}}
            self._json(turn["status"], data, turn.get("retryAfter"))
            return
        self._begin_stream()
        try:
            self._stream(turn, SERVERS[turn.get("server") or fake.server_name])
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _plain(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _json(self, status, obj, retry_after=None):
        data = json.dumps(obj).encode()
        self.send_response(status)
        if retry_after is not None:
            self.send_header("Retry-After", str(retry_after))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _begin_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def _send(self, raw):
        data = raw.encode() if isinstance(raw, str) else raw
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def _drop(self):
        self.close_connection = True
        self.connection.shutdown(2)

    def _stream(self, turn, srv):
        delay = turn.get("delay", 0)
        base = {"id": "chatcmpl-fake1", "object": "chat.completion.chunk", "created": 1700000000,
                "model": "fake"}

        def event(delta=None, finish=None, **extra):
            if delay:
                time.sleep(delay)
            obj = {**base, **extra}
            if delta is not None or finish is not None:
                obj["choices"] = [{"index": 0, "delta": delta or {}, "finish_reason": finish}]
            self._send("data: " + json.dumps(obj) + "\n\n")

        for c in srv["comments"]:
            self._send(c + "\n\n")
        event({"role": "assistant", "content": ""})
        n = max(1, turn.get("chunk", 4))

        def pieces(text):
            return [text[i:i + n] for i in range(0, len(text), n)]

        reasoning = turn.get("reasoning", "")
        if reasoning and srv["reasoning"] == "think":
            for p in pieces("<think>" + reasoning + "</think>\n\n"):
                event({"content": p})
        elif reasoning:
            for p in pieces(reasoning):
                field = srv["reasoning"]
                event({"reasoning_content": p, "reasoning": p} if field == "both" else {field: p})
        texts = pieces(turn.get("text", ""))
        for i, p in enumerate(texts):
            event({"content": p})
            if turn.get("malformed") and i % 2 == 0:
                self._send("data: {not json\n\n")
            if turn.get("cut") and i == len(texts) - 1:
                self.wfile.write(b"5\r\ndata:")  # half a chunk, then the connection goes
                self.wfile.flush()
                self._drop()
                return
        if turn.get("silent"):
            self.server.fake._held.wait(turn["silent"])
            self._drop()
            return
        self._tools(turn, srv, event)
        if "error" in turn:
            self._error(turn["error"], srv, base)
            return
        if "keepalive" in turn:
            while True:  # until the client gives up
                time.sleep(turn["keepalive"])
                self._send(": keep-alive\n\n" if srv["errors"] != "openrouter"
                           else ": OPENROUTER PROCESSING\n\n")
        reason = turn.get("finish") or ("tool_calls" if turn.get("tools") else "stop")
        event({}, reason)
        pt, ct = turn.get("usage", [10, 5])
        event(None, usage={"prompt_tokens": pt, "completion_tokens": ct,
                           "total_tokens": pt + ct}, choices=[])
        self._send("data: [DONE]\n\n")
        self._send(b"")

    def _tools(self, turn, srv, event):
        split = max(1, turn.get("split", 1000000))
        style = srv["tools"]
        for idx, call in enumerate(turn.get("tools", [])):
            args = call["arguments"]
            args = args if isinstance(args, str) else json.dumps(args)
            cid = call.get("id", f"call-{idx}")
            parts = [args[i:i + split] for i in range(0, len(args), split)] or [""]
            if style in ("whole", "whole0"):
                tc = {"id": cid, "index": 0 if style == "whole0" else idx, "type": "function",
                      "function": {"name": call["name"], "arguments": args}}
                event({"tool_calls": [tc]})
                continue
            if style == "repeat":
                for part in parts:
                    event({"tool_calls": [{"index": idx, "function": {
                        "name": call["name"], "id": cid, "arguments": part}}]})
                continue
            event({"tool_calls": [{"index": idx, "id": cid, "type": "function",
                                   "function": {"name": call["name"], "arguments": ""}}]})
            for part in parts:
                tc = {"index": idx, "function": {"arguments": part}}
                if style == "blank":
                    tc = {"index": idx, "type": "function",
                          "function": {"name": "", "arguments": part}}
                event({"tool_calls": [tc]})

    def _error(self, message, srv, base):
        err = {"code": 500, "message": message, "type": "server_error"}
        if srv["errors"] == "field":
            self._send("error: " + json.dumps(err) + "\n\n")
        elif srv["errors"] == "object":
            self._send("data: " + json.dumps({"object": "error", "message": message,
                                              "type": "InternalServerError", "param": None,
                                              "code": 500}) + "\n\n")
        elif srv["errors"] == "openrouter":
            self._send("data: " + json.dumps({
                **base, "provider": "fake", "error": {"code": "server_error", "message": message},
                "choices": [{"index": 0, "delta": {"content": ""}, "finish_reason": "error"}]})
                + "\n\n")
        else:
            self._send("data: " + json.dumps({"error": err}) + "\n\n")
        self._send("data: [DONE]\n\n")
        self._send(b"")


class FakeModel:
    def __init__(self, host="127.0.0.1", tls_dir=None):
        self._lock = threading.Lock()
        self._turns = []
        self._repeat = False
        self.server_name = "openai"
        self.refuse_max_tokens = False
        self.context_tokens = None
        self.respond = None
        self.requests = []
        self.refused = []  # (status, body) of each request refused by a check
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

    def script(self, turns, repeat=False, server="openai", refuse_max_tokens=False,
               context_tokens=None):
        """The turns to play, in the form of server (a key of SERVERS). refuse_max_tokens: refuse
        "max_tokens" as OpenAI's newer models do; context_tokens: refuse a request whose prompt
        and answer room exceed this many tokens, as that server does."""
        with self._lock:
            self._turns = list(turns)
            self._repeat = repeat
            self.server_name = server
            self.refuse_max_tokens = refuse_max_tokens
            self.context_tokens = context_tokens
            self.requests = []
            self.refused = []

    def _check(self, body):
        """(status, body, streamed) when the server would refuse this request, else None."""
        srv = SERVERS[self.server_name]
        if not isinstance(body, dict):
            return 400, {"error": {"message": "invalid JSON body"}}, False
        messages = body.get("messages") or []
        if self.refuse_max_tokens and "max_tokens" in body:
            return 400, BODIES["max_tokens"], False
        if "args" in srv["checks"]:
            for m in messages:
                for tc in m.get("tool_calls") or []:
                    args = tc.get("function", {}).get("arguments")
                    try:
                        if isinstance(args, str) and args:
                            json.loads(args)
                    except ValueError as e:
                        if self.server_name.startswith("ollama"):
                            return 400, BODIES["ollama_args"], False
                        return 400, {"error": {"message": str(e), "type": "BadRequestError",
                                               "param": None, "code": 400}}, False
        if "reasoning" in srv["checks"]:
            for m in messages:
                if m.get("role") == "assistant" and m.get("tool_calls") and \
                        not m.get("reasoning_content"):
                    return 400, BODIES["reasoning_content"], False
        if self.context_tokens:
            prompt = count_tokens(body)
            room = body.get("max_tokens") or body.get("max_completion_tokens") or 0
            # vLLM counts the answer's room too; the others the prompt alone.
            need = prompt + room if srv["context"] == "vllm" else prompt
            if need > self.context_tokens:
                return _context_error(srv["context"], prompt, self.context_tokens)
        return None

    def _take(self, path, headers, body):
        with self._lock:
            self.requests.append({"path": path, "headers": headers, "body": body})
            refusal = self._check(body) if path == "/v1/chat/completions" else None
            if refusal:
                self.refused.append(refusal[:2])
                return refusal, None
            turn = self.respond(body) if self.respond else None
            if turn is None and self._turns:
                turn = self._turns[0] if self._repeat and len(self._turns) == 1 \
                    else self._turns.pop(0)
            if turn is not None and self.context_tokens and "usage" not in turn:
                turn = {**turn, "usage": [count_tokens(body), 5]}
            return None, turn

    def release(self):
        self._held.set()

    def models_file(self, path, key_env=None, context=32768, max_tokens=1024, extra=None):
        model = {"id": "fake-coder", "contextWindow": context, "maxTokens": max_tokens,
                 **(extra or {})}
        provider = {"baseUrl": self.url, "models": [model]}
        if key_env:
            provider["apiKeyEnv"] = key_env
        path.write_text(json.dumps({"default": "fake/fake-coder", "providers": {"fake": provider}}))
        return path

    def stop(self):
        self._held.set()
        self.server.shutdown()
        self.server.server_close()
