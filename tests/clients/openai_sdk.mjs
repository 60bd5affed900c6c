// The official OpenAI SDK for Node talking to wardline, which forwards to a
// fake upstream served here:
//   node openai_sdk.mjs WARDLINE_BINARY      (or WARDLINE_BIN in the environment)
// Exits 0 when every check passes, 1 on a failure, 77 when the SDK is not installed.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, openSync, closeSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const OVERALL_TIMEOUT_MS = 60_000;
const LOCAL_MODEL = 'wardline-test-local';
const UPSTREAM_MODEL = 'fake-upstream-model';
const CLIENT_KEY = 'sk-client-test-key-1234';
const USAGE = { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 };
const STREAM_USAGE = { prompt_tokens: 9, completion_tokens: 5, total_tokens: 14 };
const PIECES = ['Hello', ', ', 'stream', 'ing', ' world'];

let OpenAI;
try {
  ({ default: OpenAI } = await import('openai'));
} catch (e) {
  console.log(`SKIP: the openai package is not installed (${e.message}); run npm ci in tests/clients`);
  process.exit(77);
}

const binary = process.argv[2] ?? process.env.WARDLINE_BIN;
if (!binary) {
  console.log('usage: node openai_sdk.mjs WARDLINE_BINARY (or set WARDLINE_BIN)');
  process.exit(2);
}

// --- the fake upstream ------------------------------------------------------------------------

const seen = [];

function streamEvents(model, includeUsage) {
  const chunk = (delta, finish = null) => ({
    id: 'chatcmpl-fake-2',
    object: 'chat.completion.chunk',
    created: 1700000002,
    model,
    choices: [{ index: 0, delta, finish_reason: finish }],
  });
  const payloads = [chunk({ role: 'assistant', content: '' }), ...PIECES.map((p) => chunk({ content: p })),
    chunk({}, 'stop')];
  if (includeUsage) {
    payloads.push({ ...chunk({}), choices: [], usage: STREAM_USAGE });
  }
  return [...payloads.map((p) => `data: ${JSON.stringify(p)}\n\n`), 'data: [DONE]\n\n'];
}

function handleUpstream(req, res) {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => {
    const body = Buffer.concat(parts).toString('utf8');
    seen.push({ method: req.method, url: req.url, headers: req.headers, body });
    if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
      res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"not found"}');
      return;
    }
    let request;
    try {
      request = JSON.parse(body);
    } catch {
      res.writeHead(400, { 'content-type': 'application/json' }).end('{"error":"bad json"}');
      return;
    }
    if (request.model === 'rate-limited') {
      res.writeHead(429, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'Rate limit reached for the test.', type: 'requests',
        param: null, code: 'rate_limit_exceeded' } }));
      return;
    }
    if (!request.stream) {
      res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': 'req-fake-0001' });
      res.end(JSON.stringify({
        id: 'chatcmpl-fake-1',
        object: 'chat.completion',
        created: 1700000001,
        model: request.model,
        choices: [{ index: 0, message: { role: 'assistant', content: 'Hello from the fake upstream.' },
          finish_reason: 'stop' }],
        usage: USAGE,
      }));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const events = streamEvents(request.model, Boolean(request.stream_options?.include_usage));
    // One event per write, a tick apart, so the client sees a real stream.
    const next = () => {
      const event = events.shift();
      if (event === undefined) {
        res.end();
        return;
      }
      res.write(event);
      setTimeout(next, 5);
    };
    next();
  });
}

// --- wardline ---------------------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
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

