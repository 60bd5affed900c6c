#!/usr/bin/env bash
# Side-by-side benchmark: wardline (with the bundled configuration, and with a quiet one) and
# nginx as reverse proxies in front of the same fake upstream, and the fake upstream reached
# directly, measured in one run on this machine.
# bench/README.md describes the measurements; `bench/run.sh --help` lists the options.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
here="$root/bench"
py=/usr/bin/python3

usage() {
  cat <<'EOF'
usage: bench/run.sh [--quick | --full] [options]

  --quick               short runs (about 2-3 minutes): 1 s per load run, 1,000 slow streams of 5 s
  --full                the default: 8 s per load run, 5,000 slow streams of 30 s (about 20 minutes)
  --reps N              repetitions of every measurement (default 3; the target order rotates)
  --targets "LIST"      any of: direct nginx wardline wardline-quiet before
                        (default: the first four, and before when --wardline-before is given)
  --wardline PATH       wardline binary to measure (default: build it in build-bench, Release,
                        falling back to build/wardline)
  --no-build-wardline   do not build wardline; use --wardline or build/wardline
  --wardline-before PATH
                        also measure this binary as "before", in the default configuration, in the
                        2 KB 64-connection wrk run and the slow streams only, for a before/after table
  --before-set KEY=VALUE
                        change one setting of the before target's configuration (repeatable), e.g.
                        --wardline-before build-bench/wardline --before-set ledger.enabled=false
                        measures the ledger's cost with one binary
  --workers N           nginx worker processes (default: online CPUs, wardline's thread count)
  --fake-threads N      event loops of the fake upstream (default: online CPUs)
  --pin                 pin proxies to CPUS_PROXY (default: first half of the CPUs) and the fake
                        upstream and load generators to CPUS_LOAD (the rest), with taskset
  --slow-streams N      concurrent slow streams (overrides the mode's count)
  --skip LIST           skip phases: any of wrk2k wrk200k embed stream h2 slow (comma separated)
  --out DIR             results directory (default build-bench/bench-results/DATE)
  --docs                write docs/PERFORMANCE.md and docs/bench-latency.png from this run
  --no-setup            do not install missing packages
EOF
}

args_given=""
(($#)) && args_given="$(printf ' %q' "$@")"
mode=full
reps=3
targets="direct nginx wardline wardline-quiet"
targets_given=0
wardline_bin=""
before_bin=""
before_set=()
build_wardline=1
workers="$(getconf _NPROCESSORS_ONLN)"
fake_threads="$(getconf _NPROCESSORS_ONLN)"
pin=0
slow_streams_opt=""
skip=""
out=""
docs=0
setup=1
while (($#)); do
  case "$1" in
    --quick) mode=quick ;;
    --full) mode=full ;;
    --reps) reps="$2"; shift ;;
    --targets) targets="$2"; targets_given=1; shift ;;
    --wardline) wardline_bin="$2"; build_wardline=0; shift ;;
    --wardline-before) before_bin="$2"; shift ;;
    --before-set) before_set+=("$2"); shift ;;
    --no-build-wardline) build_wardline=0 ;;
    --workers) workers="$2"; shift ;;
    --fake-threads) fake_threads="$2"; shift ;;
    --pin) pin=1 ;;
    --slow-streams) slow_streams_opt="$2"; shift ;;
    --skip) skip="$2"; shift ;;
    --out) out="$2"; shift ;;
    --docs) docs=1 ;;
    --no-setup) setup=0 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

if [[ "$mode" == quick ]]; then
  duration=1          # seconds per wrk / h2load run
  stream_count=20     # streams of 50 events 20 ms apart, per target and repetition
  stream_conc=10
  slow_streams=1000
  slow_events=5       # one event per second
else
  duration=8
  stream_count=200
  stream_conc=20
  slow_streams=5000
  slow_events=30
