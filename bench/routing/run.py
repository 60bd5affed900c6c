#!/usr/bin/env python3
"""Sends the labelled requests through a running wardline and scores its routing.

Starts a recording fake remote upstream and a recording fake local model
server (loopback only), then wardline (the program given) once per router
named in --classifier, sends every request of tuning.jsonl (or --requests)
one after the other, and sees which fake received it. Prints, per router,
the confusion matrix, the precision and recall of the local route, the local
routes per category and per language, and every mismatch with the reason
`wardline --explain` gives. The routing keys are those of
config/default.yaml unless given.

  python3 bench/routing/run.py build/wardline
  python3 bench/routing/run.py build/wardline --requests bench/routing/heldout.jsonl
  python3 bench/routing/run.py build/wardline --classifier careful --fast-local-intents SHELL,META

--offline ROUTING_FEATURES routes with the careful router's decisions as
routing_features prints them instead of running wardline: quicker, for
tuning (the default context only).
"""

import argparse
import collections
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
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BUNDLED = os.path.join(os.path.dirname(os.path.dirname(HERE)), "config", "default.yaml")
TIMEOUT_S = 20
# Requests whose answer is a tool call or that carry tool-call history.
TOOL_TURNS = ("agent-loop", "text-agent")


def bundled_intents():
    """routing.fast_local_intents of config/default.yaml."""
    with open(BUNDLED, encoding="utf-8") as f:
        text = f.read()
    routing = text[text.index("\nrouting:"):]
    m = re.search(r"^  fast_local_intents: \[(.*)\]", routing, re.M)
    return ",".join(i.strip().strip('"') for i in m.group(1).split(",") if i.strip())


def is_responses(body):
    """A body for POST /v1/responses: "input" and no "messages"."""
    return "input" in body and "messages" not in body


MESSAGES_KEYS = ("system", "stop_sequences", "thinking", "output_config", "output_format", "top_k")
MESSAGES_BLOCKS = ("tool_use", "tool_result", "document", "thinking", "redacted_thinking")


def is_messages(body):
    """A body for POST /v1/messages: "messages" with a top-level "system", a
    setting or a content block only the Messages API has."""
    if "messages" not in body:
        return False
    if any(k in body for k in MESSAGES_KEYS):
        return True
    return any(isinstance(m.get("content"), list) and any(
        b.get("type") in MESSAGES_BLOCKS or (b.get("type") == "image" and "source" in b) for b in m["content"])
        for m in body["messages"])


def has_tool_history(body):
    if is_messages(body):
        return any(isinstance(m.get("content"), list) and any(b.get("type") in ("tool_use", "tool_result")
                                                              for b in m["content"]) for m in body["messages"])
    if is_responses(body):
        items = body["input"] if isinstance(body["input"], list) else []
        return any(i.get("type") in ("function_call", "function_call_output") for i in items)
    return any(m.get("role") == "tool" or m.get("tool_calls") for m in body["messages"])


class Recorder:
    def __init__(self, name):
        self.name = name
        self.count = 0
        self.lock = threading.Lock()


