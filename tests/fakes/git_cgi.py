"""git http-backend as CGI for the test servers that speak git's smart HTTP protocol
(git_http_server.py, fake_gitlab.py): one request of a BaseHTTPRequestHandler, answered."""

import os
import subprocess
import sys
import urllib.parse


def read_body(handler):
    """The request's body, chunked or with its length."""
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        data = bytearray()
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while handler.rfile.readline().strip():
                    pass  # trailers
                return bytes(data)
            data += handler.rfile.read(size)
            handler.rfile.readline()
    return handler.rfile.read(int(handler.headers.get("Content-Length") or 0))


def serve(handler, root, path, query, body, user=None):
    """Runs git http-backend over the bare repositories under root for path (the request's,
    decoded, from the repository's path on) and writes its answer. A remote user enables
    pushes."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "GIT_PROJECT_ROOT": root,
        "GIT_HTTP_EXPORT_ALL": "1",
        "GATEWAY_INTERFACE": "CGI/1.1",
        "REQUEST_METHOD": handler.command,
        "PATH_INFO": urllib.parse.unquote(path),
        "QUERY_STRING": query,
        "CONTENT_TYPE": handler.headers.get("Content-Type", ""),
        "CONTENT_LENGTH": str(len(body)),
        "REMOTE_ADDR": handler.client_address[0],
    }
    if user is not None:
        env["REMOTE_USER"] = user
    for header, var in (("Git-Protocol", "GIT_PROTOCOL"),
                        ("Content-Encoding", "HTTP_CONTENT_ENCODING")):
        if header in handler.headers:
            env[var] = handler.headers[header]
    res = subprocess.run(["git", "http-backend"], input=body, env=env,
                         stdout=subprocess.PIPE, stderr=sys.stderr)

    head, sep, payload = res.stdout.partition(b"\r\n\r\n")
    if not sep:
        head, _, payload = res.stdout.partition(b"\n\n")
    status, headers = 200, []
    for line in head.decode("latin-1").splitlines():
        name, _, value = line.partition(":")
        if name.lower() == "status":
            status = int(value.split()[0])
        elif name:
            headers.append((name, value.strip()))
    handler.send_response(status)
    for name, value in headers:
        handler.send_header(name, value)
    handler.send_header("Content-Length", str(len(payload)))
    handler.end_headers()
    handler.wfile.write(payload)