fi
[[ -n "$slow_streams_opt" ]] && slow_streams="$slow_streams_opt"
# The slow streams open as a burst: 125 new streams every 50 ms (5,000 in 2 s).
ramp_batch=125
ramp_ms=50
concurrencies=(1 16 64)
wrk_threads=2
h2_conns=4
h2_streams=25       # per connection: 100 streams in flight over 4 connections

skipped() { [[ ",$skip," == *",$1,"* ]]; }
has_target() { [[ " $targets " == *" $1 "* ]]; }
log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# ---------------------------------------------------------------- tools and binaries
if ((setup)); then
  WARDLINE_SETUP_EXTRA="wrk curl python3 procps nginx-light nghttp2-client gnuplot-nox libbenchmark-dev nlohmann-json3-dev" bash "$root/scripts/setup.sh" >&2
fi
for tool in wrk nginx h2load gnuplot curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run without --no-setup)" >&2; exit 1; }
done

build_dir="$root/build-bench"
log "building the harness in $build_dir (Release)"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARDLINE_BENCH=ON -DWARDLINE_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j 2 --target fake_upstream stream_client >&2
fake_bin="$build_dir/bench/fake_upstream"
client_bin="$build_dir/bench/stream_client"

# Why a wardline target was not measured, by target.
declare -A note
if [[ -n "$before_bin" ]] && ((!targets_given)); then
  targets+=" before"
fi
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
if has_target wardline || has_target wardline-quiet; then
  if [[ -z "$wardline_bin" && "$build_wardline" == 1 ]]; then
    log "building wardline in $build_dir (Release)"
    if cmake --build "$build_dir" -j 2 --target wardline >"$build_dir/wardline-build.log" 2>&1; then
      wardline_bin="$build_dir/wardline"
    else
      log "wardline does not build yet (see $build_dir/wardline-build.log); trying build/wardline"
    fi
  fi
  [[ -z "$wardline_bin" && -x "$root/build/wardline" ]] && wardline_bin="$root/build/wardline"
  if [[ -z "$wardline_bin" || ! -x "$wardline_bin" ]]; then
    for t in wardline wardline-quiet; do
      note[$t]="$t not run: no binary (build it, or pass --wardline PATH)"
      log "${note[$t]}"
    done
    targets="$(echo " $targets " | sed -e 's/ wardline-quiet / /; s/ wardline / /')"
  else
    wardline_bin="$(absolute "$wardline_bin")"
  fi
fi
if has_target before; then
  if [[ -z "$before_bin" || ! -x "$before_bin" ]]; then
    echo "bench: the before target needs --wardline-before PATH (an executable)" >&2
    exit 2
  fi
  before_bin="$(absolute "$before_bin")"
fi

# ---------------------------------------------------------------- run directory
out="${out:-$build_dir/bench-results/$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
results="$out/results.jsonl"
: >"$results"
raw="$out/raw"
mkdir -p "$raw"
log "results go to $out"

# Descriptors: every proxied stream holds two sockets in the proxy.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
nofile="$(ulimit -n)"
[[ "$nofile" == unlimited ]] && nofile=1048576
if ((2 * slow_streams + 200 > nofile)); then
  slow_streams=$(((nofile - 200) / 2))
  log "open-file limit $nofile: slow streams reduced to $slow_streams"
fi

# Pinning.
cpus="$(getconf _NPROCESSORS_ONLN)"
pin_proxy=()
pin_load=()
pin_note="not pinned: load generators, fake upstream and proxies share all $cpus CPUs"
if ((pin)); then
  half=$(((cpus + 1) / 2))
  CPUS_PROXY="${CPUS_PROXY:-0-$((half - 1))}"
  if ((cpus > 1)); then CPUS_LOAD="${CPUS_LOAD:-$half-$((cpus - 1))}"; else CPUS_LOAD="${CPUS_LOAD:-0}"; fi
  pin_proxy=(taskset -c "$CPUS_PROXY")
  pin_load=(taskset -c "$CPUS_LOAD")
  pin_note="pinned with taskset: proxies on CPUs $CPUS_PROXY; fake upstream and load generators on CPUs $CPUS_LOAD"
