#!/usr/bin/env python3
"""HTTP/2 protocol edge cases against a running wardline (cleartext, prior knowledge).

    h2_conformance.py WARDLINE_BINARY      (or WARDLINE_BIN in the environment)

Starts a fake upstream and wardline, then drives one case per connection:
well-formed requests through the h2 library, malformed traffic as raw frames
(the h2 state machine refuses to send most of it). Each case asserts what
RFC 9113 requires, accepting either form where the RFC allows a stream error
or a connection error. After every case a fresh /health request over HTTP/2
proves the server still answers. Fails when the h2 library is missing.
"""

import json
import os
import socket
import struct
import sys
import threading
import time
import traceback

try:
    import h2.config
    import h2.connection
    import h2.events
    import hpack
    from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                                  RstStreamFrame, SettingsFrame)
except ImportError as e:
    # Debian's python3-h2 belongs to the system interpreter, which may not be the first python3 on PATH.
    system_python = "/usr/bin/python3"
    if (os.access(system_python, os.X_OK) and os.path.realpath(sys.executable) != os.path.realpath(system_python)
            and not os.environ.get("WARDLINE_H2_SYSTEM_PYTHON")):
        os.environ["WARDLINE_H2_SYSTEM_PYTHON"] = "1"
        os.execv(system_python, [system_python] + sys.argv)
    print(f"FAIL python3-h2, python3-hpack and python3-hyperframe are needed (scripts/setup.sh test installs them): {e}")
    print("0 passed, 1 failed")
    sys.exit(1)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_upstream  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# Frame types and flags.
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM = 0x1
ACK = 0x1
END_HEADERS = 0x4

# Error codes.
NO_ERROR = 0x0
PROTOCOL_ERROR = 0x1
FLOW_CONTROL_ERROR = 0x3
STREAM_CLOSED = 0x5
FRAME_SIZE_ERROR = 0x6
REFUSED_STREAM = 0x7
CANCEL = 0x8
COMPRESSION_ERROR = 0x9
ENHANCE_YOUR_CALM = 0xB

ERROR_NAMES = {
    0x0: "NO_ERROR", 0x1: "PROTOCOL_ERROR", 0x2: "INTERNAL_ERROR", 0x3: "FLOW_CONTROL_ERROR",
    0x4: "SETTINGS_TIMEOUT", 0x5: "STREAM_CLOSED", 0x6: "FRAME_SIZE_ERROR", 0x7: "REFUSED_STREAM",
    0x8: "CANCEL", 0x9: "COMPRESSION_ERROR", 0xA: "CONNECT_ERROR", 0xB: "ENHANCE_YOUR_CALM",
    0xC: "INADEQUATE_SECURITY", 0xD: "HTTP_1_1_REQUIRED",
}

# Settings identifiers.
SETTINGS_HEADER_TABLE_SIZE = 0x1
SETTINGS_ENABLE_PUSH = 0x2
SETTINGS_MAX_CONCURRENT_STREAMS = 0x3
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
SETTINGS_MAX_FRAME_SIZE = 0x5

READ_TIMEOUT = 5.0
MAX_WINDOW = 2**31 - 1


def err_name(code):
    return ERROR_NAMES.get(code, hex(code))


class CaseFailed(Exception):
    pass


def check(cond, message):
    if not cond:
        raise CaseFailed(message)


def raw_frame(ftype, flags, stream_id, payload=b""):
    """A frame with any header fields, valid or not."""
    length = len(payload)
    return struct.pack(">BHBBL", length >> 16, length & 0xFFFF, ftype, flags, stream_id & 0xFFFFFFFF) + payload


def settings_payload(settings):
    return b"".join(struct.pack(">HL", k, v) for k, v in settings)


# --- well-formed requests through the h2 library ---------------------------------------------

class Response:
    def __init__(self):
        self.status = None
        self.headers = {}
        self.body = bytearray()


