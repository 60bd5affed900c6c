#!/usr/bin/env python3
"""Memory of uploads passed through: wardline on the bundled configuration (only its addresses
changed) in front of an upstream that reads and drops request bodies; multipart uploads of a
file to /v1/files over HTTP/1.1 (declared length, and chunked) and HTTP/2, one after another,
with wardline's peak resident memory (VmHWM) before and after. Prints a markdown table.

    bench/upload_memory.py --wardline build-test/wardline [--mib 20]
"""
import argparse
import http.server
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length, te = self.headers.get("content-length"), self.headers.get("transfer-encoding")
        got = 0
        if length:
            left = int(length)
            while left:
                n = len(self.rfile.read(min(left, 1 << 20)))
                if n == 0:
                    break
                left -= n
                got += n
        elif te == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                got += len(self.rfile.read(size))
                self.rfile.readline()
        body = ('{"object":"file","bytes":%d}' % got).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):  # the local model's list of models, which wardline checks
        body = b'{"object":"list","data":[]}'
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config_with(port, upstream):
    with open(os.path.join(ROOT, "config/default.yaml"), encoding="utf-8") as f:
        text = f.read()
    edits = {"bind": f"127.0.0.1:{port}", "upstream_url": f"{upstream}/v1",
             "endpoint": f"{upstream}/v1/chat/completions"}
    for key, value in edits.items():
        text, n = re.subn(rf"(?m)^(  {key}:).*$", rf'\1 "{value}"', text, count=1)
        if n != 1:
            sys.exit(f"upload_memory: no '{key}:' in config/default.yaml")
    return text


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wardline", default=os.path.join(ROOT, "build/wardline"))
    ap.add_argument("--mib", type=int, default=20)
    args = ap.parse_args()

    sink = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    upstream = f"http://127.0.0.1:{sink.server_address[1]}"
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        cfg = os.path.join(tmp, "wardline.yaml")
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(config_with(port, upstream))
        data = os.path.join(tmp, "upload.bin")
        with open(data, "wb") as f:
            f.write(os.urandom(args.mib * 1024 * 1024))
        log = open(os.path.join(tmp, "wardline.log"), "w")
        proc = subprocess.Popen([args.wardline, "--config", cfg], stdout=log, stderr=log)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            url = f"http://127.0.0.1:{port}/v1/files"
            rows = []
            for name, extra in (("HTTP/1.1, declared length", []),
                                ("HTTP/1.1, chunked", ["-H", "transfer-encoding: chunked"]),
                                ("HTTP/2", ["--http2-prior-knowledge"])):
                before = peak_kib(proc.pid)
                start = time.monotonic()
                out = subprocess.run(["curl", "-sS", "-F", "purpose=batch", "-F", f"file=@{data}", *extra, url],
                                     capture_output=True, text=True, timeout=120)
                seconds = time.monotonic() - start
                after = peak_kib(proc.pid)
                got = re.search(r'"bytes":(\d+)', out.stdout)
                if not got or int(got.group(1)) < args.mib * 1024 * 1024:
                    sys.exit(f"upload_memory: {name}: the upstream got {out.stdout or out.stderr}")
                rows.append((name, before, after, seconds))
        finally:
            proc.terminate()
            proc.wait(timeout=15)
    print(f"| {args.mib} MiB multipart upload to /v1/files | peak RSS before | peak RSS after | growth | time |")
    print("|---|--:|--:|--:|--:|")
    for name, before, after, seconds in rows:
        print(f"| {name} | {before / 1024:.1f} MiB | {after / 1024:.1f} MiB | {(after - before) / 1024:.2f} MiB "
              f"| {seconds:.2f} s |")


if __name__ == "__main__":
    main()
