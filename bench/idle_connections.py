#!/usr/bin/env python3
"""Many idle connections: wardline holding N open TCP connections that send nothing (half of them
after a partial request head) must go on answering /health quickly on a fresh connection.

Starts wardline (the Release build in build-bench, or the binary given) in front of
bench/fake_upstream, opens N connections, measures /health latency over fresh connections, checks
that a chat request still goes through, then waits for wardline's 30 s head timeout to close the
idle connections (the correct end for a connection that never completes its head), opens them again
a few times (closed from this side) to see their memory reused, and reports wardline's resident
memory and descriptors before, with and after the connections as one markdown table. Exit status 0
when every check passes, 1 when one fails, 2 on a set-up error.

usage: bench/idle_connections.py [N] [--partial-share F] [--probes K] [--no-timeout-check]
                                 [--rounds R] [--wardline PATH] [--tools DIR] [--no-build] [--min M]
                                 [--out DIR]
"""

import argparse
import errno
import http.client
import os
import resource
import selectors
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
HEALTH_LIMIT_MS = 100.0
HEAD_TIMEOUT_S = 30.0  # wardline's default time to receive a whole request head
PARTIAL_HEAD = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: idle-connections\r\n"
CHAT_BODY = (b'{"model":"gpt-4o","messages":[{"role":"user","content":"Why does this retry loop give up '
             b'early?"}],"temperature":0.2}')


