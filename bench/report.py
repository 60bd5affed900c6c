#!/usr/bin/python3
"""Results of bench/run.sh: records one measurement at a time, then builds the report.

  report.py add RESULTS KIND RAWFILE key=value...   parse a tool's output (wrk, h2load, stream,
                                                     slow) and append one JSON line to RESULTS
  report.py meta FILE key=value...                   write the run's description as JSON
  report.py report RESULTS META --markdown FILE --plot-data FILE [--docs FILE --plot-name NAME]
                                                     print the table, write it and the plot data

Figures are medians over the repetitions. "Added" figures are taken per repetition (through the
proxy minus direct, measured minutes apart at most) and then their median is shown.
The columns: direct, nginx, wardline (the bundled configuration) and wardline-quiet (no INFO line
per request, classifier kept off the local model); "before", another binary measured in a few runs
only, appears in the before/after table alone. Standard library only.
"""

import argparse
import json
import re
import statistics
import sys

TARGETS = ("direct", "nginx", "wardline", "wardline-quiet")


def convert(value):
    for cast in (int, float):
        try:
            return cast(value)
        except ValueError:
            pass
    return value


def parse_pairs(pairs):
    out = {}
    for pair in pairs:
        key, _, value = pair.partition("=")
        out[key] = convert(value)
    return out


# ------------------------------------------------------------------ parsing tool output

def parse_wrk(text):
    for line in text.splitlines():
        if line.startswith("BENCH_RESULT "):
            return json.loads(line[len("BENCH_RESULT "):])
    raise ValueError("no BENCH_RESULT line")


def to_us(value, unit):
    return float(value) * {"us": 1, "ms": 1e3, "s": 1e6}[unit]


def parse_h2load(text):
    m = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", text)
    r = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", text)
    if not m or not r:
        raise ValueError("no h2load summary")
    data = {"rps": float(m.group(3)), "total": int(r.group(1)), "done": int(r.group(3)),
            "succeeded": int(r.group(4)), "failed": int(r.group(5)), "errored": int(r.group(6)),
            "timeout": int(r.group(7))}
    s = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    if s:
        data["status_2xx"] = int(s.group(1))
        data["status_other"] = sum(int(s.group(i)) for i in (2, 3, 4))
    t = re.search(r"time for request:\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)", text)
    if t:
        data["mean_us"] = to_us(t.group(5), t.group(6))
    return data


def parse_json_line(text):
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise ValueError("no JSON summary")


PARSERS = {"wrk": parse_wrk, "h2load": parse_h2load, "stream": parse_json_line, "slow": parse_json_line}


