#!/usr/bin/env python3
"""wardline in front of an HTTPS upstream that speaks only HTTP/2.

    h2_upstream.py WARDLINE_BINARY      (or WARDLINE_BIN in the environment)

Makes a throwaway CA and a server certificate for 127.0.0.1 with the openssl
command, serves chat completions over TLS with ALPN "h2" (connections that do
not choose h2 are closed) using the h2 library with its flow control, and
starts wardline with SSL_CERT_FILE set to the test CA. Then checks that
non-streaming and streaming answers arrive byte for byte, among them a large
stream read slowly by an HTTP/2 client that grants little window (wardline must
pause the upstream transfer and resume it, and must not buffer the stream), that
the upstream saw every request over HTTP/2 with the re-encoded JSON body, and
what /stats counts. How wardline's client used the upstream connections is
printed, not asserted.
Fails when the h2 library or the openssl command is missing.
"""

import collections
import http.client
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_upstream  # noqa: E402

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions
    import h2.settings
except ImportError as e:
    # Debian's python3-h2 belongs to the system interpreter, which may not be the first python3 on PATH.
    system_python = "/usr/bin/python3"
    if (os.access(system_python, os.X_OK) and os.path.realpath(sys.executable) != os.path.realpath(system_python)
            and not os.environ.get("WARDLINE_H2_SYSTEM_PYTHON")):
        os.environ["WARDLINE_H2_SYSTEM_PYTHON"] = "1"
        os.execv(system_python, [system_python] + sys.argv)
    print(f"FAIL python3-h2 is needed (scripts/setup.sh test installs it): {e}")
    print("0 passed, 1 failed")
    sys.exit(1)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_upstream  # noqa: E402

TIME_LIMIT = 50  # seconds for the whole run
CLIENT_TIMEOUT = 15.0  # seconds for any one answer through wardline
STALL_LIMIT = 10.0  # seconds the fake waits for a WINDOW_UPDATE before it calls the stream stalled

MODEL = "h2-chat-model"
BIG_MODEL = "h2-big-stream"
ERROR_MODEL = "h2-status-429"
CLIENT_KEY = "Bearer sk-h2-upstream-client"

USAGE = {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}
STREAM_USAGE = {"prompt_tokens": 9, "completion_tokens": 5, "total_tokens": 14}
BIG_USAGE = {"prompt_tokens": 1234, "completion_tokens": 5678, "total_tokens": 6912}
BIG_EVENTS = 600
HELD_LIMIT = 256 * 1024  # bytes of a stalled stream that wardline may hold between upstream and reader
REQUEST_ID = "req-h2-0001"


# --- certificates ----------------------------------------------------------------------------

def make_certificates(directory):
    """A CA and a server certificate for IP 127.0.0.1 signed by it; returns (ca, cert, key) paths."""
    ca_key, ca_cert = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, cert = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w", encoding="utf-8") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    steps = [
        ["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj",
         "/CN=wardline h2 test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-set_serial",
         str(int.from_bytes(os.urandom(8), "big")), "-days", "2", "-extfile", ext, "-out", cert],
    ]
    for step in steps:
        done = subprocess.run(step, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(step[:3])} failed: {done.stderr.decode(errors='replace')}")
    return ca_cert, cert, key


# --- the answers -----------------------------------------------------------------------------

def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def completion_body(model):
    return compact({
        "id": "chatcmpl-h2-1", "object": "chat.completion", "created": 1700000101, "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello over HTTP/2."},
                     "finish_reason": "stop"}],
        "usage": USAGE,
    })


