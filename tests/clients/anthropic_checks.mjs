// Checks the Anthropic client tests share: a fetch that keeps what a client
// library put on the wire, and the two ways a Messages call may be served
// through wardline: forwarded to the provider (fake_anthropic_upstream.mjs)
// as sent, or answered by the local model server (fake_chat_upstream.mjs).

import { LOCAL_MODEL, expect } from './harness.mjs';
import { PROVIDER_KEY } from './fake_anthropic_upstream.mjs';

// Headers a proxy drops or sets itself rather than passing on.
const UNFORWARDED = new Set(['connection', 'keep-alive', 'te', 'trailer', 'transfer-encoding', 'upgrade', 'host',
  'content-length', 'expect', 'accept-encoding']);

function bodyText(body) {
  if (body === undefined || body === null) {
    return '';
  }
  if (typeof body === 'string') {
    return body;
  }
  if (body instanceof Uint8Array || body instanceof ArrayBuffer) {
    return Buffer.from(body).toString('utf8');
  }
  return undefined;
}

// A fetch that keeps each call as sent (method, path with query, headers, body
// text) in `calls`, with the answer's status and headers.
export function wireRecorder() {
  const calls = [];
  const fetchAndKeep = async (input, init = {}) => {
    const url = new URL(typeof input === 'string' ? input : input.url ?? String(input));
    const call = {
      method: init.method ?? input.method ?? 'GET',
      url: `${url.pathname}${url.search}`,
      headers: new Headers(init.headers ?? input.headers),
      body: bodyText(init.body),
    };
    expect(call.body !== undefined, `a request body of an unexpected kind: ${typeof init.body}`);
    calls.push(call);
    const res = await fetch(input, init);
    call.status = res.status;
    call.answerHeaders = res.headers;
    return res;
  };
  return { calls, fetch: fetchAndKeep, mark: () => calls.length };
}

// Checks that the calls a client made since `callMark` reached the provider,
// whose requests since `providerMark` are returned, as sent: the same method,
// path, query and body bytes, the client's headers but its key, which the
// upstream entry's own replaces through wardline; and that the client got the
// provider's request id and, through wardline, the forward route.
export function reachedAsSent(ctx, recorder, callMark, providerMark) {
  const out = recorder.calls.slice(callMark);
  const got = ctx.anthropic.requests.slice(providerMark);
  expect(out.length > 0, 'the client made no call');
  expect(got.length === out.length, `the client made ${out.length} calls `
    + `(${out.map((c) => `${c.method} ${c.url}`).join(', ')}), the provider got ${got.length} `
    + `(${got.map((r) => `${r.method} ${r.url}`).join(', ')})`);
  out.forEach((call, i) => {
    const what = `call ${i + 1} of ${out.length} (${call.method} ${call.url})`;
    expect(got[i].method === call.method && got[i].url === call.url,
      `${what} reached the provider as ${got[i].method} ${got[i].url}`);
    expect(got[i].body === call.body, `${what}: the body changed on its way:\n  sent ${call.body}\n  got  ${got[i].body}`);
    for (const [name, value] of call.headers) {
      if (UNFORWARDED.has(name) || (ctx.through && (name === 'x-api-key' || name === 'authorization'))) {
        continue;
      }
      const secret = name === 'x-api-key' || name === 'authorization';
      const show = (v) => (secret ? (v === undefined ? 'nothing' : 'another value') : JSON.stringify(v));
      expect(got[i].headers[name] === value,
        `${what}: header ${name} reached the provider as ${show(got[i].headers[name])}, `
        + `the client sent ${secret ? 'its key' : JSON.stringify(value)}`);
    }
    if (ctx.through) {
      // The client's credentials, a key or a bearer token, give way to the entry's key.
      const key = got[i].headers['x-api-key'];
      expect(key === PROVIDER_KEY, `${what}: x-api-key reached the provider as ${key === undefined ? 'nothing'
        : 'another key'}`);
      expect(got[i].headers.authorization === undefined, `${what}: the client's authorization reached the provider`);
    }
    expect(call.answerHeaders?.get('request-id') === got[i].requestId,
      `${what}: the answer's request-id is ${call.answerHeaders?.get('request-id')}, the provider sent `
      + `${got[i].requestId}`);
    if (ctx.through) {
      const route = call.answerHeaders.get('x-wardline-route');
      // Unrouted ("forward"), or routed to the provider ("remote"): either way as sent.
      expect(route === 'forward' || route === 'remote', `${what}: x-wardline-route ${route}`);
    }
  });
  return got;
}

// The text of a chat message's content, a string or parts.
export function chatText(content) {
  return typeof content === 'string' ? content : (content ?? []).map((p) => p.text ?? '').join('');
}

// Runs `fn` and checks that it made one Messages call that the local server
// answered and the provider never saw; the chat request the local server got
// must name the local model and carry `system` (when given) and `user` as the
// text of its system and last user messages. Returns `fn`'s detail and that request.
export async function answeredLocally(ctx, recorder, { system, user }, fn) {
  const callMark = recorder.mark();
  const providerMark = ctx.anthropic.requests.length;
  const localMark = ctx.local.requests.length;
  // Where the answer came from tells more than what `fn` makes of it: it is checked first.
  let detail;
  let failure;
  try {
    detail = await fn();
  } catch (error) {
    failure = error;
  }
  const calls = recorder.calls.slice(callMark);
  expect(calls.length === 1 && calls[0].method === 'POST' && calls[0].url.startsWith('/v1/messages'),
    `calls ${calls.map((c) => `${c.method} ${c.url}`).join(', ')}`);
  const route = calls[0].answerHeaders?.get('x-wardline-route');
  expect(route === 'fast-local', `route ${route}, status ${calls[0].status}`);
  expect(ctx.anthropic.requests.length === providerMark, 'the provider got the request');
  if (failure) {
    throw failure;
  }
  const chats = ctx.local.chats(localMark);
  expect(chats.length === 1, `the local server got ${chats.length} chat requests`);
  const chat = chats[0].json;
  expect(chat.model === LOCAL_MODEL, `local model ${chat.model}`);
  if (system !== undefined) {
    const systems = chat.messages.filter((m) => m.role === 'system').map((m) => chatText(m.content));
    expect(systems.some((text) => text.includes(system)), `system messages ${JSON.stringify(systems)}`);
  }
  const last = chat.messages.at(-1);
  expect(last.role === 'user' && chatText(last.content) === user, `last message ${JSON.stringify(last)}`);
  return `${detail}; the local server got ${JSON.stringify(chat)}`;
}
