// The status page in headless Chromium: wardline runs in front of a fake
// remote upstream and a fake local model on free loopback ports, a mix of
// requests goes over every route, and the page's figures, charts and tables
// (read from its DOM after a poll) must match what was sent. It then checks
// the phone width, the dark scheme and the "not reachable" state, and saves
// a screenshot.
//   node status_page.mjs WARDLINE_BINARY [--screenshot FILE.png]
// Missing chromium fails the test.

import { spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { closedPort, expect, freePort } from '../clients/harness.mjs';
import { launchChromium } from './cdp.mjs';

const LOCAL_MODEL = 'local-test-model';
const REMOTE_MODEL = 'gpt-test';
const DEAD_MODEL = 'unreachable-model';
// Usage each fake reports: whole answers and streams.
const REMOTE_USAGE = { prompt_tokens: 120, completion_tokens: 80 };
const REMOTE_STREAM_USAGE = { prompt_tokens: 90, completion_tokens: 45 };
const LOCAL_USAGE = { prompt_tokens: 30, completion_tokens: 12 };
const LOCAL_STREAM_USAGE = { prompt_tokens: 17, completion_tokens: 8 };
// Prices of REMOTE_MODEL per million tokens; the local model has none.
const PRICE = { input: 2, output: 8 };
// A stream with this max_tokens is refused by the local model for its context.
const OVERFLOW_MAX_TOKENS = 4097;

const SHELL = 'list the files in this directory';
const PROSE = 'Write a short poem about the sea and the wind';

async function waitFor(what, probe, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last?.ok ?? last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A chat-completions server answering from `usage`; `refuse(body)` may answer instead.
function fakeChatServer(name, usage, streamUsage, refuse = () => null) {
  const server = http.createServer((req, res) => {
    let text = '';
    req.on('data', (d) => { text += d; });
    req.on('end', () => {
      const body = JSON.parse(text || '{}');
      const refusal = refuse(body);
      if (refusal) {
        res.writeHead(refusal.status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(refusal.body));
        return;
      }
      const base = { id: `chatcmpl-${name}`, created: 1700000000, model: body.model };
      if (!body.stream) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({
          ...base, object: 'chat.completion',
          choices: [{ index: 0, message: { role: 'assistant', content: `from ${name}` }, finish_reason: 'stop' }],
          usage: { ...usage, total_tokens: usage.prompt_tokens + usage.completion_tokens },
        }));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const chunk = (extra) => `data: ${JSON.stringify({ ...base, object: 'chat.completion.chunk', ...extra })}\n\n`;
      res.write(chunk({ choices: [{ index: 0, delta: { role: 'assistant', content: `from ${name}` }, finish_reason: null }] }));
      res.write(chunk({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }));
      if (body.stream_options?.include_usage) {
        res.write(chunk({ choices: [], usage: { ...streamUsage, total_tokens: streamUsage.prompt_tokens + streamUsage.completion_tokens } }));
      }
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  })));
}

// The history counts local days, which turn at local midnight: wardline runs
// in a fixed zone where it is now about noon, so the whole run falls on one.
function noonZone() {
  const ahead = 12 - new Date().getUTCHours();
  return `NOON${-ahead}`;  // POSIX counts the offset west of UTC
}

async function startWardline(binary, dir, upstream, local) {
  const logPath = path.join(dir, 'wardline.log');
  const deadPort = await closedPort();
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = await freePort();
    const config = path.join(dir, 'wardline.yaml');
    writeFileSync(config, `server:
  bind: "127.0.0.1:${port}"
  upstream_url: "${upstream.url}/v1"
  upstream_timeout_secs: 20
llm:
  endpoint: "${local.url}/v1/chat/completions"
  model: "${LOCAL_MODEL}"
routing:
  fast_local_intents: ["SHELL", "META"]
pricing:
  "${REMOTE_MODEL}": {input: ${PRICE.input}, output: ${PRICE.output}}
upstreams:
  - name: "dead"
    url: "http://127.0.0.1:${deadPort}/v1"
    models: ["${DEAD_MODEL}"]
logging:
  level: "info"
`);
    const log = openSync(logPath, 'a');
    const child = spawn(binary, ['--config', config], { cwd: dir, stdio: ['ignore', log, log], env: { ...process.env, NO_COLOR: '1', XDG_STATE_HOME: dir, TZ: noonZone() } });
    closeSync(log);
    let exited = false;
    const gone = new Promise((resolve) => child.on('exit', (code, signal) => { exited = true; resolve({ code, signal }); }));
    child.on('error', (e) => { exited = true; writeFileSync(logPath, `cannot run ${binary}: ${e.message}\n`, { flag: 'a' }); });
    const deadline = Date.now() + 20_000;
    while (Date.now() < deadline && !exited) {
      try {
        const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(2000) });
        await res.arrayBuffer();
        if (res.ok) return { child, port, logPath, gone, exited: () => exited };
      } catch {}
      await new Promise((r) => setTimeout(r, 50));
    }
    child.kill('SIGKILL');
    await gone;
  }
  throw new Error(`wardline did not start; log:\n${readFileSync(logPath, 'utf8')}`);
}

