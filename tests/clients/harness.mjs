// Runs one Node client test: starts the fake upstream of fake_chat_upstream.mjs
// (and, as a test asks, a fake local model server and a fake Anthropic
// provider) and wardline in front of it on free loopback ports, hands the test a base URL
// to point its client library at, and reports each step. A script using it is
// run as
//   node SCRIPT.mjs WARDLINE_BINARY    (or WARDLINE_BIN in the environment)
//   node SCRIPT.mjs --direct           (the client talks to the fake upstream itself)
// The direct mode shows what a library sends and expects when nothing stands
// in between; checks that only make sense through wardline are skipped there.
// Exits 0 when every step passes and 1 otherwise, a missing package included.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, openSync, closeSync, readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeUpstream } from './fake_chat_upstream.mjs';
import { PROVIDER_KEY, startFakeAnthropic } from './fake_anthropic_upstream.mjs';

export const CLIENT_KEY = 'sk-client-test-key-1234';
export const LOCAL_MODEL = 'wardline-test-local';
export const UPSTREAM_MODEL = 'fake-upstream-model';
// A model whose upstream listens nowhere: calls for it fail to connect.
export const DOWN_MODEL = 'fake-down-model';

// Imports an npm package of the client tests; a missing one fails the test.
export async function load(name) {
  try {
    return await import(name);
  } catch (e) {
    console.log(`FAIL: cannot load ${name} (${e.message}); run tests/clients/npm_setup.sh`);
    console.log('0 passed, 1 failed');
    process.exit(1);
  }
}

export function expect(cond, message) {
  if (!cond) {
    throw new Error(message);
  }
}

export async function waitFor(what, probe, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A loopback port that refuses connections while this process runs:
// closed_port.py holds it bound without listening (Node's sockets always
// listen), so no other socket can take it meanwhile, as one could take a fixed
// port or one found free and let go. The holder ends with this process, when
// its standard input closes.
export async function closedPort() {
  const holder = spawn('python3', [fileURLToPath(new URL('./closed_port.py', import.meta.url))],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    holder.on('error', reject);
    holder.on('exit', (code) => reject(new Error(`closed_port.py ended with status ${code}`)));
    holder.stdout.on('data', (data) => {
      out += data;
      if (out.includes('\n')) {
        resolve(Number(out.trim()));
      }
    });
  });
  holder.stdout.destroy();
  holder.stdin.unref();
  holder.unref();
  return port;
}

// Runs a program to its end: { code, signal, stdout, stderr }.
export function runProgram(file, args, { cwd, env, timeoutMs = 60_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout: Buffer.concat(out).toString('utf8'), stderr: Buffer.concat(err).toString('utf8') });
    });
  });
}

// A loopback relay in front of `target` (an http://host:port root) that keeps
// every request as its client sent it (method, path with query, headers, body
// bytes) with the status and headers of the answer, which passes back as it
// streams. It shows what a program that cannot be handed a fetch puts on the wire.
export async function startRelay(target) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = Buffer.concat(parts);
      const record = { method: req.method, url: req.url, headers: req.headers, body: body.toString('utf8') };
      requests.push(record);
      const headers = { ...req.headers };
      delete headers.host;
      const out = http.request(`${target}${req.url}`, { method: req.method, headers }, (answer) => {
        record.status = answer.statusCode;
        record.answerHeaders = answer.headers;
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      out.on('error', (e) => {
        record.error = e.message;
        res.writeHead(502).end();
      });
      out.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

async function healthy(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(2000) });
    await res.arrayBuffer();
    return res.status === 200;
  } catch {
    return false;
  }
}

