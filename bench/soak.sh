#!/usr/bin/env bash
# Bounded soak: wardline in front of the fake upstream under a steady mix of non-streaming and
# streamed chat requests at about 70% of the rate it reaches under wrk, for a few minutes. At the
# end every answer, every stream's bytes, wardline's /stats counters, the fake upstream's own
# counts and wardline's memory over time are compared; one markdown table shows the outcome.
# bench/README.md describes it; `bench/soak.sh --help` lists the options.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
here="$root/bench"
py=/usr/bin/python3

usage() {
  cat <<'EOF'
usage: bench/soak.sh [--minutes M | --quick] [options]

  --minutes M        length of the soak (default 5)
  --quick            a 1-minute soak with a 20 s warm-up
  --warmup-s S       memory samples of the first S seconds are left out of the flatness check
                     (default 60, 20 with --quick)
  --fraction F       share of the measured maximum to offer as non-streaming load (default 0.7)
  --rate R           offer R non-streaming requests/s and skip measuring the maximum
  --connections C    keep-alive connections for the non-streaming load (default 64)
  --stream-loops N   streams open at once, each loop starting a new one when one ends (default 20)
  --events N         content events per stream (default 20)
  --gap-ms MS        milliseconds between a stream's events (default 50)
  --wardline PATH    soak this binary instead of building build-bench/wardline
  --tools DIR        take fake_upstream and soak_client from DIR (e.g. BUILD/bench of a tree
                     configured with -DWARDLINE_BENCH=ON) instead of building them in build-bench
  --no-build         build nothing: wardline from --wardline (default build-bench/wardline), the
                     tools from --tools (default build-bench/bench)
  --out DIR          results directory (default build-bench/soak-results/DATE)
  --no-setup         do not install missing packages (wrk, curl)

Exit status 0 when every check passes, 1 when one fails, 2 on a usage or set-up error.
EOF
}

minutes=5
warmup_s=""
fraction=0.7
rate=""
connections=64
stream_loops=20
events=20
gap_ms=50
wardline_bin=""
tools_dir=""
build=1
out=""
setup=1
args_given=""
(($#)) && args_given="$(printf ' %q' "$@")"
while (($#)); do
  case "$1" in
    --minutes) minutes="$2"; shift ;;
    --quick) minutes=1; warmup_s="${warmup_s:-20}" ;;
    --warmup-s) warmup_s="$2"; shift ;;
    --fraction) fraction="$2"; shift ;;
    --rate) rate="$2"; shift ;;
    --connections) connections="$2"; shift ;;
    --stream-loops) stream_loops="$2"; shift ;;
    --events) events="$2"; shift ;;
    --gap-ms) gap_ms="$2"; shift ;;
    --wardline) wardline_bin="$2"; shift ;;
    --tools) tools_dir="$2"; shift ;;
    --no-build) build=0 ;;
    --out) out="$2"; shift ;;
    --no-setup) setup=0 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "soak: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
warmup_s="${warmup_s:-60}"
duration_s="$("$py" -c "import sys; print(round(float(sys.argv[1]) * 60, 3))" "$minutes")"