def cmd_add(args):
    record = {"kind": args.kind, **parse_pairs(args.pairs)}
    with open(args.raw, encoding="utf-8", errors="replace") as f:
        text = f.read()
    try:
        record["data"] = PARSERS[args.kind](text)
    except (ValueError, KeyError, json.JSONDecodeError) as e:
        record["data"] = None
        record["error"] = f"{e}: {text.strip()[-300:]}"
        print(f"bench: {args.kind} {record.get('target')}: {record['error']}", file=sys.stderr)
    with open(args.results, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def cmd_meta(args):
    meta = parse_pairs(args.pairs)
    counts = meta.get("fake_counts")
    try:
        meta["fake_counts"] = json.loads(counts) if isinstance(counts, str) and counts else None
    except json.JSONDecodeError:
        meta["fake_counts"] = None
    with open(args.file, "w", encoding="utf-8") as f:
        json.dump(meta, f, indent=1)


# ------------------------------------------------------------------ aggregation

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


class Figures:
    """Per-target figures, each the median (or max, where said) over the repetitions."""

    def __init__(self, records):
        self.by = {}
        for r in records:
            if r.get("died"):
                continue  # the target stopped during this run: its figures mean nothing
            self.by.setdefault(r["kind"], []).append(r)

    def wrk(self, size, conc, target):
        return [r for r in self.by.get("wrk", [])
                if r["size"] == size and r["conc"] == conc and r["target"] == target and r["data"]]

    def wrk_metric(self, size, conc, target, metric):
        return median(metric(r) for r in self.wrk(size, conc, target))

    def wrk_added(self, size, conc, target, pct):
        direct = {r["rep"]: r["data"]["latency_us"][pct] for r in self.wrk(size, conc, "direct")}
        return median(r["data"]["latency_us"][pct] - direct[r["rep"]]
                      for r in self.wrk(size, conc, target) if r["rep"] in direct)

    def stream(self, target):
        return [r for r in self.by.get("stream", []) if r["target"] == target and r["data"]]

    def stream_added(self, target, pct):
        direct = {r["rep"]: r["data"]["first_event_us"][pct] for r in self.stream("direct")}
        return median(r["data"]["first_event_us"][pct] - direct[r["rep"]]
                      for r in self.stream(target) if r["rep"] in direct)

    def h2(self, target):
        return [r for r in self.by.get("h2load", []) if r["target"] == target and r["data"]]

    def slow(self, target):
        found = [r for r in self.by.get("slow", []) if r["target"] == target and r["data"]]
        return found[0] if found else None


def rps(r):
    d = r["data"]
    return d["requests"] / (d["duration_us"] / 1e6) if d["duration_us"] else None


def errors(r):
    return sum(r["data"]["errors"].values())


def largest_gap_ms(stream_records):
    """Largest (arrival gap - send gap) between consecutive events over every stream."""
    gaps = [r["data"]["gap_excess_us"]["max"] for r in stream_records]
    return max(gaps) / 1e3 if gaps else None


def slow_open_s(meta):
    """Seconds over which the slow streams are opened."""
    batches = -(-meta["slow_streams"] // meta["ramp_batch"])  # the last batch goes out without a wait
    return (batches - 1) * meta["ramp_ms"] / 1e3


def cpu_us_per_request(r, key="cpu_ticks"):
    requests = r["data"]["requests"] if r["kind"] == "wrk" else r["data"]["done"]
    if not requests or r[key] < 0:
        return None
    return r[key] / r["clk_tck"] * 1e6 / requests


# ------------------------------------------------------------------ formatting

def fmt(value, unit):
    if value is None:
        return "—"
    if isinstance(value, str):
        return value
    if unit == "req/s":
        return f"{value:,.0f}"
    if unit in ("µs",):
        return f"{value:,.0f}" if abs(value) >= 10 else f"{value:.1f}"
    if unit in ("ms", "MiB", "KiB"):
        return f"{value:,.2f}" if abs(value) < 100 else f"{value:,.0f}"
    if unit == "count":
        return f"{value:,.0f}"
    return f"{value}"


def ratio(a, b):
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)) or b == 0:
        return "—"
    return f"{a / b:.2f}"


class Table:
    def __init__(self, ran):
        self.ran = ran
        self.rows = []

    def section(self, title):
        self.rows.append(("section", title))

    # Ratios: "wn" both wardline columns ÷ nginx, "wd" wardline ÷ direct, "nd" nginx ÷ direct.
    def row(self, label, unit, values, ratios=("wn", "wd", "nd")):
        self.rows.append(("row", label, unit, values, ratios))

    def markdown(self):
        lines = ["| measurement | unit | direct | nginx | wardline | wardline-quiet | wardline ÷ nginx "
                 "| wardline-quiet ÷ nginx | wardline ÷ direct | nginx ÷ direct |",
                 "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|"]
        for entry in self.rows:
            if entry[0] == "section":
                lines.append(f"| **{entry[1]}** | | | | | | | | | |")
                continue
            _, label, unit, values, ratios = entry
            cells = [fmt(values.get(t), unit) if t in self.ran else "not run" for t in TARGETS]
            d, n, w, q = (values.get(t) for t in TARGETS)
            r = {"wn": ratio(w, n), "qn": ratio(q, n), "wd": ratio(w, d), "nd": ratio(n, d)}
            shown = set(ratios) | ({"qn"} if "wn" in ratios else set())
            lines.append(f"| {label} | {unit} | " + " | ".join(cells) + " | "
                         + " | ".join(r[k] if k in shown else "—" for k in ("wn", "qn", "wd", "nd")) + " |")
        return "\n".join(lines)


