#!/usr/bin/env python3
"""A real Prometheus scrapes wardline's /metrics while chats pass through it.

    prometheus_scrape.py WARDLINE_BINARY      (or WARDLINE_BIN in the environment)

Starts the fake upstream of fake_upstream.py, wardline in front of it, and
Debian's prometheus on free loopback ports, scraping wardline every second into
a throwaway storage directory. Sends non-streaming and streaming chats to the
remote road, waits until Prometheus has scraped after the last answer, and asks
Prometheus's query API for the counters: requests processed, both duration
histograms' counts, the tokens the fake reported and a model name that needs
escaping in a label. Then `promtool check metrics` lints the page wardline
serves. prometheus and promtool come from
scripts/setup.sh test; without them the test fails.
"""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_upstream  # noqa: E402

TIME_LIMIT = 100  # seconds for the whole run; the CTest timeout is larger so that clean-up runs
START_LIMIT = 60.0  # seconds for Prometheus to open its storage and answer /-/ready
SCRAPE_LIMIT = 30.0  # seconds for a scrape that follows an event
POLL = 0.2

NON_STREAMED = 6
STREAMED = 4
SENT = NON_STREAMED + STREAMED
# One whole chat names a model whose label value needs every escape of the text
# format and carries bytes that pass unescaped; Prometheus must read it back as sent.
ODD_MODEL = 'odd "quoted" back\\slash\nnew line\ttab\rreturn \u00fc \u0000nul'
SENDERS = 3  # chats in flight at once

PROMETHEUS_CONFIG = """global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1m
scrape_configs:
  - job_name: wardline
    metrics_path: /metrics
    static_configs:
      - targets: ["127.0.0.1:{port}"]
"""


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, cond, name, detail=""):
        if cond:
            self.passed += 1
            print(f"ok   {name}")
        else:
            self.failed += 1
            print(f"FAIL {name}" + (f": {detail}" if detail else ""))
        return cond