log() { printf '[soak %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# ---------------------------------------------------------------- tools and binaries
if ((setup)); then
  WARDLINE_SETUP_EXTRA="wrk curl python3 procps" bash "$root/scripts/setup.sh" >&2
fi
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing (run without --no-setup)" >&2; exit 2; }
done

build_dir="$root/build-bench"
targets=()
if ((build)); then
  [[ -z "$tools_dir" ]] && targets+=(fake_upstream soak_client)
  [[ -z "$wardline_bin" ]] && targets+=(wardline)
fi
if ((${#targets[@]})); then
  log "building ${targets[*]} in $build_dir (Release)"
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARDLINE_BENCH=ON -DWARDLINE_TESTS=OFF >/dev/null
  cmake --build "$build_dir" -j 2 --target "${targets[@]}" >&2
fi
tools_dir="${tools_dir:-$build_dir/bench}"
fake_bin="$tools_dir/fake_upstream"
client_bin="$tools_dir/soak_client"
wardline_bin="${wardline_bin:-$build_dir/wardline}"
for bin in "$wardline_bin" "$fake_bin" "$client_bin"; do
  [[ -x "$bin" ]] || { echo "soak: no executable $bin" >&2; exit 2; }
done
wardline_bin="$(cd "$(dirname "$wardline_bin")" && pwd)/$(basename "$wardline_bin")"

out="${out:-$build_dir/soak-results/$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
log "results go to $out"

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# ---------------------------------------------------------------- processes
started_pids=()
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {  # port, pid: true once the port accepts connections
  local port="$1" pid="$2"
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

rm -f "$out/fake.port"
"$fake_bin" --threads "$(getconf _NPROCESSORS_ONLN)" --port-file "$out/fake.port" >"$out/fake_upstream.log" 2>&1 &
fake_pid=$!
started_pids+=("$fake_pid")
for _ in $(seq 200); do
  [[ -s "$out/fake.port" ]] && break
  sleep 0.05
done
[[ -s "$out/fake.port" ]] || { echo "soak: the fake upstream did not start" >&2; cat "$out/fake_upstream.log" >&2; exit 2; }
fake_port="$(cat "$out/fake.port")"
fake_url="http://127.0.0.1:$fake_port"

port="$(free_port)"
cat >"$out/wardline.yaml" <<EOF
# Written by bench/soak.sh: every chat request goes to the fake upstream.
server:
  bind: "127.0.0.1:$port"
  upstream_url: "http://127.0.0.1:$fake_port/v1"
routing:
  # Keep the classifier from sending soak requests to a local model.
  fast_local_intents: []
logging:
  # Per-request INFO lines would dominate; warnings and errors still show.
  level: warn
EOF
env -C "$out" XDG_STATE_HOME="$out" "$wardline_bin" --config "$out/wardline.yaml" >"$out/wardline.log" 2>&1 &
wardline_pid=$!
started_pids+=("$wardline_pid")
if ! wait_port "$port" "$wardline_pid"; then
  echo "soak: wardline did not listen on port $port" >&2
  tail -n 20 "$out/wardline.log" >&2
  exit 2
fi
base="http://127.0.0.1:$port"
chat="$base/v1/chat/completions"
log "fake upstream on port $fake_port (pid $fake_pid), wardline on $base (pid $wardline_pid)"

# ---------------------------------------------------------------- requests and references
# A realistic chat request of about 2 KB (code pasted into the user message), and a streamed one.
"$py" - "$out/body-2k.json" "$out/stream-body.json" "$events" "$gap_ms" <<'PYEOF'
import json, sys

lines = [
    "  auto session = std::make_shared<Session>(std::move(socket), config);",
    "  if (buffer.size() > payload.capacity()) { return std::unexpected(Error::Overflow); }",
    "  for (std::size_t i = 0; i < chunk.size(); ++i) offset += chunk[i] * 31;",
    "  log_warn(\"retrying upstream after \\\"connect\\\" failed (attempt {})\", attempt);",
    "  co_await stream.async_write(asio::buffer(headers), use_awaitable);",
    "}",
]
code = []
i = 0
while sum(len(l) + 1 for l in code) < 2000:
    code.append(lines[i % len(lines)])
    i += 1

def body(code_lines):
    return {
        "model": "gpt-4o",
        "messages": [
            {"role": "system", "content": "You are an expert C++ engineer. Answer precisely and prefer small diffs."},
            {"role": "user", "content": "Why does this retry loop give up early?\n```cpp\n" + "\n".join(code_lines) + "\n```"},
        ],
        "temperature": 0.2,
    }

while len(json.dumps(body(code), separators=(",", ":")).encode()) > 2048:
    code.pop()
with open(sys.argv[1], "w") as f:
    f.write(json.dumps(body(code), separators=(",", ":")))
stream = {
    "model": "gpt-4o",
    "messages": [{"role": "user", "content": "Explain how the retry loop in this function handles a reset."}],
    "stream": True,
    # The client asks for the usage report, so the bytes it gets are the
    # upstream's own and the tokens it sees are those wardline counts.
    "stream_options": {"include_usage": True},
    "bench_events": int(sys.argv[3]),
    "bench_gap_ms": int(sys.argv[4]),
}
with open(sys.argv[2], "w") as f:
    f.write(json.dumps(stream, separators=(",", ":")))
PYEOF

# What the fake upstream itself answers: every answer through wardline must carry these bytes.
curl -sf -H 'content-type: application/json' --data-binary @"$out/body-2k.json" "$fake_url/v1/chat/completions" \
  -o "$out/expect-body.json"
curl -sfN -H 'content-type: application/json' --data-binary @"$out/stream-body.json" "$fake_url/v1/chat/completions" \
  -o "$out/expect-stream.txt"

status="$(curl -s -o "$out/check.json" -w '%{http_code}' -H 'content-type: application/json' \
  --data-binary @"$out/body-2k.json" "$chat" || true)"
if [[ "$status" != 200 ]]; then
  echo "soak: a first chat request through wardline got status ${status:-none} (answer: $out/check.json)" >&2
  exit 2
fi

compilers() { pgrep -c -x 'cc1plus|cc1|clang\+\+|clang|ld|ld.gold|ld.lld' 2>/dev/null || true; }
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
compilers_before="$(compilers)"

# ---------------------------------------------------------------- maximum rate
max_rps=""
if [[ -z "$rate" ]]; then
  log "measuring the maximum: wrk, 2 KB request, 64 connections, 10 s (after a 2 s warm-up)"
  BENCH_BODY="$out/body-2k.json" wrk -t2 -c16 -d2s -s "$here/chat.lua" "$chat" >"$out/wrk-warmup.txt" 2>&1 || true
  BENCH_BODY="$out/body-2k.json" wrk -t2 -c64 -d10s --timeout 10s -s "$here/chat.lua" "$chat" >"$out/wrk-max.txt" 2>&1 || true
  max_rps="$("$py" - "$out/wrk-max.txt" <<'PYEOF'
import json, sys
for line in open(sys.argv[1]):
    if line.startswith("BENCH_RESULT "):
        r = json.loads(line[len("BENCH_RESULT "):])
        errors = sum(r["errors"].values())
        print(f'{r["requests"] / (r["duration_us"] / 1e6):.0f}' if r["requests"] and not errors else "")
        break
PYEOF
)"
  if [[ -z "$max_rps" ]]; then
    echo "soak: the wrk run found no maximum (errors, or no output): see $out/wrk-max.txt" >&2
    tail -n 20 "$out/wrk-max.txt" >&2
    exit 1
  fi
  rate="$("$py" -c "import sys; print(round(float(sys.argv[1]) * float(sys.argv[2])))" "$max_rps" "$fraction")"
  log "maximum $max_rps requests/s; soaking at $rate requests/s ($fraction of it)"
fi

# ---------------------------------------------------------------- the soak
curl -sf "$base/stats" -o "$out/stats-before.json"
curl -sf "$fake_url/connections" -o "$out/fake-before.json"
log_offset="$(stat -c %s "$out/wardline.log")"
log "soak: $minutes min, $rate non-streaming requests/s over $connections connections, $stream_loops streams open at once ($events events $gap_ms ms apart)"
"$client_bin" --url "$chat" --duration-s "$duration_s" --rate "$rate" --connections "$connections" \
  --body "$out/body-2k.json" --expect-body "$out/expect-body.json" \
  --stream-loops "$stream_loops" --stream-body "$out/stream-body.json" --expect-stream "$out/expect-stream.txt" \
  --pid "$wardline_pid" --sample-s 5 --threads 2 >"$out/soak.json" 2> >(tee "$out/progress.log" >&2) || true
wardline_state="running"
if ! kill -0 "$wardline_pid" 2>/dev/null; then
  rc=0
  wait "$wardline_pid" 2>/dev/null || rc=$?
  wardline_state="ended, exit status $rc"
  ((rc > 128)) && wardline_state="ended by signal $((rc - 128)) (SIG$(kill -l $((rc - 128))))"
fi
curl -sf "$base/stats" -o "$out/stats-after.json" || : >"$out/stats-after.json"
curl -sf "$fake_url/connections" -o "$out/fake-after.json" || : >"$out/fake-after.json"
tail -c +"$((log_offset + 1))" "$out/wardline.log" >"$out/wardline-soak.log"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
compilers_after="$(compilers)"

# ---------------------------------------------------------------- report
build_type=""
cache="$(dirname "$wardline_bin")/CMakeCache.txt"
[[ -f "$cache" ]] && build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$cache")"
set +e
SOAK_COMMAND="bench/soak.sh$args_given" SOAK_MINUTES="$minutes" SOAK_WARMUP_S="$warmup_s" SOAK_FRACTION="$fraction" \
  SOAK_MAX_RPS="$max_rps" SOAK_RATE="$rate" SOAK_CONNECTIONS="$connections" SOAK_STREAM_LOOPS="$stream_loops" \
  SOAK_EVENTS="$events" SOAK_GAP_MS="$gap_ms" SOAK_WARDLINE_BIN="$wardline_bin" SOAK_BUILD_TYPE="${build_type:-build type unknown}" SOAK_WARDLINE_STATE="$wardline_state" \
  SOAK_LOAD_BEFORE="$load_before" SOAK_LOAD_AFTER="$load_after" SOAK_COMPILERS_BEFORE="$compilers_before" \
  SOAK_COMPILERS_AFTER="$compilers_after" "$py" - "$out" <<'PYEOF'
import json, os, sys

out = sys.argv[1]
env = lambda name: os.environ["SOAK_" + name]
meta = {
    "command": env("COMMAND"), "minutes": float(env("MINUTES")), "warmup_s": float(env("WARMUP_S")),
    "fraction": float(env("FRACTION")), "max_rps": env("MAX_RPS"), "rate": float(env("RATE")),
    "connections": int(env("CONNECTIONS")), "stream_loops": int(env("STREAM_LOOPS")), "events": int(env("EVENTS")),
    "gap_ms": int(env("GAP_MS")), "wardline_bin": env("WARDLINE_BIN"), "build_type": env("BUILD_TYPE"), "wardline_state": env("WARDLINE_STATE"),
    "cpus": os.cpu_count(), "load_before": env("LOAD_BEFORE"), "load_after": env("LOAD_AFTER"),
    "compilers_before": env("COMPILERS_BEFORE"), "compilers_after": env("COMPILERS_AFTER"),
}

def load(name):
    try:
        with open(os.path.join(out, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None

soak, sb, sa, fb, fa = (load(n) for n in ("soak.json", "stats-before.json", "stats-after.json",
                                           "fake-before.json", "fake-after.json"))
rows, failed = [], []

def row(check, expected, observed, ok=None):
    result = "info" if ok is None else ("PASS" if ok else "FAIL")
    if ok is False:
        failed.append(check)
    rows.append(f"| {check} | {expected} | {observed} | {result} |")

def n(v):
    return f"{v:,}" if isinstance(v, int) else str(v)

def delta(before, after, *path):
    if before is None or after is None:
        return None
    for key in path:
        before, after = before[key], after[key]
    return after - before

if soak is None:
    row("load client finished and reported", "a report", "none (see progress.log)", False)
plain = soak["plain"] if soak else {}
stream = soak["stream"] if soak else {}
usage = soak["usage_per_answer"] if soak else {}

rows.append("| **load** | | | |")
if meta["max_rps"]:
    row("maximum rate (wrk, 2 KB request, 64 connections, 10 s)", "—", f"{int(meta['max_rps']):,} req/s")
if soak:
    achieved = plain["sent"] / soak["duration_s"]
    row("non-streaming rate offered", f"{meta['fraction']:.0%} of the maximum = {meta['rate']:,.0f} req/s",
        f"{achieved:,.0f} req/s over {soak['duration_s'] / 60:g} min ({plain['sent']:,} requests, "
        f"{soak['connections']} connections); largest delay behind schedule {soak['max_behind_ms']:.1f} ms",
        achieved >= 0.95 * meta["rate"])
    row("streams", f"{meta['stream_loops']} open at once, {meta['events']} events {meta['gap_ms']} ms apart",
        f"{stream['sent']:,} streams ({stream['sent'] / soak['duration_s']:.1f}/s)")
    cpu = [s["cpu_pct"] for s in soak["samples"][1:]]
    if cpu:
        row("wardline CPU (both worker threads together)", "—",
            f"mean {sum(cpu) / len(cpu):.0f}%, max {max(cpu):.0f}% of one core")
    pl, sl = plain["latency_us"], stream["latency_us"]
    row("non-streaming latency p50 / p99 / p99.9 / max", "—",
        f"{pl['p50'] / 1000:.2f} / {pl['p99'] / 1000:.2f} / {pl['p999'] / 1000:.2f} / {pl['max'] / 1000:.1f} ms")
    row("stream duration p50 / p99 / max", f"≈ {(meta['events'] - 1) * meta['gap_ms']} ms",
        f"{sl['p50'] / 1000:.0f} / {sl['p99'] / 1000:.0f} / {sl['max'] / 1000:.0f} ms")

    rows.append("| **answers** | | | |")
    others = {k: v for k, v in plain["status"].items() if k != "200"}
    row("non-streaming answers with status 200", f"all {plain['sent']:,}",
        f"{plain['status'].get('200', 0):,}" + (f"; other statuses {others}" if others else ""),
        not others and plain["status"].get("200", 0) == plain["sent"])
    row("non-streaming bodies identical to the fake upstream's", "0 differ", f"{plain['mismatch']:,} differ",
        plain["mismatch"] == 0)
    others = {k: v for k, v in stream["status"].items() if k != "200"}
    row("streams with status 200", f"all {stream['sent']:,}",
        f"{stream['status'].get('200', 0):,}" + (f"; other statuses {others}" if others else ""),
        not others and stream["status"].get("200", 0) == stream["sent"])
    row("stream bytes identical to the fake upstream's (send times checked apart)", "0 differ",
        f"{stream['mismatch']:,} differ, {stream['bad_times']:,} with send times out of place",
        stream["mismatch"] == 0 and stream["bad_times"] == 0)
    row("connections failed or answers cut short", "0",
        f"{plain['transport_errors'] + stream['transport_errors']:,} "
        f"(non-streaming {plain['transport_errors']}, streams {stream['transport_errors']}); "
        f"{plain['unfinished'] + stream['unfinished']} unfinished after the drain",
        plain["transport_errors"] + stream["transport_errors"] + plain["unfinished"] + stream["unfinished"] == 0)
    row("client connections opened (wardline closed none)", f"{soak['connections'] + meta['stream_loops']} (one per connection and stream loop)",
        f"{soak['connects']:,}", soak["connects"] == soak["connections"] + meta["stream_loops"])

rows.append("| **counters: wardline /stats = client = fake upstream** | | | |")
if soak and sb and sa and fb and fa:
    fake_plain = delta(fb, fa, "requests") - delta(fb, fa, "streams")
    checks = [
        ("requests_processed", delta(sb, sa, "requests_processed"), plain["sent"] + stream["sent"], None),
        ("remote.requests", delta(sb, sa, "remote", "requests"), plain["ok"], fake_plain),
        ("remote.stream_requests", delta(sb, sa, "remote", "stream_requests"), stream["sent"],
         delta(fb, fa, "streams")),
        ("remote.input_tokens", delta(sb, sa, "remote", "input_tokens"), plain["ok"] * usage["prompt"],
         delta(fb, fa, "prompt_tokens")),
        ("remote.output_tokens", delta(sb, sa, "remote", "output_tokens"), plain["ok"] * usage["completion"],
         delta(fb, fa, "completion_tokens")),
        ("remote.stream_input_tokens", delta(sb, sa, "remote", "stream_input_tokens"),
         stream["ok"] * usage["stream_prompt"], delta(fb, fa, "stream_prompt_tokens")),
        ("remote.stream_output_tokens", delta(sb, sa, "remote", "stream_output_tokens"),
         stream["ok"] * usage["stream_completion"], delta(fb, fa, "stream_completion_tokens")),
    ]
    for name, got, client, fake in checks:
        expected = f"client {n(client)}" + (f", fake served {n(fake)}" if fake is not None else "")
        row(f"{name} (increase)", expected, n(got), got == client and (fake is None or got == fake))
    row("remote.stream_mid_errors (increase)", "0", n(delta(sb, sa, "remote", "stream_mid_errors")),
        delta(sb, sa, "remote", "stream_mid_errors") == 0)
    elsewhere = {k: delta(sb, sa, *k.split(".")) for k in ("remote.bypass_requests", "llm.requests", "llm.stream_requests")}
    row("requests counted on another road (bypass, local model)", "0 each",
        ", ".join(f"{k} {v}" for k, v in elsewhere.items()), all(v == 0 for v in elsewhere.values()))
else:
    row("counters read before and after", "both readable", "missing (wardline or the fake did not answer)", False)

rows.append("| **process** | | | |")
row("wardline at the end", "running", meta["wardline_state"], meta["wardline_state"] == "running")
try:
    with open(os.path.join(out, "wardline-soak.log"), errors="replace") as f:
        log_lines = [l.rstrip("\n") for l in f if l.strip()]
except OSError:
    log_lines = []
row("wardline log lines during the soak (level warn)", "0",
    f"{len(log_lines)}" + (f"; first: `{log_lines[0][:160]}`" if log_lines else ""), not log_lines)
if soak:
    samples = [s for s in soak["samples"] if s["rss_kib"] > 0]
    after = [s for s in samples if s["t_s"] > meta["warmup_s"]]
    if len(after) >= 3:
        xs = [s["t_s"] / 60 for s in after]
        ys = [s["rss_kib"] for s in after]
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
        window = xs[-1] - xs[0]
        growth = slope * window
        median = sorted(ys)[len(ys) // 2]
        limit = max(2048, 0.05 * median)
        per_req = slope * 1024 / (meta["rate"] * 60) if meta["rate"] else 0
        warm = [s["rss_kib"] for s in samples if s["t_s"] <= meta["warmup_s"]]
        row("wardline RSS before the soak / at the end of the warm-up", "—",
            f"{soak['first_rss_kib'] / 1024:.1f} MiB / {(warm[-1] if warm else ys[0]) / 1024:.1f} MiB "
            f"(warm-up: first {meta['warmup_s']:g} s)")
        row(f"wardline RSS after the warm-up ({len(ys)} samples, every 5 s): min / max / last", "flat",
            f"{min(ys) / 1024:.1f} / {max(ys) / 1024:.1f} / {ys[-1] / 1024:.1f} MiB")
        row("RSS slope after the warm-up (least squares)",
            f"growth over the window ≤ {limit / 1024:.1f} MiB",
            f"{slope:+.1f} KiB/min, {growth / 1024:+.2f} MiB over {window:.1f} min "
            f"(≈ {per_req:+.3f} bytes per non-streaming request)", growth <= limit)
    else:
        row("wardline RSS after the warm-up", "at least 3 samples", f"{len(after)} samples", False)
if soak and soak.get("errors"):
    row("first errors seen by the client", "none", "<br>".join(e.replace("|", "/") for e in soak["errors"][:5]), False)

setup = [
    f"- Run: `{meta['command']}`; wardline `{meta['wardline_bin']}` ({meta['build_type']}, `logging.level: warn`, "
    "`routing.fast_local_intents: []`) in front of bench/fake_upstream; load from bench/soak_client "
    "(2 threads, paced non-streaming requests and stream loops) on the same machine.",
    f"- Machine: {meta['cpus']} CPUs shared by wardline, the fake upstream and the load client, not pinned; "
    f"load average {meta['load_before']} before and {meta['load_after']} after; compiler or linker processes "
    f"of other builds running at the start / end: {meta['compilers_before'] or 0} / {meta['compilers_after'] or 0}.",
]
table = "\n".join(setup) + "\n\n| check | expected | observed | result |\n|---|---|---|---|\n" + "\n".join(rows) + "\n"
verdict = "all checks pass" if not failed else "FAILED: " + "; ".join(failed)
table += f"\n**Result: {verdict}.**\n"
with open(os.path.join(out, "table.md"), "w") as f:
    f.write(table)
print(table)
sys.exit(1 if failed else 0)
PYEOF
result=$?
set -e
log "table: $out/table.md"
exit "$result"