fi
log "$pin_note"

# Request bodies: realistic chat requests of about 2 KB and 200 KB (code pasted into messages).
"$py" - "$out" <<'PYEOF'
import json, random, sys

out = sys.argv[1]
IDENTS = ["buffer", "session", "retry_count", "deadline", "parser", "headers", "payload", "offset",
          "upstream", "config", "chunk", "stats", "timeout_ms", "result", "request_id", "pool"]
LINES = [
    '  auto {a} = std::make_shared<Session>(std::move(socket), {b});',
    '  if ({a}.size() > {b}.capacity()) {{ return std::unexpected(Error::Overflow); }}',
    '  for (std::size_t i = 0; i < {a}.size(); ++i) {b} += {a}[i] * 31;',
    '  log_warn("retrying {a} after \\"{b}\\" failed (attempt {{}})", attempt);',
    '  // TODO: {a} should not outlive {b}; see the note about lifetimes → ownership',
    '  std::string {a} = fmt::format("{{}}:{{}}", host, port);\t// résumé of {b}',
    '  co_await {a}.async_write(asio::buffer({b}), use_awaitable);',
    '  const auto {a} = parse_header(line.substr(colon + 1), \'\\t\');',
    '}}',
    'static int {a}_{b}(const char* p, std::size_t n) {{',
    '  return {a} == nullptr ? -1 : static_cast<int>({b}.count());',
]
QUESTIONS = [
    "Why does this retry loop sometimes give up before the deadline? Suggest a fix and keep the public interface.",
    "Review this function for lifetime problems and explain any data race you see.",
    "Refactor this so the parser never copies the payload, and tell me what the tests should cover.",
]
SYSTEM = ("You are an expert C++ engineer working inside the user's repository. Answer precisely, "
          "quote the lines you change, prefer small diffs, and say when you are unsure.")

def code(rng, n_chars):
    parts, total = [], 0
    while total < n_chars:
        line = rng.choice(LINES).format(a=rng.choice(IDENTS), b=rng.choice(IDENTS))
        parts.append(line)
        total += len(line) + 1
    return "\n".join(parts)

def encoded(messages):
    body = {"model": "gpt-4o", "messages": messages, "temperature": 0.2, "max_tokens": 1024, "stream": False}
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()

