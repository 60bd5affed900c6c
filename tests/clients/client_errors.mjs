// What the OpenAI SDK and the Vercel AI SDK tell their user when wardline
// itself refuses a call or cannot reach the upstream: each kind of error must
// arrive as the provider's JSON error, so that the openai SDK raises its typed
// error with .error, .type and .code, and the AI SDK's APICallError carries
// wardline's message. Only through wardline: directly there is nothing to refuse.
//   node client_errors.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { CLIENT_KEY, DOWN_MODEL, expect, load, runClientTest } from './harness.mjs';

const { default: OpenAI } = await load('openai');
const { APICallError, generateText } = await load('ai');
const { createOpenAI } = await load('@ai-sdk/openai');

const MODEL = 'gpt-4o-mini';
const FOREIGN_ORIGIN = 'https://evil.example';
const HUGE = 'x'.repeat(32 * 1024 * 1024 + 1);
const user = (content) => [{ role: 'user', content }];

// Each kind of error: how the openai SDK and the AI SDK run into it (a client
// option and a call) and what their user must be told. `message` is the whole
// text or, as a RegExp, its form; `route` the x-wardline-route the answer carries.
const CASES = [
  {
    kind: 'a path outside /v1 (base URL without /v1)',
    root: true,
    status: 404, type: 'not_found_error', code: 'NOT_FOUND', sdkError: 'NotFoundError',
    openai: (c) => c.chat.completions.create({ model: MODEL, messages: user('Hi.') }),
    message: 'Invalid URL (POST /chat/completions)',
    ai: (p) => generateText({ model: p(MODEL), prompt: 'Hi.', maxRetries: 0 }),
    aiMessage: 'Invalid URL (POST /responses)',
  },
  {
    kind: 'a foreign Origin',
    headers: { origin: FOREIGN_ORIGIN },
    status: 403, type: 'permission_error', code: 'ORIGIN_NOT_ALLOWED', sdkError: 'PermissionDeniedError',
    openai: (c) => c.embeddings.create({ model: 'text-embedding-3-small', input: 'Hi.' }),
    message: `Origin not allowed: ${FOREIGN_ORIGIN}`,
    ai: (p) => generateText({ model: p(MODEL), prompt: 'Hi.', maxRetries: 0 }),
  },
  {
    kind: 'the upstream down, on chat',
    route: 'remote',
    status: 502, type: 'server_error', code: 'UPSTREAM_ERROR', sdkError: 'InternalServerError',
    openai: (c) => c.chat.completions.create({ model: DOWN_MODEL, messages: user('Hi.') }),
    message: /^Upstream error: Failed to call upstream: ./,
    ai: (p) => generateText({ model: p.chat(DOWN_MODEL), prompt: 'Hi.', maxRetries: 0 }),
  },
  {
    kind: 'the upstream down, on the Responses road',
    route: 'remote',
    status: 502, type: 'server_error', code: 'UPSTREAM_ERROR', sdkError: 'InternalServerError',
    openai: (c) => c.responses.create({ model: DOWN_MODEL, input: 'Hi.' }),
    message: /^Upstream error: Failed to call upstream: ./,
    ai: (p) => generateText({ model: p(DOWN_MODEL), prompt: 'Hi.', maxRetries: 0 }),
  },
  {
    kind: 'a body over 32 MiB',
    status: 413, type: 'invalid_request_error', code: 'BODY_TOO_LARGE', sdkError: 'APIError',
    openai: (c) => c.chat.completions.create({ model: MODEL, messages: user(HUGE) }),
    message: 'Failed to buffer the request body: length limit exceeded',
    ai: (p) => generateText({ model: p(MODEL), prompt: HUGE, maxRetries: 0 }),
  },
  {
    kind: 'a chat body that is not application/json',
    status: 415, type: 'invalid_request_error', code: 'UNSUPPORTED_MEDIA_TYPE', sdkError: 'APIError',
    openai: (c) => c.chat.completions.create({ model: MODEL, messages: user('Hi.') },
      { headers: { 'content-type': 'text/plain' } }),
    message: 'Expected request with `Content-Type: application/json`',
  },
  {
    kind: 'a chat message of an unknown role',
    status: 422, type: 'invalid_request_error', code: 'INVALID_REQUEST', sdkError: 'UnprocessableEntityError',
    openai: (c) => c.chat.completions.create({ model: MODEL, messages: [{ role: 'narrator', content: 'Hi.' }] }),
    message: /^Failed to deserialize the JSON body into the target type: .*narrator/,
  },
  {
    kind: 'a chat message whose role is not a text',
    status: 400, type: 'invalid_request_error', code: 'INVALID_JSON', sdkError: 'BadRequestError',
    openai: (c) => c.chat.completions.create({ model: MODEL, messages: [{ role: 7, content: 'Hi.' }] }),
    message: /^Failed to parse the request body as JSON: ./,
  },
];