def chunk_event(model, delta=None, finish=None, usage=None):
    payload = {"id": "chatcmpl-h2-2", "object": "chat.completion.chunk", "created": 1700000102, "model": model,
               "choices": [] if usage else [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
    if usage:
        payload["usage"] = usage
    return b"data: " + compact(payload) + b"\n\n"


def answer(request):
    """(status, headers, frames) for a decoded request; frames are (delay before sending, bytes)."""
    model = str(request.get("model", ""))
    if not request.get("stream"):
        if model == ERROR_MODEL:
            body = compact({"error": {"message": "Rate limit reached", "type": "rate_limit", "code": "429"}})
            return 429, [("content-type", "application/json"), ("retry-after", "1")], [(0, body)]
        return 200, [("content-type", "application/json"), ("x-request-id", REQUEST_ID)], [(0, completion_body(model))]
    include_usage = bool((request.get("stream_options") or {}).get("include_usage"))
    headers = [("content-type", "text/event-stream"), ("cache-control", "no-cache")]
    if model == BIG_MODEL:
        # Many events of varied length (some multi-byte UTF-8), cut into frames of
        # varied size that ignore event boundaries.
        events = [chunk_event(model, {"role": "assistant", "content": ""})]
        for i in range(BIG_EVENTS):
            size = 150 + (i * 7919) % 1800
            text = ("é→" if i % 5 == 0 else "") + "".join(chr(97 + (i + j) % 26) for j in range(size))
            events.append(chunk_event(model, {"content": text}))
        events.append(chunk_event(model, {}, "stop"))
        if include_usage:
            events.append(chunk_event(model, usage=BIG_USAGE))
        events.append(b"data: [DONE]\n\n")
        data = b"".join(events)
        sizes = [1, 700, 16384, 3, 4096, 9000, 333, 12000, 65, 2048]
        frames, pos, i = [], 0, 0
        while pos < len(data):
            n = sizes[i % len(sizes)]
            frames.append((0.02 if i in (3, 40) else 0, data[pos:pos + n]))
            pos += n
            i += 1
        return 200, headers, frames
    events = [chunk_event(model, {"role": "assistant", "content": ""})]
    events += [chunk_event(model, {"content": p}) for p in ["Hello", ", ", "HTTP/2", " stream", "ing"]]
    events.append(chunk_event(model, {}, "stop"))
    if include_usage:
        events.append(chunk_event(model, usage=STREAM_USAGE))
    events.append(b"data: [DONE]\n\n")
    delays = [0, 0.03, 0, 0.05, 0, 0.03, 0, 0.02, 0]
    return 200, headers, [(delays[i % len(delays)], e) for i, e in enumerate(events)]


def answer_bytes(request):
    status, _, frames = answer(request)
    return status, b"".join(data for _, data in frames)


# --- the HTTP/2 upstream ---------------------------------------------------------------------

class _Stream:
    def __init__(self, headers):
        self.headers = headers
        self.body = bytearray()
        self.queue = collections.deque()  # [delay, data, ready instant or None]
        self.sent = bytearray()
        self.answering = False
        self.ended = False
        self.blocked_since = None
        self.record = None


class H2Upstream:
    """Serves chat completions over TLS + HTTP/2 on 127.0.0.1, one thread per connection."""

    def __init__(self, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(cert, key)
        self.context.set_alpn_protocols(["h2"])
        self.lock = threading.Lock()
        self.requests = []  # one dict per request, in the order they ended
        self.connections = []  # one dict per accepted TCP connection
        self.errors = []
        self.stopping = False
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                info = {"id": len(self.connections) + 1, "peer_port": raw.getpeername()[1], "alpn": None,
                        "tls": None, "streams": 0, "most_open_streams": 0, "window_waits": 0, "peer_settings": {}}
                self.connections.append(info)
            threading.Thread(target=self._serve, args=(raw, info), daemon=True).start()

    def _error(self, text):
        with self.lock:
            self.errors.append(text)

    def _serve(self, raw, info):
        raw.settimeout(10)
        try:
            tls = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            info["alpn"] = f"handshake failed: {e}"
            raw.close()
            return
        info["alpn"] = tls.selected_alpn_protocol()
        info["tls"] = tls.version()
        if info["alpn"] != "h2":
            tls.close()  # HTTP/2 only
            return
        try:
            self._run(tls, info)
        except Exception as e:  # noqa: BLE001 - any fault of the fake is a test failure
            self._error(f"connection {info['id']}: {type(e).__name__}: {e}")
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def _run(self, tls, info):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        streams = {}

        def flush():
            data = conn.data_to_send()
            if data:
                tls.sendall(data)

        def pump():
            now = time.monotonic()
            for sid, st in list(streams.items()):
                if not st.answering or st.ended:
                    continue
                while st.queue:
                    item = st.queue[0]
                    if item[2] is None:
                        item[2] = now + item[0]
                    if item[2] > now:
                        break
                    window = conn.local_flow_control_window(sid)
                    if window <= 0:
                        if st.blocked_since is None:
                            st.blocked_since = now
                            info["window_waits"] += 1
                        elif now - st.blocked_since > STALL_LIMIT:
                            self._error(f"stream {sid} on connection {info['id']}: no WINDOW_UPDATE for "
                                        f"{STALL_LIMIT}s after {len(st.sent)} bytes")
                            conn.reset_stream(sid)
                            st.ended = True
                        break
                    st.blocked_since = None
                    n = min(window, conn.max_outbound_frame_size, len(item[1]))
                    conn.send_data(sid, item[1][:n])
                    st.sent += item[1][:n]
                    st.record["sent_so_far"] = len(st.sent)
                    item[1] = item[1][n:]
                    if not item[1]:
                        st.queue.popleft()
                    flush()
                if not st.queue and not st.ended:
                    conn.end_stream(sid)
                    st.ended = True
                    st.record["sent"] = bytes(st.sent)
                    flush()
            for sid in [s for s, st in streams.items() if st.ended]:
                del streams[sid]

        def next_wait():
            now, wait = time.monotonic(), 0.5
            for st in streams.values():
                if st.answering and st.queue and st.queue[0][2] is not None and st.blocked_since is None:
                    wait = min(wait, max(0.0, st.queue[0][2] - now))
                elif st.answering and st.queue and st.queue[0][2] is None:
                    wait = 0.0
            return wait

        def answer_stream(sid, st):
            try:
                request = json.loads(bytes(st.body))
            except ValueError:
                request = None
            st.record = {"connection": info["id"], "stream": sid, "headers": st.headers, "body": bytes(st.body),
                         "json": request, "alpn": info["alpn"], "sent": None, "sent_so_far": 0}
            with self.lock:
                self.requests.append(st.record)
            if request is None or st.headers.get(":path") != "/v1/chat/completions":
                status, headers, frames = 404, [("content-type", "application/json")], [(0, b'{"error":"no"}')]
            else:
                status, headers, frames = answer(request)
            conn.send_headers(sid, [(":status", str(status))] + headers)
            st.queue.extend([delay, data, None] for delay, data in frames)
            st.answering = True

        flush()
        tls.settimeout(20)  # bounds a blocked write
        while not self.stopping:
            pump()
            flush()
            if tls.pending() == 0:
                readable, _, _ = select.select([tls], [], [], next_wait())
                if not readable:
                    continue
            try:
                data = tls.recv(65536)
            except ssl.SSLWantReadError:
                continue
            if not data:
                return
            for event in conn.receive_data(data):
                sid = getattr(event, "stream_id", None)
                if isinstance(event, h2.events.RemoteSettingsChanged):
                    info["peer_settings"].update({str(k.name if hasattr(k, "name") else k): v.new_value
                                                  for k, v in event.changed_settings.items()})
                elif isinstance(event, h2.events.RequestReceived):
                    streams[sid] = _Stream(dict(event.headers))
                    info["streams"] += 1
                    info["most_open_streams"] = max(info["most_open_streams"], len(streams))
                elif isinstance(event, h2.events.DataReceived):
                    if sid in streams:
                        streams[sid].body += event.data
                    if event.flow_controlled_length:
                        conn.acknowledge_received_data(event.flow_controlled_length, sid)
                elif isinstance(event, h2.events.StreamEnded) and sid in streams:
                    answer_stream(sid, streams[sid])
                elif isinstance(event, h2.events.StreamReset):
                    st = streams.pop(sid, None)
                    if st is not None and st.record is not None:
                        st.record["reset"] = event.error_code
                elif isinstance(event, h2.events.ConnectionTerminated):
                    flush()
                    return
            flush()

    def snapshot(self):
        with self.lock:
            return list(self.requests), [dict(c) for c in self.connections], list(self.errors)

    def close(self):
        self.stopping = True
        try:
            self.listener.close()
        except OSError:
            pass


# --- the client side -------------------------------------------------------------------------

def chat_request(model, stream):
    return {"model": model, "messages": [{"role": "system", "content": "Be brief."},
                                         {"role": "user", "content": "Say hello over HTTP/2."}],
            "stream": stream, "temperature": 0.5}


def post(port, request):
    """Opens the answer; the caller reads it. The body is sent indented, so
    wardline's re-encoding is visible upstream."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=CLIENT_TIMEOUT)
    conn.request("POST", "/v1/chat/completions", body=json.dumps(request, indent=2).encode(),
                 headers={"content-type": "application/json", "authorization": CLIENT_KEY})
    return conn, conn.getresponse()


def fetch(port, request):
    conn, response = post(port, request)
    try:
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def get_json(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=CLIENT_TIMEOUT)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, json.loads(response.read())
    finally:
        conn.close()


def slow_h2_stream(port, request, window, grant_delay, at_bytes, midway):
    """POSTs over cleartext HTTP/2 and reads the answer slowly: the stream's
    window starts at `window` bytes and each DATA frame is paid back only after
    `grant_delay` seconds, so wardline cannot write ahead of the reader however
    large the kernel's buffers are. Calls `midway()` once `at_bytes` arrived.
    Returns (status, headers, body)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT)
    try:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        conn.increment_flow_control_window(2**24)  # only the stream's window holds wardline back
        body = json.dumps(request, indent=2).encode()
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"),
                                (":path", "/v1/chat/completions"), ("content-type", "application/json"),
                                ("authorization", CLIENT_KEY), ("content-length", str(len(body)))])
        conn.send_data(sid, body, end_stream=True)  # far below the initial 64 KiB window
        sock.sendall(conn.data_to_send())
        status, headers, got, called = None, {}, bytearray(), False
        deadline = time.monotonic() + CLIENT_TIMEOUT
        while True:
            if time.monotonic() > deadline:
                raise TimeoutError(f"stream not finished after {CLIENT_TIMEOUT}s ({len(got)} bytes)")
            data = sock.recv(65536)
            if not data:
                raise ConnectionError(f"wardline closed the connection after {len(got)} bytes")
            ended = False
            for event in conn.receive_data(data):
                if getattr(event, "stream_id", None) != sid:
                    continue
                if isinstance(event, h2.events.ResponseReceived):
                    headers = dict(event.headers)
                    status = int(headers[":status"])
                elif isinstance(event, h2.events.DataReceived):
                    got += event.data
                    if event.flow_controlled_length:
                        time.sleep(grant_delay)
                        conn.increment_flow_control_window(event.flow_controlled_length)
                        try:
                            conn.increment_flow_control_window(event.flow_controlled_length, sid)
                        except h2.exceptions.StreamClosedError:
                            pass  # the last frame came with END_STREAM
                elif isinstance(event, h2.events.StreamReset):
                    raise ConnectionError(f"stream reset by wardline (code {event.error_code}) after {len(got)} bytes")
                elif isinstance(event, h2.events.StreamEnded):
                    ended = True
            sock.sendall(conn.data_to_send())
            if not called and len(got) >= at_bytes:
                called = True
                midway(len(got))
            if ended:
                return status, headers, bytes(got)
    finally:
        sock.close()