def make(target, seed):
    rng = random.Random(seed)
    messages = [{"role": "system", "content": SYSTEM}]
    # Earlier turns: files pasted by an editor agent and the assistant's answers.
    while len(encoded(messages)) < target * 0.55:
        size = min(40000, int(target * 0.25)) if target > 20000 else int(target * 0.2)
        messages.append({"role": "user", "content": "Here is src/net/" + rng.choice(IDENTS) + ".cpp:\n```cpp\n"
                         + code(rng, size) + "\n```\n" + rng.choice(QUESTIONS)})
        messages.append({"role": "assistant", "content": "The loop re-reads `deadline` after each attempt, so a "
                         "slow attempt pushes it forward. Compute it once before the loop:\n```cpp\n"
                         + code(rng, size // 4) + "\n```"})
    head = "Now the caller, src/net/client.cpp:\n```cpp\n"
    tail = "\n```\n" + rng.choice(QUESTIONS)
    filler = code(rng, target)
    lo, hi = 0, len(filler)
    while lo < hi:  # the longest filler that keeps the body within the target size
        mid = (lo + hi + 1) // 2
        trial = messages + [{"role": "user", "content": head + filler[:mid] + tail}]
        if len(encoded(trial)) <= target:
            lo = mid
        else:
            hi = mid - 1
    return encoded(messages + [{"role": "user", "content": head + filler[:lo] + tail}])

for name, size in (("body-2k.json", 2048), ("body-200k.json", 200 * 1024)):
    with open(f"{out}/{name}", "wb") as f:
        f.write(make(size, size))
# An embeddings call of about 2 KB: the text of the 2 KB chat request as its input.
with open(f"{out}/body-2k.json", "rb") as f:
    text = json.loads(f.read())["messages"][-1]["content"]
with open(f"{out}/body-embed.json", "wb") as f:
    f.write(json.dumps({"model": "text-embedding-3-small", "input": text}, separators=(",", ":")).encode())
PYEOF
body_2k="$out/body-2k.json"
body_200k="$out/body-200k.json"
body_embed="$out/body-embed.json"

# ---------------------------------------------------------------- processes
started_pids=()
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# CPU seconds (in clock ticks) used so far by the given processes, all threads included.
cpu_ticks() {
  local pid total=0 ticks
  for pid in "$@"; do
    ticks="$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    total=$((total + ticks))
  done
  echo "$total"
}

rss_kib() {
  local pid total=0 kib
  for pid in "$@"; do
    kib="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)"
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# Starts a server in the background and waits until its port accepts connections. Leaves the pid
# in $launched_pid and the milliseconds from launch to the listening socket in $launch_ms.
launched_pid=""
launch_ms=""
launch() {
  local port="$1" logfile="$2"
  shift 2
  local t0 t1 us
  t0="$(date +%s%N)"
  "$@" >"$logfile" 2>&1 &
  launched_pid=$!
  started_pids+=("$launched_pid")
  t1="$("$client_bin" --wait-listen "127.0.0.1:$port" --wait-timeout-ms 10000 --wait-pid "$launched_pid")" || return 1
  us=$(((t1 - t0) / 1000))
  launch_ms="$((us / 1000)).$(((us % 1000) / 100))"
}

fake_port=""
fake_pid=""
start_fake() {
  rm -f "$out/fake.port"
  "${pin_load[@]}" "$fake_bin" --threads "$fake_threads" --events 50 --gap-ms 20 --port-file "$out/fake.port" \
    >"$out/fake_upstream.log" 2>&1 &
  fake_pid=$!
  started_pids+=("$fake_pid")
  for _ in $(seq 200); do
    [[ -s "$out/fake.port" ]] && break
    sleep 0.05
  done
  fake_port="$(cat "$out/fake.port")"
}

fake_accepted() {
  curl -s "http://127.0.0.1:$fake_port/connections" | sed -E 's/.*"accepted":([0-9]+).*/\1/'
}

declare -A url h2_url pids startup_ms idle_rss
start_nginx() {
  local dir="$out/nginx" port h2_port
  mkdir -p "$dir/tmp"
  port="$(free_port)"
  h2_port="$(free_port)"
  # nginx allocates its connection table up front: size it for the slow streams, no larger.
  local connections=$((2 * slow_streams + 1024))
  ((connections > nofile - 100)) && connections=$((nofile - 100))
  sed -e "s|@WORKERS@|$workers|" -e "s|@NOFILE@|$nofile|" -e "s|@PREFIX@|$dir|g" \
    -e "s|@WORKER_CONNECTIONS@|$connections|" -e "s|@UPSTREAM_PORT@|$fake_port|" \
    -e "s|@PORT@|$port|" -e "s|@H2_PORT@|$h2_port|" "$here/nginx.conf.in" >"$dir/nginx.conf"
  if ! launch "$port" "$dir/stdout.log" "${pin_proxy[@]}" nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf"; then
    echo "bench: nginx did not start:" >&2
    tail -n 20 "$dir/error.log" "$dir/stdout.log" >&2
    exit 1
  fi
  startup_ms[nginx]="$launch_ms"
  local master="$launched_pid"
  sleep 0.3
  pids[nginx]="$master $(pgrep -P "$master" | tr '\n' ' ')"
  url[nginx]="http://127.0.0.1:$port/v1/chat/completions"
  h2_url[nginx]="http://127.0.0.1:$h2_port/v1/chat/completions"
  idle_rss[nginx]="$(rss_kib ${pids[nginx]})"
}

# The bundled config/default.yaml with only its addresses changed: wardline listens on PORT,
# forwards to the fake upstream, and a request the classifier keeps local is answered by the fake
# upstream too. Everything else stays as shipped, the INFO line per request included.
write_default_config() {  # file port [KEY=VALUE...]
  local file="$1" port="$2"
  shift 2
  "$py" - "$root/config/default.yaml" "$file" "server.bind=127.0.0.1:$port" \
    "server.upstream_url=http://127.0.0.1:$fake_port/v1" \
    "llm.endpoint=http://127.0.0.1:$fake_port/v1/chat/completions" "$@" <<'PYEOF'
import re, sys

source, target, edits = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(source, encoding="utf-8") as f:
    lines = f.read().split("\n")
for edit in edits:
    path, _, value = edit.partition("=")
    section, key = path.split(".")
    if f"{section}:" not in lines:
        sys.exit(f"bench: no top-level '{section}:' in {source}")
    start = lines.index(f"{section}:")
    end = next((i for i in range(start + 1, len(lines)) if re.match(r"[^\s#]", lines[i])), len(lines))
    found = [i for i in range(start + 1, end) if re.match(rf"  {key}:(\s|$)", lines[i])]
    if len(found) != 1:
        sys.exit(f"bench: {len(found)} lines set {path} in {source}; expected one")
    plain = value in ("true", "false") or re.fullmatch(r"-?[0-9]+(\.[0-9]+)?", value)
    lines[found[0]] = f'  {key}: {value}' if plain else f'  {key}: "{value}"'
with open(target, "w", encoding="utf-8") as f:
    f.write(f"# bench/run.sh: {source} with {', '.join(e.partition('=')[0] for e in edits)} changed.\n")
    f.write("\n".join(lines))
PYEOF
}

write_quiet_config() {  # file port
  cat >"$1" <<EOF
# Written by bench/run.sh: every chat request goes to the fake upstream.
server:
  bind: "127.0.0.1:$2"
  upstream_url: "http://127.0.0.1:$fake_port/v1"
routing:
  # Keep the classifier from sending benchmark requests to a local model.
  fast_local_intents: []
logging:
  # No INFO line per request.
  level: warn
EOF
}

# Starts one of the wardline targets, each in a directory of its own: wardline (the bundled
# configuration), wardline-quiet (the quiet one) or before (the other binary, bundled configuration).
start_wardline() {  # target
  local t="$1" dir="$out/$1" port bin="$wardline_bin"
  mkdir -p "$dir"
  port="$(free_port)"
  [[ "$t" == before ]] && bin="$before_bin"
  if [[ "$t" == wardline-quiet ]]; then
    write_quiet_config "$dir/wardline.yaml" "$port"
  elif [[ "$t" == before ]]; then
    write_default_config "$dir/wardline.yaml" "$port" "${before_set[@]}" || exit 1
  else
    write_default_config "$dir/wardline.yaml" "$port" || exit 1
  fi
  if ! launch "$port" "$dir/wardline.log" env -C "$dir" XDG_STATE_HOME="$dir" "${pin_proxy[@]}" "$bin" --config "$dir/wardline.yaml"; then
    note[$t]="$t not run: it ended or did not listen on its port within 10 s (log: $dir/wardline.log)"
    log "${note[$t]}"
    tail -n 20 "$dir/wardline.log" >&2 || true
    kill "$launched_pid" 2>/dev/null || true
    return 1
  fi
  startup_ms[$t]="$launch_ms"
  pids[$t]="$launched_pid"
  url[$t]="http://127.0.0.1:$port/v1/chat/completions"
  h2_url[$t]="${url[$t]}"
  sleep 0.3
  idle_rss[$t]="$(rss_kib "$launched_pid")"
  # One request of each kind must succeed before anything is measured.
  local status
  status="$(curl -s -o "$dir/check.json" -w '%{http_code}' -H 'content-type: application/json' \
    --data-binary @"$body_2k" "${url[$t]}" || true)"
  if [[ "$status" != 200 ]]; then
    note[$t]="$t not run: a 2 KB chat request got status ${status:-none} (answer: $dir/check.json)"
    log "${note[$t]}"
    kill "$launched_pid" 2>/dev/null || true
    return 1
  fi
}

start_fake
startup_ms[direct]=""
pids[direct]="$fake_pid"
url[direct]="http://127.0.0.1:$fake_port/v1/chat/completions"
idle_rss[direct]="$(rss_kib "$fake_pid")"
log "fake upstream on port $fake_port (pid $fake_pid, $fake_threads threads)"

active=()
for t in $targets; do
  case "$t" in
    direct) active+=(direct) ;;
    nginx) start_nginx && active+=(nginx) && log "nginx on ${url[nginx]} (pids ${pids[nginx]}, ${startup_ms[nginx]} ms to listen)" ;;
    wardline | wardline-quiet | before)
      if start_wardline "$t"; then
        active+=("$t")
        log "$t on ${url[$t]} (pid ${pids[$t]}, ${startup_ms[$t]} ms to listen)"
      fi
      ;;
    *) echo "bench: unknown target $t" >&2; exit 2 ;;
  esac
