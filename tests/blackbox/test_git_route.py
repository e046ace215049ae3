"""The git route of the real daemon: who it lets in, and what it says to those it does not.
What git may do through it, with real git on both sides, is in tests/unit/git; sessions with a
copy of their own are spawned in test_spawn_git.py."""

import base64

from conftest import session_token

SID = "3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b"
OTHER = "0b1c2d3e-0000-4000-8000-000000000000"
PATH = f"/git/{SID}/team/app.git/info/refs?service=git-upload-pack"


def basic(password):
    return {"Authorization": "Basic " + base64.b64encode(f"velk:{password}".encode()).decode()}


def test_only_the_sessions_own_token_opens_its_repository(daemon):
    cases = [
        ("no token", {}, 401, "needs its session's token"),
        ("a token that is no session's", basic("v1.x.y"), 401, "not a session's token"),
        ("the daemon token", basic(daemon.token), 403, "daemon token opens no session's"),
        ("the daemon token as a bearer", {"Authorization": f"Bearer {daemon.token}"}, 403,
         "daemon token opens no session's"),
        ("another session's token", basic(session_token(daemon.token, OTHER)), 403,
         "the token is for another session"),
        # Let in, but the session was not spawned with a copy of its own.
        ("its own token", basic(session_token(daemon.token, SID)), 404, "has no copy of team/app"),
        ("its own token as a bearer", {"Authorization": f"Bearer {session_token(daemon.token, SID)}"},
         404, "has no copy of team/app"),
    ]
    for what, headers, status, says in cases:
        r = daemon.get(PATH, headers=headers)
        assert r.status_code == status, (what, r.status_code, r.text)
        # Plain text, which git shows its user as "remote: ..." lines.
        assert r.headers["Content-Type"].startswith("text/plain"), what
        assert says in r.text, (what, r.text)
        assert (r.headers.get("WWW-Authenticate") == 'Basic realm="velk"') == (status == 401), what
    # The dumb protocol and other methods, whoever asks.
    own = basic(session_token(daemon.token, SID))
    assert daemon.get(f"/git/{SID}/team/app.git/HEAD", headers=own).status_code == 404
    assert daemon.request("PUT", f"/git/{SID}/team/app.git/git-receive-pack",
                          headers=own).status_code == 405
    metrics = daemon.get("/api/metrics").text
    assert 'velk_http_requests_total{route="/git/",code="4xx"}' in metrics


def test_a_merge_request_needs_a_session_with_a_branch_of_its_own(daemon):
    no_copy = ("the session has no branch of its own: spawn it with "
               "\"workspace\": \"session\"")
    r = daemon.get(f"/api/sessions/{SID}/merge-request")
    assert (r.status_code, r.json()) == (404, {"error": no_copy})
    r = daemon.post(f"/api/sessions/{SID}/merge-request", json={})
    assert (r.status_code, r.json()) == (404, {"error": no_copy})
    for body, error in [({"targetBranch": "a..b"}, "targetBranch must be a branch name"),
                        ({"title": 7}, "invalid JSON body: json: cannot unmarshal")]:
        r = daemon.post(f"/api/sessions/{SID}/merge-request", json=body)
        assert r.status_code == 400 and r.json()["error"].startswith(error), r.text