def h2_requests(port, requests, timeout=15.0, pad=None):
    """Requests (method, path, body, headers) multiplexed on one fresh
    connection by the h2 library's rules; their responses in the same order.
    `pad`: padding bytes in every DATA frame."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        streams = {}  # stream id -> [response, body left to send, label]
        order = []
        for method, path, body, headers in requests:
            sid = conn.get_next_available_stream_id()
            fields = [(":method", method), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"),
                      (":path", path)] + list(headers)
            if body:
                fields.append(("content-length", str(len(body))))
            conn.send_headers(sid, fields, end_stream=not body)
            streams[sid] = [Response(), bytes(body), f"{method} {path}"]
            order.append(sid)
        open_streams = set(order)
        deadline = time.monotonic() + timeout
        while open_streams:
            for sid in streams:
                # As much as the windows take: the server acknowledges bytes
                # only in large enough batches.
                while streams[sid][1]:
                    pending = streams[sid][1]
                    window = conn.local_flow_control_window(sid)
                    if pad is not None:
                        window -= pad + 1  # the padding and its length count against the window
                    if window <= 0:
                        break
                    n = min(len(pending), window, conn.max_outbound_frame_size - (0 if pad is None else pad + 1))
                    conn.send_data(sid, pending[:n], end_stream=(n == len(pending)), pad_length=pad)
                    streams[sid][1] = pending[n:]
            sock.sendall(conn.data_to_send())
            if time.monotonic() > deadline:
                raise CaseFailed(f"no complete answers within {timeout}s")
            chunk = sock.recv(65536)
            if not chunk:
                raise CaseFailed("connection closed before the answers ended")
            for event in conn.receive_data(chunk):
                sid = getattr(event, "stream_id", None)
                if isinstance(event, h2.events.ConnectionTerminated):
                    raise CaseFailed(f"GOAWAY {err_name(event.error_code)}")
                if sid not in streams:
                    continue
                response, _, label = streams[sid]
                if isinstance(event, h2.events.ResponseReceived):
                    response.headers = dict(event.headers)
                    response.status = int(response.headers[":status"])
                elif isinstance(event, h2.events.DataReceived):
                    response.body += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, sid)
                elif isinstance(event, h2.events.StreamReset):
                    raise CaseFailed(f"{label}: stream reset with {err_name(event.error_code)}")
                elif isinstance(event, h2.events.StreamEnded):
                    open_streams.discard(sid)
        return [streams[sid][0] for sid in order]
    finally:
        sock.close()


def h2_request(port, method, path, body=b"", headers=(), timeout=15.0):
    """One request on a fresh connection."""
    return h2_requests(port, [(method, path, body, headers)], timeout)[0]


# --- raw frames ------------------------------------------------------------------------------

class RawConnection:
    """A client that writes any bytes and reads the server's frames."""

    def __init__(self, port, settings=(), preface=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=READ_TIMEOUT)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buffer = b""
        self.eof = False
        self.server_settings = {}
        self.header_block = None  # (stream id, bytes) of a block awaiting CONTINUATION
        self.pending = []  # frames read but not yet consumed
        if preface:
            self.send(PREFACE + raw_frame(SETTINGS, 0, 0, settings_payload(settings)))
        if preface:
            frame = self.next_frame(lambda f: isinstance(f, SettingsFrame) and "ACK" not in f.flags)
            check(isinstance(frame, SettingsFrame), f"no server SETTINGS after the preface (got {describe(frame)})")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def header_block_for(self, fields):
        return self.encoder.encode(list(fields))

    def headers(self, stream_id, fields, end_stream=False, end_headers=True):
        flags = (END_STREAM if end_stream else 0) | (END_HEADERS if end_headers else 0)
        return raw_frame(HEADERS, flags, stream_id, self.header_block_for(fields))

    def request_fields(self, method="GET", path="/health", extra=()):
        return [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path)] + list(extra)

    def _read_exact(self, n, deadline):
        while len(self.buffer) < n:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise TimeoutError from None
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.eof = True
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_frame(self, timeout=READ_TIMEOUT):
        """The next frame; None at the end of the connection; TimeoutError when none comes."""
        if self.pending:
            return self.pending.pop(0)
        if self.eof:
            return None
        deadline = time.monotonic() + timeout
        try:
            header = self._read_exact(9, deadline)
            frame, length = Frame.parse_frame_header(memoryview(header))
            frame.parse_body(memoryview(self._read_exact(length, deadline)))
        except EOFError:
            return None
        self._on_frame(frame)
        return frame

    def _on_frame(self, frame):
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            self.server_settings.update(frame.settings)
            try:
                self.send(raw_frame(SETTINGS, ACK, 0))
            except OSError:
                pass
        # Decode every field block in order, so the HPACK table stays in step.
        if isinstance(frame, HeadersFrame):
            self.header_block = (frame.stream_id, frame.data)
        elif isinstance(frame, ContinuationFrame) and self.header_block:
            self.header_block = (self.header_block[0], self.header_block[1] + frame.data)
        if isinstance(frame, (HeadersFrame, ContinuationFrame)) and "END_HEADERS" in frame.flags:
            fields = self.decoder.decode(self.header_block[1], raw=True)
            frame.fields = {k.decode(): v.decode() for k, v in fields}
            self.header_block = None

    def next_frame(self, predicate, timeout=READ_TIMEOUT):
        """Reads until a frame matches (returned), a GOAWAY or the end comes
        (returned: the GOAWAY frame, or None), or the time runs out ("timeout")."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                frame = self.read_frame(max(0.0, deadline - time.monotonic()))
            except TimeoutError:
                return "timeout"
            if frame is None or isinstance(frame, GoAwayFrame) or predicate(frame):
                return frame

    def ping_round_trip(self, timeout=READ_TIMEOUT):
        """True when a PING is answered on this connection."""
        opaque = os.urandom(8)
        try:
            self.send(raw_frame(PING, 0, 0, opaque))
        except OSError:
            return False
        frame = self.next_frame(lambda f: isinstance(f, PingFrame) and "ACK" in f.flags and f.opaque_data == opaque,
                                timeout)
        return isinstance(frame, PingFrame)

    def wait_closed(self, timeout=READ_TIMEOUT):
        """True when the server closes the connection within the time."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.read_frame(max(0.0, deadline - time.monotonic())) is None:
                    return True
            except TimeoutError:
                return False


def describe(frame):
    if frame is None:
        return "connection closed"
    if frame == "timeout":
        return "nothing (timed out)"
    if isinstance(frame, GoAwayFrame):
        return f"GOAWAY {err_name(frame.error_code)} last_stream_id={frame.last_stream_id}"
    if isinstance(frame, RstStreamFrame):
        return f"RST_STREAM {err_name(frame.error_code)} on stream {frame.stream_id}"
    if isinstance(frame, HeadersFrame):
        return f"HEADERS {getattr(frame, 'fields', {}).get(':status', '?')} on stream {frame.stream_id}"
    return f"{type(frame).__name__} on stream {frame.stream_id}"


# Departures from RFC 9113 that are safe (no crash, nothing served that should
# not be) and come from the HTTP/2 library: reported, and failures only with
# WARDLINE_H2_STRICT=1.
DEVIATIONS = []


def deviation(text):
    DEVIATIONS.append(text)
    return "DEVIATION: " + text


# --- expectations ----------------------------------------------------------------------------

def expect_connection_error(conn, codes, what):
    """A connection error: GOAWAY with one of `codes`, then the connection closes.
    RFC 9113 5.4.1: the GOAWAY SHOULD be sent; closing without it is tolerated."""
    frame = conn.next_frame(lambda f: False)
    if frame is None:
        return f"closed without GOAWAY (allowed, GOAWAY is a SHOULD) after {what}"
    check(isinstance(frame, GoAwayFrame), f"{what}: expected GOAWAY {'/'.join(map(err_name, codes))}, "
                                          f"got {describe(frame)}")
    check(frame.error_code in codes, f"{what}: expected GOAWAY {'/'.join(map(err_name, codes))}, got {describe(frame)}")
    check(conn.wait_closed(), f"{what}: connection left open after GOAWAY {err_name(frame.error_code)}")
    return describe(frame)