async function startWardline(dir, upstreamUrl) {
  const logPath = path.join(dir, 'wardline.log');
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = await freePort();
    const config = path.join(dir, 'wardline.yaml');
    writeFileSync(config, `server:
  bind: "127.0.0.1:${port}"
  upstream_url: "${upstreamUrl}"
  upstream_timeout_secs: 30
llm:
  endpoint: "http://127.0.0.1:9/v1/chat/completions"
  model: "${LOCAL_MODEL}"
routing:
  fast_local_intents: []
upstreams:
  - name: "fake"
    url: "${upstreamUrl}"
    models: ["${UPSTREAM_MODEL}"]
logging:
  level: "info"
`);
    const log = openSync(logPath, 'a');
    const child = spawn(binary, ['--config', config], {
      cwd: dir, stdio: ['ignore', log, log], env: { ...process.env, NO_COLOR: '1' },
    });
    closeSync(log);
    let exited = false;
    let status = null;
    const gone = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        exited = true;
        status = { code, signal };
        resolve(status);
      });
    });
    const deadline = Date.now() + 20_000;
    while (Date.now() < deadline && !exited) {
      if (await healthy(port)) {
        return { child, port, logPath, gone, exited: () => exited, status: () => status };
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    child.kill('SIGKILL');
  }
  throw new Error(`wardline did not start; log:\n${readFileSync(logPath, 'utf8')}`);
}

// --- checks -----------------------------------------------------------------------------------

let passed = 0;
let failed = 0;

async function step(name, fn) {
  try {
    const detail = await fn();
    passed += 1;
    console.log(`ok   ${name}${detail ? `: ${detail}` : ''}`);
  } catch (e) {
    failed += 1;
    console.log(`FAIL ${name}: ${e?.stack ?? e}`);
  }
}