done
((${#active[@]})) || { echo "bench: no target to measure" >&2; exit 1; }

clk_tck="$(getconf CLK_TCK)"

# ---------------------------------------------------------------- measurements
# A target whose process ended is measured no further; the report says when it ended and how.
declare -A stopped
still_running() {  # target, what was being measured
  local target="$1" pid status=0 how
  pid="${pids[$target]%% *}"
  kill -0 "$pid" 2>/dev/null && return 0
  wait "$pid" 2>/dev/null || status=$?
  how="exit status $status"
  ((status > 128)) && how="signal $((status - 128)) (SIG$(kill -l $((status - 128))))"
  stopped[$target]="$target stopped during $2: $how"
  log "${stopped[$target]}"
  return 1
}

# Appends one measurement to the results; a run during which the target stopped is kept only as
# a failure.
add_result() {
  local kind="$1" file="$2" target="$3" what="$4"
  shift 4
  local died=0
  still_running "$target" "$what" || died=1
  "$py" "$here/report.py" add "$results" "$kind" "$file" target="$target" died="$died" "$@"
}

run_wrk() {
  [[ -z "${stopped[$1]:-}" ]] || return 0
  local target="$1" size="$2" conc="$3" rep="$4" secs="$5" record="${6:-1}"
  # The before binary is measured for the before/after table only.
  [[ "$target" == before && "$record" == 1 && ( "$size" != 2k || "$conc" != 64 ) ]] && return 0
  local body threads file before_conns after_conns before_cpu after_cpu before_fake after_fake
  local where="${url[$target]}"
  case "$size" in
    2k) body="$body_2k" ;;
    200k) body="$body_200k" ;;
    embed) body="$body_embed" where="${where%/chat/completions}/embeddings" ;;
  esac
  threads=$((conc < wrk_threads ? conc : wrk_threads))
  file="$raw/wrk-$size-c$conc-$target-r$rep.txt"
  before_conns="$(fake_accepted)"
  before_cpu="$(cpu_ticks ${pids[$target]})"
  before_fake="$(cpu_ticks "$fake_pid")"
  BENCH_BODY="$body" "${pin_load[@]}" wrk -t"$threads" -c"$conc" -d"${secs}s" --timeout 10s -s "$here/chat.lua" \
    "$where" >"$file" 2>&1 || true
  after_cpu="$(cpu_ticks ${pids[$target]})"
  after_fake="$(cpu_ticks "$fake_pid")"
  after_conns="$(fake_accepted)"
  if ((record == 0)); then
    still_running "$target" "warm-up" || true
    return 0
  fi
  add_result wrk "$file" "$target" "wrk $size $conc connections, repetition $rep" size="$size" conc="$conc" \
    rep="$rep" clk_tck="$clk_tck" \
    cpu_ticks=$((after_cpu - before_cpu)) fake_cpu_ticks=$((after_fake - before_fake)) \
    upstream_conns=$((after_conns - before_conns - 1))
}