def socket_queues(local_port, remote_port):
    """(send queue, receive queue) in bytes of the loopback TCP socket
    local_port -> remote_port, or None when the system does not show it."""
    want = (f"0100007F:{local_port:04X}", f"0100007F:{remote_port:04X}")
    try:
        with open("/proc/net/tcp", encoding="ascii") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if (fields[1], fields[2]) == want:
                    tx, rx = fields[4].split(":")
                    return int(tx, 16), int(rx, 16)
    except OSError:
        pass
    return None


# --- the checks ------------------------------------------------------------------------------

class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, cond, name, detail=""):
        if cond:
            self.passed += 1
            print(f"ok   {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {name}" + (f": {detail}" if detail else ""), flush=True)
        return cond


def upstream_saw(requests, model, stream):
    return [r for r in requests if r["json"] and r["json"].get("model") == model and r["json"].get("stream") == stream]


def check_upstream_request(res, label, record, sent_request, upstream_port):
    """The request arrived over HTTP/2 with the right pseudo-headers and a compact re-encoding."""
    h = record["headers"]
    want = {":method": "POST", ":scheme": "https", ":path": "/v1/chat/completions",
            ":authority": f"127.0.0.1:{upstream_port}", "content-type": "application/json",
            "authorization": CLIENT_KEY}
    wrong = {k: h.get(k) for k, v in want.items() if h.get(k) != v}
    res.check(record["alpn"] == "h2" and not wrong, f"{label}: upstream got it over HTTP/2 with the right headers",
              f"alpn={record['alpn']} wrong={wrong}")
    body = record["body"]
    length_ok = "content-length" not in h or h["content-length"] == str(len(body))
    res.check(record["json"] == sent_request and body == compact(record["json"]) and length_ok,
              f"{label}: upstream body is the request re-encoded compactly",
              f"got {body[:300]!r} (content-length {h.get('content-length')})")