def expect_stream_error(conn, stream_id, codes, what):
    """A stream error on `stream_id` (RST_STREAM) or, which RFC 9113 5.4 allows
    in its place, a connection error, with one of `codes`; never a response."""

    def ends_stream(f):
        return f.stream_id == stream_id and isinstance(f, (RstStreamFrame, HeadersFrame, DataFrame))

    frame = conn.next_frame(ends_stream)
    names = "/".join(map(err_name, codes))
    if frame is None:
        return f"closed (allowed) after {what}"
    if isinstance(frame, GoAwayFrame):
        check(frame.error_code in codes, f"{what}: expected {names}, got {describe(frame)}")
        check(conn.wait_closed(), f"{what}: connection left open after GOAWAY")
        return describe(frame)
    check(isinstance(frame, RstStreamFrame), f"{what}: expected RST_STREAM {names}, got {describe(frame)}")
    check(frame.error_code in codes, f"{what}: expected RST_STREAM {names}, got {describe(frame)}")
    # A stream error leaves the connection usable.
    check(conn.ping_round_trip(), f"{what}: connection unusable after a stream error")
    return describe(frame)


def expect_response(conn, stream_id, status=200, timeout=READ_TIMEOUT):
    frame = conn.next_frame(lambda f: f.stream_id == stream_id and isinstance(f, (HeadersFrame, RstStreamFrame)),
                            timeout)
    check(isinstance(frame, HeadersFrame) and frame.fields.get(":status") == str(status),
          f"expected a {status} answer on stream {stream_id}, got {describe(frame)}")


# --- the cases -------------------------------------------------------------------------------

class Context:
    def __init__(self, wardline, upstream):
        self.wardline = wardline
        self.upstream = upstream
        self.port = wardline.port


def chat_body(model, stream=False):
    body = {"model": model, "messages": [{"role": "user", "content": "Say hello."}]}
    if stream:
        body["stream"] = True
    return json.dumps(body).encode()


def case_bad_preface_http2_like(ctx):
    """Starts like the preface but differs: not HTTP/2, and not a valid HTTP/1.1 request."""
    with socket.create_connection(("127.0.0.1", ctx.port), timeout=READ_TIMEOUT) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + b"\x00" * 32)
        answer = read_until_closed(s)
    check(answer is not None, "connection left open after a broken preface")
    check(not answer.startswith(b"HTTP/1.1 2"), f"a broken preface was answered with success: {answer[:40]!r}")
    return f"closed ({answer[:12]!r}...)" if answer else "closed"


def case_bad_preface_garbage(ctx):
    with socket.create_connection(("127.0.0.1", ctx.port), timeout=READ_TIMEOUT) as s:
        s.sendall(bytes(range(256)) * 4)
        answer = read_until_closed(s)
    check(answer is not None, "connection left open after binary garbage")
    check(not answer.startswith(b"HTTP/1.1 2"), "binary garbage was answered with success")
    return f"closed ({answer[:12]!r}...)" if answer else "closed"


def case_preface_without_settings(ctx):
    """RFC 9113 3.4: the preface must be followed by SETTINGS; else PROTOCOL_ERROR."""
    conn = RawConnection(ctx.port, preface=False)
    try:
        conn.send(PREFACE + raw_frame(PING, 0, 0, b"12345678"))
        return expect_connection_error(conn, [PROTOCOL_ERROR], "a PING in place of the first SETTINGS")
    finally:
        conn.close()


def case_truncated_preface(ctx):
    """Half a preface, then the client goes away: no crash, nothing left behind."""
    with socket.create_connection(("127.0.0.1", ctx.port), timeout=READ_TIMEOUT) as s:
        s.sendall(PREFACE[:10])
    return "sent 10 bytes and closed"


def case_get_health(ctx):
    r = h2_request(ctx.port, "GET", "/health")
    check(r.status == 200, f"/health answered {r.status}")
    return f"{r.status} {bytes(r.body)[:40]!r}"


def case_post_chat(ctx):
    ctx.upstream.clear()
    r = h2_request(ctx.port, "POST", "/v1/chat/completions", chat_body("h2-model"),
                   [("content-type", "application/json"), ("authorization", "Bearer sk-h2-client")])
    check(r.status == 200, f"chat answered {r.status}: {bytes(r.body)[:200]!r}")
    check(bytes(r.body) == fake_upstream.completion_body("h2-model"), f"body changed on the way: {bytes(r.body)!r}")
    seen = ctx.upstream.requests
    check(len(seen) == 1 and seen[0]["headers"].get("authorization") == "Bearer sk-h2-client",
          f"upstream saw {seen!r}")
    return "200, body passed through unchanged"


def case_post_chat_stream(ctx):
    r = h2_request(ctx.port, "POST", "/v1/chat/completions", chat_body("h2-model", stream=True),
                   [("content-type", "application/json")])
    check(r.status == 200, f"streaming chat answered {r.status}")
    check(r.headers.get("content-type", "").startswith("text/event-stream"), f"content-type {r.headers!r}")
    check(bytes(r.body) == fake_upstream.client_stream_body("h2-model"), f"stream changed on the way: {bytes(r.body)!r}")
    return f"200, {len(r.body)} SSE bytes identical"


def case_padded_bodies_return_their_window(ctx):
    # Bodies held whole and uploads passed on as they arrive, sent in padded
    # frames on one connection: together over twice its window, so every byte
    # and every pad must be given back for the last one to get through.
    ctx.upstream.clear()
    upload = b"u" * 1_200_000
    chat = chat_body("h2-model")
    requests = [("POST", "/v1/files", upload, [("content-type", "multipart/form-data; boundary=b")]),
                ("POST", "/v1/chat/completions", chat, [("content-type", "application/json")]),
                ("POST", "/v1/files", upload, [("content-type", "multipart/form-data; boundary=b")])]
    answers = h2_requests(ctx.port, requests, pad=255)
    check([a.status for a in answers] == [404, 200, 404], f"answers {[a.status for a in answers]}")
    sizes = sorted(len(r["body"]) for r in ctx.upstream.requests if r["path"] == "/v1/files")
    chats = [r for r in ctx.upstream.requests if r["path"].endswith("/chat/completions")]
    check(sizes == [len(upload)] * 2 and len(chats) == 1, f"the upstream got uploads of {sizes} bytes and "
          f"{len(chats)} chat requests")
    return f"{len(upload) * 2 + len(chat)} body bytes in frames padded to 256 more"