// Sends one chat request and reads its answer whole.
async function chat(base, { model, content, stream = false, bypass = false, maxTokens }) {
  const body = { model, messages: [{ role: 'user', content }], ...(stream ? { stream: true } : {}), ...(maxTokens ? { max_tokens: maxTokens } : {}) };
  const res = await fetch(`${base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer sk-browser-test', ...(bypass ? { 'x-wardline-bypass': 'true' } : {}) },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(20_000),
  });
  await res.arrayBuffer();
  return res.status;
}

const args = process.argv.slice(2);
const given = args[0] ?? process.env.WARDLINE_BIN;
const binary = given && path.resolve(given);
const shotAt = args.indexOf('--screenshot');
const screenshotPath = shotAt >= 0 ? args[shotAt + 1] : null;
if (!binary) {
  console.log('usage: node status_page.mjs WARDLINE_BINARY [--screenshot FILE.png]');
  process.exit(2);
}

let passed = 0;
let failed = 0;
const step = async (name, fn) => {
  try {
    const detail = await fn();
    passed += 1;
    console.log(`ok   ${name}${detail ? `: ${detail}` : ''}`);
  } catch (e) {
    failed += 1;
    console.log(`FAIL ${name}: ${e?.stack ?? e}`);
  }
};

const dir = mkdtempSync(path.join(os.tmpdir(), 'wardline-browser-'));
const upstream = await fakeChatServer('remote', REMOTE_USAGE, REMOTE_STREAM_USAGE);
const local = await fakeChatServer('local', LOCAL_USAGE, LOCAL_STREAM_USAGE, (body) =>
  body.stream && body.max_tokens === OVERFLOW_MAX_TOKENS
    ? { status: 400, body: { error: { message: 'the request exceeds the available context size' } } }
    : null);
let wardline = null;
let browser = null;
const timer = setTimeout(() => {
  console.log('FAIL: no result within 120 s');
  console.log(`${passed} passed, ${failed + 1} failed`);
  wardline?.child.kill('SIGKILL');
  process.exit(1);
}, 120_000);

try {
  wardline = await startWardline(binary, dir, upstream, local);
  const base = `http://127.0.0.1:${wardline.port}`;

  // What goes over each route, and what the page should then show.
  const plan = [
    { route: 'remote', times: 3, request: { model: REMOTE_MODEL, content: PROSE }, side: 'remote', usage: REMOTE_USAGE },
    { route: 'remote', times: 1, request: { model: REMOTE_MODEL, content: PROSE, stream: true }, side: 'remote', usage: REMOTE_STREAM_USAGE },
    { route: 'remote', times: 1, request: { model: DEAD_MODEL, content: PROSE }, side: 'remote', status: 502 },
    { route: 'bypass', times: 2, request: { model: REMOTE_MODEL, content: SHELL, bypass: true }, side: 'remote', usage: REMOTE_USAGE },
    { route: 'fast-local', times: 5, request: { model: REMOTE_MODEL, content: SHELL }, side: 'local', usage: LOCAL_USAGE },
    { route: 'fast-local', times: 1, request: { model: REMOTE_MODEL, content: SHELL, stream: true }, side: 'llm', usage: LOCAL_STREAM_USAGE },
    { route: 'local', times: 2, request: { model: LOCAL_MODEL, content: PROSE }, side: 'llm', usage: LOCAL_USAGE },
    { route: 'local', times: 1, request: { model: LOCAL_MODEL, content: PROSE, stream: true }, side: 'llm', usage: LOCAL_STREAM_USAGE },
    { route: 'fallback-remote', times: 1, request: { model: REMOTE_MODEL, content: SHELL, stream: true, maxTokens: OVERFLOW_MAX_TOKENS }, side: 'remote', usage: REMOTE_STREAM_USAGE },
  ];
  const want = { local: 0, remote: 0, forwarded: 0, avoided: 0, tokens: 0, failures: 0, byRoute: {}, costAvoided: 0, costSpent: 0 };
  await step('requests over every route', async () => {
    for (const p of plan) {
      for (let i = 0; i < p.times; i += 1) {
        const status = await chat(base, p.request);
        expect(status === (p.status ?? 200), `${p.route} ${JSON.stringify(p.request)} answered ${status}`);
        const isLocal = p.route === 'fast-local' || p.route === 'local';
        want[isLocal ? 'local' : 'remote'] += 1;
        want.byRoute[p.route] = (want.byRoute[p.route] ?? 0) + 1;
        if (p.usage) {
          const tokens = p.usage.prompt_tokens + p.usage.completion_tokens;
          want.tokens += tokens;
          if (p.side !== 'remote') want.avoided += tokens;
          // Priced at the model the client asked for: local answers avoided it, remote ones spent it.
          if (p.request.model === REMOTE_MODEL) {
            const cost = (p.usage.prompt_tokens * PRICE.input + p.usage.completion_tokens * PRICE.output) / 1e6;
            want[p.side === 'remote' ? 'costSpent' : 'costAvoided'] += cost;
          }
        } else {
          want.failures += 1;
        }
      }
    }
    // Two calls of the API besides chat, forwarded to the upstream (whose
    // fake answers every path in the chat shape, usage included).
    for (let i = 0; i < 2; i += 1) {
      const res = await fetch(`${base}/v1/embeddings`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: 'Bearer sk-browser-test' },
        body: JSON.stringify({ model: 'text-embedding-3-small', input: 'x' }),
        signal: AbortSignal.timeout(20_000),
      });
      await res.arrayBuffer();
      expect(res.status === 200 && res.headers.get('x-wardline-route') === 'forward', `embeddings answered ${res.status}`);
      want.forwarded += 1;
      want.byRoute.forward = (want.byRoute.forward ?? 0) + 1;
    }
    return `${want.local} local, ${want.remote} remote, ${want.forwarded} forwarded`;
  });

  browser = await launchChromium();
  const page = await browser.newPage();
  const problems = [];
  browser.onEvent((event) => {
    if (event.sessionId !== page.sessionId) return;
    if (event.method === 'Runtime.exceptionThrown') {
      problems.push(`exception: ${event.params.exceptionDetails.exception?.description ?? event.params.exceptionDetails.text}`);
    }
    if (event.method === 'Log.entryAdded' && event.params.entry.level === 'error' && !/favicon/.test(event.params.entry.url ?? '')) {
      problems.push(`${event.params.entry.source}: ${event.params.entry.text}`);
    }
  });
  await page.send('Runtime.enable');
  await page.send('Log.enable');
  await page.send('Page.enable');
  await page.viewport(1280, 800);
  await page.send('Page.navigate', { url: `${base}/` });

  const figures = `(() => {
    const t = (id) => document.getElementById(id).textContent;
    return {
      polls: Number(document.body.dataset.polls || 0),
      live: document.body.classList.contains('live'),
      share: t('local-share'), local: t('requests-local'), remote: t('requests-remote'),
      avoided: t('tokens-avoided'), streams: t('streams-open'), failures: t('upstream-failures'),
      requestsCharted: Number(document.getElementById('chart-requests').dataset.total),
      tokensCharted: Number(document.getElementById('chart-tokens').dataset.total),
      bars: document.querySelectorAll('#chart-requests rect').length,
      decisions: [...document.querySelectorAll('#decisions tbody tr')].map((tr) => tr.dataset.route),
      models: [...document.querySelectorAll('#models tbody tr')].map((tr) => [...tr.cells].map((c) => c.textContent)),
      forwarded: [...document.querySelectorAll('#forwarded tbody tr')].map((tr) => [...tr.cells].map((c) => c.textContent)),
      width: document.documentElement.scrollWidth,
      localState: document.getElementById('local-state').dataset.state,
    };
  })()`;
  const int = (text) => Number(text.replace(/,/g, ''));

  let seen = null;
  await step('the page polls and shows what was sent', async () => {
    // Until the page has loaded, the expression fails on a blank document.
    seen = await waitFor('figures that match', async () => {
      const f = await page.evaluate(figures).catch((e) => ({ error: e.message }));
      return { ok: f.polls >= 1 && int(f.local) === want.local && int(f.streams) === 0, ...f };
    });
    expect(seen.live, 'the page is not in its live state');
    expect(seen.localState === 'up', `local model badge says ${seen.localState}`);
    expect(int(seen.remote) === want.remote, `requests remote ${seen.remote}, want ${want.remote}`);
    const share = ((100 * want.local) / (want.local + want.remote)).toFixed(1);
    expect(seen.share === `${share} %`, `share ${seen.share}, want ${share} %`);
    expect(int(seen.avoided) === want.avoided, `tokens avoided ${seen.avoided}, want ${want.avoided}`);
    expect(int(seen.failures) === want.failures, `upstream failures ${seen.failures}, want ${want.failures}`);
    return `${seen.share} local, ${seen.avoided} tokens avoided`;
  });

  await step('charts hold every request and token of the last 15 minutes', async () => {
    expect(seen.requestsCharted === want.local + want.remote, `requests chart sums to ${seen.requestsCharted}`);
    expect(seen.tokensCharted === want.tokens, `tokens chart sums to ${seen.tokensCharted}, want ${want.tokens}`);
    expect(seen.bars > 0, 'no bars drawn');
  });

  await step('decisions list every request newest first, with every route', async () => {
    const sent = plan.flatMap((p) => Array(p.times).fill(p.route)).reverse();
    expect(JSON.stringify(seen.decisions) === JSON.stringify(sent), `decisions ${seen.decisions.join(',')}`);
    const cells = await page.evaluate(`[...document.querySelector('#decisions tbody tr').cells].map((c) => c.textContent)`);
    // The newest: the fallback stream, classified as a shell question, with
    // the rule the router decided by and why the remote upstream answered.
    expect(cells[1] === REMOTE_MODEL && cells[2] === 'fallback-remote' && cells[3] === 'shell' && cells[6] === '200',
      `newest row ${JSON.stringify(cells)}`);
    expect(cells[4] === 'Matched shell-related keywords · local context exceeded', `why: ${JSON.stringify(cells[4])}`);
    const html = await page.evaluate('document.body.innerHTML');
    for (const secret of ['sk-browser-test', PROSE, SHELL]) {
      expect(!html.includes(secret), `the page shows ${secret}`);
    }
  });

  await step('models table counts requests and tokens per model and side', async () => {
    const rows = Object.fromEntries(seen.models.map((r) => [r[0], r]));
    const remote = rows[REMOTE_MODEL];
    const localRow = rows[LOCAL_MODEL];
    expect(remote && localRow, `rows ${JSON.stringify(seen.models)}`);
    expect(remote[1] === 'remote' && localRow[1] === 'local model', `sides ${remote[1]}, ${localRow[1]}`);
    // Named by the client: remote, bypass, the remote stream and the stream
    // that fell back (counted where it was answered); named for the local
    // model: fast-local and local answers.
    expect(int(remote[2]) === 3 + 1 + 2 + 1, `${REMOTE_MODEL} requests ${remote[2]}`);
    expect(int(localRow[2]) === 5 + 1 + 2 + 1, `${LOCAL_MODEL} requests ${localRow[2]}`);
  });

  await step('forwarded calls are counted per path family with their tokens', async () => {
    const want = [['embeddings', '2', String(2 * REMOTE_USAGE.prompt_tokens), String(2 * REMOTE_USAGE.completion_tokens)]];
    expect(JSON.stringify(seen.forwarded) === JSON.stringify(want), `forwarded rows ${JSON.stringify(seen.forwarded)}`);
  });

  await step('the history shows the ledger for each range, with the cost avoided and spent', async () => {
    const history = (range) => `(() => {
      const button = document.querySelector('.ranges button[data-range="${range}"]');
      if (button.getAttribute('aria-pressed') !== 'true' || document.body.dataset.historyRange !== '${range}' ||
          Number(document.getElementById('h-requests').textContent.replace(/,/g, '')) < ${want.local + want.remote + want.forwarded}) button.click();
      const t = (id) => document.getElementById(id).textContent;
      return {
        range: document.body.dataset.historyRange,
        requests: t('h-requests'), share: t('h-local-share'), avoided: t('h-tokens-avoided'),
        costAvoided: t('h-cost-avoided'), costSpent: t('h-cost-spent'),
        routes: Object.fromEntries([...document.querySelectorAll('#h-routes .route')].map((c) => [c.dataset.route, c.textContent])),
        charted: Number(document.getElementById('chart-days').dataset.total),
        days: Number(document.getElementById('chart-days').dataset.days),
      };
    })()`;
    // The ledger holds every exchange, the forwarded calls too.
    const total = want.local + want.remote + want.forwarded;
    const money = (v) => `$${v.toFixed(4)}`;
    const shown = [];
    for (const range of ['today', 'start', '7d', '30d']) {
      // Outcomes are committed once a second; the page asks again on a click.
      const h = await waitFor(`the ${range} history`, async () => {
        const f = await page.evaluate(history(range));
        return { ok: f.range === range && int(f.requests) === total && f.charted === total, ...f };
      });
      expect(h.days === 1, `${range}: ${h.days} days charted`);
      expect(int(h.avoided) === want.avoided, `${range}: tokens avoided ${h.avoided}, want ${want.avoided}`);
      // The share is of the routed requests, as the live headline gives it:
      // forwarded calls are no routing decisions.
      expect(h.share === `${((100 * want.local) / (want.local + want.remote)).toFixed(1)} %`, `${range}: share ${h.share}`);
      expect(h.costAvoided === money(want.costAvoided), `${range}: cost avoided ${h.costAvoided}, want ${money(want.costAvoided)}`);
      expect(h.costSpent === money(want.costSpent), `${range}: cost spent ${h.costSpent}, want ${money(want.costSpent)}`);
      for (const [route, n] of Object.entries(want.byRoute)) {
        expect(h.routes[route] === `${route} ${n}`, `${range}: route ${route} shows ${h.routes[route]}, want ${n}`);
      }
      shown.push(`${range} ${h.requests}`);
    }
    return `${shown.join(', ')}; ${money(want.costAvoided)} avoided, ${money(want.costSpent)} spent`;
  });

  await step('no script error or policy violation, no horizontal scroll at 1280x800', async () => {
    expect(problems.length === 0, problems.join('\n'));
    expect(seen.width <= 1280, `page is ${seen.width} px wide`);
  });

  if (screenshotPath) {
    await step(`screenshot ${screenshotPath}`, async () => {
      await page.evaluate('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
      writeFileSync(screenshotPath, await page.screenshot());
    });
  }

  await step('fits a phone width', async () => {
    await page.viewport(390, 844, true);
    const width = await waitFor('the narrow layout', async () => {
      const w = await page.evaluate('document.documentElement.scrollWidth');
      return { ok: w <= 390, w };
    }, 3000);
    return `${width.w} px`;
  });

  await step('follows the dark colour scheme', async () => {
    const background = 'getComputedStyle(document.body).backgroundColor';
    await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: 'light' }] });
    const light = await page.evaluate(background);
    await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: 'dark' }] });
    const dark = await page.evaluate(background);
    expect(light !== dark, `the same background in both schemes: ${light}`);
    await page.send('Emulation.setEmulatedMedia', { features: [] });
    return `${light} / ${dark}`;
  });

  await step('shows "wardline not reachable" when polling fails', async () => {
    await page.viewport(1280, 800);
    wardline.child.kill('SIGTERM');
    await wardline.gone;
    const state = await waitFor('the unreachable state', async () => {
      const s = await page.evaluate(`({
        down: document.body.classList.contains('down'),
        banner: getComputedStyle(document.getElementById('banner')).display !== 'none' ? document.getElementById('banner').textContent : '',
        pill: document.getElementById('state').textContent,
      })`);
      return { ok: s.down && s.banner.includes('wardline not reachable'), ...s };
    }, 8000);
    expect(state.pill === 'not reachable', `state pill says ${state.pill}`);
  });

  const log = readFileSync(wardline.logPath, 'utf8');
  await step('the log holds no client key', async () => {
    expect(!log.includes('sk-browser-test'), 'the client key is in the log');
  });
  if (failed > 0) {
    console.log(`---- wardline log ----\n${log.split('\n').slice(-30).join('\n')}`);
  }
} catch (e) {
  failed += 1;
  console.log(`FAIL: ${e?.stack ?? e}`);
} finally {
  await browser?.close();
  if (wardline && !wardline.exited()) {
    wardline.child.kill('SIGKILL');
    await wardline.gone;
  }
  await upstream.close();
  await local.close();
  rmSync(dir, { recursive: true, force: true });
  clearTimeout(timer);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