def make_handler(recorder, model):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            # wardline checks that the local model server answers before it routes there.
            payload = json.dumps({"object": "list", "data": [{"id": model, "object": "model"}]}).encode()
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def do_POST(self):
            length = int(self.headers.get("content-length", "0"))
            body = json.loads(self.rfile.read(length) or b"{}")
            with recorder.lock:
                recorder.count += 1
            usage = {"prompt_tokens": 10, "completion_tokens": 2, "total_tokens": 12}
            if "/messages" in self.path:
                # Only the remote upstream serves Messages; the local model gets chat.
                answer = {"id": "msg_1", "type": "message", "role": "assistant", "model": model,
                          "content": [{"type": "text", "text": recorder.name}], "stop_reason": "end_turn",
                          "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 2}}
                if body.get("stream"):
                    payload = ("event: message_start\ndata: %s\n\nevent: message_stop\ndata: %s\n\n" % (
                        json.dumps({"type": "message_start", "message": answer}),
                        json.dumps({"type": "message_stop"}))).encode()
                    content_type = "text/event-stream"
                else:
                    payload = json.dumps(answer).encode()
                    content_type = "application/json"
            elif self.path.endswith("/responses"):
                # Only the remote upstream serves Responses; the local model gets chat.
                answer = {"id": "resp_1", "object": "response", "created_at": 1, "status": "completed",
                          "model": model, "output": [{"type": "message", "id": "msg_1", "role": "assistant",
                                                      "status": "completed", "content": [
                                                          {"type": "output_text", "text": recorder.name,
                                                           "annotations": []}]}],
                          "usage": {"input_tokens": 10, "output_tokens": 2, "total_tokens": 12}}
                if body.get("stream"):
                    payload = ("event: response.completed\ndata: %s\n\n" % json.dumps(
                        {"type": "response.completed", "response": answer})).encode()
                    content_type = "text/event-stream"
                else:
                    payload = json.dumps(answer).encode()
                    content_type = "application/json"
            elif body.get("stream"):
                chunk = {"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": model,
                         "choices": [{"index": 0, "delta": {"role": "assistant", "content": recorder.name},
                                      "finish_reason": None}]}
                done = {"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": model,
                        "choices": [], "usage": usage}
                payload = ("data: %s\n\ndata: %s\n\ndata: [DONE]\n\n" % (json.dumps(chunk), json.dumps(done))).encode()
                content_type = "text/event-stream"
            else:
                payload = json.dumps({"id": "c1", "object": "chat.completion", "created": 1, "model": model,
                                      "choices": [{"index": 0, "finish_reason": "stop", "message": {
                                          "role": "assistant", "content": recorder.name}}],
                                      "usage": usage}).encode()
                content_type = "application/json"
            self.send_response(200)
            self.send_header("content-type", content_type)
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    return Handler


def start_fake(recorder, model):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(recorder, model))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(path, port, upstream_port, local_port, classifier, args):
    lines = [
        "server:",
        '  bind: "127.0.0.1:%d"' % port,
        '  upstream_url: "http://127.0.0.1:%d/v1"' % upstream_port,
        "llm:",
        '  endpoint: "http://127.0.0.1:%d/v1/chat/completions"' % local_port,
        "  max_context: %d" % args.max_context,
        "  supports_tools: %s" % ("true" if args.supports_tools else "false"),
        "routing:",
        '  classifier: "%s"' % classifier,
    ]
    if args.fast_local_intents is not None:
        lines.append("  fast_local_intents: [%s]" % ", ".join(
            '"%s"' % i for i in args.fast_local_intents.split(",") if i))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def start_wardline(program, config, port, log_path):
    with open(log_path, "w") as log:
        proc = subprocess.Popen([program, "--config", config, "--log-level", "info"], stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, "127.0.0.1:%d" % port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    with open(log_path) as f:
        sys.exit("wardline did not start:\n" + f.read())


def send(address, body):
    data = json.dumps(body).encode()
    path = "/v1/messages" if is_messages(body) else "/v1/responses" if is_responses(body) else "/v1/chat/completions"
    request = urllib.request.Request("http://%s%s" % (address, path), data=data, method="POST", headers={
        "content-type": "application/json", "authorization": "Bearer sk-routing-bench"})
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT_S) as response:
            response.read()
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


def explain_reason(program, config, body, classifier):
    out = subprocess.run([program, "--config", config, "--explain", "-"], input=json.dumps(body).encode(),
                         capture_output=True, timeout=TIMEOUT_S).stdout.decode()
    block = out.split(classifier, 1)[1] if classifier in out else ""
    m = re.search(r"intent: (\S+)\n  confidence: (\S+)\n  reason: (.*)\n", block)
    return "%s %s %s" % m.groups() if m else "?"