run_h2() {
  [[ -z "${stopped[$1]:-}" && "$1" != before ]] || return 0
  local target="$1" rep="$2" file before_cpu after_cpu
  file="$raw/h2load-$target-r$rep.txt"
  before_cpu="$(cpu_ticks ${pids[$target]})"
  "${pin_load[@]}" h2load -D "$duration" -c "$h2_conns" -m "$h2_streams" -t 1 -d "$body_2k" \
    -H 'content-type: application/json' "${h2_url[$target]}" >"$file" 2>&1 || true
  after_cpu="$(cpu_ticks ${pids[$target]})"
  add_result h2load "$file" "$target" "h2load, repetition $rep" rep="$rep" clk_tck="$clk_tck" \
    cpu_ticks=$((after_cpu - before_cpu))
}

run_stream() {
  [[ -z "${stopped[$1]:-}" && "$1" != before ]] || return 0
  local target="$1" rep="$2" file
  file="$raw/stream-$target-r$rep.txt"
  "${pin_load[@]}" "$client_bin" --url "${url[$target]}" --streams "$stream_count" --concurrency "$stream_conc" \
    --events 50 --gap-ms 20 >"$file" 2>&1 || true
  add_result stream "$file" "$target" "streams, repetition $rep" rep="$rep"
}

