// Runs the Claude Code binary of @anthropic-ai/claude-code (npm_setup.sh
// installs it with its native linux-x64 build) in print mode against wardline:
// `claude -p QUESTION` with a private home and working folder, a client key,
// nonessential traffic off and wardline's address as its API base, behind a
// loopback relay that keeps what it sends (harness.mjs's startRelay). Any
// attempt to reach past loopback goes to a proxy that refuses and notes it.
// The claude_code*.mjs tests share it.

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, runProgram, startRelay } from './harness.mjs';

export const CLAUDE = fileURLToPath(new URL('./node_modules/@anthropic-ai/claude-code/bin/claude.exe', import.meta.url));
// The key Claude Code holds; wardline's upstream entry sends its own.
export const CLAUDE_KEY = 'sk-ant-claude-code-client-9012';

// The installed binary's version line; a missing binary, or the placeholder
// the package leaves when its platform build is missing, fails.
export async function claudeVersion() {
  expect(existsSync(CLAUDE), `${CLAUDE} is missing; run tests/clients/npm_setup.sh`);
  const { code, stdout, stderr } = await runProgram(CLAUDE, ['--version'], { timeoutMs: 30_000,
    env: { PATH: process.env.PATH, HOME: os.tmpdir() } });
  expect(code === 0 && /\d+\.\d+\.\d+ \(Claude Code\)/.test(stdout),
    `claude --version: status ${code}, ${JSON.stringify(stdout + stderr)}; run tests/clients/npm_setup.sh`);
  return stdout.trim();
}

// A proxy for everything past loopback: it refuses, noting each target.
async function refusingProxy() {
  const attempts = [];
  const server = http.createServer((req, res) => {
    attempts.push(`${req.method} ${req.url}`);
    res.writeHead(403).end();
  });
  server.on('connect', (req, socket) => {
    attempts.push(`CONNECT ${req.url}`);
    socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, attempts,
    close: () => new Promise((resolve) => server.close(resolve)) };
}

// Runs `claude -p question` against `root` (wardline's base URL): its status
// and output, the requests it sent (the relay's records, with the answers'
// status and headers) and the attempts to reach past loopback.
export async function runClaudeCode(root, question) {
  const relay = await startRelay(root);
  const proxy = await refusingProxy();
  const home = mkdtempSync(path.join(os.tmpdir(), 'wardline-claude-home-'));
  try {
    const env = {
      PATH: process.env.PATH,
      HOME: home,
      TERM: 'dumb',
      ANTHROPIC_BASE_URL: relay.url,
      ANTHROPIC_API_KEY: CLAUDE_KEY,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
      HTTP_PROXY: proxy.url,
      HTTPS_PROXY: proxy.url,
      http_proxy: proxy.url,
      https_proxy: proxy.url,
      NO_PROXY: '127.0.0.1,localhost',
      no_proxy: '127.0.0.1,localhost',
    };
    const run = await runProgram(CLAUDE, ['-p', question], { cwd: home, env, timeoutMs: 90_000 });
    return { ...run, requests: relay.requests, attempts: proxy.attempts };
  } finally {
    await relay.close();
    await proxy.close();
    rmSync(home, { recursive: true, force: true });
  }
}

// The relay's records as wireRecorder's calls (anthropic_checks.mjs).
export function asCalls(requests) {
  return requests.map((r) => ({
    method: r.method,
    url: r.url,
    headers: new Headers(Object.entries(r.headers).filter(([name]) => name !== 'host')),
    body: r.body,
    status: r.status,
    answerHeaders: new Headers(Object.entries(r.answerHeaders ?? {}).map(([name, value]) =>
      [name, Array.isArray(value) ? value.join(', ') : value])),
  }));
}

// What a Messages request body asks for, in a line.
export function requestShape(body) {
  let request;
  try {
    request = JSON.parse(body);
  } catch {
    return `not JSON (${body.length} bytes)`;
  }
  const system = Array.isArray(request.system) ? `${request.system.length} system blocks`
    : typeof request.system === 'string' ? 'a system text' : 'no system';
  return [`model ${request.model}`, `stream ${request.stream ?? false}`, `max_tokens ${request.max_tokens}`,
    `${request.tools?.length ?? 0} tools`, `thinking ${JSON.stringify(request.thinking ?? null)}`,
    `output_config ${JSON.stringify(request.output_config ?? null)}`, system,
    `${request.messages?.length ?? 0} messages`, `keys ${Object.keys(request).join(',')}`].join('; ');
}