def last_user_text(body):
    if is_messages(body):
        for m in reversed(body["messages"]):
            if m.get("role") == "user":
                c = m.get("content")
                if isinstance(c, list):
                    c = "\n".join(b.get("text", "") for b in c if b.get("type") == "text")
                return (c or "").replace("\n", " ")
        return ""
    if is_responses(body):
        items = body["input"] if isinstance(body["input"], list) else [{"role": "user", "content": body["input"]}]
        for m in reversed(items):
            if m.get("role") == "user":
                c = m.get("content")
                if isinstance(c, list):
                    c = "\n".join(p.get("text", "") for p in c if p.get("type") == "input_text")
                return (c or "").replace("\n", " ")
        return ""
    for m in reversed(body["messages"]):
        if m["role"] == "user":
            c = m.get("content")
            if isinstance(c, list):
                c = "\n".join(p.get("text", "") for p in c if p.get("type") == "text")
            return (c or "").replace("\n", " ")
    return ""


def measure(program, entries, classifier, args, workdir):
    upstream, local = Recorder("remote"), Recorder("local")
    up_server, local_server = start_fake(upstream, "gpt-4o"), start_fake(local, "local")
    config = os.path.join(workdir, "%s.yaml" % classifier)
    port = free_port()
    write_config(config, port, up_server.server_address[1], local_server.server_address[1], classifier, args)
    proc, address = start_wardline(program, config, port, os.path.join(workdir, "%s.log" % classifier))
    routes = []
    try:
        for e in entries:
            before = (upstream.count, local.count)
            status = send(address, e["body"])
            after = (upstream.count, local.count)
            if status != 200 or sum(after) - sum(before) != 1:
                sys.exit("%s: status %s, upstream %d->%d, local %d->%d" % (
                    e["id"], status, before[0], after[0], before[1], after[1]))
            routes.append("local" if after[1] > before[1] else "remote")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        up_server.shutdown()
        local_server.shutdown()
    return routes, config


def report(program, entries, routes, classifier, config, reasons=None):
    matrix = collections.Counter((e["label"], r) for e, r in zip(entries, routes))
    tp, fn = matrix[("local", "local")], matrix[("local", "remote")]
    fp, tn = matrix[("remote", "local")], matrix[("remote", "remote")]
    precision = 100.0 * tp / (tp + fp) if tp + fp else float("nan")
    recall = 100.0 * tp / (tp + fn) if tp + fn else float("nan")
    print("## routing.classifier: %s\n" % classifier)
    print("| label \\ route | local | remote |\n|---|---|---|")
    print("| local (%d) | %d | %d |" % (tp + fn, tp, fn))
    print("| remote (%d) | %d | %d |\n" % (fp + tn, fp, tn))
    print("Local route: precision %.1f%% (%d of %d sent local belong there), recall %.1f%% (%d of %d that belong "
          "there went).\n" % (precision, tp, tp + fp, recall, tp, tp + fn))
    tool_turns = [e for e in entries if e["category"] in TOOL_TURNS]
    tool_local = sum(1 for e, r in zip(entries, routes) if e in tool_turns and r == "local")
    history = [e for e in entries if has_tool_history(e["body"])]
    history_local = sum(1 for e, r in zip(entries, routes) if e in history and r == "local")
    print("Agent turns (tools, tool-call history or a text tool protocol) routed local: %d of %d; requests with "
          "tool-call history routed local: %d of %d.\n" % (tool_local, len(tool_turns), history_local, len(history)))
    print("| category | label | requests | routed local |\n|---|---|---|---|")
    per = collections.OrderedDict()
    for e, r in zip(entries, routes):
        row = per.setdefault(e["category"], [e["label"], 0, 0])
        row[1] += 1
        row[2] += r == "local"
    for category, (label, n, k) in per.items():
        print("| %s | %s | %d | %d |" % (category, label, n, k))
    print("\n| language | requests | labelled local | recall | labelled remote sent local |\n|---|---|---|---|---|")
    languages = collections.OrderedDict()
    for e, r in sorted(zip(entries, routes), key=lambda x: LANGUAGE_ORDER.get(x[0].get("language", "en"), 99)):
        row = languages.setdefault(e.get("language", "en"), [0, 0, 0, 0])
        row[0] += 1
        row[1] += e["label"] == "local"
        row[2] += e["label"] == "local" and r == "local"
        row[3] += e["label"] == "remote" and r == "local"
    for language, (n, local, found, wrong) in languages.items():
        recall = "%.0f%% (%d/%d)" % (100.0 * found / local, found, local) if local else "-"
        print("| %s | %d | %d | %s | %d |" % (language, n, local, recall, wrong))
    mismatches = [(e, r) for e, r in zip(entries, routes) if e["label"] != r]
    print("\n### Mismatches (%d)\n" % len(mismatches))
    for e, r in mismatches:
        text = last_user_text(e["body"])
        why = reasons[entries.index(e)] if reasons else explain_reason(program, config, e["body"], classifier)
        print("- %s (%s, sent %s): %s | %s" % (e["id"], e["label"], r, why, text[:90] + ("..." if len(text) > 90 else "")))
    print()
    return precision, recall, tool_local


