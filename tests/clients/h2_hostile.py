#!/usr/bin/env python3
"""Hostile clients against a running wardline, the way the attacks were made.

    h2_hostile.py WARDLINE_BINARY      (or WARDLINE_BIN in the environment)

Two runs of wardline in front of a fake upstream of its own (answers of 20 MB,
endless streamed answers):

1. Clients that hold on: 1,000 HTTP/2 connections whose request bodies never
   end (PINGs keep them talking), clients that set their window to 0 or stop
   reading while 20 MB answers or endless streamed answers wait for them, and
   one connection where one stream stalls while another makes progress. While
   they hold on, wardline's RSS, open descriptors and /health latency are
   sampled and each is held to a bound; once the 60 s limit has passed, every
   held stream is reset or its connection closed, the upstream calls behind
   them have ended and the descriptors are back.
2. A descriptor limit of 256 (hard) and a small server.max_buffered_body_bytes:
   wardline raises its soft limit and logs it, answers a request with a body
   503 while another body is held, and when connections pass what the limit
   allows it keeps serving the open ones and the request in flight, turns the
   new ones away at once, and does not spin.

Prints "N passed, M failed"; exits 1 on any failure, including a missing h2 library.
"""

import http.client
import http.server
import json
import os
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import shutil
import threading
import time
import traceback

try:
    import hpack
except ImportError as e:
    # Debian's python3-hpack belongs to the system interpreter, which may not be the first python3 on PATH.
    system_python = "/usr/bin/python3"
    if (os.access(system_python, os.X_OK) and os.path.realpath(sys.executable) != os.path.realpath(system_python)
            and not os.environ.get("WARDLINE_H2_SYSTEM_PYTHON")):
        os.environ["WARDLINE_H2_SYSTEM_PYTHON"] = "1"
        os.execv(system_python, [system_python] + sys.argv)
    print(f"FAIL python3-hpack is needed (scripts/setup.sh test installs it): {e}")
    print("0 passed, 1 failed")
    sys.exit(1)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_upstream  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
CANCEL = 0x8

# wardline's limit on waiting for a client without progress.
STALL_LIMIT = 60.0
BIG_ANSWER = 20 * 1024 * 1024
HEALTH_LATENCY_BOUND = 2.0  # seconds; /health must keep answering, not be fast


def frame(ftype, flags, stream_id, payload=b""):
    n = len(payload)
    return struct.pack(">BHBBL", n >> 16, n & 0xFFFF, ftype, flags, stream_id) + payload


def chat_body(model, stream=False):
    return json.dumps({"model": model, "stream": stream,
                       "messages": [{"role": "user", "content": "tell me a story"}]}).encode()


class CaseFailed(Exception):
    pass


def check(cond, message):
    if not cond:
        raise CaseFailed(message)


# --- the upstream ----------------------------------------------------------------------------

class Upstream:
    """Answers chat requests: model "big" with a 20 MB completion, other
    whole answers with a small one; streamed answers of model "endless" with
    SSE chunks every 0.2 s for up to five minutes, others with ten chunks and
    [DONE]. Counts the answers still being written."""

    def __init__(self):
        owner = self
        self.lock = threading.Lock()
        self.active = 0
        content = "x" * BIG_ANSWER
        self.big = json.dumps({"id": "big", "object": "chat.completion", "created": 1, "model": "big",
                               "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                                            "finish_reason": "stop"}],
                               "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("content-length", "0"))) or b"{}")
                model = body.get("model", "")
                with owner.lock:
                    owner.active += 1
                try:
                    if model == "big":
                        self.send_response(200)
                        self.send_header("content-type", "application/json")
                        self.send_header("content-length", str(len(owner.big)))
                        self.end_headers()
                        self.wfile.write(owner.big)
                        return
                    if not body.get("stream"):
                        small = fake_upstream.completion_body(model)
                        self.send_response(200)
                        self.send_header("content-type", "application/json")
                        self.send_header("content-length", str(len(small)))
                        self.end_headers()
                        self.wfile.write(small)
                        return
                    self.send_response(200)
                    self.send_header("content-type", "text/event-stream")
                    self.send_header("transfer-encoding", "chunked")
                    self.end_headers()
                    count = 1500 if model == "endless" else 10
                    for i in range(count):
                        event = json.dumps({"id": "s", "object": "chat.completion.chunk", "created": 1,
                                            "model": model, "choices": [{"index": 0, "delta": {"content": f"{i} "},
                                                                         "finish_reason": None}]})
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(event) + 8, b"data: " + event.encode() + b"\n\n"))
                        self.wfile.flush()
                        time.sleep(0.2)
                    done = b"data: [DONE]\n\n"
                    self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(done), done))
                except OSError:
                    pass  # wardline ended the call
                finally:
                    with owner.lock:
                        owner.active -= 1

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 256

        self.server = Server(("127.0.0.1", 0), Handler)
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}/v1"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def active_calls(self):
        with self.lock:
            return self.active

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# --- wardline --------------------------------------------------------------------------------