run_slow() {
  [[ -z "${stopped[$1]:-}" ]] || return 0
  local target="$1" file
  file="$raw/slow-$target.txt"
  "${pin_load[@]}" "$client_bin" --url "${url[$target]}" --streams "$slow_streams" --concurrency "$slow_streams" \
    --events "$slow_events" --gap-ms 1000 --ramp-batch "$ramp_batch" --ramp-ms "$ramp_ms" \
    --pids "$(echo ${pids[$target]} | tr ' ' ',')" >"$file" 2>&1 || true
  add_result slow "$file" "$target" "slow streams" idle_rss_kib="${idle_rss[$target]}"
}

rotated() {  # the active targets, rotated left by $1
  local n=${#active[@]} i
  for ((i = 0; i < n; i++)); do printf '%s ' "${active[$(((i + $1) % n))]}"; done
}

log "warming up"
for t in "${active[@]}"; do
  run_wrk "$t" 2k 16 0 1 0
  "$client_bin" --url "${url[$t]}" --streams 4 --concurrency 4 --events 5 --gap-ms 5 >/dev/null 2>&1 || true
done

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started_at="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
for ((rep = 1; rep <= reps; rep++)); do
  order="$(rotated $((rep - 1)))"
  log "repetition $rep/$reps, order: $order"
  for size in 2k 200k; do
    skipped "wrk$size" && continue
    for conc in "${concurrencies[@]}"; do
      for t in $order; do run_wrk "$t" "$size" "$conc" "$rep" "$duration"; done
    done
  done
  if ! skipped embed; then
    for t in $order; do run_wrk "$t" embed 64 "$rep" "$duration"; done
  fi
  if ! skipped stream; then
    for t in $order; do run_stream "$t" "$rep"; done
  fi
  if ! skipped h2; then
    for t in $order; do
      [[ "$t" == direct ]] && continue  # the fake upstream speaks HTTP/1.1 only
      run_h2 "$t" "$rep"
    done
  fi
done
# Memory per stream is measured on freshly started proxies: the phases before leave memory in
# their allocators, which the streams would reuse, hiding what each stream costs.
restart_proxy() {  # target
  local t="$1" first
  [[ "$t" == direct || -n "${stopped[$t]:-}" ]] && return 0
  first="${pids[$t]%% *}"
  kill "$first" 2>/dev/null || true
  wait "$first" 2>/dev/null || true
  case "$t" in
    nginx) start_nginx ;;
    *) start_wardline "$t" || stopped[$t]="$t did not start again for the slow streams" ;;
  esac
  log "$t restarted for the slow streams (pids ${pids[$t]})"
}

