"""tests/fakes/fake_model.py as a process of its own for the browser tests: plays the turns of
the JSON file given as its argument, prints its port on its first line, and runs until SIGTERM."""

import json
import signal
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "fakes"))
from fake_model import FakeModel  # noqa: E402

model = FakeModel()
model.script(json.loads(Path(sys.argv[1]).read_text()))
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
print(model.port, flush=True)
stop.wait()
model.stop()
