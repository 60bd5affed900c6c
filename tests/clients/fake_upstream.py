"""A fake chat-completions upstream for the client tests, and a helper that
runs wardline in front of it.

The upstream answers POST .../chat/completions:
  - "stream": false  -> one JSON completion with usage and an x-request-id;
  - "stream": true   -> SSE chunks (chunked transfer encoding), a final usage
                        chunk when the request asked for it, then "data: [DONE]".
A model name starting with "slow" delays the answer by SLOW_DELAY seconds.
Every request is recorded (method, path, lower-cased headers, body).

Run as a program it serves until it is killed (SIGTERM or SIGINT):
    python3 fake_upstream.py [--record FILE]
It prints its port on the first line of standard output; with --record each
request is appended to FILE as one JSON line.
"""

import argparse
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SLOW_DELAY = 2.0
COMPLETION_TEXT = "Hello from the fake upstream."
STREAM_PIECES = ["Hello", ", ", "stream", "ing", " world"]
USAGE = {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}
STREAM_USAGE = {"prompt_tokens": 9, "completion_tokens": 5, "total_tokens": 14}
REQUEST_ID = "req-fake-0001"


def completion_body(model):
    return json.dumps({
        "id": "chatcmpl-fake-1",
        "object": "chat.completion",
        "created": 1700000001,
        "model": model,
        "choices": [{
            "index": 0,
            "message": {"role": "assistant", "content": COMPLETION_TEXT},
            "finish_reason": "stop",
        }],
        "usage": USAGE,
    }, separators=(",", ":")).encode()


def stream_events(model, include_usage):
    """The SSE events of one streamed answer, each a complete 'data: ...\\n\\n'."""

    def chunk(delta, finish=None):
        return {
            "id": "chatcmpl-fake-2",
            "object": "chat.completion.chunk",
            "created": 1700000002,
            "model": model,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}],
        }

    payloads = [chunk({"role": "assistant", "content": ""})]
    payloads += [chunk({"content": piece}) for piece in STREAM_PIECES]
    payloads.append(chunk({}, "stop"))
    if include_usage:
        last = chunk({})
        last["choices"] = []
        last["usage"] = STREAM_USAGE
        payloads.append(last)
    events = [b"data: " + json.dumps(p, separators=(",", ":")).encode() + b"\n\n" for p in payloads]
    events.append(b"data: [DONE]\n\n")
    return events


def stream_body(model, include_usage=True):
    return b"".join(stream_events(model, include_usage))


def without_usage_event(body):
    """What a client that did not ask for usage receives of an upstream stream:
    wardline asks for the usage report itself and takes out the usage-only
    event ("choices" empty): its data line and the blank line that ends it.
    Every other byte stays."""
    lines = body.split(b"\n")
    out = []
    drop_blank = False
    for i, line in enumerate(lines):
        last = i == len(lines) - 1
        if drop_blank and line in (b"", b"\r") and not last:
            drop_blank = False
            continue
        drop_blank = False
        if line.startswith(b"data:") and not last:
            try:
                payload = json.loads(line[5:])
            except ValueError:
                payload = None
            if isinstance(payload, dict) and payload.get("choices") == [] and isinstance(payload.get("usage"), dict):
                drop_blank = True
                continue
        out.append(line + (b"" if last else b"\n"))
    return b"".join(out)


def client_stream_body(model):
    """The streamed answer as a client without stream_options receives it."""
    return without_usage_event(stream_body(model, True))


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self, body):
        self.server.owner._record({
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        })

    def _send(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._record(b"")
        self._send(404, b'{"error":"not found"}')

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        self._record(body)
        if not self.path.endswith("/chat/completions"):
            self._send(404, b'{"error":"not found"}')
            return
        try:
            request = json.loads(body)
        except ValueError:
            self._send(400, b'{"error":"bad json"}')
            return
        model = str(request.get("model", ""))
        if model.startswith("slow"):
            time.sleep(SLOW_DELAY)
        if not request.get("stream"):
            self._send(200, completion_body(model), extra=[("x-request-id", REQUEST_ID)])
            return
        options = request.get("stream_options") or {}
        include_usage = bool(options.get("include_usage"))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        try:
            for event in stream_events(model, include_usage):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class FakeUpstream:
    """Serves on 127.0.0.1 in a background thread; `port`, `requests`."""

    def __init__(self, record_file=None):
        self._lock = threading.Lock()
        self._requests = []
        self._record_file = record_file
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        self.port = self._server.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}/v1"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _record(self, entry):
        with self._lock:
            self._requests.append(entry)
            if self._record_file:
                with open(self._record_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear(self):
        with self._lock:
            self._requests.clear()

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port():
    """A socket bound to a loopback port the system chose, never listening: connections to the port are
    refused, and while the socket is open no other socket can take the port (as one could take port 9)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


LOCAL_MODEL = "wardline-test-local"
UPSTREAM_MODEL = "fake-upstream-model"


def wardline_config(port, upstream_url, local_port, log_level="info"):
    """wardline on `port` in front of `upstream_url`, its local model server on `local_port`."""
    return f"""server:
  bind: "127.0.0.1:{port}"
  upstream_url: "{upstream_url}"
  upstream_timeout_secs: 30
llm:
  endpoint: "http://127.0.0.1:{local_port}/v1/chat/completions"
  model: "{LOCAL_MODEL}"
routing:
  fast_local_intents: []
upstreams:
  - name: "fake"
    url: "{upstream_url}"
    models: ["{UPSTREAM_MODEL}"]
logging:
  level: "{log_level}"
"""


# Signs in the log that a sanitizer caught a fault (UBSan goes on running).
SANITIZER_MARKS = ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer")


class Wardline:
    """A wardline process in front of `upstream_url`, on a free port; its local model server is down."""

    def __init__(self, binary, upstream_url, start_timeout=20.0, log_level=None):
        log_level = log_level or os.environ.get("WARDLINE_TEST_LOG_LEVEL", "info")
        self.dir = tempfile.mkdtemp(prefix="wardline-clients-")
        self.log_path = os.path.join(self.dir, "wardline.log")
        self.proc = None
        self.local_down = closed_port()
        for _ in range(3):
            self.port = free_port()
            config = os.path.join(self.dir, "wardline.yaml")
            with open(config, "w", encoding="utf-8") as f:
                f.write(wardline_config(self.port, upstream_url, self.local_down.getsockname()[1], log_level))
            log = open(self.log_path, "ab")
            env = dict(os.environ, NO_COLOR="1", XDG_STATE_HOME=self.dir)
            self.proc = subprocess.Popen([binary, "--config", config], stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, cwd=self.dir, env=env)
            log.close()
            if self._wait_healthy(start_timeout):
                return
            self.stop()
        raise RuntimeError("wardline did not start; log:\n" + self.log())

    def _wait_healthy(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                conn.request("GET", "/health")
                ok = conn.getresponse().status == 200
                conn.close()
                if ok:
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def sanitizer_reports(self):
        return [line for line in self.log().splitlines() if any(m in line for m in SANITIZER_MARKS)]

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        self.local_down.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description="Fake chat-completions upstream.")
    parser.add_argument("--record", help="append each request to this file as a JSON line")
    args = parser.parse_args()
    upstream = FakeUpstream(args.record)
    print(upstream.port, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while True:
            signal.pause()
    except (KeyboardInterrupt, SystemExit):
        pass
    upstream.close()


if __name__ == "__main__":
    main()