def build(figures, meta):
    ran = set(meta.get("targets", "").split())
    table = Table(ran)
    per = lambda fn: {t: fn(t) for t in TARGETS if t in ran}  # noqa: E731
    targets_check = []

    for size, label in (("2k", "2 KB"), ("200k", "200 KB")):
        if not any(figures.wrk(size, c, t) for c in (1, 16, 64) for t in ran):
            continue
        table.section(f"non-streaming chat request, {label} (wrk, HTTP/1.1)")
        for c in (1, 16, 64):
            table.row(f"requests/s, {c} connection{'s' if c > 1 else ''}", "req/s",
                      per(lambda t: figures.wrk_metric(size, c, t, rps)))
        for c in (1, 16):
            for pct in ("p50", "p99"):
                table.row(f"latency {pct}, {c} connection{'s' if c > 1 else ''}", "µs",
                          per(lambda t: figures.wrk_metric(size, c, t, lambda r: r["data"]["latency_us"][pct])))
        for c in (1, 16):
            for pct in ("p50", "p99"):
                table.row(f"added latency {pct}, {c} connection{'s' if c > 1 else ''} (proxy − direct)", "µs",
                          per(lambda t: 0.0 if t == "direct" else figures.wrk_added(size, c, t, pct)), ratios=("wn",))
        table.row("proxy CPU time per request, 64 connections", "µs",
                  per(lambda t: None if t == "direct" else figures.wrk_metric(size, 64, t, cpu_us_per_request)),
                  ratios=("wn",))
        table.row("fake upstream CPU time per request, 64 connections", "µs",
                  per(lambda t: figures.wrk_metric(size, 64, t, lambda r: cpu_us_per_request(r, "fake_cpu_ticks"))),
                  ratios=())
        table.row("upstream connections opened in the 64-connection run", "count",
                  per(lambda t: figures.wrk_metric(size, 64, t, lambda r: r["upstream_conns"])), ratios=())
        table.row("failed requests (all runs, all repetitions)", "count",
                  per(lambda t: sum(errors(r) for c in (1, 16, 64) for r in figures.wrk(size, c, t))), ratios=())

    if any(figures.wrk("embed", 64, t) for t in ran):
        table.section("forwarded embeddings call, 2 KB input, 1,536-float answer (wrk, HTTP/1.1, 64 connections)")
        table.row("requests/s", "req/s", per(lambda t: figures.wrk_metric("embed", 64, t, rps)))
        table.row("proxy CPU time per request", "µs",
                  per(lambda t: None if t == "direct" else figures.wrk_metric("embed", 64, t, cpu_us_per_request)),
                  ratios=("wn",))
        table.row("failed requests (all repetitions)", "count",
                  per(lambda t: sum(errors(r) for r in figures.wrk("embed", 64, t))), ratios=())

    if any(figures.stream(t) for t in ran):
        table.section(f"streaming: 50 events 20 ms apart ({meta.get('stream_count')} streams, "
                      f"{meta.get('stream_conc')} at a time)")
        first = lambda t, p: median(r["data"]["first_event_us"][p] for r in figures.stream(t))  # noqa: E731
        table.row("time to first event p50", "µs", per(lambda t: first(t, "p50")))
        table.row("time to first event p99", "µs", per(lambda t: first(t, "p99")))
        table.row("added time to first event p50 (proxy − direct)", "µs",
                  per(lambda t: 0.0 if t == "direct" else figures.stream_added(t, "p50")), ratios=("wn",))
        table.row("added time to first event p99 (proxy − direct)", "µs",
                  per(lambda t: 0.0 if t == "direct" else figures.stream_added(t, "p99")), ratios=("wn",))
        table.row("event delay upstream → client p99", "µs",
                  per(lambda t: median(r["data"]["event_delay_us"]["p99"] for r in figures.stream(t))))
        table.row("largest gap added between consecutive events (max over all)", "ms",
                  per(lambda t: largest_gap_ms(figures.stream(t))), ratios=("wn",))
        table.row("streams incomplete (all repetitions)", "count",
                  per(lambda t: sum(r["data"]["streams"] - r["data"]["completed"] + r["data"]["wrong_event_count"]
                                    for r in figures.stream(t)) if figures.stream(t) else None), ratios=())

    if any(figures.h2(t) for t in ran):
        table.section(f"HTTP/2 cleartext, 2 KB request (h2load, {meta.get('h2_conns')} connections × "
                      f"{meta.get('h2_streams')} streams)")
        h2 = lambda t: (median(r["data"]["rps"] for r in figures.h2(t))  # noqa: E731
                        if t != "direct" else "n/a (HTTP/1.1 only)")
        table.row("requests/s", "req/s", per(h2), ratios=("wn",))
        table.row("mean time per request", "µs",
                  per(lambda t: median(r["data"].get("mean_us") for r in figures.h2(t)) if t != "direct" else "n/a"),
                  ratios=("wn",))
        table.row("proxy CPU time per request", "µs",
                  per(lambda t: median(cpu_us_per_request(r) for r in figures.h2(t)) if t != "direct" else "n/a"),
                  ratios=("wn",))
        table.row("failed requests", "count",
                  per(lambda t: sum(r["data"]["total"] - r["data"]["succeeded"] + r["data"].get("status_other", 0)
                                    for r in figures.h2(t)) if t != "direct" else "n/a"), ratios=())

    slow_rows = {}
    if any(figures.slow(t) for t in ran):
        ramp = (f"opened {meta.get('ramp_batch')} every {meta.get('ramp_ms')} ms, all within "
                f"{slow_open_s(meta):.2f} s" if meta.get("ramp_batch") else "")
        table.section(f"{meta.get('slow_streams'):,} concurrent slow streams ({ramp}), {meta.get('slow_events')} "
                      f"events 1 s apart (RSS of the proxy; direct: of the fake upstream)")
        for t in ran:
            r = figures.slow(t)
            if not r:
                continue
            d = r["data"]
            peak = d["rss_all_open_kib"] or d["rss_peak_kib"]
            first = d["first_event_us"]
            slow_rows[t] = {
                "completed": f"{d['completed']:,}/{d['streams']:,}" + (" (timed out)" if d["timed_out"] else ""),
                "open": d["open_peak"],
                "first_p50": first["p50"] / 1e3 if first["n"] else None,
                "first_p99": first["p99"] / 1e3 if first["n"] else None,
                "first_max": first["max"] / 1e3 if first["n"] else None,
                "connect_max": d["connect_us"]["max"] / 1e3 if d.get("connect_us", {}).get("n") else None,
                "peak": d["rss_peak_kib"] / 1024,
                "hwm": d["hwm_kib"] / 1024,
                "per_stream": (peak - d["rss_baseline_kib"]) / d["streams"] if d["streams"] else None,
                "complete": d["completed"] == d["streams"] and not d["wrong_event_count"],
            }
        column = lambda key: {t: v[key] for t, v in slow_rows.items()}  # noqa: E731
        table.row("streams completed", "count", column("completed"), ratios=())
        table.row("streams open at once (peak)", "count", column("open"), ratios=())
        table.row("burst: time to first event p50", "ms", column("first_p50"))
        table.row("burst: time to first event p99", "ms", column("first_p99"))
        table.row("burst: time to first event max", "ms", column("first_max"))
        table.row("burst: longest connect", "ms", column("connect_max"), ratios=("wn",))
        table.row("peak RSS", "MiB", column("peak"), ratios=("wn",))
        table.row("VmHWM at the end (peak since start-up)", "MiB", column("hwm"), ratios=("wn",))
        table.row("RSS per open stream (all open − before)", "KiB", column("per_stream"), ratios=("wn",))

    table.section("process")
    idle = {t: meta.get(f"idle_rss_kib_{t}") for t in ran}
    table.row("idle RSS after start-up (direct: fake upstream)", "MiB",
              {t: v / 1024 for t, v in idle.items() if isinstance(v, (int, float))}, ratios=("wn",))
    table.row("start-up to listening socket", "ms",
              {t: meta.get(f"startup_ms_{t}") or None for t in ran if t != "direct"}, ratios=("wn",))

    # Targets for wardline against nginx in this same run: checked for the bundled configuration,
    # with the quiet configuration's figure beside.
    if "wardline" in ran and "nginx" in ran:
        quiet = "wardline-quiet" in ran

        def check(name, value_text, ok, beside="—"):
            verdict = "—" if ok is None else ("met" if ok else "missed")
            targets_check.append((name, value_text, verdict, beside if quiet else "not run"))

        def known(*values):
            return all(isinstance(v, (int, float)) for v in values)

        def cpu_vs_nginx(t, n, limit):
            v = figures.wrk_metric("2k", 64, t, cpu_us_per_request)
            text = f"{ratio(v, n)}× nginx ({fmt(v, 'µs')} µs vs {fmt(n, 'µs')} µs)"
            return text, (v / n <= limit if known(v, n) and n else None)

        n = figures.wrk_metric("2k", 64, "nginx", cpu_us_per_request)
        text, ok = cpu_vs_nginx("wardline", n, 1.5)
        quiet_text, quiet_ok = cpu_vs_nginx("wardline-quiet", n, 1.2)
        check("CPU time per request (2 KB, 64 connections) at most 1.5× nginx's", text, ok, quiet_text)
        if quiet:
            check("wardline-quiet: CPU time per request (2 KB, 64 connections) at most 1.2× nginx's", quiet_text,
                  quiet_ok)

        n = figures.wrk_added("2k", 1, "nginx", "p50")
        n99 = figures.wrk_added("2k", 1, "nginx", "p99")
        w, q = figures.wrk_added("2k", 1, "wardline", "p50"), figures.wrk_added("2k", 1, "wardline-quiet", "p50")
        w99, q99 = figures.wrk_added("2k", 1, "wardline", "p99"), figures.wrk_added("2k", 1, "wardline-quiet", "p99")
        check("added p50 latency, 1 connection, at most nginx's (p99 beside)",
              f"{fmt(w, 'µs')} µs vs {fmt(n, 'µs')} µs (p99 {fmt(w99, 'µs')} vs {fmt(n99, 'µs')} µs)",
              w <= n if known(w, n) else None, f"{fmt(q, 'µs')} µs (p99 {fmt(q99, 'µs')} µs)")

        w, q, n = (figures.wrk_metric("2k", 64, t, rps) for t in ("wardline", "wardline-quiet", "nginx"))
        check("requests/s at 64 connections at least nginx's", f"{fmt(w, 'req/s')} vs {fmt(n, 'req/s')}",
              w >= n if known(w, n) else None, fmt(q, "req/s"))

        w, q, n = (median(r["data"]["rps"] for r in figures.h2(t)) for t in ("wardline", "wardline-quiet", "nginx"))
        check("requests/s over HTTP/2 at least nginx's", f"{fmt(w, 'req/s')} vs {fmt(n, 'req/s')}",
              w >= n if known(w, n) else None, fmt(q, "req/s"))

        def worst_200k(t):
            ratios = [(c, figures.wrk_metric("200k", c, t, rps), figures.wrk_metric("200k", c, "nginx", rps))
                      for c in (1, 16, 64)]
            ratios = [(c, a / b) for c, a, b in ratios if a is not None and b]
            return min(ratios, key=lambda x: x[1]) if ratios else None

        worst, worst_q = worst_200k("wardline"), worst_200k("wardline-quiet")
        check("200 KB: at least half of nginx's requests/s (lowest ratio over 1/16/64 connections)",
              f"{worst[1]:.2f} at {worst[0]} connection(s)" if worst else "—", None if not worst else worst[1] >= 0.5,
              f"{worst_q[1]:.2f} at {worst_q[0]} connection(s)" if worst_q else "—")

        w, q, n = (figures.stream_added(t, "p50") for t in ("wardline", "wardline-quiet", "nginx"))
        check("streaming: added time to first event (p50) at most nginx's", f"{fmt(w, 'µs')} µs vs {fmt(n, 'µs')} µs",
              w <= n if known(w, n) else None, f"{fmt(q, 'µs')} µs")

        g = largest_gap_ms(figures.stream("wardline"))
        gd = largest_gap_ms(figures.stream("direct"))
        check("streaming: no added gap between events above 1 ms",
              f"largest {fmt(g, 'ms')} ms (direct, the machine's own jitter: {fmt(gd, 'ms')} ms)",
              None if g is None else g <= 1.0, f"{fmt(largest_gap_ms(figures.stream('wardline-quiet')), 'ms')} ms")

        s, sq, sn = (slow_rows.get(t) or {} for t in ("wardline", "wardline-quiet", "nginx"))
        w, q, n = (x.get("first_p50") for x in (s, sq, sn))
        check("slow-stream burst: time to first event p50 at most 2× nginx's",
              f"{fmt(w, 'ms')} ms vs {fmt(n, 'ms')} ms ({ratio(w, n)}×)", w <= 2 * n if known(w, n) else None,
              f"{fmt(q, 'ms')} ms ({ratio(q, n)}×)")
        w, q, n = (x.get("first_max") for x in (s, sq, sn))
        check("slow-stream burst: time to first event max at most 50 ms", f"{fmt(w, 'ms')} ms (nginx {fmt(n, 'ms')} ms)",
              w <= 50 if known(w) else None, f"{fmt(q, 'ms')} ms")
        check(f"{meta.get('slow_streams'):,} slow streams: all complete, at most 20 KiB RSS per stream",
              f"{s['completed']}, {fmt(s['per_stream'], 'KiB')} KiB per stream" if s else "—",
              None if not s or s["per_stream"] is None else s["complete"] and s["per_stream"] <= 20,
              f"{sq['completed']}, {fmt(sq['per_stream'], 'KiB')} KiB per stream" if sq else "—")

        w, q = (idle.get(t) for t in ("wardline", "wardline-quiet"))
        check("idle RSS under 16 MiB", f"{fmt(w / 1024, 'MiB')} MiB" if known(w) else "—",
              w < 16 * 1024 if known(w) else None, f"{fmt(q / 1024, 'MiB')} MiB" if known(q) else "—")
        w, q = (meta.get(f"startup_ms_{t}") for t in ("wardline", "wardline-quiet"))
        check("start-up to a listening socket under 50 ms", f"{w} ms" if known(w) else "—",
              w < 50 if known(w) else None, f"{q} ms" if known(q) else "—")
    return table, targets_check, slow_rows


