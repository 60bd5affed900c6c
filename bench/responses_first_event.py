#!/usr/bin/env python3
"""How long the first token of a local stream takes to cross wardline.

A fake local chat-completions server (in this process) answers every stream
with its head, then, after a pause, its first content event, noting the
monotonic time just before writing it; wardline, run from the given binary
with that server as `llm.endpoint`, carries the stream to a client (also in
this process) that notes when the first token's event arrives. The figure is
the difference of the two times, for

- the chat road: POST /v1/chat/completions, the local event passed through
  (the first "data:" line with content), and
- the Responses road: POST /v1/responses, translated into the Responses
  events (the first "response.output_text.delta"), and
- the Messages road: POST /v1/messages, translated into the Messages events
  (the first "text_delta").

All requests name the local model, so all take the same local road. Loopback
only, a bounded number of requests; it prints a markdown table.

    bench/responses_first_event.py --wardline build-test/wardline [--requests 200]
"""

import argparse
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LOCAL_MODEL = "bench-local"
PAUSE_S = 0.005  # between the head and the first token
TOKENS = 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeLocal:
    """Answers each chat stream; `first_sent` holds the write time of each first token, by request."""

    def __init__(self):
        self.first_sent = []

    async def handle(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                body = await reader.readexactly(length)
                if b"/models" in head.split(b"\r\n", 1)[0]:
                    answer = b'{"object":"list","data":[]}'
                    writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s"
                                 % (len(answer), answer))
                    await writer.drain()
                    continue
                json.loads(body)
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n")
                await writer.drain()
                await asyncio.sleep(PAUSE_S)
                for i in range(TOKENS):
                    event = ('data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,'
                             '"delta":{"content":"tok%d "},"finish_reason":null}]}\n\n' % i).encode()
                    if i == 0:
                        self.first_sent.append(time.monotonic_ns())
                    writer.write(b"%x\r\n%s\r\n" % (len(event), event))
                    await writer.drain()
                tail = (b'data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n'
                        b'data: {"id":"c","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":8}}\n\n'
                        b"data: [DONE]\n\n")
                writer.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(tail), tail))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()


async def first_token(port, path, body, marker):
    """Sends one streamed request; returns the arrival time of the chunk holding `marker`."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    data = json.dumps(body).encode()
    writer.write(b"POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                 b"content-length: %d\r\n\r\n%s" % (path.encode(), len(data), data))
    await writer.drain()
    seen = b""
    arrived = None
    while True:
        chunk = await reader.read(65536)
        if not chunk:
            break
        if arrived is None:
            seen += chunk
            if marker in seen:
                arrived = time.monotonic_ns()
        if chunk.endswith(b"0\r\n\r\n"):
            break
    writer.close()
    return arrived


def summary(values_us):
    values = sorted(values_us)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return "%.0f | %.0f | %.0f | %.0f" % (statistics.median(values), pick(0.9), pick(0.99), values[-1])


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wardline", required=True)
    parser.add_argument("--requests", type=int, default=200)
    args = parser.parse_args()

    local = FakeLocal()
    server = await asyncio.start_server(local.handle, "127.0.0.1", 0)
    local_port = server.sockets[0].getsockname()[1]
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "wardline.yaml")
        with open(config, "w") as f:
            f.write(f'server: {{bind: "127.0.0.1:{port}"}}\n'
                    f'llm: {{endpoint: "http://127.0.0.1:{local_port}/v1/chat/completions", model: "{LOCAL_MODEL}"}}\n'
                    'routing: {fast_local_intents: []}\nlogging: {level: "warn"}\n')
        proc = subprocess.Popen([args.wardline, "--config", config], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    reader, writer = await asyncio.open_connection("127.0.0.1", port)
                    writer.close()
                    break
                except OSError:
                    await asyncio.sleep(0.05)
            roads = {
                "chat (passed through)": ("/v1/chat/completions",
                                          {"model": LOCAL_MODEL, "stream": True,
                                           "messages": [{"role": "user", "content": "hi"}]}, b'"content":"tok0 '),
                "Responses (translated)": ("/v1/responses",
                                           {"model": LOCAL_MODEL, "stream": True, "input": "hi"},
                                           b"response.output_text.delta"),
                "Messages (translated)": ("/v1/messages",
                                          {"model": LOCAL_MODEL, "stream": True, "max_tokens": 256,
                                           "messages": [{"role": "user", "content": "hi"}]},
                                          b'"text":"tok0 '),
            }
            results = {}
            for name, (path, body, marker) in roads.items():
                figures = []
                for _ in range(args.requests):
                    before = len(local.first_sent)
                    arrived = await first_token(port, path, body, marker)
                    if arrived is None or len(local.first_sent) != before + 1:
                        sys.exit(f"{name}: the first token did not arrive")
                    figures.append((arrived - local.first_sent[-1]) / 1000)
                results[name] = figures
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            # wardline's pooled connections end with it; their handlers return on the end of file.
            await asyncio.sleep(0.2)
            server.close()
    print(f"First token's event, from the local server's write to the client's read, {args.requests} streams "
          "each (µs):\n")
    print("| road | p50 | p90 | p99 | max |\n|---|---|---|---|---|")
    for name, figures in results.items():
        print(f"| {name} | {summary(figures)} |")


if __name__ == "__main__":
    asyncio.run(main())
