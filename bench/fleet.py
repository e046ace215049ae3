#!/usr/bin/python3
"""A quick fleet run, until velk-bench has the scenario: K offline sessions are made known first,
then N agents say hello at once while B browsers watch. Prints the time until every browser holds
the full list, the lists and bytes each browser received until then, how many were dropped, and
the CPU time velkd used meanwhile. The browsers parse every list, so with large N x B the client
is the bound, not velkd.

    bench/fleet.py build/release/daemon/main/velkd N B [K]
"""
import json, os, resource, socket, subprocess, sys, tempfile, threading, time
import websocket

# One descriptor per connection, and as many on velkd's side.
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
velkd, n, b = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
known = int(sys.argv[4]) if len(sys.argv) > 4 else 0
tmp = tempfile.mkdtemp()
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
env = {"VELK_TOKEN": "t", "DOCKER_HOST": "unix:///nonexistent", "PATH": os.environ["PATH"]}
p = subprocess.Popen([velkd, "-addr", f"127.0.0.1:{port}", "-db", f"{tmp}/v.db", "-webdist", ""],
                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close(); break
    except OSError:
        time.sleep(0.05)
def hello(sid):
    return json.dumps({"type": "hello", "sessionId": sid, "session": {"id": sid, "cwd": "/w",
                       "model": "m", "provider": "p", "agent": True, "startedAt": 1}})
def agent():
    return websocket.create_connection(f"ws://127.0.0.1:{port}/agent/ws",
                                       header=["Authorization: Bearer t"], timeout=60)
# Sessions already known (offline).
for i in range(0, known, 200):
    conns = [agent() for _ in range(min(200, known - i))]
    for j, c in enumerate(conns): c.send(hello(f"k{i+j:05}"))
    for c in conns: c.recv()
    for c in conns: c.close()
total = known + n
stats = []
def browser():
    ws = websocket.create_connection(f"ws://127.0.0.1:{port}/ws?token=t", timeout=120)
    st = {"lists": 0, "bytes": 0, "done": None, "dropped": False}
    stats.append(st)
    ready.wait()
    try:
        while True:
            m = ws.recv(); st["bytes"] += len(m)
            msg = json.loads(m)
            if msg["type"] == "session_list":
                st["lists"] += 1
                if sum(x["online"] for x in msg["sessions"]) == n and len(msg["sessions"]) == total:
                    st["done"] = time.monotonic(); break
    except Exception as e:
        st["dropped"] = True
        st["why"] = repr(e)
ready = threading.Event()
ts = [threading.Thread(target=browser) for _ in range(b)]
for t in ts: t.start()
while len(stats) < b: time.sleep(0.01)
agents = [agent() for _ in range(n)]
cpu0 = sum(map(int, open(f"/proc/{p.pid}/stat").read().split()[13:15]))
ready.set(); t0 = time.monotonic()
for i, a in enumerate(agents): a.send(hello(f"a{i:05}"))
for t in ts: t.join(timeout=300)
cpu1 = sum(map(int, open(f"/proc/{p.pid}/stat").read().split()[13:15]))
done = [st["done"] for st in stats if st["done"]]
print(f"agents={n} browsers={b} known={known}: full list at every browser after "
      f"{(max(done) - t0) if len(done) == b else float('nan'):.2f} s; lists per browser "
      f"{sum(st['lists'] for st in stats)/b:.0f}; MB per browser {sum(st['bytes'] for st in stats)/b/1e6:.2f}; "
      f"dropped {sum(st['dropped'] for st in stats)}; velkd CPU {(cpu1-cpu0)/os.sysconf('SC_CLK_TCK'):.2f} s")
whys = sorted({st.get("why", "") for st in stats if st["dropped"]})
if whys:
    print("browsers lost:", "; ".join(whys)[:300])
p.terminate(); p.wait()