def before_after(figures, slow_rows, meta):
    """The before binary against this one (both in the bundled configuration) and nginx, same run."""
    changed = f" (before with {meta['before_set']})" if meta.get("before_set") else ""
    lines = [f"before: `{meta.get('before_bin')}`; after: `{meta.get('wardline_bin')}`; both with the bundled "
             f"configuration{changed}.", "",
             "| measurement | unit | before | after | nginx | after ÷ before | after ÷ nginx |",
             "|---|---|--:|--:|--:|--:|--:|"]
    sides = ("before", "wardline", "nginx")
    rows = [
        ("proxy CPU time per request, 2 KB, 64 connections", "µs",
         [figures.wrk_metric("2k", 64, t, cpu_us_per_request) for t in sides]),
        ("requests/s, 2 KB, 64 connections", "req/s", [figures.wrk_metric("2k", 64, t, rps) for t in sides]),
    ]
    for key, label, unit in (("first_p50", "slow-stream burst: time to first event p50", "ms"),
                             ("first_max", "slow-stream burst: time to first event max", "ms"),
                             ("per_stream", "RSS per slow stream", "KiB")):
        rows.append((label, unit, [(slow_rows.get(t) or {}).get(key) for t in sides]))
    for label, unit, (before, after, nginx) in rows:
        lines.append(f"| {label} | {unit} | {fmt(before, unit)} | {fmt(after, unit)} | {fmt(nginx, unit)} | "
                     f"{ratio(after, before)} | {ratio(after, nginx)} |")
    return "\n".join(lines)