LANGUAGE_ORDER = {"en": 0, "fr": 1, "es": 2, "de": 3, "pt": 4, "zh": 5, "ja": 6}


def measure_offline(tool, entries, args):
    """Routes as wardline would with the careful router, from the decisions
    routing_features prints (threshold and intents as configured)."""
    out = subprocess.run([tool] + (["--supports-tools"] if args.supports_tools else []),
                         input="\n".join(json.dumps(e["body"]) for e in entries) + "\n", capture_output=True,
                         text=True, check=True).stdout
    intents = set(args.fast_local_intents.split(","))
    routes, reasons = [], []
    for line in out.splitlines():
        intent, confidence, reason = line.split("\t")[:3]
        routes.append("local" if intent in intents and float(confidence) >= 0.8 else "remote")
        reasons.append("%s %s %s" % (intent, confidence, reason))
    return routes, reasons


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("wardline", help="path of the wardline program")
    parser.add_argument("--requests", default=os.path.join(HERE, "tuning.jsonl"))
    parser.add_argument("--classifier", default="keywords,careful", help="routers to measure, comma-separated")
    parser.add_argument("--fast-local-intents", help="routing.fast_local_intents, comma-separated (default: those of "
                                                     "config/default.yaml)")
    parser.add_argument("--offline", metavar="ROUTING_FEATURES", help="route with routing_features, no wardline")
    parser.add_argument("--max-context", type=int, default=8192, help="llm.max_context (default 8192)")
    parser.add_argument("--supports-tools", action="store_true", help="set llm.supports_tools")
    args = parser.parse_args()
    if args.fast_local_intents is None:
        args.fast_local_intents = bundled_intents()
    program = os.path.abspath(args.wardline)
    with open(args.requests, encoding="utf-8") as f:
        entries = [json.loads(line) for line in f if line.strip()]
    print("%d requests (%d labelled local); llm.max_context %d, llm.supports_tools %s, fast_local_intents %s\n" % (
        len(entries), sum(e["label"] == "local" for e in entries), args.max_context,
        str(args.supports_tools).lower(), args.fast_local_intents))
    if args.offline:
        routes, reasons = measure_offline(args.offline, entries, args)
        report(program, entries, routes, "careful", None, reasons)
        return
    with tempfile.TemporaryDirectory(prefix="wardline-routing-") as workdir:
        for classifier in args.classifier.split(","):
            routes, config = measure(program, entries, classifier, args, workdir)
            report(program, entries, routes, classifier, config)


if __name__ == "__main__":
    main()