// `anthropicUrl`: an upstream entry that speaks the Anthropic API, with its
// own key, for the models "claude-*"; `classifier`: routing.classifier.
async function startWardline(binary, dir, upstreamUrl, fastLocalIntents, localUrl, supportsTools,
  { anthropicUrl, classifier } = {}) {
  const logPath = path.join(dir, 'wardline.log');
  // Without a fake local model server, wardline's is down.
  const localBase = localUrl ?? `http://127.0.0.1:${await closedPort()}/v1`;
  const localEndpoint = `${localBase}/chat/completions`;
  const downPort = await closedPort();
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = await freePort();
    const config = path.join(dir, 'wardline.yaml');
    writeFileSync(config, `server:
  bind: "127.0.0.1:${port}"
  upstream_url: "${upstreamUrl}"
  upstream_timeout_secs: 30
llm:
  endpoint: "${localEndpoint}"
  model: "${LOCAL_MODEL}"
  supports_tools: ${supportsTools ? 'true' : 'false'}
routing:
  fast_local_intents: ${JSON.stringify(fastLocalIntents)}
${classifier ? `  classifier: "${classifier}"\n` : ''}upstreams:
  - name: "fake"
    url: "${upstreamUrl}"
    models: ["${UPSTREAM_MODEL}"]
  - name: "down"
    url: "http://127.0.0.1:${downPort}/v1"
    models: ["${DOWN_MODEL}"]
${anthropicUrl ? `  - name: "anthropic"
    url: "${anthropicUrl}"
    api: "anthropic"
    api_key: "${PROVIDER_KEY}"
    models: ["claude-*"]
` : ''}ledger:
  path: "${path.join(dir, 'ledger.db')}"
logging:
  level: "info"
`);
    const log = openSync(logPath, 'a');
    const child = spawn(binary, ['--config', config], {
      cwd: dir, stdio: ['ignore', log, log], env: { ...process.env, NO_COLOR: '1', XDG_STATE_HOME: dir },
    });
    closeSync(log);
    let exited = false;
    const gone = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        exited = true;
        resolve({ code, signal });
      });
    });
    const deadline = Date.now() + 20_000;
    while (Date.now() < deadline && !exited) {
      if (await healthy(port)) {
        return { child, port, logPath, localEndpoint, config, gone, exited: () => exited };
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    child.kill('SIGKILL');
    await gone;
  }
  throw new Error(`wardline did not start; log:\n${readFileSync(logPath, 'utf8')}`);
}

// The path families wardline counts forwarded calls under, by their first segment after /v1.
const FORWARD_FAMILIES = ['responses', 'messages', 'embeddings', 'completions', 'moderations', 'other'];

function forwardFamily(url) {
  const segment = new URL(url, 'http://fake').pathname.split('/')[2];
  return FORWARD_FAMILIES.includes(segment) && segment !== 'other' ? segment : 'other';
}

function bodyText(body) {
  if (typeof body === 'string') {
    return body;
  }
  if (body instanceof Uint8Array || body instanceof ArrayBuffer) {
    return Buffer.from(body).toString('utf8');
  }
  return undefined;
}

// Headers that a proxy drops or sets itself rather than passing on (it asks for
// the encodings it can decode).
const UNFORWARDED_HEADERS = new Set(['connection', 'keep-alive', 'te', 'trailer', 'transfer-encoding', 'upgrade',
  'host', 'content-length', 'expect', 'accept-encoding']);

// A fetch that keeps the parsed JSON body of every chat request it sends: what
// the client library put on the wire, to hold against what the upstream got.
// The last refused chat request is kept with its answer, for the failure report.
// Every other call is kept in `calls` as sent: method, path and query below the
// base URL, headers and body bytes, with the answer's headers.
function recordingFetch(sent, refused, calls, baseURL) {
  return async (input, init = {}) => {
    const url = typeof input === 'string' ? input : input.url ?? String(input);
    if (!url.endsWith('/chat/completions')) {
      const body = init.body === undefined || init.body === null ? '' : bodyText(init.body);
      const call = {
        method: init.method ?? input.method ?? 'GET',
        target: url.startsWith(baseURL) ? url.slice(baseURL.length) : url,
        headers: new Headers(init.headers ?? input.headers),
        body,
      };
      calls.push(call);
      const res = await fetch(input, init);
      call.answerHeaders = res.headers;
      return res;
    }
    const text = bodyText(init.body);
    expect(text !== undefined, `a chat request body of an unexpected kind: ${typeof init.body}`);
    sent.push(JSON.parse(text));
    const res = await fetch(input, init);
    if (!res.ok) {
      refused.last = { request: text, status: res.status, answer: await res.clone().text() };
    }
    return res;
  };
}