class Wardline:
    """wardline on a free port with a descriptor limit and extra server keys."""

    def __init__(self, binary, upstream_url, nofile, server_extra=""):
        self.dir = tempfile.mkdtemp(prefix="wardline-hostile-")
        self.log_path = os.path.join(self.dir, "wardline.log")
        self.local_down = fake_upstream.closed_port()
        # Another program may take the free port before wardline binds it; wardline then ends, and starts again.
        for _ in range(3):
            self.port = fake_upstream.free_port()
            config = fake_upstream.wardline_config(self.port, upstream_url, self.local_down.getsockname()[1])
            config = config.replace("  upstream_timeout_secs: 30\n", "  upstream_timeout_secs: 600\n" + server_extra)
            path = os.path.join(self.dir, "wardline.yaml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(config)
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(
                    [binary, "--config", path], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                    cwd=self.dir, env=dict(os.environ, NO_COLOR="1", XDG_STATE_HOME=self.dir),
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, nofile))
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    if http_get(self.port, "/health", timeout=2)[0] == 200:
                        return
                except OSError:
                    time.sleep(0.05)
            if self.proc.poll() is None:
                break
        raise RuntimeError("wardline did not start; log:\n" + self.log())

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def rss_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.proc.returncode


def http_get(port, path, timeout=5.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


# --- raw HTTP/2 clients ----------------------------------------------------------------------

class H2Conn:
    """A client connection written frame by frame; `pump` reads what came
    (without granting window) and notes resets, GOAWAY and the end."""

    def __init__(self, port, window=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setblocking(False)
        self.encoder = hpack.Encoder()
        self.buffer = b""
        self.resets = {}  # stream id -> error code
        self.goaway = None
        self.ended = False
        self.received = {}  # stream id -> DATA bytes
        settings = b"" if window is None else struct.pack(">HL", SETTINGS_INITIAL_WINDOW_SIZE, window)
        self.send(PREFACE + frame(SETTINGS, 0, 0, settings))

    def send(self, data):
        view = memoryview(data)
        deadline = time.monotonic() + 5
        while view:
            try:
                n = self.sock.send(view)
                view = view[n:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise CaseFailed("wardline stopped reading a client's small writes")
                time.sleep(0.01)
            except OSError:
                self.ended = True
                return

    def request(self, stream_id, path, body=None, end_stream=True, declared=None):
        fields = [(":method", "POST" if body is not None else "GET"), (":scheme", "http"),
                  (":authority", "127.0.0.1"), (":path", path)]
        if body is not None:
            fields += [("content-type", "application/json"),
                       ("content-length", str(declared if declared is not None else len(body)))]
        block = self.encoder.encode(fields)
        out = frame(HEADERS, END_HEADERS | (END_STREAM if body is None and end_stream else 0), stream_id, block)
        if body:
            out += frame(DATA, END_STREAM if end_stream else 0, stream_id, body)
        self.send(out)

    def pump(self):
        while not self.ended:
            try:
                chunk = self.sock.recv(1 << 20)
            except BlockingIOError:
                break
            except OSError:
                chunk = b""
            if not chunk:
                self.ended = True
                break
            self.buffer += chunk
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < 9 + length:
                break
            ftype, flags = self.buffer[3], self.buffer[4]
            sid = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            if ftype == SETTINGS and not flags & ACK:
                self.send(frame(SETTINGS, ACK, 0))
            elif ftype == RST_STREAM:
                self.resets[sid] = int.from_bytes(payload[:4], "big")
            elif ftype == GOAWAY:
                self.goaway = int.from_bytes(payload[4:8], "big")
            elif ftype == DATA:
                self.received[sid] = self.received.get(sid, 0) + len(payload)

    def cut_off(self):
        """Whether wardline ended this client's held streams: reset or connection closed."""
        return self.ended or bool(self.resets)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# --- run 1: clients that hold on -------------------------------------------------------------

def sample(wardline, stop, samples):
    while not stop.is_set():
        started = time.monotonic()
        try:
            status, _ = http_get(wardline.port, "/health", timeout=10)
        except OSError as e:
            status = f"error {e}"
        latency = time.monotonic() - started
        samples.append((time.monotonic(), wardline.rss_mb(), wardline.descriptors(), status, latency))
        stop.wait(0.5)


def run_holding(binary, results):
    upstream = Upstream()
    wardline = Wardline(binary, upstream.base_url, (8192, 8192))
    conns = []
    try:
        log = wardline.log()
        check("Open file limit: 8192" in log, "no 'Open file limit: 8192' in the log")
        base_rss, base_fds = wardline.rss_mb(), wardline.descriptors()
        stop, samples = threading.Event(), []
        sampler = threading.Thread(target=sample, args=(wardline, stop, samples), daemon=True)
        sampler.start()
        t0 = time.monotonic()

        # 1,000 connections, each with a request body that never ends.
        bodies = []
        for _ in range(1000):
            c = H2Conn(wardline.port)
            c.request(1, "/v1/chat/completions", b'{"model":', end_stream=False, declared=4096)
            bodies.append(c)
        # Window 0: a 20 MB answer and an endless streamed answer wait on it.
        zero = [H2Conn(wardline.port, window=0) for _ in range(4)]
        zero[0].request(1, "/v1/chat/completions", chat_body("big"))
        zero[1].request(1, "/v1/chat/completions", chat_body("big"))
        zero[2].request(1, "/v1/chat/completions", chat_body("endless", stream=True))
        zero[3].request(1, "/v1/chat/completions", chat_body("endless", stream=True))
        # Clients that never read a byte: one with the default window, one that
        # grants a huge window so that the socket itself fills.
        unread = [H2Conn(wardline.port), H2Conn(wardline.port, window=2**31 - 1)]
        unread[0].request(1, "/v1/chat/completions", chat_body("big"))
        unread[1].send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">L", 2**31 - 1 - 65535)))
        unread[1].request(1, "/v1/chat/completions", chat_body("big"))
        # One stream stalls on window 0 while another keeps sending its body.
        mixed = H2Conn(wardline.port, window=0)
        mixed.request(1, "/v1/chat/completions", chat_body("big"))
        mixed.request(3, "/v1/chat/completions", b"", end_stream=False, declared=1000)
        conns = bodies + zero + unread + [mixed]
        readers = bodies + zero + [mixed]
        print(f"     {len(conns)} hostile connections open after {time.monotonic() - t0:.1f}s", flush=True)

        held_upstream = 0
        next_ping = next_trickle = time.monotonic()
        deadline = t0 + STALL_LIMIT + 20
        while time.monotonic() < deadline:
            now = time.monotonic()
            for c in readers:
                c.pump()
            if now >= next_ping:
                next_ping = now + 5
                for c in bodies:
                    if not c.ended:
                        c.send(frame(PING, 0, 0, b"stillhere"[:8]))
            if now >= next_trickle:
                next_trickle = now + 2
                mixed.send(frame(DATA, 0, 3, b" "))
            if now - t0 < STALL_LIMIT - 10:
                held_upstream = max(held_upstream, upstream.active_calls())
            if all(c.cut_off() for c in bodies + zero) and 1 in mixed.resets:
                break
            time.sleep(0.2)
        cut = time.monotonic() - t0
        print(f"     held streams cut off after {cut:.1f}s", flush=True)

        uncut = [i for i, c in enumerate(bodies) if not c.cut_off()]
        check(not uncut, f"{len(uncut)} of 1000 never-ending bodies still held after {cut:.0f}s")
        check(all(c.cut_off() for c in zero), "a zero-window client still holds its stream")
        check(cut >= STALL_LIMIT - 5, f"streams cut off after {cut:.1f}s, before the {STALL_LIMIT:.0f}s limit")
        check(mixed.resets.get(1) == CANCEL, f"stalled stream of the mixed connection: {mixed.resets.get(1)}")
        check(3 not in mixed.resets and mixed.goaway is None and not mixed.ended,
              "the stream that made progress was cut off with the stalled one")
        check(held_upstream >= 2, f"only {held_upstream} upstream calls were held by the stalled answers")
        # The clients that never read: the connection ends (the socket may hold what was written before).
        end_deadline = time.monotonic() + 15
        while time.monotonic() < end_deadline and not all(c.ended for c in unread):
            for c in unread:
                c.pump()
            time.sleep(0.05)
        check(all(c.ended for c in unread), "a client that stopped reading still has its connection")

        end_deadline = time.monotonic() + 15
        while time.monotonic() < end_deadline and upstream.active_calls() > 0:
            time.sleep(0.2)
        check(upstream.active_calls() == 0, f"{upstream.active_calls()} upstream calls still running")
        for c in conns:
            c.close()
        conns = []
        end_deadline = time.monotonic() + 15
        while time.monotonic() < end_deadline and wardline.descriptors() > base_fds + 20:
            time.sleep(0.2)
        fds_after = wardline.descriptors()
        stop.set()
        sampler.join()

        during = [s for s in samples if s[0] - t0 < cut]
        check(len(during) >= 20, f"only {len(during)} samples during the attack")
        max_rss = max(s[1] for s in during)
        max_fds = max(s[2] for s in during)
        bad = [s for s in during if s[3] != 200 or s[4] > HEALTH_LATENCY_BOUND]
        worst = max(s[4] for s in during)
        print(f"     RSS {base_rss:.0f} -> max {max_rss:.0f} MB; descriptors {base_fds} -> max {max_fds} -> "
              f"{fds_after}; /health worst {worst * 1000:.0f} ms over {len(during)} samples", flush=True)
        check(not bad, f"/health failed or took over {HEALTH_LATENCY_BOUND}s: {bad[:3]}")
        check(max_rss < base_rss + 6 * BIG_ANSWER / 2**20 + 300,
              f"RSS rose from {base_rss:.0f} to {max_rss:.0f} MB")
        check(max_fds < base_fds + 1000 + 200, f"descriptors rose from {base_fds} to {max_fds}")
        check(fds_after <= base_fds + 20, f"descriptors not released: {base_fds} before, {fds_after} after")
        results.append(("holding clients", f"cut off after {cut:.0f}s"))
    finally:
        for c in conns:
            c.close()
        status = wardline.stop()
        upstream.close()
    check(status in (0, -15), f"wardline ended with status {status}")


