#!/usr/bin/env bash
# curl with --http2-prior-knowledge through wardline to the fake upstream of
# fake_upstream.py: health, models, a non-streaming and streaming chat, a
# client's own stream_options, concurrent streams, and the counters they
# leave in /stats.
#   curl_h2.sh WARDLINE_BINARY      (or WARDLINE_BIN in the environment)
# Fails when curl lacks HTTP/2 or python3 is missing.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
wardline="${1:-${WARDLINE_BIN:-}}"
python="${PYTHON:-python3}"
if [[ -z "$wardline" ]]; then
  echo "usage: curl_h2.sh WARDLINE_BINARY (or set WARDLINE_BIN)"
  exit 2
fi
if ! command -v curl >/dev/null || ! curl --version | grep -qw HTTP2; then
  echo "FAIL: curl with HTTP/2 support is needed (scripts/setup.sh test installs it)"
  echo "0 passed, 1 failed"
  exit 1
fi
if ! command -v "$python" >/dev/null; then
  echo "FAIL: python3 is needed for the fake upstream (scripts/setup.sh test installs it)"
  echo "0 passed, 1 failed"
  exit 1
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/wardline-curl-XXXXXX")"
upstream_pid=""
wardline_pid=""
cleanup() {
  if [[ -n "$wardline_pid" ]] && kill -0 "$wardline_pid" 2>/dev/null; then
    kill -TERM "$wardline_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$wardline_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$wardline_pid" 2>/dev/null
  fi
  if [[ -n "$upstream_pid" ]]; then
    kill -TERM "$upstream_pid" 2>/dev/null
    wait "$upstream_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
ok() {
  passed=$((passed + 1))
  echo "ok   $1"
}
fail() {
  failed=$((failed + 1))
  echo "FAIL $1"
}

# wait_for TENTHS COMMAND...: runs COMMAND every tenth of a second until it succeeds.
wait_for() {
  local tries="$1"
  shift
  for _ in $(seq "$tries"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
wardline_gone() { ! kill -0 "$wardline_pid" 2>/dev/null; }
wardline_answers() { curl -sf --http2-prior-knowledge --max-time 2 -o /dev/null "http://127.0.0.1:$port/health"; }
wardline_answers_or_gone() { wardline_answers || wardline_gone; }

# --- the fake upstream and wardline ---
"$python" "$here/fake_upstream.py" --record "$tmp/requests.jsonl" >"$tmp/upstream.port" 2>"$tmp/upstream.err" &
upstream_pid=$!
if ! wait_for 100 test -s "$tmp/upstream.port"; then
  echo "FAIL: the fake upstream did not start"; cat "$tmp/upstream.err"; exit 1
fi
upstream_url="http://127.0.0.1:$(head -n1 "$tmp/upstream.port")/v1"

expected() { # expected completion|stream|client-stream MODEL [include_usage]
  "$python" - "$@" <<'EOF'
import os, sys
sys.path.insert(0, os.environ["CLIENTS_DIR"])
import fake_upstream as f
kind, model = sys.argv[1], sys.argv[2]
usage = len(sys.argv) < 4 or sys.argv[3] == "1"
if kind == "completion":
    sys.stdout.buffer.write(f.completion_body(model))
elif kind == "client-stream":
    sys.stdout.buffer.write(f.client_stream_body(model))
else:
    sys.stdout.buffer.write(f.stream_body(model, usage))
EOF
}
export CLIENTS_DIR="$here"

# wardline's local model server is down: a port that closed_port.py holds
# closed until this script ends and its standard input closes.
exec {local_holder}> >("$python" "$here/closed_port.py" >"$tmp/local.port")
if ! wait_for 100 test -s "$tmp/local.port"; then
  echo "FAIL: closed_port.py gave no port"; exit 1
fi
local_port="$(head -n1 "$tmp/local.port")"

port=""
for _ in 1 2 3; do
  port="$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  "$python" -c 'import sys; sys.path.insert(0, sys.argv[1]); import fake_upstream as f; print(f.wardline_config(int(sys.argv[2]), sys.argv[3], int(sys.argv[4])), end="")' \
    "$here" "$port" "$upstream_url" "$local_port" >"$tmp/wardline.yaml"
  NO_COLOR=1 XDG_STATE_HOME="$tmp" "$wardline" --config "$tmp/wardline.yaml" >>"$tmp/wardline.log" 2>&1 </dev/null &
  wardline_pid=$!
  if wait_for 200 wardline_answers_or_gone && ! wardline_gone; then
    break
  fi
  kill -KILL "$wardline_pid" 2>/dev/null
  wait "$wardline_pid" 2>/dev/null
  wardline_pid=""
done
if [[ -z "$wardline_pid" ]]; then
  echo "FAIL: wardline did not start"; tail -n 40 "$tmp/wardline.log"; exit 1
fi
base="http://127.0.0.1:$port"

# h2 METHOD PATH OUT [curl args...]: prints "<http version> <status>"; headers in OUT.h.
h2() {
  local method="$1" path="$2" out="$3"
  shift 3
  curl -sS --http2-prior-knowledge --max-time 20 -X "$method" -D "$out.h" -o "$out" \
    -w '%{http_version} %{http_code}' "$@" "$base$path"
}
chat_json() { # MODEL STREAM [extra json]
  printf '{"model":"%s","messages":[{"role":"user","content":"Say hello."}],"stream":%s%s}' "$1" "$2" "${3:-}"
}
last_request_field() { # a Python expression over the last recorded request r and its body b
  "$python" -c 'import json, sys
r = [json.loads(l) for l in open(sys.argv[1])][-1]
b = json.loads(r["body"]) if r["body"] else None
print(eval(sys.argv[2]))' "$tmp/requests.jsonl" "$1"
}

# --- the checks ---
got="$(h2 GET /health "$tmp/health")"
if [[ "$got" == "2 200" ]] && grep -q healthy "$tmp/health"; then ok "GET /health over HTTP/2"; else fail "GET /health: $got $(cat "$tmp/health")"; fi

got="$(h2 GET /v1/models "$tmp/models")"
if [[ "$got" == "2 200" ]] && grep -q '"fake-upstream-model"' "$tmp/models" && grep -q '"wardline-test-local"' "$tmp/models"; then
  ok "GET /v1/models over HTTP/2"
else
  fail "GET /v1/models: $got $(cat "$tmp/models")"
fi

got="$(h2 POST /v1/chat/completions "$tmp/chat" -H 'content-type: application/json' \
  -H 'authorization: Bearer sk-curl-client' --data-binary "$(chat_json curl-model false)")"
expected completion curl-model >"$tmp/chat.expected"
if [[ "$got" == "2 200" ]] && cmp -s "$tmp/chat" "$tmp/chat.expected" &&
  grep -qi '^x-wardline-request-id: req-fake-0001' "$tmp/chat.h" &&
  [[ "$(last_request_field 'r["headers"].get("authorization")')" == "Bearer sk-curl-client" ]]; then
  ok "non-streaming chat: body unchanged, request id and authorization passed"
else
  fail "non-streaming chat: $got $(head -c 300 "$tmp/chat")"
fi

got="$(h2 POST /v1/chat/completions "$tmp/stream" -N -H 'content-type: application/json' \
  --data-binary "$(chat_json curl-model true)")"
expected client-stream curl-model >"$tmp/stream.expected"
if [[ "$got" == "2 200" ]] && cmp -s "$tmp/stream" "$tmp/stream.expected" &&
  grep -qi '^content-type: text/event-stream' "$tmp/stream.h" &&
  [[ "$(last_request_field 'b.get("stream_options")')" == "{'include_usage': True}" ]]; then
  ok "streaming chat: SSE byte for byte but the usage event only wardline asked for, include_usage added upstream"
else
  fail "streaming chat: $got; upstream got $(last_request_field 'b'); $(head -c 300 "$tmp/stream")"
fi

got="$(h2 POST /v1/chat/completions "$tmp/stream_own" -N -H 'content-type: application/json' \
  --data-binary "$(chat_json curl-model true ',"stream_options":{"include_usage":false}')")"
expected stream curl-model 0 >"$tmp/stream_own.expected"
if [[ "$got" == "2 200" ]] && cmp -s "$tmp/stream_own" "$tmp/stream_own.expected" &&
  [[ "$(last_request_field 'b.get("stream_options")')" == "{'include_usage': False}" ]]; then
  ok "streaming chat with the client's own stream_options: kept as sent"
else
  fail "streaming chat with stream_options: $got; upstream got $(last_request_field 'b')"
fi

# Five streams at once, one curl each. (curl 7.88's --parallel cannot multiplex
# over prior-knowledge HTTP/2 with any server; h2_conformance.py covers multiplexing.)
pids=()
for i in 1 2 3 4 5; do
  h2 POST /v1/chat/completions "$tmp/par$i" -N -H 'content-type: application/json' \
    --data-binary "$(chat_json curl-model true)" >"$tmp/par$i.w" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
same=0
for i in 1 2 3 4 5; do
  [[ "$(cat "$tmp/par$i.w")" == "2 200" ]] && cmp -s "$tmp/par$i" "$tmp/stream.expected" && same=$((same + 1))
done
if [[ "$same" == 5 ]]; then
  ok "five concurrent streams, each byte for byte"
else
  fail "concurrent streams: $same of 5 identical; $(cat "$tmp"/par*.w | tr '\n' ';')"
fi

# The counters: 1 non-streaming request (11+7 tokens), 7 streams of which 6 reported 9+5 tokens.
got="$(h2 GET /stats "$tmp/stats")"
stats="$("$python" -c 'import json, sys
r = json.load(open(sys.argv[1]))["remote"]
print(r["requests"], r["input_tokens"], r["output_tokens"], r["stream_requests"], r["stream_input_tokens"], r["stream_output_tokens"])' "$tmp/stats" 2>&1)"
if [[ "$got" == "2 200" ]] && [[ "$stats" == "1 11 7 7 54 30" ]]; then
  ok "/stats counts what the fake served"
else
  fail "/stats: $got remote=$stats (want 1 11 7 7 54 30)"
fi

if ! kill -0 "$wardline_pid" 2>/dev/null; then
  fail "wardline exited during the test"
elif grep -Eq 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer' "$tmp/wardline.log"; then
  fail "sanitizer reports in the wardline log"
  grep -E -A5 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer' "$tmp/wardline.log" | head -n 40
elif grep -q 'sk-curl-client' "$tmp/wardline.log"; then
  fail "the client's key appears in the log"
else
  ok "wardline stayed up with a clean log"
fi

# A clean stop exits 0 (or dies by the signal); a sanitizer's leak report exits otherwise.
kill -TERM "$wardline_pid" 2>/dev/null
wait_for 150 wardline_gone || kill -KILL "$wardline_pid" 2>/dev/null
wait "$wardline_pid"
status=$?
wardline_pid=""
if [[ "$status" == 0 || "$status" == 143 ]]; then
  ok "wardline stopped cleanly"
else
  fail "wardline ended with status $status when stopped"
fi

if ((failed > 0)); then
  echo "---- wardline log (last 40 lines) ----"
  tail -n 40 "$tmp/wardline.log"
fi
echo "$passed passed, $failed failed"
((failed == 0))