def setup_text(meta):
    counts = meta.get("fake_counts") or {}
    reuse = (f"the fake upstream accepted {counts['accepted']:,} connections for {counts['requests']:,} chat "
             f"requests in the whole run" if counts else "")
    ran = meta.get("targets", "").split()

    def binary(t):
        key = "before" if t == "before" else "wardline"
        return f"`{meta.get(f'{key}_bin')}` (CMAKE_BUILD_TYPE={meta.get(f'{key}_build_type') or 'unknown'})"

    described = {
        "wardline": "config/default.yaml as shipped, only `server.bind`, `server.upstream_url` and `llm.endpoint` "
                    "pointed at this run's port and the fake upstream (INFO line per request to its log file, "
                    "classifier on: a request it keeps local is answered by the fake upstream too)",
        "wardline-quiet": "the same binary with `logging.level: warn` and `routing.fast_local_intents: []` (every "
                          "request to the fake upstream through `server.upstream_url`, no INFO line per request)",
        "before": "another binary with the bundled configuration as for wardline, measured only in the 2 KB "
                  "64-connection wrk run and the slow streams, for the before/after table",
    }
    wardline_lines = []
    for t in ("wardline", "wardline-quiet", "before"):
        if t in ran:
            wardline_lines.append(f"- {t}: {binary(t)}, {described[t]}.")
        elif t != "before" or meta.get(f"note_{t}"):  # before is only run when asked for
            wardline_lines.append(f"- {t}: {meta.get(f'note_{t}') or 'not run'}.")
    lines = [
        f"- Run: `{meta.get('command')}` at {meta.get('started_at')}, {meta.get('mode')} mode, "
        f"{meta.get('reps')} repetitions of every measurement, {meta.get('duration_s')} s per wrk and h2load run; "
        "the order of the targets rotates between repetitions.",
        f"- Machine: {meta.get('cpus')} CPUs ({meta.get('cpu_model')}), Linux {meta.get('kernel')}; "
        f"load average {meta.get('load_before')} before and {meta.get('load_after')} after the run.",
        f"- Pinning: {meta.get('pin_note')}.",
        (f"- nginx {meta.get('nginx_version')}: {meta.get('workers')} worker processes (wardline runs one worker "
         "thread per CPU), upstream keep-alive pool, `proxy_http_version 1.1`, `proxy_buffering off`, "
         "`keepalive_requests 1000000`, `access_log off`, HTTP/2 cleartext on a second port."
         if "nginx" in meta.get("targets", "").split() else "- nginx: not run."),
        *wardline_lines,
        f"- Load: wrk {meta.get('wrk_version')} ({meta.get('wrk_threads')} threads at most, Lua script for the POST "
        f"body), h2load {meta.get('h2load_version')}, bench/stream_client for streams; fake upstream with "
        f"{meta.get('fake_threads')} threads. Direct HTTP/2 is not measured: the fake upstream speaks HTTP/1.1 only.",
    ]
    if reuse:
        lines.append(f"- Upstream connection reuse: {reuse} (direct wrk connections included).")
    for t in TARGETS + ("before",):
        if meta.get(f"stopped_{t}"):
            lines.append(f"- **{meta[f'stopped_{t}']}**; it was not measured after that.")
    return "\n".join(lines)