def case_multiplexed_streams(ctx):
    """Streaming and plain requests interleaved on one connection, each answered whole."""
    json_type = [("content-type", "application/json")]
    requests = []
    for i in range(6):
        requests.append(("POST", "/v1/chat/completions", chat_body(f"mux-{i}", stream=True), json_type))
    requests += [("POST", "/v1/chat/completions", chat_body("mux-plain"), json_type),
                 ("GET", "/health", b"", []), ("GET", "/v1/models", b"", [])]
    responses = h2_requests(ctx.port, requests)
    for i in range(6):
        check(responses[i].status == 200 and bytes(responses[i].body) == fake_upstream.client_stream_body(f"mux-{i}"),
              f"stream {i}: status {responses[i].status}, {len(responses[i].body)} bytes differ")
    check(bytes(responses[6].body) == fake_upstream.completion_body("mux-plain"), "plain chat body differs")
    check(responses[7].status == 200 and responses[8].status == 200, "service endpoints failed")
    return f"{len(requests)} requests on one connection, every body identical"


def case_small_window_stream(ctx):
    """A 16-byte stream window: the server must never send more DATA than the window allows."""
    window = 16
    conn = RawConnection(ctx.port, settings=[(SETTINGS_INITIAL_WINDOW_SIZE, window)])
    try:
        body = chat_body("h2-model", stream=True)
        fields = conn.request_fields("POST", "/v1/chat/completions",
                                     [("content-type", "application/json"), ("content-length", str(len(body)))])
        conn.send(conn.headers(1, fields) + raw_frame(DATA, END_STREAM, 1, body))
        expect_response(conn, 1)
        received = bytearray()
        available = window
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            frame = conn.next_frame(lambda f: f.stream_id == 1 and isinstance(f, (DataFrame, RstStreamFrame)))
            check(isinstance(frame, DataFrame), f"stream broke off: {describe(frame)}")
            available -= frame.flow_controlled_length
            check(available >= 0, f"server sent past the stream window ({available})")
            received += frame.data
            if "END_STREAM" in frame.flags:
                break
            if frame.flow_controlled_length:
                conn.send(raw_frame(WINDOW_UPDATE, 0, 1, struct.pack(">L", frame.flow_controlled_length)) +
                          raw_frame(WINDOW_UPDATE, 0, 0, struct.pack(">L", frame.flow_controlled_length)))
                available += frame.flow_controlled_length
        expected = fake_upstream.client_stream_body("h2-model")
        check(bytes(received) == expected, f"stream through a small window differs ({len(received)} bytes)")
        return f"{len(received)} bytes in {window}-byte steps, identical"
    finally:
        conn.close()


def case_oversized_data_frame(ctx):
    """RFC 9113 4.2: a frame over SETTINGS_MAX_FRAME_SIZE is a FRAME_SIZE_ERROR (stream or connection)."""
    conn = RawConnection(ctx.port)
    try:
        limit = conn.server_settings.get(SETTINGS_MAX_FRAME_SIZE, 16384)
        fields = conn.request_fields("POST", "/v1/chat/completions", [("content-type", "application/json")])
        conn.send(conn.headers(1, fields) + raw_frame(DATA, END_STREAM, 1, b"x" * (limit + 1)))
        return expect_stream_error(conn, 1, [FRAME_SIZE_ERROR], f"a {limit + 1}-byte DATA frame")
    finally:
        conn.close()


def case_oversized_headers_frame(ctx):
    """A field block frame over the limit alters connection state: connection error."""
    conn = RawConnection(ctx.port)
    try:
        limit = conn.server_settings.get(SETTINGS_MAX_FRAME_SIZE, 16384)
        block = conn.header_block_for(conn.request_fields()) + b"\x00" * (limit + 1)
        conn.send(raw_frame(HEADERS, END_STREAM | END_HEADERS, 1, block[:limit + 1]))
        return expect_connection_error(conn, [FRAME_SIZE_ERROR], f"a {limit + 1}-byte HEADERS frame")
    finally:
        conn.close()


def case_bad_length_control_frames(ctx):
    """PING must be 8 bytes, SETTINGS a multiple of 6, WINDOW_UPDATE 4: FRAME_SIZE_ERROR."""
    results = []
    for name, frame in [("PING of 7 bytes", raw_frame(PING, 0, 0, b"1234567")),
                        ("SETTINGS of 5 bytes", raw_frame(SETTINGS, 0, 0, b"\x00\x03\x00\x00\x00")),
                        ("WINDOW_UPDATE of 3 bytes", raw_frame(WINDOW_UPDATE, 0, 0, b"\x00\x00\x01"))]:
        conn = RawConnection(ctx.port)
        try:
            conn.send(frame)
            results.append(expect_connection_error(conn, [FRAME_SIZE_ERROR], name))
        finally:
            conn.close()
    return "; ".join(results)


def case_unknown_frame_types(ctx):
    """RFC 9113 4.1/5.5: frames of unknown type are ignored, on stream 0 and on open streams."""
    conn = RawConnection(ctx.port)
    try:
        conn.send(raw_frame(0xFA, 0xFF, 0, b"unknown payload"))
        check(conn.ping_round_trip(), "no PING answer after an unknown frame on stream 0")
        fields = conn.request_fields("POST", "/v1/chat/completions",
                                     [("content-type", "application/json")])
        body = chat_body("h2-model")
        conn.send(conn.headers(1, fields) + raw_frame(0xFB, 0, 1, b"x" * 100) + raw_frame(DATA, END_STREAM, 1, body))
        expect_response(conn, 1)
        conn.send(conn.headers(3, conn.request_fields(), end_stream=True))
        expect_response(conn, 3)
        return "ignored; PING answered, chat and /health answered on the same connection"
    finally:
        conn.close()