function expectMessage(text, want, what) {
  expect(want instanceof RegExp ? want.test(text) : text === want, `${what} ${JSON.stringify(text)}, want ${want}`);
}

// Runs `call` and returns what it threw.
async function failure(call) {
  try {
    await call();
  } catch (e) {
    return e;
  }
  throw new Error('the call succeeded');
}

await runClientTest('What the OpenAI SDK and the AI SDK report of errors', async (ctx) => {
  if (!ctx.through) {
    console.log('(every case needs wardline: nothing to run directly)');
    return;
  }
  const root = ctx.baseURL.replace(/\/v1$/, '');

  for (const c of CASES) {
    const baseURL = c.root ? root : ctx.baseURL;
    await ctx.step(`${c.kind}: openai SDK`, async () => {
      const client = new OpenAI({ baseURL, apiKey: CLIENT_KEY, maxRetries: 0, timeout: 20_000,
        defaultHeaders: c.headers });
      const e = await failure(() => c.openai(client));
      expect(e instanceof OpenAI[c.sdkError] && e.status === c.status,
        `${e?.constructor?.name} ${e?.status}, want ${c.sdkError} ${c.status}: ${e?.message}`);
      expect(e.headers.get('content-type') === 'application/json', `content-type ${e.headers.get('content-type')}`);
      expectMessage(e.error?.message, c.message, 'error.message');
      assert.deepEqual({ type: e.error.type, param: e.error.param, code: e.error.code },
        { type: c.type, param: null, code: c.code });
      expect(e.type === c.type && e.code === c.code && e.param === null, `type ${e.type}, code ${e.code}`);
      expect(e.message === `${c.status} ${e.error.message}`, `message ${e.message}`);
      if (c.route) {
        expect(e.headers.get('x-wardline-route') === c.route, `x-wardline-route ${e.headers.get('x-wardline-route')}`);
      }
      return e.message;
    });
    if (c.ai) {
      await ctx.step(`${c.kind}: AI SDK`, async () => {
        const provider = createOpenAI({ baseURL, apiKey: CLIENT_KEY, headers: c.headers });
        const e = await failure(() => c.ai(provider));
        expect(APICallError.isInstance(e) && e.statusCode === c.status,
          `${e?.name} ${e?.statusCode}, want APICallError ${c.status}: ${e?.message}`);
        expectMessage(e.message, c.aiMessage ?? c.message, 'message');
        expect(e.data?.error?.code === c.code && e.data?.error?.type === c.type, `data ${JSON.stringify(e.data)}`);
        expect(e.isRetryable === (c.status >= 500), `isRetryable ${e.isRetryable}`);
        if (c.route) {
          expect(e.responseHeaders?.['x-wardline-route'] === c.route,
            `x-wardline-route ${e.responseHeaders?.['x-wardline-route']}`);
        }
        return e.message;
      });
    }
  }
});