def cmd_report(args):
    with open(args.results, encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()]
    with open(args.meta, encoding="utf-8") as f:
        meta = json.load(f)
    figures = Figures(records)
    table, targets_check, slow_rows = build(figures, meta)

    parts = ["## Setup", "", setup_text(meta), "", "## Figures", "",
             "Medians over the repetitions. Added latency = through the proxy minus direct in the same repetition. "
             "Ratios: below 1 is better for times, CPU and memory; above 1 is better for requests/s.", "",
             table.markdown(), ""]
    if targets_check:
        parts += ["## Targets (wardline against nginx in this run)", "",
                  "Checked for the wardline column (the bundled configuration); the wardline-quiet figure beside.", "",
                  "| target | measured | | wardline-quiet |", "|---|---|---|---|"]
        parts += [f"| {name} | {value} | {verdict} | {beside} |" for name, value, verdict, beside in targets_check]
        parts.append("")
    if "before" in meta.get("targets", "").split():
        parts += ["## Before and after", "", before_after(figures, slow_rows, meta), ""]
    failed = [r for r in records if r.get("data") is None or r.get("died")]
    if failed:
        parts += ["## Measurements that produced no figures", ""]
        for r in failed:
            what = " ".join(str(r[k]) for k in ("size", "conc") if k in r)
            why = "the target stopped during the run" if r.get("died") else r.get("error", "")[:200]
            parts.append(f"- {r['kind']} {what} {r.get('target')} (repetition {r.get('rep', '-')}): {why}")
        parts.append("")
    text = "\n".join(parts)
    print(text)
    with open(args.markdown, "w", encoding="utf-8") as f:
        f.write(text)

    with open(args.plot_data, "w", encoding="utf-8") as f:
        f.write("# concurrency, then p50 and p99 of direct, nginx, wardline and wardline-quiet (ms)\n")
        for c in (1, 16, 64):
            cells = [str(c)]
            for t in TARGETS:
                for pct in ("p50", "p99"):
                    v = figures.wrk_metric("2k", c, t, lambda r: r["data"]["latency_us"][pct])
                    cells.append("NaN" if v is None else f"{v / 1e3:.4f}")
            f.write(" ".join(cells) + "\n")

    if args.docs:
        doc = [
            "# Performance",
            "",
            "wardline measured side by side with nginx as a plain reverse proxy, both in front of the same fast "
            "fake upstream, and with the fake upstream reached directly, in one run on one machine. "
            "`bench/run.sh --docs` rewrote this page and `bench-latency.png`; bench/README.md tells how to run it "
            "and what each figure means. Figures from a shared machine move from run to run: compare columns of "
            "the same run, and prefer CPU time per request, the steadiest figure. PROFILE.md says where a "
            "request's time goes and what stands in the way of the targets missed.",
            "",
            text,
            "## Latency against concurrency",
            "",
            f"![2 KB request: p50 and p99 latency against concurrency]({args.plot_name})",
            "",
        ]
        with open(args.docs, "w", encoding="utf-8") as f:
            f.write("\n".join(doc))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    add = sub.add_parser("add")
    add.add_argument("results")
    add.add_argument("kind", choices=sorted(PARSERS))
    add.add_argument("raw")
    add.add_argument("pairs", nargs="*")
    meta = sub.add_parser("meta")
    meta.add_argument("file")
    meta.add_argument("pairs", nargs="*")
    report = sub.add_parser("report")
    report.add_argument("results")
    report.add_argument("meta")
    report.add_argument("--markdown", required=True)
    report.add_argument("--plot-data", required=True)
    report.add_argument("--docs")
    report.add_argument("--plot-name", default="bench-latency.png")
    args = parser.parse_args()
    {"add": cmd_add, "meta": cmd_meta, "report": cmd_report}[args.command](args)


if __name__ == "__main__":
    main()