def run(binary, work):
    res = Results()
    ca, cert, key = make_certificates(work)
    upstream = H2Upstream(cert, key)
    wardline = None
    saved_ca = os.environ.get("SSL_CERT_FILE")
    os.environ["SSL_CERT_FILE"] = ca  # for wardline, which inherits the environment
    try:
        wardline = fake_upstream.Wardline(binary, f"https://127.0.0.1:{upstream.port}/v1")
        run_cases(res, wardline, upstream)
    except Exception as e:  # noqa: BLE001 - a client error or the time limit ends the run as a failure
        res.check(False, "the run went through", f"{type(e).__name__}: {e}")
    finally:
        if saved_ca is None:
            os.environ.pop("SSL_CERT_FILE", None)
        else:
            os.environ["SSL_CERT_FILE"] = saved_ca
        try:
            if wardline is not None:
                code = wardline.stop()
                res.check(code in (0, -signal.SIGTERM), "wardline stopped cleanly", f"exit status {code}")
                if res.failed:
                    print("---- wardline log (last 40 lines) ----")
                    print("\n".join(wardline.log().splitlines()[-40:]))
        finally:
            if wardline is not None:
                wardline.cleanup()
            upstream.close()
    return res


def run_cases(res, wardline, upstream):
    port = wardline.port

    # 1. Non-streaming, twice: a completion and an upstream error status.
    sent1 = chat_request(MODEL, False)
    status, headers, body = fetch(port, sent1)
    want_status, want_body = answer_bytes(sent1)
    res.check(status == want_status and body == want_body, "non-streaming: status and body as the upstream sent them",
              f"{status} {body[:300]!r}")
    res.check(headers.get("x-wardline-request-id") == REQUEST_ID, "non-streaming: x-request-id passed on",
              f"headers {headers}")
    sent2 = chat_request(ERROR_MODEL, False)
    status, _, body = fetch(port, sent2)
    want_status, want_body = answer_bytes(sent2)
    res.check(status == 429 and body == want_body, "upstream status 429 and its body passed on",
              f"{status} {body[:300]!r}")

    # 2. A stream with pauses between events; wardline adds stream_options.
    sent3 = chat_request(MODEL, True)
    conn, response = post(port, sent3)
    try:
        streamed = response.read()
        stream_status, stream_type = response.status, response.getheader("content-type")
    finally:
        conn.close()
    expected3 = dict(sent3, stream_options={"include_usage": True})
    _, want_stream = answer_bytes(expected3)
    want_stream = fake_upstream.without_usage_event(want_stream)
    res.check(stream_status == 200 and stream_type == "text/event-stream" and streamed == want_stream,
              "streaming: SSE bytes in order, unchanged",
              f"{stream_status} {stream_type} {len(streamed)} of {len(want_stream)} bytes; {streamed[:200]!r}")

    # 3. A large stream read slowly by an HTTP/2 client that grants little
    #    window, so wardline must hold curl back (pause, then resume); a request
    #    made meanwhile must not wait for it.
    sent4 = chat_request(BIG_MODEL, True)
    expected4 = dict(sent4, stream_options={"include_usage": True})
    _, upstream_big = answer_bytes(expected4)
    want_big = fake_upstream.without_usage_event(upstream_big)
    side = {}

    def midway(reader_has):
        side["reader_has"] = reader_has
        # With the reader stalled here, what the upstream wrote is in the kernel's
        # socket queues, with the reader, or held inside wardline; the last part
        # must stay small, or wardline's client reads on without the reader.
        requests, connections, _ = upstream.snapshot()
        big = upstream_saw(requests, BIG_MODEL, True)
        peer = connections[big[0]["connection"] - 1]["peer_port"] if big else None
        last, steady, deadline = None, 0, time.monotonic() + 3
        while peer and steady < 4 and time.monotonic() < deadline:
            # Waits until wardline has taken in what it would: nothing moves for 0.15 s.
            sample = (big[0]["sent_so_far"], socket_queues(upstream.port, peer), socket_queues(peer, upstream.port))
            steady = steady + 1 if sample == last else 0
            last = sample
            time.sleep(0.05)
        if last and last[1] and last[2]:
            side["written"], side["queued_upstream"], side["unread_by_curl"] = last[0], last[1][0], last[2][1]
            side["held"] = last[0] - last[1][0] - last[2][1] - reader_has
        began = time.monotonic()
        side["status"], _, side["body"] = fetch(port, chat_request(MODEL, False))
        side["seconds"] = time.monotonic() - began

    started = time.monotonic()
    try:
        big_status, big_headers, got = slow_h2_stream(port, sent4, 4096, 0.003, 64 * 1024, midway)
    except (OSError, TimeoutError) as e:
        big_status, big_headers, got = f"{type(e).__name__}: {e}", {}, b""
    read_done = time.monotonic()
    first_diff = next((i for i, (a, b) in enumerate(zip(got, want_big)) if a != b), min(len(got), len(want_big)))
    res.check(big_status == 200 and big_headers.get("content-type") == "text/event-stream" and got == want_big,
              f"large stream ({len(want_big)} bytes) read slowly: byte for byte",
              f"status {big_status}; got {len(got)} bytes, first difference at byte {first_diff}")
    res.check(side.get("status") == 200 and side.get("body") == answer_bytes(chat_request(MODEL, False))[1],
              "a request during the slow stream is answered", f"{side}")
    if "held" in side:
        res.check(side["held"] < HELD_LIMIT, "a slow reader holds the upstream back (wardline buffers little)",
                  f"{side['held']} bytes held inside wardline")

    # 4. What the upstream saw.
    requests, connections, errors = upstream.snapshot()
    for label, sent, stream in (("non-streaming", sent1, False), ("streaming", expected3, True)):
        seen = upstream_saw(requests, sent["model"], stream)
        if res.check(seen, f"{label}: upstream saw the request"):
            check_upstream_request(res, label, seen[0], sent, upstream.port)
    big = upstream_saw(requests, BIG_MODEL, True)
    res.check(len(big) == 1 and big[0]["json"] == expected4 and big[0]["sent"] == upstream_big,
              "large stream: upstream got the request and sent its whole answer")
    res.check(len(requests) == 5, "upstream saw five requests", f"saw {len(requests)}")
    res.check(not errors, "upstream: no stalled stream or protocol fault", "; ".join(errors))
    refused = [c for c in connections if c["alpn"] != "h2"]
    res.check(connections and not refused, "every upstream connection chose h2 by ALPN",
              f"{[(c['id'], c['alpn']) for c in connections]}")

    # 5. The counters: three non-streaming answers (two with 11+7 tokens, one 429
    #    without usage) and two streams with their usage events.
    status, stats = get_json(port, "/stats")
    remote = stats.get("remote", {})
    want = {"requests": 3, "input_tokens": 22, "output_tokens": 14, "stream_requests": 2,
            "stream_input_tokens": STREAM_USAGE["prompt_tokens"] + BIG_USAGE["prompt_tokens"],
            "stream_output_tokens": STREAM_USAGE["completion_tokens"] + BIG_USAGE["completion_tokens"],
            "stream_mid_errors": 0}
    got_remote = {k: remote.get(k) for k in want}
    per_model = stats.get("per_model", {})
    res.check(status == 200 and got_remote == want and stats.get("requests_processed") == 5
              and per_model.get(BIG_MODEL, {}).get("output_tokens") == BIG_USAGE["completion_tokens"],
              "/stats counts the requests and the tokens the upstream reported",
              f"remote {got_remote}, want {want}; requests_processed {stats.get('requests_processed')}")

    res.check(wardline.alive(), "wardline is still running")
    log = wardline.log()
    res.check(not wardline.sanitizer_reports() and CLIENT_KEY.split()[1] not in log,
              "wardline log: no sanitizer report, no client key")

    # Observations, not assertions: connection use depends on curl and on which
    # worker took each client connection.
    print("---- observed ----")
    for c in connections:
        print(f"upstream connection {c['id']}: alpn={c['alpn']} {c['tls']} streams={c['streams']} "
              f"most open at once={c['most_open_streams']} window waits={c['window_waits']} "
              f"peer settings={c['peer_settings']}")
    order = [(r["json"]["model"] if r["json"] else "?", r["connection"], r["stream"]) for r in requests]
    print(f"requests in order (model, connection, stream id): {order}")
    reused = sum(max(0, c["streams"] - 1) for c in connections)
    print(f"{len(requests)} requests on {len(connections)} upstream connections ({reused} on a reused one)")
    print(f"large stream read in {read_done - started:.2f}s")
    if side.get("seconds") is not None:
        print(f"request during the slow stream took {side['seconds']:.2f}s")
    if "held" in side:
        print(f"large stream with the reader stalled at {side['reader_has']} bytes: the upstream had written "
              f"{side['written']}, {side['queued_upstream']} queued in its socket, {side['unread_by_curl']} unread "
              f"in wardline's upstream socket, about {side['held']} held inside wardline")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("WARDLINE_BIN")
    if not binary:
        print("usage: h2_upstream.py WARDLINE_BINARY (or set WARDLINE_BIN)")
        return 2
    if not shutil.which("openssl"):
        print("FAIL the openssl command is needed (scripts/setup.sh test installs it)")
        print("0 passed, 1 failed")
        return 1

    def out_of_time(*_):
        raise TimeoutError(f"the test ran longer than {TIME_LIMIT}s")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(TIME_LIMIT)
    began = time.monotonic()
    work = tempfile.mkdtemp(prefix="wardline-h2up-")
    try:
        res = run(binary, work)
    except Exception as e:  # noqa: BLE001 - report any failure of the run itself
        print(f"FAIL {type(e).__name__}: {e}")
        return 1
    finally:
        signal.alarm(0)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{res.passed} passed, {res.failed} failed in {time.monotonic() - began:.1f}s")
    return 0 if res.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