# A valid request head for the chat endpoint.
_GOOD = [(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", "/v1/chat/completions"),
         ("content-type", "application/json")]

# Malformed requests (RFC 9113 8.1.1, 8.2, 8.3): stream error PROTOCOL_ERROR.
MALFORMED = [
    ("missing :path", [(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1")]),
    ("missing :method", [(":scheme", "http"), (":authority", "127.0.0.1"), (":path", "/v1/chat/completions")]),
    ("missing :scheme", [(":method", "POST"), (":authority", "127.0.0.1"), (":path", "/v1/chat/completions")]),
    ("empty :path", [(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", "")]),
    ("duplicate :path", [(":method", "POST"), (":scheme", "http"), (":path", "/v1/chat/completions"),
                         (":path", "/health")]),
    ("unknown pseudo-header", [(":method", "POST"), (":scheme", "http"), (":path", "/v1/chat/completions"),
                               (":bogus", "1")]),
    ("response pseudo-header", [(":method", "POST"), (":scheme", "http"), (":path", "/v1/chat/completions"),
                                (":status", "200")]),
    ("pseudo-header after a regular one", [(":method", "POST"), (":scheme", "http"), ("x-a", "1"),
                                           (":path", "/v1/chat/completions")]),
    ("uppercase header name", _GOOD + [("X-Upper", "1")]),
    ("connection header", _GOOD + [("connection", "keep-alive")]),
    ("keep-alive header", _GOOD + [("keep-alive", "timeout=5")]),
    ("transfer-encoding header", _GOOD + [("transfer-encoding", "chunked")]),
    ("upgrade header", _GOOD + [("upgrade", "websocket")]),
    ("te other than trailers", _GOOD + [("te", "gzip")]),
]


def case_malformed_requests(ctx):
    """Each malformed request on its own connection, followed by a valid body:
    the stream is refused and the request never reaches the upstream."""
    results = []
    for name, fields in MALFORMED:
        ctx.upstream.clear()
        conn = RawConnection(ctx.port)
        try:
            body = chat_body("h2-model")
            conn.send(conn.headers(1, fields) + raw_frame(DATA, END_STREAM, 1, body))
            results.append(f"{name}: " + expect_stream_error(conn, 1, [PROTOCOL_ERROR], name))
        finally:
            conn.close()
        check(not ctx.upstream.requests, f"{name}: the malformed request reached the upstream")
    return "\n      ".join([""] + results)


def case_content_length_mismatch(ctx):
    """RFC 9113 8.1.1: DATA lengths that differ from content-length make the request malformed."""
    results = []
    for name, declared, sent in [("shorter body", 100, 10), ("longer body", 5, 40)]:
        ctx.upstream.clear()
        conn = RawConnection(ctx.port)
        try:
            fields = _GOOD + [("content-length", str(declared))]
            conn.send(conn.headers(1, fields) + raw_frame(DATA, END_STREAM, 1, b"{" + b" " * (sent - 1)))
            results.append(f"{name}: " + expect_stream_error(conn, 1, [PROTOCOL_ERROR], name))
        finally:
            conn.close()
        check(not ctx.upstream.requests, f"{name}: the request reached the upstream")
    return "; ".join(results)


def case_bad_hpack(ctx):
    """RFC 9113 4.3: an undecodable field block is a connection error COMPRESSION_ERROR."""
    conn = RawConnection(ctx.port)
    try:
        conn.send(raw_frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\xff\xff\xff\xff\xff\xff\xff\xff"))
        return expect_connection_error(conn, [COMPRESSION_ERROR], "an undecodable field block")
    finally:
        conn.close()


def case_continuation_misuse(ctx):
    """RFC 9113 6.10: a field block must continue with CONTINUATION frames on the same stream."""
    results = []
    fields_block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"), (":path", "/health")])
    for name, tail in [("DATA inside a field block", raw_frame(DATA, END_STREAM, 1, b"x")),
                       ("CONTINUATION on another stream", raw_frame(CONTINUATION, END_HEADERS, 3, b"")),
                       ("CONTINUATION without HEADERS", None)]:
        conn = RawConnection(ctx.port)
        try:
            if tail is None:
                conn.send(raw_frame(CONTINUATION, END_HEADERS, 1, fields_block))
            else:
                conn.send(raw_frame(HEADERS, END_STREAM, 1, fields_block) + tail)
            results.append(f"{name}: " + expect_connection_error(conn, [PROTOCOL_ERROR], name))
        finally:
            conn.close()
    return "; ".join(results)


def case_continuation_flood(ctx):
    """Thousands of CONTINUATION frames growing one field block past every limit:
    the server refuses (431, RST_STREAM or GOAWAY) and keeps running."""
    conn = RawConnection(ctx.port)
    try:
        encoder = hpack.Encoder()
        first = encoder.encode(conn.request_fields())
        frames = [raw_frame(HEADERS, END_STREAM, 1, first)]
        filler = encoder.encode([("x-filler", "a" * 4000)], huffman=False)
        for _ in range(2000):  # about 8 MB of fields
            frames.append(raw_frame(CONTINUATION, 0, 1, filler))
        frames.append(raw_frame(CONTINUATION, END_HEADERS, 1, b""))
        sender = background_send(conn, b"".join(frames))
        frame = conn.next_frame(lambda f: f.stream_id == 1 and isinstance(f, (HeadersFrame, RstStreamFrame)), 20)
        sender.join(20)
        check(frame != "timeout", "no answer to an 8 MB field block")
        if isinstance(frame, HeadersFrame):
            check(frame.fields.get(":status", "").startswith("4"), f"8 MB of fields accepted: {describe(frame)}")
        return describe(frame)
    finally:
        conn.close()


def case_window_update_zero(ctx):
    """RFC 9113 6.9: an increment of 0 is PROTOCOL_ERROR; on stream 0 a connection error."""
    conn = RawConnection(ctx.port)
    try:
        conn.send(raw_frame(WINDOW_UPDATE, 0, 0, struct.pack(">L", 0)))
        on_connection = expect_connection_error(conn, [PROTOCOL_ERROR], "WINDOW_UPDATE 0 on stream 0")
    finally:
        conn.close()
    conn = RawConnection(ctx.port)
    try:
        fields = conn.request_fields("POST", "/v1/chat/completions", [("content-type", "application/json")])
        conn.send(conn.headers(1, fields) + raw_frame(WINDOW_UPDATE, 0, 1, struct.pack(">L", 0)))
        on_stream = expect_stream_error(conn, 1, [PROTOCOL_ERROR], "WINDOW_UPDATE 0 on a stream")
    finally:
        conn.close()
    return f"stream 0: {on_connection}; stream 1: {on_stream}"


def case_window_overflow(ctx):
    """RFC 9113 6.9.1: a window above 2^31-1 is FLOW_CONTROL_ERROR (connection or stream)."""
    conn = RawConnection(ctx.port)
    try:
        conn.send(raw_frame(WINDOW_UPDATE, 0, 0, struct.pack(">L", MAX_WINDOW)))
        on_connection = expect_connection_error(conn, [FLOW_CONTROL_ERROR], "connection window overflow")
    finally:
        conn.close()
    conn = RawConnection(ctx.port)
    try:
        fields = conn.request_fields("POST", "/v1/chat/completions", [("content-type", "application/json")])
        conn.send(conn.headers(1, fields) + raw_frame(WINDOW_UPDATE, 0, 1, struct.pack(">L", MAX_WINDOW)))
        on_stream = expect_stream_error(conn, 1, [FLOW_CONTROL_ERROR], "stream window overflow")
    finally:
        conn.close()
    conn = RawConnection(ctx.port)
    try:
        conn.send(raw_frame(SETTINGS, 0, 0, settings_payload([(SETTINGS_INITIAL_WINDOW_SIZE, MAX_WINDOW + 1)])))
        by_settings = expect_connection_error(conn, [FLOW_CONTROL_ERROR], "SETTINGS_INITIAL_WINDOW_SIZE 2^31")
    finally:
        conn.close()
    return f"connection: {on_connection}; stream: {on_stream}; settings: {by_settings}"


def case_bad_settings(ctx):
    """RFC 9113 6.5: SETTINGS on a stream, ENABLE_PUSH 2 and MAX_FRAME_SIZE out of range are errors."""
    results = []
    for name, frame, code in [
        ("SETTINGS on stream 1", raw_frame(SETTINGS, 0, 1, b""), PROTOCOL_ERROR),
        ("ENABLE_PUSH 2", raw_frame(SETTINGS, 0, 0, settings_payload([(SETTINGS_ENABLE_PUSH, 2)])), PROTOCOL_ERROR),
        ("MAX_FRAME_SIZE 100", raw_frame(SETTINGS, 0, 0, settings_payload([(SETTINGS_MAX_FRAME_SIZE, 100)])),
         PROTOCOL_ERROR),
        ("SETTINGS ACK with a payload", raw_frame(SETTINGS, ACK, 0, settings_payload([(SETTINGS_ENABLE_PUSH, 0)])),
         FRAME_SIZE_ERROR),
    ]:
        conn = RawConnection(ctx.port)
        try:
            conn.send(frame)
            results.append(f"{name}: " + expect_connection_error(conn, [code], name))
        finally:
            conn.close()
    return "; ".join(results)


def background_send(conn, data):
    def run():
        try:
            conn.send(data)
        except OSError:
            pass

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def flood(ctx, name, frame, count, is_answer):
    """Sends `count` copies of `frame` while reading: the server answers each
    (then serves a request on the same connection) or says GOAWAY; either way it lives."""
    conn = RawConnection(ctx.port)
    try:
        sender = background_send(conn, frame * count)
        answers = 0
        deadline = time.monotonic() + 30
        outcome = None
        while answers < count and time.monotonic() < deadline:
            frame_in = conn.next_frame(is_answer, max(0.1, deadline - time.monotonic()))
            if frame_in is None or frame_in == "timeout" or isinstance(frame_in, GoAwayFrame):
                outcome = frame_in
                break
            answers += 1
        sender.join(10)
        if outcome is None and answers == count:
            conn.send(conn.headers(1, conn.request_fields(), end_stream=True))
            expect_response(conn, 1)
            return f"all {count} {name} answered, then /health served on the same connection"
        check(outcome != "timeout", f"{name} flood: stalled after {answers} of {count} answers")
        return f"{answers} of {count} answered, then {describe(outcome)}"
    finally:
        conn.close()


def case_settings_flood(ctx):
    count = 5000
    frame = raw_frame(SETTINGS, 0, 0, settings_payload([(SETTINGS_HEADER_TABLE_SIZE, 4096)]))
    return flood(ctx, "SETTINGS", frame, count, lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)


def case_settings_many_entries(ctx):
    """One SETTINGS frame with 2000 entries: acknowledged or refused, no crash."""
    conn = RawConnection(ctx.port)
    try:
        entries = [(SETTINGS_HEADER_TABLE_SIZE, 4096)] * 2000
        conn.send(raw_frame(SETTINGS, 0, 0, settings_payload(entries)))
        frame = conn.next_frame(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)
        check(frame != "timeout", "no answer to a SETTINGS frame of 2000 entries")
        return describe(frame)
    finally:
        conn.close()


def case_ping_flood(ctx):
    frame = raw_frame(PING, 0, 0, b"pingpong")
    return flood(ctx, "PING", frame, 5000, lambda f: isinstance(f, PingFrame) and "ACK" in f.flags)


def case_even_stream_id(ctx):
    """RFC 9113 5.1.1: a client stream id must be odd; an even one is PROTOCOL_ERROR."""
    conn = RawConnection(ctx.port)
    try:
        conn.send(conn.headers(2, conn.request_fields(), end_stream=True))
        return expect_connection_error(conn, [PROTOCOL_ERROR], "HEADERS on stream 2")
    finally:
        conn.close()


def case_decreasing_stream_id(ctx):
    """RFC 9113 5.1.1: a new stream id below an earlier one is a connection error PROTOCOL_ERROR."""
    conn = RawConnection(ctx.port)
    try:
        conn.send(conn.headers(5, conn.request_fields(), end_stream=True))
        expect_response(conn, 5)
        # Frames are handled in order: an answer on stream 7 means stream 3 did not fail the connection.
        conn.send(conn.headers(3, conn.request_fields(), end_stream=True) +
                  conn.headers(7, conn.request_fields(), end_stream=True))
        frame = conn.next_frame(lambda f: f.stream_id in (3, 7))
        check(frame != "timeout", "no answer after HEADERS on stream 3")
        check(not (isinstance(frame, HeadersFrame) and frame.stream_id == 3), "stream 3 was served after stream 5")
        if isinstance(frame, HeadersFrame) and frame.stream_id == 7:
            # nghttp2 drops such a field block on purpose instead of failing the connection.
            return deviation("HEADERS on stream 3 after stream 5 was ignored; RFC 9113 5.1.1 requires a "
                             "connection error PROTOCOL_ERROR")
        check(frame is None or isinstance(frame, GoAwayFrame) and frame.error_code in (PROTOCOL_ERROR, STREAM_CLOSED),
              f"HEADERS on stream 3 after 5: expected GOAWAY PROTOCOL_ERROR, got {describe(frame)}")
        check(frame is None or conn.wait_closed(), "connection left open after GOAWAY")
        return describe(frame)
    finally:
        conn.close()


def case_frames_on_wrong_streams(ctx):
    """HEADERS/DATA on stream 0, DATA/RST_STREAM/WINDOW_UPDATE... on an idle stream: PROTOCOL_ERROR."""
    results = []
    cases = [
        ("HEADERS on stream 0", lambda c: c.headers(0, c.request_fields(), end_stream=True)),
        ("DATA on stream 0", lambda c: raw_frame(DATA, 0, 0, b"x")),
        ("DATA on an idle stream", lambda c: raw_frame(DATA, END_STREAM, 7, b"x")),
        ("RST_STREAM on an idle stream", lambda c: raw_frame(RST_STREAM, 0, 7, struct.pack(">L", CANCEL))),
        ("RST_STREAM on stream 0", lambda c: raw_frame(RST_STREAM, 0, 0, struct.pack(">L", CANCEL))),
        ("PING on stream 1", lambda c: raw_frame(PING, 0, 1, b"12345678")),
        ("GOAWAY on stream 1", lambda c: raw_frame(GOAWAY, 0, 1, struct.pack(">LL", 0, 0))),
        ("PUSH_PROMISE from a client", lambda c: raw_frame(PUSH_PROMISE, END_HEADERS, 1,
                                                           struct.pack(">L", 2) + c.header_block_for(
                                                               c.request_fields()))),
    ]
    for name, build in cases:
        conn = RawConnection(ctx.port)
        try:
            conn.send(build(conn))
            results.append(f"{name}: " + expect_connection_error(conn, [PROTOCOL_ERROR], name))
        finally:
            conn.close()
    return "\n      ".join([""] + results)


def case_self_dependency(ctx):
    """RFC 9113 5.3.1: a stream depending on itself is a stream error PROTOCOL_ERROR."""
    conn = RawConnection(ctx.port)
    try:
        conn.send(raw_frame(PRIORITY, 0, 1, struct.pack(">LB", 1, 15)))
        return expect_stream_error(conn, 1, [PROTOCOL_ERROR], "PRIORITY of stream 1 on itself")
    finally:
        conn.close()


def case_data_on_closed_stream(ctx):
    """After a request ended, more DATA on it is STREAM_CLOSED (RFC 9113 5.1, half-closed
    (remote) and closed); for a stream long closed the server may also ignore it."""
    # Half-closed (remote): the upstream takes a while, so the stream is still open on the server's side.
    conn = RawConnection(ctx.port)
    try:
        body = chat_body("slow-model")
        fields = _GOOD + [("content-length", str(len(body)))]
        conn.send(conn.headers(1, fields) + raw_frame(DATA, END_STREAM, 1, body) +
                  raw_frame(DATA, END_STREAM, 1, b"more"))
        half_closed = expect_stream_error(conn, 1, [STREAM_CLOSED], "DATA after END_STREAM")
    finally:
        conn.close()
    # Closed: the answer has been sent in full.
    conn = RawConnection(ctx.port)
    try:
        conn.send(conn.headers(1, conn.request_fields(), end_stream=True))
        expect_response(conn, 1)
        frame = conn.next_frame(lambda f: f.stream_id == 1 and "END_STREAM" in f.flags)
        check(isinstance(frame, (DataFrame, HeadersFrame)), f"/health did not end: {describe(frame)}")
        # Frames are handled in order: the answer on stream 3 shows how the late DATA was taken.
        conn.send(raw_frame(DATA, END_STREAM, 1, b"late") + conn.headers(3, conn.request_fields(), end_stream=True))
        frame = conn.next_frame(lambda f: isinstance(f, RstStreamFrame) or f.stream_id == 3)
        if isinstance(frame, RstStreamFrame):
            check(frame.stream_id == 1 and frame.error_code == STREAM_CLOSED, f"late DATA: {describe(frame)}")
            closed = describe(frame)
            expect_response(conn, 3)
        elif isinstance(frame, HeadersFrame):
            check(frame.fields.get(":status") == "200", f"stream 3: {describe(frame)}")
            closed = "ignored, the connection still serves"
        else:
            check(frame is None or isinstance(frame, GoAwayFrame) and frame.error_code in (STREAM_CLOSED,
                                                                                            PROTOCOL_ERROR),
                  f"late DATA on a closed stream: {describe(frame)}")
            closed = describe(frame)
    finally:
        conn.close()
    return f"half-closed: {half_closed}; closed: {closed}"


def case_too_many_streams(ctx):
    """RFC 9113 5.1.2: streams past SETTINGS_MAX_CONCURRENT_STREAMS are refused
    (PROTOCOL_ERROR or REFUSED_STREAM)."""
    conn = RawConnection(ctx.port)
    try:
        limit = conn.server_settings.get(SETTINGS_MAX_CONCURRENT_STREAMS)
        check(limit is not None and limit <= 1000, f"server announced no usable stream limit ({limit})")
        fields = conn.request_fields("POST", "/v1/chat/completions", [("content-type", "application/json")])
        frames = b"".join(conn.headers(2 * i + 1, fields) for i in range(limit + 1))
        conn.send(frames)
        last = 2 * limit + 1
        return f"limit {limit}: " + expect_stream_error(conn, last, [REFUSED_STREAM, PROTOCOL_ERROR],
                                                       f"stream {limit + 1} over the limit")
    finally:
        conn.close()


def case_rapid_reset(ctx):
    """Open and reset streams as fast as possible: the server must end the
    connection with GOAWAY after a bounded number of them."""
    count = 2000
    conn = RawConnection(ctx.port)
    try:
        parts = []
        for i in range(count):
            sid = 2 * i + 1
            parts.append(conn.headers(sid, conn.request_fields("GET", "/v1/models"), end_stream=True))
            parts.append(raw_frame(RST_STREAM, 0, sid, struct.pack(">L", CANCEL)))
        sender = background_send(conn, b"".join(parts))
        frame = conn.next_frame(lambda f: False, 20)
        sender.join(10)
        check(isinstance(frame, GoAwayFrame) or frame is None,
              f"{count} rapid resets did not end the connection: {describe(frame)}")
        if isinstance(frame, GoAwayFrame):
            check(frame.error_code != NO_ERROR, f"rapid resets ended with {describe(frame)}")
            check(frame.last_stream_id < 2 * count - 1, f"every stream was accepted: {describe(frame)}")
        return describe(frame)
    finally:
        conn.close()


def case_reset_after_request(ctx):
    """A client that resets a streaming chat mid-way: the server stays well."""
    conn = RawConnection(ctx.port)
    try:
        body = chat_body("slow-stream-model", stream=True)
        fields = _GOOD + [("content-length", str(len(body)))]
        conn.send(conn.headers(1, fields) + raw_frame(DATA, END_STREAM, 1, body))
        conn.send(raw_frame(RST_STREAM, 0, 1, struct.pack(">L", CANCEL)))
        check(conn.ping_round_trip(), "connection unusable after a client reset")
        conn.send(conn.headers(3, conn.request_fields(), end_stream=True))
        expect_response(conn, 3)
        return "reset accepted, connection still serves"
    finally:
        conn.close()


def read_until_closed(sock, timeout=READ_TIMEOUT):
    """What the server sent before closing; None when it did not close in time."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return None
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    return None


CASES = [
    case_get_health,
    case_post_chat,
    case_post_chat_stream,
    case_multiplexed_streams,
    case_padded_bodies_return_their_window,
    case_bad_preface_http2_like,
    case_bad_preface_garbage,
    case_preface_without_settings,
    case_truncated_preface,
    case_small_window_stream,
    case_oversized_data_frame,
    case_oversized_headers_frame,
    case_bad_length_control_frames,
    case_unknown_frame_types,
    case_malformed_requests,
    case_content_length_mismatch,
    case_bad_hpack,
    case_continuation_misuse,
    case_continuation_flood,
    case_window_update_zero,
    case_window_overflow,
    case_bad_settings,
    case_settings_flood,
    case_settings_many_entries,
    case_ping_flood,
    case_even_stream_id,
    case_decreasing_stream_id,
    case_frames_on_wrong_streams,
    case_self_dependency,
    case_data_on_closed_stream,
    case_too_many_streams,
    case_rapid_reset,
    case_reset_after_request,
]


def server_alive(ctx):
    check(ctx.wardline.alive(), f"wardline exited with status {ctx.wardline.proc.returncode}")
    r = h2_request(ctx.port, "GET", "/health", timeout=10)
    check(r.status == 200, f"/health answered {r.status} afterwards")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("WARDLINE_BIN")
    if not binary:
        print("usage: h2_conformance.py WARDLINE_BINARY (or set WARDLINE_BIN)")
        return 2
    selected = set(sys.argv[2:])
    upstream = fake_upstream.FakeUpstream()
    wardline = fake_upstream.Wardline(binary, upstream.base_url)
    ctx = Context(wardline, upstream)
    passed = failed = 0
    try:
        for case in CASES:
            name = case.__name__[len("case_"):]
            if selected and name not in selected:
                continue
            started = time.monotonic()
            try:
                detail = case(ctx)
                server_alive(ctx)
                passed += 1
                print(f"ok   {name} ({time.monotonic() - started:.1f}s): {detail}", flush=True)
            except Exception as e:  # a case's failure is reported, the next case still runs
                failed += 1
                kind = "" if isinstance(e, CaseFailed) else f"{type(e).__name__}: "
                print(f"FAIL {name}: {kind}{e}", flush=True)
                if not isinstance(e, CaseFailed):
                    traceback.print_exc()
                if not wardline.alive():
                    print(f"wardline died (status {wardline.proc.returncode}); the remaining cases are not run")
                    break
        for text in DEVIATIONS:
            print(f"deviation from RFC 9113: {text}")
        if DEVIATIONS and os.environ.get("WARDLINE_H2_STRICT") == "1":
            failed += len(DEVIATIONS)
        reports = wardline.sanitizer_reports()
        if reports:
            failed += 1
            print("FAIL sanitizer reports in the wardline log:\n  " + "\n  ".join(reports[:20]))
    finally:
        status = wardline.stop()
        if failed:
            print("---- wardline log (last 60 lines) ----")
            print("\n".join(wardline.log().splitlines()[-60:]))
        wardline.cleanup()
        upstream.close()
    if status not in (0, -15):
        failed += 1
        print(f"FAIL wardline ended with status {status} when stopped")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