def log(text):
    print(f"[idle {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def server_sockets(port):
    """Established or half-closed (CLOSE_WAIT) sockets on wardline's side of its port: the ones it has not closed."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local_port = int(fields[1].rsplit(":", 1)[1], 16)
                    if local_port == port and fields[3] in ("01", "08"):
                        count += 1
        except OSError:
            pass
    return count


def compilers():
    """Compiler and linker processes running now (other builds share the machine)."""
    names = {"cc1plus", "cc1", "clang", "clang++", "ld", "ld.gold", "ld.lld"}
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    count += f.read().strip() in names
            except OSError:
                pass
    return count


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))  # needs CAP_SYS_RESOURCE
            return wanted
        except (ValueError, OSError):
            wanted = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return wanted


def wait_port(port, proc, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe_health(port):
    """Milliseconds for connect + GET /health + the whole answer over a fresh connection, and the status."""
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    ms = (time.perf_counter() - start) * 1000
    status = int(data[9:12]) if data.startswith(b"HTTP/1.") and len(data) >= 12 else 0
    return ms, status


def probes(port, count, spacing_s=0.05):
    times, bad = [], 0
    for _ in range(count):
        try:
            ms, status = probe_health(port)
        except OSError:
            ms, status = float("inf"), 0
        times.append(ms)
        bad += status != 200
        time.sleep(spacing_s)
    return times, bad


def pct(values, p):
    s = sorted(values)
    rank = max(1, min(len(s), int(p / 100 * len(s) + 0.999999)))
    return s[rank - 1]


def chat_status(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("POST", "/v1/chat/completions", body=CHAT_BODY, headers={"content-type": "application/json"})
        r = c.getresponse()
        r.read()
        c.close()
        return r.status
    except OSError:
        return 0


def open_idle(port, n, partial, batch=1000):
    """Opens n connections that send nothing, or only a partial request head."""
    socks, failed = [], 0
    sel = selectors.DefaultSelector()
    for first in range(0, n, batch):
        pending = {}
        for _ in range(first, min(n, first + batch)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            rc = s.connect_ex(("127.0.0.1", port))
            if rc not in (0, errno.EINPROGRESS):
                failed += 1
                s.close()
                continue
            pending[s.fileno()] = s
            sel.register(s, selectors.EVENT_WRITE)
        deadline = time.monotonic() + 10
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.5):
                s = pending.pop(key.fd)
                sel.unregister(s)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    failed += 1
                    s.close()
                    continue
                if partial:
                    s.send(PARTIAL_HEAD)
                socks.append(s)
        for s in pending.values():
            sel.unregister(s)
            s.close()
            failed += 1
    sel.close()
    return socks, failed


def closed_by_peer(socks):
    """How many of the sockets the other side has closed, and how many got an answer first."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    closed = answered = 0
    for key, _ in sel.select(timeout=0):
        s = key.fileobj
        try:
            data = s.recv(65536, socket.MSG_PEEK)
        except ConnectionError:
            closed += 1
            continue
        except BlockingIOError:
            continue
        if data:
            answered += 1
            # Read past the answer to see whether the connection has ended too.
            try:
                s.recv(65536)
                if s.recv(1, socket.MSG_PEEK) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except ConnectionError:
                closed += 1
        else:
            closed += 1
    sel.close()
    return closed, answered


def open_round(port, pid, n, partial_share, fds_before, rss_before):
    """Opens the silent connections, then the ones with a partial head; returns them and the figures."""
    n_partial = round(n * partial_share)
    t0 = time.monotonic()
    silent, failed_silent = open_idle(port, n - n_partial, partial=False)
    wait_held(pid, fds_before + len(silent))
    rss_silent = rss_kib(pid)
    partial, failed_partial = open_idle(port, n_partial, partial=True)
    socks = silent + partial
    wait_held(pid, fds_before + len(socks))
    time.sleep(0.3)
    fds_with, rss_with = fd_count(pid), rss_kib(pid)
    return socks, {
        "t0": t0, "open_s": time.monotonic() - t0, "failed": failed_silent + failed_partial,
        "silent": len(silent), "partial": len(partial), "fds_with": fds_with, "rss_silent": rss_silent,
        "rss_with": rss_with,
        "kib_silent": (rss_silent - rss_before) / len(silent) if silent else 0,
        "kib_partial": (rss_with - rss_silent) / len(partial) if partial else 0,
    }


def wait_held(pid, fds, seconds=5):
    """Waits until wardline holds the descriptors (accepted, not just queued by the kernel)."""
    deadline = time.monotonic() + seconds
    while fd_count(pid) < fds and time.monotonic() < deadline:
        time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("n", nargs="?", type=int, default=10000, help="idle connections (default 10000)")
    ap.add_argument("--partial-share", type=float, default=0.5,
                    help="share of the connections that send a partial request head (default 0.5)")
    ap.add_argument("--probes", type=int, default=50, help="/health requests per measurement (default 50)")
    ap.add_argument("--no-timeout-check", action="store_true",
                    help="close the connections at once instead of waiting for wardline's head timeout")
    ap.add_argument("--rounds", type=int, default=5,
                    help="times the connections are opened in all (default 5; 4 or more check that their "
                    "memory is reused): the rounds after the first are closed from this side")
    ap.add_argument("--no-second-round", action="store_true", help="the same as --rounds 1")
    ap.add_argument("--wardline", help="wardline binary (default: build build-bench/wardline)")
    ap.add_argument("--tools", help="directory holding a prebuilt fake_upstream (e.g. BUILD/bench of a tree "
                    "configured with -DWARDLINE_BENCH=ON); it is not built then")
    ap.add_argument("--no-build", action="store_true", help="do not run the build")
    ap.add_argument("--min", type=int, default=0,
                    help="fail when the open-file limit leaves room for fewer than M connections "
                    "(default 0: run with what fits and say so)")
    ap.add_argument("--out", help="results directory (default build-bench/idle-results/DATE)")
    args = ap.parse_args()

    targets = [] if args.no_build else ([] if args.tools else ["fake_upstream"]) + ([] if args.wardline else ["wardline"])
    if targets:
        log(f"building {' '.join(targets)} in {BUILD} (Release)")
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DWARDLINE_BENCH=ON", "-DWARDLINE_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "-j", "2", "--target", *targets], check=True,
                       stdout=sys.stderr)
    wardline_bin = os.path.abspath(args.wardline or os.path.join(BUILD, "wardline"))
    fake_bin = os.path.join(os.path.abspath(args.tools or os.path.join(BUILD, "bench")), "fake_upstream")
    for path in (wardline_bin, fake_bin):
        if not os.access(path, os.X_OK):
            log(f"missing {path}")
            return 2
    out = os.path.abspath(args.out or os.path.join(BUILD, "idle-results", time.strftime("%Y%m%d-%H%M%S")))
    os.makedirs(out, exist_ok=True)

    # This process holds the idle connections and wardline (which inherits the limit) accepts them.
    n = args.n
    limit = raise_fd_limit(n + 1024)
    note = ""
    if limit < n + 256:
        note = (f"open-file limit {limit} (the hard limit allows no more): {n:,} connections reduced to "
                f"{max(0, limit - 256):,}")
        n = max(0, limit - 256)
        log(note)
    if n < max(1, args.min):
        table = (f"| check | expected | observed | result |\n|---|---|---|---|\n"
                 f"| idle connections that fit in the open-file limit | at least {max(1, args.min):,} | "
                 f"{n:,} (limit {limit}, asked for {args.n:,}) | FAIL |\n\n"
                 f"**Result: FAILED: the open-file limit is too low; raise the hard limit (ulimit -Hn).**\n")
        with open(os.path.join(out, "table.md"), "w") as f:
            f.write(table)
        print(table)
        return 1

    procs = []
    r1 = None
    again = []  # the later rounds
    closed_late = answered_late = waited_s = fds_timeout = rss_timeout = sockets_timeout = None
    try:
        port_file = os.path.join(out, "fake.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        fake = subprocess.Popen([fake_bin, "--threads", "1", "--port-file", port_file],
                                stdout=open(os.path.join(out, "fake_upstream.log"), "w"), stderr=subprocess.STDOUT)
        procs.append(fake)
        for _ in range(200):
            if os.path.exists(port_file) and os.path.getsize(port_file):
                break
            time.sleep(0.05)
        fake_port = int(open(port_file).read())
        port = free_port()
        config = os.path.join(out, "wardline.yaml")
        with open(config, "w") as f:
            f.write(f"""# Written by bench/idle_connections.py: every chat request goes to the fake upstream.
server:
  bind: "127.0.0.1:{port}"
  upstream_url: "http://127.0.0.1:{fake_port}/v1"
routing:
  fast_local_intents: []
logging:
  level: warn
""")
        wardline = subprocess.Popen([wardline_bin, "--config", config], cwd=out,
                                    env={**os.environ, "XDG_STATE_HOME": out},
                                    stdout=open(os.path.join(out, "wardline.log"), "w"), stderr=subprocess.STDOUT)
        procs.append(wardline)
        if not wait_port(port, wardline):
            log("wardline did not listen on its port; see wardline.log")
            return 2
        pid = wardline.pid
        log(f"wardline on 127.0.0.1:{port} (pid {pid}), fake upstream on {fake_port}")

        load_before = open("/proc/loadavg").read().split()[:3]
        compilers_before = compilers()
        first_chat = chat_status(port)
        time.sleep(0.5)
        rss_before, fds_before = rss_kib(pid), fd_count(pid)
        base_times, base_bad = probes(port, args.probes)

        log(f"opening {n} idle connections ({args.partial_share:.0%} after a partial request head)")
        socks, r1 = open_round(port, pid, n, args.partial_share, fds_before, rss_before)
        log(f"{len(socks)} open in {r1['open_s']:.1f} s, wardline holds {r1['fds_with'] - fds_before} more "
            "descriptors; measuring /health")
        idle_times, idle_bad = probes(port, args.probes)
        chat_with = chat_status(port)
        measured_s = time.monotonic() - r1["t0"]
        closed_early, answered_early = closed_by_peer(socks)
        log(f"measured {measured_s:.1f} s after the first connection; {closed_early} closed by wardline so far")

        if not args.no_timeout_check:
            until = r1["t0"] + HEAD_TIMEOUT_S + 2
            log(f"waiting {max(0.0, until - time.monotonic()):.0f} s for wardline's {HEAD_TIMEOUT_S:.0f} s head timeout")
            while time.monotonic() < until:
                time.sleep(0.5)
            deadline = time.monotonic() + 15
            while True:
                closed_late, answered_late = closed_by_peer(socks)
                if closed_late >= len(socks) or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            waited_s = time.monotonic() - r1["t0"]
            time.sleep(0.5)
            fds_timeout, rss_timeout, sockets_timeout = fd_count(pid), rss_kib(pid), server_sockets(port)

        for s in socks:
            s.close()
        time.sleep(1.0)
        rss_after, fds_after = rss_kib(pid), fd_count(pid)

        rounds = 1 if args.no_second_round else max(1, args.rounds)
        for k in range(2, rounds + 1):
            log(f"round {k}/{rounds}: opening {n} idle connections again, then closing them from this side")
            socks, r = open_round(port, pid, n, args.partial_share, fds_before, rss_before)
            r["times"], r["bad"] = probes(port, 10)
            for s in socks:
                s.close()
            time.sleep(1.0)
            r["rss_after"], r["fds_after"] = rss_kib(pid), fd_count(pid)
            again.append(r)
        sockets_after = server_sockets(port)
        after_times, after_bad = probes(port, 10)
        chat_after = chat_status(port)
        alive = wardline.poll() is None
        load_after = open("/proc/loadavg").read().split()[:3]
        compilers_after = compilers()
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()

    rows, failed = [], []

    def row(check, expected, observed, ok=None):
        if ok is False:
            failed.append(check)
        rows.append(f"| {check} | {expected} | {observed} | {'info' if ok is None else ('PASS' if ok else 'FAIL')} |")

    def lat(times):
        return f"{pct(times, 50):.2f} / {pct(times, 99):.2f} / {max(times):.2f} ms"

    def mib(kib):
        return f"{kib / 1024:.1f} MiB"

    held = r1["silent"] + r1["partial"]
    # Upstream pool connections and per-worker descriptors may come and go; the idle ones must all go.
    slack = 16
    row("chat request through wardline before the test", "200", first_chat, first_chat == 200)
    row(f"/health over a fresh connection, no idle connections ({args.probes} probes): p50 / p99 / max", "—",
        lat(base_times) + (f", {base_bad} not 200" if base_bad else ""), base_bad == 0)
    row("idle connections opened (silent / after a partial head)",
        f"{n:,}" + (f" (asked for {args.n:,}; open-file limit {limit})" if n != args.n else ""),
        f"{held:,} ({r1['silent']:,} / {r1['partial']:,}) in {r1['open_s']:.1f} s, {r1['failed']} failed; "
        f"wardline holds {r1['fds_with'] - fds_before:,} more descriptors",
        held == n and r1["fds_with"] - fds_before >= held)
    row(f"/health over a fresh connection with {held:,} idle connections ({args.probes} probes): p50 / p99 / max",
        f"max < {HEALTH_LIMIT_MS:.0f} ms, all 200", lat(idle_times) + (f", {idle_bad} not 200" if idle_bad else ""),
        idle_bad == 0 and max(idle_times) < HEALTH_LIMIT_MS)
    row("chat request through wardline with the idle connections open", "200", chat_with, chat_with == 200)
    row(f"idle connections still open {measured_s:.1f} s after the first was opened",
        f"all {held:,} (head timeout {HEAD_TIMEOUT_S:.0f} s not reached)",
        f"{held - closed_early:,} open, {closed_early:,} closed" + (f", {answered_early} answered" if answered_early else ""),
        closed_early == 0)
    if closed_late is not None:
        row(f"idle connections closed by wardline's head timeout (checked {waited_s:.1f} s after the first)",
            f"all {held:,}", f"{closed_late:,} closed" + (f" ({answered_late:,} with an answer first)" if answered_late else ""),
            closed_late == held)
        row("wardline after the timeout: descriptors / sockets left on its port", f"≤ {fds_before + slack} / 0",
            f"{fds_timeout} / {sockets_timeout}", fds_timeout <= fds_before + slack and sockets_timeout == 0)
    row("wardline descriptors before / with / after closing", f"after ≤ {fds_before + slack}",
        f"{fds_before} / {r1['fds_with']:,} / {fds_after}", fds_after <= fds_before + slack)
    row("wardline RSS before / with the silent connections / with all", "—",
        f"{mib(rss_before)} / {mib(r1['rss_silent'])} / {mib(r1['rss_with'])} "
        f"(≈ {r1['kib_silent']:.1f} KiB per silent connection, {r1['kib_partial']:.1f} KiB per partial head)")
    if rss_timeout is not None:
        row("wardline RSS after the head timeout closed them", "—", mib(rss_timeout))
    row("wardline RSS after the client closed everything", "—", mib(rss_after))
    if again:
        # Memory of closed connections must be reused. A leak of L bytes per connection adds n * L in
        # every round, the same each time. The allocator's high-water mark grows too, by less each
        # round as it settles: the second round takes a few KiB per connection more than the first
        # (the freed memory is split differently), the third a little, later ones almost nothing.
        # So the smaller of the last two increases, past the second round, may be at most 5% of what
        # the first round's connections took: a leak of some 400 bytes per connection, less than any
        # session object or buffer, fails; the settling allocator does not.
        footprint = r1["rss_with"] - rss_before
        withs = [r1["rss_with"]] + [r["rss_with"] for r in again]
        increases = [withs[i] - withs[i - 1] for i in range(2, len(withs))]
        limit = 0.05 * footprint
        times = [t for r in again for t in r["times"]]
        bad = sum(r["bad"] for r in again)
        opened = all(r["silent"] + r["partial"] == n for r in again)
        row(f"rounds 2-{len(withs)}, the same connections again, closed by the client: /health (10 probes each)",
            f"all {n:,} opened each time, all 200",
            ("all opened" if opened else "not all opened: " + ", ".join(
                f"{r['silent'] + r['partial']:,}" for r in again)) + f"; /health {lat(times)}"
            + (f", {bad} not 200" if bad else ""), opened and bad == 0)
        row(f"RSS with all connections open, rounds 1-{len(withs)}", "—",
            " / ".join(mib(w) for w in withs) + f"; after the last round closed them {mib(again[-1]['rss_after'])}")
        if len(increases) >= 2:
            growth = min(increases[-2:])
            row(f"memory of closed connections reused: the smaller RSS increase of rounds {len(withs) - 1} "
                f"and {len(withs)}",
                f"≤ 5% of round 1's {mib(footprint)} = {mib(limit)} ({limit * 1024 / n:.0f} bytes per connection)",
                f"{growth / 1024:+.1f} MiB ({growth * 1024 / n:+.0f} bytes per connection)", growth <= limit)
        else:
            row("memory of closed connections reused", "—", "not checked: needs --rounds 4 or more")
    row("wardline sockets left on its port at the end", "0", sockets_after, sockets_after == 0)
    row("/health and a chat request afterwards", "all 200",
        f"/health {lat(after_times)}" + (f", {after_bad} not 200" if after_bad else "") + f"; chat {chat_after}",
        after_bad == 0 and chat_after == 200)
    row("wardline at the end", "running", "running" if alive else f"ended ({wardline.returncode})", alive)

    cpus = os.cpu_count()
    table = (f"- Run: `{' '.join(['bench/idle_connections.py'] + sys.argv[1:])}`; wardline `{wardline_bin}` "
             f"(`logging.level: warn`, 2 workers of at most 10,000 connections each, 30 s head timeout) in front of "
             f"bench/fake_upstream.\n"
             f"- Machine: {cpus} CPUs shared with the client and the fake upstream, not pinned; load average "
             f"{' '.join(load_before)} before and {' '.join(load_after)} after; compiler or linker processes of other "
             f"builds running at the start / end: {compilers_before} / {compilers_after}."
             + (f"\n- {note}." if note else "") +
             "\n\n| check | expected | observed | result |\n|---|---|---|---|\n" + "\n".join(rows) + "\n")
    table += "\n**Result: " + ("all checks pass" if not failed else "FAILED: " + "; ".join(failed)) + ".**\n"
    with open(os.path.join(out, "table.md"), "w") as f:
        f.write(table)
    print(table)
    log(f"table: {os.path.join(out, 'table.md')}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
