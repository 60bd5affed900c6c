#!/usr/bin/env python3
"""Memory of local streams that send one endless line.

A fake local chat-completions server (in this process, on loopback) answers
every stream with its head and then one "data:" line of the given size that
never gets its line feed, sent in 64 KiB pieces, and then ends the body.
wardline, run from the given binary with that server as `llm.endpoint`, gets
that many such streams at once on one road, the clients reading as fast as
they can:

- the chat road: POST /v1/chat/completions, the local bytes passed through;
- the Responses road: POST /v1/responses, translated into Responses events.

Both requests name the local model. Each road gets a wardline process of its
own; the figure is its peak resident memory (VmHWM in /proc/PID/status) when
it is idle and after the streams. Loopback only; it prints a markdown table.

    bench/stream_line_memory.py --wardline build-test/wardline [--mib 100] [--streams 3]
"""

import argparse
import asyncio
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

LOCAL_MODEL = "bench-local"
PIECE = 64 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


class FakeLocal:
    """Answers each chat stream with one line of `size` bytes that never ends."""

    def __init__(self, size):
        self.size = size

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
                start = b'data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"'
                writer.write(b"%x\r\n%s\r\n" % (len(start), start))
                piece = b"a" * PIECE
                sent = len(start)
                while sent < self.size:
                    part = piece[: min(PIECE, self.size - sent)]
                    writer.write(b"%x\r\n%s\r\n" % (len(part), part))
                    await writer.drain()
                    sent += len(part)
                writer.write(b"0\r\n\r\n")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()


async def stream(port, path, body):
    """One streamed request read to its end; the bytes read and the last 4 KiB of them."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    data = json.dumps(body).encode()
    writer.write(b"POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\nconnection: close\r\n"
                 b"content-length: %d\r\n\r\n%s" % (path.encode(), len(data), data))
    await writer.drain()
    total = 0
    tail = b""
    while True:
        chunk = await reader.read(PIECE)
        if not chunk:
            break
        total += len(chunk)
        tail = (tail + chunk)[-4096:]
    writer.close()
    return total, tail


def last_event(tail):
    events = re.findall(rb"event: ([a-z_.]+)", tail)
    return events[-1].decode() if events else "-"


async def run_road(binary, local_port, path, body, streams):
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "wardline.yaml")
        with open(config, "w") as f:
            f.write(f'server: {{bind: "127.0.0.1:{port}"}}\n'
                    f'llm: {{endpoint: "http://127.0.0.1:{local_port}/v1/chat/completions", model: "{LOCAL_MODEL}"}}\n'
                    'routing: {fast_local_intents: []}\nlogging: {level: "warn"}\nledger: {enabled: false}\n')
        proc = subprocess.Popen([binary, "--config", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    _, writer = await asyncio.open_connection("127.0.0.1", port)
                    writer.close()
                    break
                except OSError:
                    await asyncio.sleep(0.05)
            idle = peak_kib(proc.pid)
            start = time.monotonic()
            results = await asyncio.gather(*(stream(port, path, body) for _ in range(streams)))
            seconds = time.monotonic() - start
            peak = peak_kib(proc.pid)
        finally:
            proc.terminate()
            proc.wait(timeout=15)
    return idle, peak, seconds, results


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wardline", required=True)
    parser.add_argument("--mib", type=int, default=100, help="size of each stream's line")
    parser.add_argument("--streams", type=int, default=3, help="streams at once")
    args = parser.parse_args()

    local = FakeLocal(args.mib * 1024 * 1024)
    server = await asyncio.start_server(local.handle, "127.0.0.1", 0)
    local_port = server.sockets[0].getsockname()[1]
    roads = {
        "chat": ("/v1/chat/completions",
                 {"model": LOCAL_MODEL, "stream": True, "messages": [{"role": "user", "content": "hi"}]}),
        "Responses": ("/v1/responses", {"model": LOCAL_MODEL, "stream": True, "input": "hi"}),
    }
    rows = []
    for name, (path, body) in roads.items():
        idle, peak, seconds, results = await run_road(args.wardline, local_port, path, body, args.streams)
        read = sum(total for total, _ in results) / (1024 * 1024)
        ending = ", ".join(sorted({last_event(tail) for _, tail in results})) if name == "Responses" else "-"
        rows.append((name, idle, peak, read, ending, seconds))
    server.close()
    print(f"{args.streams} local streams at once, each one line of {args.mib} MiB without a line feed "
          f"({args.wardline}):\n")
    print("| road | VmHWM idle | VmHWM after | growth | read by the clients | last event | time |")
    print("|---|--:|--:|--:|--:|---|--:|")
    for name, idle, peak, read, ending, seconds in rows:
        print(f"| {name} | {idle / 1024:.1f} MiB | {peak / 1024:.1f} MiB | {(peak - idle) / 1024:.1f} MiB "
              f"| {read:.1f} MiB | {ending} | {seconds:.1f} s |")


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
