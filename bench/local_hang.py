#!/usr/bin/env python3
"""How many requests wait out the head timeout while the local chat endpoint hangs.

A fake local model server (in this process) lists its models at once but
never answers a chat completion, as a llama.cpp server with every slot busy
does; a fake remote upstream answers every chat request at once. wardline, run
from each given binary on the bundled configuration (only its addresses and
`llm.head_timeout_secs` changed), stands in front of both. The client sends a
short shell question, which the bundled careful router sends to the local
model, N times at a fixed rate, each on its own connection, and notes how long
each took and its route. A request that went local waits the whole head time
limit before it goes remote (route `fallback-remote`); one that the back-off
sent remote at once takes milliseconds (route `remote`).

Loopback only; it prints one markdown table row per binary.

    bench/local_hang.py --wardline before=/path/to/older/wardline \\
                        --wardline after=build-test/wardline [--requests 48 --rate 4]
"""

import argparse
import http.client
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUESTION = "how do i list hidden files"  # SHELL 0.85 for the careful router (docs/ROUTING.md)
REMOTE_ANSWER = json.dumps({
    "id": "remote", "object": "chat.completion", "created": 1, "model": "gpt-4o",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "ls -a"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 9, "completion_tokens": 2},
}).encode()


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, key):
        with self.lock:
            self.values[key] = self.values.get(key, 0) + 1

    def get(self, key):
        with self.lock:
            return self.values.get(key, 0)

    def reset(self):
        with self.lock:
            self.values = {}


LOCAL = Counts()


class HungLocal(http.server.BaseHTTPRequestHandler):
    """Lists its models; holds every chat request until the caller gives up."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        LOCAL.add("models")
        body = b'{"object":"list","data":[{"id":"bench-local","object":"model"}]}'
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))) or b"{}")
        texts = [m.get("content") for m in body.get("messages", []) if isinstance(m, dict)]
        LOCAL.add("requests" if QUESTION in texts else "chat checks")
        # Nothing is sent; the connection ends when the caller closes it.
        self.close_connection = True
        self.connection.settimeout(600)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    def log_message(self, *args):
        pass


class Remote(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(REMOTE_ANSWER)))
        self.end_headers()
        self.wfile.write(REMOTE_ANSWER)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # Requests released together reach the remote at once: the default
    # backlog of 5 would drop their connections and retry each after 1 s.
    request_queue_size = 128


def serve(handler):
    server = Server(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config_with(port, remote, local, head_timeout):
    with open(os.path.join(ROOT, "config/default.yaml"), encoding="utf-8") as f:
        text = f.read()
    edits = {"bind": f'"127.0.0.1:{port}"', "upstream_url": f'"{remote}/v1"',
             "endpoint": f'"{local}/v1/chat/completions"', "head_timeout_secs": str(head_timeout)}
    for key, value in edits.items():
        text, n = re.subn(rf"(?m)^(  {key}:).*$", rf"\1 {value}", text, count=1)
        if n != 1:
            sys.exit(f"local_hang: no '{key}:' in config/default.yaml")
    return text


def health(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        c.request("GET", "/health")
        return json.loads(c.getresponse().read())
    except (OSError, ValueError):
        return None


def one_request(port, results, index):
    body = json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": QUESTION}]})
    start = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("POST", "/v1/chat/completions", body, {"content-type": "application/json"})
        answer = c.getresponse()
        answer.read()
        results[index] = (time.monotonic() - start, answer.status, answer.getheader("x-wardline-route", "?"))
        c.close()
    except OSError as e:
        results[index] = (time.monotonic() - start, 0, f"failed: {e}")


def measure(name, binary, args, remote, local):
    LOCAL.reset()
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "wardline.yaml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(config_with(port, remote, local, args.head_timeout))
        log = open(os.path.join(tmp, "wardline.log"), "w", encoding="utf-8")
        proc = subprocess.Popen([binary, "--config", config], stdout=log, stderr=subprocess.STDOUT, cwd=tmp)
        try:
            # Up and past its start-up check, which finds the models list.
            deadline = time.monotonic() + 20
            while (h := health(port)) is None or h.get("local") == "unknown":
                if time.monotonic() > deadline or proc.poll() is not None:
                    sys.exit(f"local_hang: {name} did not start (health {h})")
                time.sleep(0.05)
            results = [None] * args.requests
            threads = []
            start = time.monotonic()
            for i in range(args.requests):
                delay = start + i / args.rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                t = threading.Thread(target=one_request, args=(port, results, i))
                t.start()
                threads.append(t)
            for t in threads:
                t.join()
            checks = (LOCAL.get("models") - 1, LOCAL.get("chat checks"))
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            log.close()
    waited = sum(1 for r in results if r[0] >= args.head_timeout - 0.5)
    routes = {}
    for r in results:
        routes[r[2]] = routes.get(r[2], 0) + 1
    failed = sum(1 for r in results if r[1] != 200)
    return (f"| {name} | {args.requests} | **{waited}** | {routes.get('fallback-remote', 0)} | "
            f"{routes.get('remote', 0)} | {routes.get('fast-local', 0)} | {failed} | {LOCAL.get('requests')} | "
            f"{checks[0]} | {checks[1]} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wardline", action="append", required=True, metavar="NAME=PATH",
                        help="a binary to measure, with the name its row gets (repeatable)")
    parser.add_argument("--requests", type=int, default=48)
    parser.add_argument("--rate", type=float, default=4.0, help="requests per second")
    parser.add_argument("--head-timeout", type=int, default=10, help="llm.head_timeout_secs, seconds")
    args = parser.parse_args()

    _, remote = serve(Remote)
    _, local = serve(HungLocal)
    rows = []
    for given in args.wardline:
        name, _, path = given.rpartition("=")
        rows.append(measure(name or path, os.path.abspath(path), args, remote, local))
    print(f"{args.requests} shell questions at {args.rate:g}/s, local chat endpoint hung, models list answering, "
          f"head timeout {args.head_timeout} s:\n")
    print("| binary | requests | waited the head timeout | fallback-remote | remote | fast-local | not 200 | "
          "chat requests the local server got | models checks after start-up | chat checks |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        print(row)


if __name__ == "__main__":
    main()