// Runs `body(ctx)` against the fake upstream, through wardline unless --direct.
// wardline's local model server (on a closed port) never answers; with
// `fastLocalIntents` the router would send those intents there. With
// `localServer`, a second fake chat-completions server (fake_chat_upstream.mjs)
// is the local model server, recording what it gets (`ctx.local`), and
// `supportsTools` sets llm.supports_tools. With `anthropic`, a fake Anthropic
// provider (fake_anthropic_upstream.mjs, `ctx.anthropic`) is the upstream of
// the models "claude-*", and `ctx.root` the base URL an Anthropic client
// names (the provider's own with --direct). `classifier` sets
// routing.classifier.
export async function runClientTest(title, body, { timeoutMs = 90_000, fastLocalIntents = [], localServer = false,
  supportsTools = false, anthropic = false, classifier } = {}) {
  const arg = process.argv[2] ?? process.env.WARDLINE_BIN;
  if (!arg) {
    console.log(`usage: node ${path.basename(process.argv[1])} WARDLINE_BINARY|--direct (or set WARDLINE_BIN)`);
    process.exit(2);
  }
  const through = arg !== '--direct';
  console.log(`${title}, ${through ? `through ${arg}` : 'straight to the fake upstream'}`);

  let passed = 0;
  let failed = 0;
  const refused = { last: null };
  const step = async (name, fn) => {
    refused.last = null;
    try {
      const detail = await fn();
      passed += 1;
      console.log(`ok   ${name}${detail ? `: ${detail}` : ''}`);
    } catch (e) {
      failed += 1;
      console.log(`FAIL ${name}: ${e?.stack ?? e}`);
      if (refused.last) {
        const { request, status, answer } = refused.last;
        console.log(`     the last refused request: ${request}\n     its answer: ${status} ${answer}`);
      }
    }
  };

  const dir = mkdtempSync(path.join(os.tmpdir(), 'wardline-clients-'));
  const upstream = await startFakeUpstream();
  const local = localServer ? await startFakeUpstream() : null;
  const provider = anthropic ? await startFakeAnthropic() : null;
  let wardline = null;
  const timer = setTimeout(() => {
    console.log(`FAIL: no result within ${timeoutMs / 1000}s`);
    console.log(`${passed} passed, ${failed + 1} failed`);
    wardline?.child.kill('SIGKILL');
    process.exit(1);
  }, timeoutMs);

  try {
    if (through) {
      wardline = await startWardline(arg, dir, upstream.url, fastLocalIntents, local?.url, supportsTools,
        { anthropicUrl: provider?.url, classifier });
    }
    const base = through ? `http://127.0.0.1:${wardline.port}` : upstream.url.replace(/\/v1$/, '');
    const sent = [];
    const calls = [];
    const ctx = {
      through,
      // wardline's log so far, when it runs.
      log: () => (through ? readFileSync(wardline.logPath, 'utf8') : ''),
      // The local model server's URL wardline was given, when it runs.
      localEndpoint: wardline?.localEndpoint,
      baseURL: `${base}/v1`,
      root: through || !provider ? base : provider.root,
      apiKey: CLIENT_KEY,
      upstream,
      local,
      anthropic: provider,
      // `wardline report ARGS...` on this run's configuration and ledger: its status and output.
      report: (...args) => {
        expect(through, 'the report exists only through wardline');
        return runProgram(arg, ['--config', wardline.config, 'report', ...args], { cwd: dir,
          env: { ...process.env, NO_COLOR: '1', XDG_STATE_HOME: dir } });
      },
      step,
      fetch: recordingFetch(sent, refused, calls, `${base}/v1`),
      sent,
      calls,
      // Marks where a step starts, for `passedWhole`, `passedUnchanged` and the upstream's `chats`.
      mark: () => ({ sent: sent.length, calls: calls.length, upstream: upstream.requests.length }),
      // The chat requests the upstream got since `mark`, each checked to equal
      // what the client sent, as parsed JSON: the only change wardline may make
      // is to ask a stream for its usage when the client did not say.
      passedWhole: (mark) => {
        const out = sent.slice(mark.sent);
        const got = upstream.chats(mark.upstream);
        expect(out.length > 0, 'the client sent no chat request');
        expect(got.length === out.length,
          `the client sent ${out.length} chat requests, the upstream got ${got.length}`);
        out.forEach((request, i) => {
          const want = through && request.stream === true && request.stream_options === undefined
            ? { ...request, stream_options: { include_usage: true } }
            : request;
          assert.deepEqual(got[i].json, want, `chat request ${i + 1} of ${out.length} changed on its way`);
        });
        return got;
      },
      // The calls other than chat that the upstream got since `mark`, each
      // checked to be what the client sent: the same method, path, query and
      // body bytes, and the client's headers. The client gets the upstream's
      // request id back and, through wardline, the forward route.
      passedUnchanged: (mark) => {
        const out = calls.slice(mark.calls);
        const got = upstream.requests.slice(mark.upstream);
        expect(out.length > 0, 'the client made no call');
        expect(got.length === out.length, `the client made ${out.length} calls `
          + `(${out.map((c) => `${c.method} ${c.target}`).join(', ')}), the upstream got ${got.length} `
          + `(${got.map((r) => `${r.method} ${r.url}`).join(', ')})`);
        out.forEach((call, i) => {
          const what = `call ${i + 1} of ${out.length} (${call.method} ${call.target})`;
          expect(call.body !== undefined, `${what}: a request body of an unexpected kind`);
          assert.deepEqual({ method: got[i].method, url: got[i].url, body: got[i].body },
            { method: call.method, url: `/v1${call.target}`, body: call.body }, `${what} changed on its way`);
          for (const [name, value] of call.headers) {
            if (!UNFORWARDED_HEADERS.has(name) && !name.startsWith('proxy-')) {
              const show = (v) => (name === 'authorization' ? (v === undefined ? 'nothing' : 'another value')
                : JSON.stringify(v));
              expect(got[i].headers[name] === value,
                `${what}: header ${name} reached the upstream as ${show(got[i].headers[name])}, the client sent `
                + `${name === 'authorization' ? 'its key' : JSON.stringify(value)}`);
            }
          }
          expect(call.answerHeaders?.get('x-request-id') === got[i].requestId,
            `${what}: the answer's x-request-id is ${call.answerHeaders?.get('x-request-id')}, `
            + `the upstream sent ${got[i].requestId}`);
          if (through) {
            // Unrouted ("forward"), or a Responses request routed to the provider ("remote").
            expect(['forward', 'remote'].includes(call.answerHeaders.get('x-wardline-route')),
              `${what}: x-wardline-route ${call.answerHeaders.get('x-wardline-route')}`);
          }
        });
        return got;
      },
      stats: async () => {
        expect(through, 'stats exist only through wardline');
        const res = await fetch(`${base}/stats`, { signal: AbortSignal.timeout(5000) });
        expect(res.status === 200, `/stats answered ${res.status}`);
        return res.json();
      },
      // Checks that /stats and /metrics count every call the upstream got other
      // than chat under its path family, with the tokens its answer reported.
      forwardCounts: async () => {
        const want = Object.fromEntries(FORWARD_FAMILIES.map((f) => [f,
          { requests: 0, input_tokens: 0, output_tokens: 0, cache_read_tokens: 0, cache_write_tokens: 0 }]));
        for (const r of upstream.requests.filter((q) => !q.url.endsWith('/chat/completions'))) {
          const counts = want[forwardFamily(r.url)];
          counts.requests += 1;
          counts.input_tokens += r.usage?.input ?? 0;
          counts.output_tokens += r.usage?.output ?? 0;
          counts.cache_read_tokens += r.usage?.cacheRead ?? 0;
          counts.cache_write_tokens += r.usage?.cacheWrite ?? 0;
        }
        assert.deepEqual((await ctx.stats()).forwarded, want, '/stats counts of forwarded calls');
        const res = await fetch(`${base}/metrics`, { signal: AbortSignal.timeout(5000) });
        const metrics = await res.text();
        const sample = (name, labels) => {
          const line = metrics.split('\n').find((l) => l.startsWith(`${name}{${labels}} `));
          return line === undefined ? undefined : Number(line.slice(line.lastIndexOf(' ') + 1));
        };
        for (const [family, counts] of Object.entries(want)) {
          assert.deepEqual({
            requests: sample('wardline_forwarded_requests_total', `family="${family}"`),
            input_tokens: sample('wardline_forwarded_tokens_total', `family="${family}",kind="input"`),
            output_tokens: sample('wardline_forwarded_tokens_total', `family="${family}",kind="output"`),
            cache_read_tokens: sample('wardline_forwarded_tokens_total', `family="${family}",kind="cache_read"`),
            cache_write_tokens: sample('wardline_forwarded_tokens_total', `family="${family}",kind="cache_write"`),
          }, counts, `/metrics counts of forwarded ${family} calls`);
        }
        return Object.entries(want).filter(([, c]) => c.requests > 0)
          .map(([f, c]) => `${f} ${c.requests} (${c.input_tokens} in, ${c.output_tokens} out)`).join(', ');
      },
    };
    await body(ctx);

    if (through) {
      const log = readFileSync(wardline.logPath, 'utf8');
      await step('wardline stayed up, its log is clean of the key', async () => {
        expect(!wardline.exited(), 'wardline exited during the test');
        expect(!log.includes(CLIENT_KEY), 'the client key appears in the log');
        expect(!log.includes(PROVIDER_KEY), 'the upstream entry\'s key appears in the log');
        const reports = log.split('\n')
          .filter((l) => /runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer/.test(l));
        expect(reports.length === 0, `sanitizer reports:\n${reports.join('\n')}`);
      });
      if (failed > 0) {
        console.log(`---- wardline log ----\n${log.split('\n').slice(-40).join('\n')}`);
      }
    }
  } catch (e) {
    failed += 1;
    console.log(`FAIL: ${e?.stack ?? e}`);
  } finally {
    if (wardline && !wardline.exited()) {
      wardline.child.kill('SIGTERM');
      const forced = setTimeout(() => wardline.child.kill('SIGKILL'), 10_000);
      const { code, signal } = await wardline.gone;
      clearTimeout(forced);
      // A clean stop exits 0 (or dies by the signal); a sanitizer's leak report exits otherwise.
      if (!(code === 0 || signal === 'SIGTERM')) {
        failed += 1;
        console.log(`FAIL wardline ended with ${code ?? signal} when stopped:\n${readFileSync(wardline.logPath, 'utf8')
          .split('\n').slice(-30).join('\n')}`);
      }
    }
    await upstream.close();
    await local?.close();
    await provider?.close();
    rmSync(dir, { recursive: true, force: true });
    clearTimeout(timer);
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed > 0 ? 1 : 0);
}