# --- run 2: descriptors and the body budget --------------------------------------------------

def run_descriptors(binary, results):
    upstream = Upstream()
    wardline = Wardline(binary, upstream.base_url, (64, 256), "  max_buffered_body_bytes: 65536\n")
    clients = []
    held = None
    try:
        check("Open file limit: 256" in wardline.log(), "no 'Open file limit: 256' in the log")

        # A body held on one connection spends the budget: another request with a body gets 503.
        held = H2Conn(wardline.port)
        held.request(1, "/v1/chat/completions", b"x" * 60000, end_stream=False, declared=65536)
        time.sleep(0.5)
        conn = http.client.HTTPConnection("127.0.0.1", wardline.port, timeout=10)
        conn.request("POST", "/v1/chat/completions", body=chat_body("short"),
                     headers={"content-type": "application/json"})
        r = conn.getresponse()
        body = r.read()
        conn.close()
        check(r.status == 503, f"request with a body while the budget is spent: {r.status}")
        check(r.getheader("retry-after") == "1", f"retry-after: {r.getheader('retry-after')}")
        check(json.loads(body)["error"]["code"] == "SERVER_BUSY", f"503 body: {body[:200]!r}")
        held.close()
        held = None
        deadline = time.monotonic() + 10
        while True:
            conn = http.client.HTTPConnection("127.0.0.1", wardline.port, timeout=10)
            conn.request("POST", "/v1/chat/completions", body=chat_body("short"),
                         headers={"content-type": "application/json"})
            status = conn.getresponse().status
            conn.close()
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        check(status == 200, f"body budget not released: {status}")

        # A kept connection and a streamed answer in flight.
        kept = http.client.HTTPConnection("127.0.0.1", wardline.port, timeout=10)
        kept.request("GET", "/health")
        first = kept.getresponse()
        first.read()
        check(first.status == 200, f"kept connection: {first.status}")
        streaming = http.client.HTTPConnection("127.0.0.1", wardline.port, timeout=10)
        streaming.request("POST", "/v1/chat/completions", body=chat_body("short", stream=True),
                          headers={"content-type": "application/json"})
        answer = streaming.getresponse()
        check(answer.status == 200, f"streamed answer: {answer.status}")

        # More connections than the limit allows, each asking for /health.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        answered = refused = hanging = 0
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", wardline.port), timeout=5)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
            clients.append(s)
        for s in clients:
            try:
                data = s.recv(4096)
                if data.startswith(b"HTTP/1.1 200"):
                    answered += 1
                else:
                    refused += 1  # closed without an answer
            except ConnectionResetError:
                refused += 1
            except socket.timeout:
                hanging += 1
        check(hanging == 0, f"{hanging} connections left waiting instead of turned away")
        check(refused > 0 and answered > 0, f"{answered} answered, {refused} turned away")
        cpu_before = wardline.cpu_seconds()
        time.sleep(2)
        cpu = wardline.cpu_seconds() - cpu_before
        check(cpu < 0.5, f"wardline used {cpu:.2f}s of CPU in 2s while holding its connections")
        kept.request("GET", "/health")
        again = kept.getresponse()
        again.read()
        check(again.status == 200, f"the kept connection answered {again.status}")
        text = answer.read()
        check(b"data: [DONE]" in text, "the streamed answer in flight did not end properly")
        results.append(("descriptors and body budget", f"{answered} served, {refused} turned away, "
                                                        f"{cpu:.2f}s CPU in 2s"))
    finally:
        if held:
            held.close()
        for s in clients:
            s.close()
        status = wardline.stop()
        upstream.close()
    check(status in (0, -15), f"wardline ended with status {status}")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("WARDLINE_BIN")
    if not binary:
        print("usage: h2_hostile.py WARDLINE_BINARY (or set WARDLINE_BIN)")
        return 2
    binary = os.path.abspath(binary)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    passed = failed = 0
    for run in (run_descriptors, run_holding):
        results = []
        started = time.monotonic()
        try:
            run(binary, results)
            passed += 1
            for name, detail in results:
                print(f"ok   {name} ({time.monotonic() - started:.0f}s): {detail}", flush=True)
        except Exception as e:  # a run's failure is reported, the next still runs
            failed += 1
            print(f"FAIL {run.__name__}: {e}", flush=True)
            if not isinstance(e, CaseFailed):
                traceback.print_exc()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
