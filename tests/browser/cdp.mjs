// Headless Chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe): commands go out on the browser's descriptor 3,
// answers and events come back on descriptor 4, each a JSON text ended by a
// NUL byte. No port, no WebSocket, no npm package.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

export async function launchChromium() {
  if (!existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing; scripts/setup.sh test installs Debian's chromium`);
  }
  const profile = mkdtempSync(path.join(os.tmpdir(), 'wardline-chromium-'));
  const child = spawn(CHROMIUM, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-dev-shm-usage', '--hide-scrollbars', '--mute-audio', `--user-data-dir=${profile}`,
    '--remote-debugging-pipe', 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
  const exited = new Promise((resolve) => child.on('exit', resolve));

  const out = child.stdio[3];
  const input = child.stdio[4];
  let next = 1;
  const pending = new Map();
  const listeners = [];
  let buffered = Buffer.alloc(0);
  input.on('data', (data) => {
    buffered = Buffer.concat([buffered, data]);
    for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
      const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      if (message.id !== undefined && pending.has(message.id)) {
        const { resolve, reject, method } = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) {
          reject(new Error(`${method}: ${message.error.message}`));
        } else {
          resolve(message.result);
        }
      } else if (message.method) {
        for (const listener of listeners) listener(message);
      }
    }
  });
  exited.then((code) => {
    for (const { reject, method } of pending.values()) {
      reject(new Error(`chromium exited (${code}) during ${method}: ${stderr}`));
    }
    pending.clear();
  });

  const send = (method, params = {}, sessionId = undefined, timeoutMs = 30_000) =>
    new Promise((resolve, reject) => {
      const id = next++;
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(new Error(`${method}: no answer within ${timeoutMs} ms`));
      }, timeoutMs);
      pending.set(id, {
        method,
        resolve: (v) => { clearTimeout(timer); resolve(v); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      out.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    });

  await send('Browser.getVersion', {}, undefined, 60_000);

  return {
    onEvent: (listener) => listeners.push(listener),
    // A new tab; `send` on it carries the tab's session.
    async newPage() {
      const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
      const page = {
        sessionId,
        send: (method, params) => send(method, params, sessionId),
        // The value of a JavaScript expression (awaited when it is a promise).
        async evaluate(expression) {
          const r = await page.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
          if (r.exceptionDetails) {
            throw new Error(`evaluate ${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
          }
          return r.result.value;
        },
        async viewport(width, height, mobile = false) {
          await page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile });
        },
        async screenshot() {
          const { data } = await page.send('Page.captureScreenshot', { format: 'png' });
          return Buffer.from(data, 'base64');
        },
      };
      return page;
    },
    async close() {
      if (child.exitCode === null) {
        try {
          await send('Browser.close', {}, undefined, 5000);
        } catch {
          child.kill('SIGKILL');
        }
        const forced = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(forced);
      }
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