if ! skipped slow; then
  log "$slow_streams concurrent slow streams opened $ramp_batch every $ramp_ms ms, $slow_events events 1 s apart, per target"
  for t in $(rotated 0); do
    restart_proxy "$t"
    run_slow "$t"
  done
fi
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

# The fake upstream prints its connection counts when it stops.
kill "$fake_pid" 2>/dev/null || true
wait "$fake_pid" 2>/dev/null || true

# ---------------------------------------------------------------- report
build_type() {  # binary: the build type of the CMake tree it was built in, if known
  local cache
  cache="$(dirname "$1")/CMakeCache.txt"
  [[ -f "$cache" ]] && sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$cache"
  return 0
}
per_target=()
for t in direct nginx wardline wardline-quiet before; do
  per_target+=("startup_ms_$t=${startup_ms[$t]:-}" "idle_rss_kib_$t=${idle_rss[$t]:-}" \
    "stopped_$t=${stopped[$t]:-}" "note_$t=${note[$t]:-}")
done
"$py" "$here/report.py" meta "$out/meta.json" \
  mode="$mode" reps="$reps" duration_s="$duration" targets="${active[*]}" \
  wardline_bin="$wardline_bin" wardline_build_type="$([[ -n "$wardline_bin" ]] && build_type "$wardline_bin")" \
  before_bin="$before_bin" before_set="${before_set[*]}" before_build_type="$([[ -n "$before_bin" ]] && build_type "$before_bin")" \
  workers="$workers" \
  fake_threads="$fake_threads" wrk_threads="$wrk_threads" h2_conns="$h2_conns" h2_streams="$h2_streams" \
  stream_count="$stream_count" stream_conc="$stream_conc" slow_streams="$slow_streams" \
  slow_events="$slow_events" ramp_batch="$ramp_batch" ramp_ms="$ramp_ms" nofile="$nofile" \
  pin_note="$pin_note" cpus="$cpus" \
  cpu_model="$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)" kernel="$(uname -r)" \
  started_at="$started_at" load_before="$load_before" load_after="$load_after" \
  nginx_version="$(nginx -v 2>&1 | sed 's/.*nginx\///')" wrk_version="$(wrk -v 2>&1 | head -n1 | awk '{ print $2 }')" \
  h2load_version="$(h2load --version | awk '{ print $2 }')" \
  fake_counts="$(sed -n 's/^fake_upstream {/{/p' "$out/fake_upstream.log" | tail -n1)" \
  "${per_target[@]}" command="bench/run.sh$args_given"

report_args=(report "$results" "$out/meta.json" --markdown "$out/table.md" --plot-data "$out/latency.dat")
if ((docs)); then
  report_args+=(--docs "$root/docs/PERFORMANCE.md" --plot-name bench-latency.png)
fi
"$py" "$here/report.py" "${report_args[@]}"
plotted=0
plotted_targets="$(echo " ${active[*]} " | sed 's/ before / /')"
if skipped wrk2k; then
  log "no latency plot: the 2 KB runs were skipped"
elif gnuplot -e "datafile='$out/latency.dat'; outfile='$out/latency.png'; targets='$plotted_targets'" "$here/plot.gp"; then
  plotted=1
else
  log "gnuplot failed: no latency plot"
fi
if ((docs)); then
  ((plotted)) && cp "$out/latency.png" "$root/docs/bench-latency.png"
  log "wrote docs/PERFORMANCE.md$( ((plotted)) && echo " and docs/bench-latency.png")"
fi
log "table: $out/table.md$( ((plotted)) && echo ", plot: $out/latency.png"), raw output: $raw"