class Prometheus:
    """A prometheus process on a free loopback port scraping one target; only the
    scrape target is configured, so it reaches nothing else."""

    def __init__(self, binary, work, target_port):
        self.dir = work
        self.log_path = os.path.join(work, "prometheus.log")
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(PROMETHEUS_CONFIG.format(port=target_port))
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env["NO_PROXY"] = "127.0.0.1,localhost"
        env["GOMAXPROCS"] = "2"
        self.proc = None
        for attempt in range(3):
            self.port = fake_upstream.free_port()
            storage = os.path.join(work, f"data{attempt}")
            log = open(self.log_path, "ab")
            self.proc = subprocess.Popen(
                [binary, f"--config.file={config}", f"--storage.tsdb.path={storage}",
                 f"--web.listen-address=127.0.0.1:{self.port}", "--storage.tsdb.retention.time=1h"],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=work, env=env)
            log.close()
            try:
                if self._wait_ready():
                    return
            except BaseException:  # stopped or out of time while it starts: it must not outlive the test
                self.stop()
                raise
            self.stop()
        raise RuntimeError("prometheus did not start; log:\n" + self.log())

    def _wait_ready(self):
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                status, _ = self._get("/-/ready")
                if status == 200:
                    return True
            except OSError:
                pass
            time.sleep(POLL)
        return False

    def _get(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def _instant(self, expr, at):
        """The samples of an instant query, evaluated at `at` (seconds) when given."""
        params = {"query": expr}
        if at is not None:
            params["time"] = f"{at:.3f}"
        status, body = self._get("/api/v1/query?" + urllib.parse.urlencode(params))
        answer = json.loads(body)
        if status != 200 or answer.get("status") != "success":
            raise RuntimeError(f"query {expr!r}: {status} {body[:300]!r}")
        return answer["data"]["result"]

    def query(self, expr, at=None):
        """The one sample of a query as (timestamp, float), or None when there is none."""
        result = self._instant(expr, at)
        if not result:
            return None
        if len(result) != 1:
            raise RuntimeError(f"query {expr!r} yields {len(result)} series: {result}")
        ts, value = result[0]["value"]
        return float(ts), float(value)

    def series(self, expr, label, at):
        """The samples of a query at `at` as {value of `label`: float}."""
        return {r["metric"].get(label): float(r["value"][1]) for r in self._instant(expr, at)}

    def wait_for_scrape(self, after, settled):
        """The time of the first successful scrape that started after `after` (wall
        clock) and for which `settled(at)` holds, or None past SCRAPE_LIMIT."""
        deadline = time.monotonic() + SCRAPE_LIMIT
        while time.monotonic() < deadline:
            # timestamp() gives the sample's own time only for a plain selector.
            last = self.query('timestamp(up{job="wardline"})')
            if last is not None and last[1] > after:
                at = last[1]
                up = self.query('up{job="wardline"}', at)
                if up is not None and up[1] == 1 and settled(at):
                    return at
            time.sleep(POLL)
        return None

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def chat(port, model, stream):
    """Sends one chat to the remote road; returns (status, x-wardline-route, body)."""
    body = json.dumps({
        "model": model,
        "stream": stream,
        "messages": [{"role": "user", "content": "Explain how this service scales."}],
    })
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.request("POST", "/v1/chat/completions", body, {"content-type": "application/json"})
        response = conn.getresponse()
        return response.status, response.getheader("x-wardline-route"), response.read()
    finally:
        conn.close()


def send_chats(port):
    """Sends the chats SENDERS at a time; returns the answers that were not a
    200 from the remote road with the whole body."""
    model = fake_upstream.UPSTREAM_MODEL
    kinds = [(ODD_MODEL, False)] + [(model, False)] * (NON_STREAMED - 1) + [(model, True)] * STREAMED
    wrong = []
    lock = threading.Lock()

    def sender(mine):
        for model, stream in mine:
            try:
                status, route, body = chat(port, model, stream)
                want = fake_upstream.client_stream_body(model) if stream else fake_upstream.completion_body(model)
                ok = status == 200 and route == "remote" and body == want
                detail = f"stream={stream} status={status} route={route} body={body[:200]!r}"
            except OSError as e:
                ok, detail = False, f"stream={stream}: {e}"
            if not ok:
                with lock:
                    wrong.append(detail)

    threads = [threading.Thread(target=sender, args=(kinds[i::SENDERS],)) for i in range(SENDERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return wrong


def fetch_metrics(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/metrics")
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def run(binary, work, prometheus_bin, promtool_bin):
    res = Results()
    upstream = fake_upstream.FakeUpstream()
    wardline = None
    prometheus = None
    try:
        wardline = fake_upstream.Wardline(binary, upstream.base_url)
        prometheus = Prometheus(prometheus_bin, work, wardline.port)

        def value(expr, at):
            got = prometheus.query(expr, at)
            return None if got is None else got[1]

        # A scrape before any chat: the target is up and the counter exists at zero.
        started = time.time()
        first = prometheus.wait_for_scrape(started - 60, lambda at: True)
        if not res.check(first is not None, "Prometheus scrapes wardline's /metrics (up == 1)",
                         f"no successful scrape in {SCRAPE_LIMIT}s"):
            return res
        res.check(value("wardline_requests_processed_total", first) == 0,
                  "before any chat the processed counter is scraped at 0",
                  str(prometheus.query("wardline_requests_processed_total", first)))

        wrong = send_chats(wardline.port)
        done = time.time()
        res.check(not wrong, f"{NON_STREAMED} whole and {STREAMED} streamed chats answered by the remote road",
                  "; ".join(wrong[:3]))

        # A streamed exchange ends when wardline drops its stream, which may come just after
        # the client read the last chunk: wait for a scrape that saw nothing in flight.
        at = prometheus.wait_for_scrape(
            done, lambda t: value("wardline_requests_in_flight", t) == 0 and value("wardline_streams_open", t) == 0)
        if not res.check(at is not None, "Prometheus scraped after the last answer with nothing in flight",
                         f"last in flight: {prometheus.query('wardline_requests_in_flight')}"):
            return res
        cases = [
            ("wardline_requests_processed_total", SENT),
            ("sum(wardline_request_duration_seconds_count)", SENT),
            ("sum(wardline_head_duration_seconds_count)", SENT),
            ('wardline_request_duration_seconds_count{route="remote"}', SENT),
            ('wardline_request_duration_seconds_bucket{route="remote",le="+Inf"}', SENT),
            ('wardline_requests_total{side="remote"}', NON_STREAMED),
            ('wardline_stream_requests_total{side="remote"}', STREAMED),
            ('wardline_input_tokens_total{side="remote"}', NON_STREAMED * fake_upstream.USAGE["prompt_tokens"]),
            ('wardline_stream_output_tokens_total{side="remote"}',
             STREAMED * fake_upstream.STREAM_USAGE["completion_tokens"]),
        ]
        for expr, want in cases:
            got = value(expr, at)
            res.check(got == want, f"Prometheus reads {expr} == {want}", f"got {got}")

        per_model = prometheus.series("wardline_model_requests_total", "model", at)
        want_models = {fake_upstream.UPSTREAM_MODEL: NON_STREAMED - 1, ODD_MODEL: 1}
        res.check(per_model == want_models, "Prometheus reads the per-model series with the model names as sent",
                  f"got {per_model}")

        status, page = fetch_metrics(wardline.port)
        lint = subprocess.run([promtool_bin, "check", "metrics"], input=page, capture_output=True, timeout=60)
        problems = (lint.stdout + lint.stderr).decode("utf-8", "replace").strip()
        res.check(status == 200 and lint.returncode == 0 and not problems,
                  "promtool check metrics passes the page", f"status {status}, exit {lint.returncode}: {problems}")

        reports = wardline.sanitizer_reports()
        res.check(wardline.alive() and not reports, "wardline stayed up with a clean log", "; ".join(reports[:3]))
        res.check(prometheus.proc.poll() is None, "prometheus stayed up")
        return res
    finally:
        if res.failed:
            if prometheus is not None:
                print("---- prometheus log (last 20 lines) ----")
                print("\n".join(prometheus.log().splitlines()[-20:]))
            if wardline is not None:
                print("---- wardline log (last 20 lines) ----")
                print("\n".join(wardline.log().splitlines()[-20:]))
        if prometheus is not None:
            prometheus.stop()
        if wardline is not None:
            wardline.cleanup()
        upstream.close()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("WARDLINE_BIN")
    if not binary:
        print("usage: prometheus_scrape.py WARDLINE_BINARY (or set WARDLINE_BIN)")
        return 2
    prometheus_bin = shutil.which("prometheus")
    promtool_bin = shutil.which("promtool")
    if not prometheus_bin or not promtool_bin:
        print("FAIL: prometheus and promtool are needed; scripts/setup.sh test installs Debian's prometheus package")
        return 1

    def out_of_time(*_):
        raise TimeoutError(f"the test ran longer than {TIME_LIMIT}s")

    def stopped(signum, _):
        raise SystemExit(f"stopped by signal {signum}")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, stopped)
    signal.alarm(TIME_LIMIT)
    began = time.monotonic()
    work = tempfile.mkdtemp(prefix="wardline-prometheus-")
    try:
        res = run(binary, work, prometheus_bin, promtool_bin)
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