function expect(cond, message) {
  if (!cond) {
    throw new Error(message);
  }
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

async function run(client, lastChat) {
  await step('non-streaming chat completion', async () => {
    const before = seen.length;
    const completion = await client.chat.completions.create({
      model: 'gpt-test-model',
      messages: [{ role: 'user', content: 'Say hello.' }],
    });
    expect(completion.choices[0]?.message?.content === 'Hello from the fake upstream.',
      `content ${JSON.stringify(completion.choices)}`);
    expect(same(completion.usage, USAGE), `usage ${JSON.stringify(completion.usage)}`);
    const request = lastChat(before);
    expect(request, 'the upstream saw no chat request');
    expect(request.headers.authorization === `Bearer ${CLIENT_KEY}`,
      'the client\'s authorization did not reach the upstream unchanged');
    expect(JSON.parse(request.body).model === 'gpt-test-model', `upstream body ${request.body}`);
    return `"${completion.choices[0].message.content}", usage ${completion.usage.total_tokens} tokens`;
  });

  await step('non-streaming chat with the raw response', async () => {
    const { data, response } = await client.chat.completions
      .create({ model: 'gpt-test-model', messages: [{ role: 'user', content: 'Hi.' }] })
      .withResponse();
    expect(response.status === 200, `status ${response.status}`);
    expect(response.headers.get('x-wardline-request-id') === 'req-fake-0001',
      `x-wardline-request-id ${response.headers.get('x-wardline-request-id')}`);
    expect(data.id === 'chatcmpl-fake-1', `id ${data.id}`);
  });

  await step('streaming chat completion with include_usage', async () => {
    const before = seen.length;
    const stream = await client.chat.completions.create({
      model: 'gpt-test-model',
      messages: [{ role: 'user', content: 'Stream a greeting.' }],
      stream: true,
      stream_options: { include_usage: true },
    });
    let text = '';
    let chunks = 0;
    let usage = null;
    let finish = null;
    for await (const chunk of stream) {
      chunks += 1;
      text += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
      if (chunk.usage) {
        usage = chunk.usage;
      }
    }
    expect(text === PIECES.join(''), `text "${text}"`);
    expect(finish === 'stop', `finish_reason ${finish}`);
    expect(chunks === PIECES.length + 3, `${chunks} chunks`);
    expect(same(usage, STREAM_USAGE), `final usage ${JSON.stringify(usage)}`);
    const request = lastChat(before);
    expect(request && same(JSON.parse(request.body).stream_options, { include_usage: true }),
      `upstream body ${request?.body}`);
    return `${chunks} chunks, "${text}", usage ${usage.total_tokens} tokens`;
  });

  await step('streaming chat without stream_options gets usage added', async () => {
    const before = seen.length;
    const stream = await client.chat.completions.create({
      model: 'gpt-test-model',
      messages: [{ role: 'user', content: 'Stream again.' }],
      stream: true,
    });
    let usage = null;
    for await (const chunk of stream) {
      usage = chunk.usage ?? usage;
    }
    const request = lastChat(before);
    expect(request && same(JSON.parse(request.body).stream_options, { include_usage: true }),
      `upstream body ${request?.body}`);
    expect(same(usage, STREAM_USAGE), `final usage ${JSON.stringify(usage)}`);
  });

  await step('streaming helper (runner) assembles the message', async () => {
    const runner = client.chat.completions.stream({
      model: UPSTREAM_MODEL,
      messages: [{ role: 'user', content: 'Once more.' }],
      stream_options: { include_usage: true },
    });
    const completion = await runner.finalChatCompletion();
    expect(completion.choices[0].message.content === PIECES.join(''),
      `content ${completion.choices[0].message.content}`);
    expect(same(completion.usage, STREAM_USAGE), `usage ${JSON.stringify(completion.usage)}`);
  });

  await step('models.list', async () => {
    const ids = [];
    const owners = {};
    for await (const model of client.models.list()) {
      ids.push(model.id);
      owners[model.id] = model.owned_by;
    }
    expect(ids.includes(LOCAL_MODEL) && owners[LOCAL_MODEL] === 'wardline-local', `models ${ids}`);
    expect(ids.includes(UPSTREAM_MODEL) && owners[UPSTREAM_MODEL] === 'fake', `models ${ids}`);
    return ids.join(', ');
  });

  await step('an upstream error reaches the client as an APIError', async () => {
    try {
      await client.chat.completions.create({ model: 'rate-limited', messages: [{ role: 'user', content: 'x' }] });
    } catch (e) {
      expect(e instanceof OpenAI.RateLimitError && e.status === 429, `error ${e}`);
      expect(e.code === 'rate_limit_exceeded' && e.message.includes('Rate limit reached'), `error ${e.message}`);
      return `${e.status} ${e.code}`;
    }
    throw new Error('the rate-limited request succeeded');
  });
}

// --- main -------------------------------------------------------------------------------------

const dir = mkdtempSync(path.join(os.tmpdir(), 'wardline-sdk-'));
const upstream = http.createServer(handleUpstream);
await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
const upstreamUrl = `http://127.0.0.1:${upstream.address().port}/v1`;
let wardline = null;

const timer = setTimeout(() => {
  console.log(`FAIL: no result within ${OVERALL_TIMEOUT_MS / 1000}s`);
  wardline?.child.kill('SIGKILL');
  process.exit(1);
}, OVERALL_TIMEOUT_MS);

try {
  wardline = await startWardline(dir, upstreamUrl);
  const client = new OpenAI({
    baseURL: `http://127.0.0.1:${wardline.port}/v1`,
    apiKey: CLIENT_KEY,
    maxRetries: 0,
    timeout: 20_000,
  });
  const lastChat = (before) => seen.slice(before).filter((r) => r.url.endsWith('/chat/completions')).at(-1);
  await run(client, lastChat);

  const log = readFileSync(wardline.logPath, 'utf8');
  await step('wardline stayed up, its log is clean of the key', async () => {
    expect(!wardline.exited(), 'wardline exited during the test');
    expect(!log.includes(CLIENT_KEY), 'the client key appears in the log');
    const reports = log.split('\n').filter((l) => /runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer/.test(l));
    expect(reports.length === 0, `sanitizer reports:\n${reports.join('\n')}`);
  });
  if (failed > 0) {
    console.log(`---- wardline log ----\n${log.split('\n').slice(-40).join('\n')}`);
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
  upstream.close();
  upstream.closeAllConnections?.();
  rmSync(dir, { recursive: true, force: true });
  clearTimeout(timer);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
