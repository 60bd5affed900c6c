// A fake Anthropic provider for the Node client tests: POST /v1/messages
// answered in the provider's shapes, whole (a Message object) or as its event
// stream (message_start with the input and cache-read tokens, a ping, each
// content block's start, deltas and stop, message_delta with the stop reason
// and output tokens, message_stop), and POST /v1/messages/count_tokens. It
// plays one tool conversation: a request that offers the get_weather tool and
// holds no tool result yet is answered with a text block and a call of it
// (stop_reason tool_use); any other request is answered with text that quotes
// the last tool result, or a fixed text. Its typed errors: a request without
// max_tokens or messages gets the provider's 400 invalid_request_error, one
// for RATE_LIMITED_MODEL a 429 rate_limit_error with retry-after, one without
// a key a 401. Every request is recorded as it arrived (method, path with
// query, headers, body bytes) with the request id and usage of its answer.
// Answers name themselves after the request body, so the same request gets
// the same answer however it travelled.

import { createHash } from 'node:crypto';
import http from 'node:http';

// The key of wardline's upstream entry for this provider; clients hold another.
export const PROVIDER_KEY = 'sk-ant-provider-fake-key-5678';
export const PROVIDER_TEXT = 'Hello from the fake Anthropic provider.';
export const TOOL_NAME = 'get_weather';
export const TOOL_INPUT = { city: 'Paris' };
export const TOOL_PREAMBLE = 'Let me look up the weather.';
export const TOOL_RESULT = 'Sunny and 22 C in Paris';
export const RATE_LIMITED_MODEL = 'claude-busy-1';
export const RATE_LIMIT_MESSAGE = 'Number of request tokens has exceeded your per-minute rate limit';
export const MISSING_MAX_TOKENS_MESSAGE = 'max_tokens: Field required';
export const RETRY_AFTER = '17';
// Usage of the two kinds of answer.
export const TEXT_USAGE = { input_tokens: 31, cache_read_input_tokens: 8, output_tokens: 7 };
export const TOOL_USAGE = { input_tokens: 45, cache_read_input_tokens: 0, output_tokens: 12 };
// Headers the provider sends with every answer.
export const PROVIDER_HEADERS = {
  'anthropic-ratelimit-requests-limit': '50',
  'anthropic-ratelimit-requests-remaining': '49',
  'anthropic-ratelimit-requests-reset': '2030-01-01T00:00:00Z',
  'anthropic-organization-id': 'org-fake-0001',
};

export function answerText(toolResult) {
  return toolResult === undefined ? PROVIDER_TEXT : `The tool said: ${toolResult}`;
}

function blocksText(content) {
  if (typeof content === 'string') {
    return content;
  }
  return Array.isArray(content) ? content.map((b) => (typeof b.text === 'string' ? b.text : '')).join('') : '';
}

// The tool result of the last user message, when it holds one.
function lastToolResult(request) {
  const last = Array.isArray(request.messages) ? request.messages.at(-1) : undefined;
  const result = Array.isArray(last?.content) ? last.content.findLast((b) => b?.type === 'tool_result') : undefined;
  return result === undefined ? undefined : blocksText(result.content);
}

// What the scripted conversation answers: the content blocks, stop reason and usage.
export function scriptedAnswer(request, id) {
  const tools = Array.isArray(request.tools) ? request.tools : [];
  const result = lastToolResult(request);
  if (result === undefined && tools.some((t) => t?.name === TOOL_NAME)) {
    return {
      content: [{ type: 'text', text: TOOL_PREAMBLE },
        { type: 'tool_use', id: `toolu_${id.slice(4)}`, name: TOOL_NAME, input: TOOL_INPUT }],
      stop_reason: 'tool_use',
      usage: TOOL_USAGE,
    };
  }
  return { content: [{ type: 'text', text: answerText(result) }], stop_reason: 'end_turn', usage: TEXT_USAGE };
}

function fullUsage(usage, output) {
  return {
    input_tokens: usage.input_tokens,
    cache_creation_input_tokens: 0,
    cache_read_input_tokens: usage.cache_read_input_tokens,
    output_tokens: output,
    service_tier: 'standard',
  };
}

export function messageObject(id, model, answer) {
  return { id, type: 'message', role: 'assistant', model, content: answer.content, stop_reason: answer.stop_reason,
    stop_sequence: null, usage: fullUsage(answer.usage, answer.usage.output_tokens) };
}

function pieces(text, n) {
  const out = [];
  for (let i = 0; i < text.length; i += n) {
    out.push(text.slice(i, i + n));
  }
  return out;
}

// The event stream of an answer, as [event name, data] pairs.
export function streamEvents(id, model, answer) {
  const start = { ...messageObject(id, model, answer), content: [], stop_reason: null,
    usage: fullUsage(answer.usage, 1) };
  const events = [['message_start', { type: 'message_start', message: start }], ['ping', { type: 'ping' }]];
  answer.content.forEach((block, index) => {
    if (block.type === 'text') {
      events.push(['content_block_start', { type: 'content_block_start', index,
        content_block: { type: 'text', text: '' } }]);
      for (const text of pieces(block.text, 9)) {
        events.push(['content_block_delta', { type: 'content_block_delta', index,
          delta: { type: 'text_delta', text } }]);
      }
    } else {
      events.push(['content_block_start', { type: 'content_block_start', index,
        content_block: { ...block, input: {} } }]);
      for (const partial of ['', ...pieces(JSON.stringify(block.input), 5)]) {
        events.push(['content_block_delta', { type: 'content_block_delta', index,
          delta: { type: 'input_json_delta', partial_json: partial } }]);
      }
    }
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
  });
  events.push(['message_delta', { type: 'message_delta',
    delta: { stop_reason: answer.stop_reason, stop_sequence: null },
    usage: { output_tokens: answer.usage.output_tokens } }]);
  events.push(['message_stop', { type: 'message_stop' }]);
  return events;
}

// Tokens count_tokens reports for a body: a quarter of its bytes, at least one.
export function countedTokens(body) {
  return Math.max(1, Math.ceil(Buffer.byteLength(body) / 4));
}

function errorBody(type, message) {
  return { type: 'error', error: { type, message } };
}

export async function startFakeAnthropic() {
  const requests = [];
  let served = 0;

  function handle(req, res) {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      served += 1;
      const requestId = `req_fake_${String(served).padStart(4, '0')}`;
      const body = Buffer.concat(parts).toString('utf8');
      const record = { method: req.method, url: req.url, headers: req.headers, body, requestId };
      requests.push(record);
      const headers = { 'request-id': requestId, ...PROVIDER_HEADERS };
      const send = (status, answer, extra = {}) => {
        record.status = status;
        res.writeHead(status, { 'content-type': 'application/json', ...headers, ...extra })
          .end(JSON.stringify(answer));
      };
      const path = new URL(req.url, 'http://fake').pathname;
      if (req.method !== 'POST' || (path !== '/v1/messages' && path !== '/v1/messages/count_tokens')) {
        send(404, errorBody('not_found_error', `${req.method} ${path} is not a route here`));
        return;
      }
      if (!req.headers['x-api-key'] && !req.headers.authorization) {
        send(401, errorBody('authentication_error', 'x-api-key header is required'));
        return;
      }
      let request;
      try {
        request = JSON.parse(body);
      } catch {
        send(400, errorBody('invalid_request_error', 'The request body is not valid JSON.'));
        return;
      }
      if (!Array.isArray(request.messages)) {
        send(400, errorBody('invalid_request_error', 'messages: Field required'));
        return;
      }
      if (path.endsWith('/count_tokens')) {
        send(200, { input_tokens: countedTokens(body) });
        return;
      }
      if (typeof request.max_tokens !== 'number') {
        send(400, errorBody('invalid_request_error', MISSING_MAX_TOKENS_MESSAGE));
        return;
      }
      if (request.model === RATE_LIMITED_MODEL) {
        send(429, errorBody('rate_limit_error', RATE_LIMIT_MESSAGE), { 'retry-after': RETRY_AFTER });
        return;
      }
      record.json = request;
      const id = `msg_${createHash('sha256').update(body).digest('hex').slice(0, 24)}`;
      const answer = scriptedAnswer(request, id);
      record.usage = answer.usage;
      if (!request.stream) {
        send(200, messageObject(id, request.model, answer));
        return;
      }
      record.status = 200;
      res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache',
        ...headers });
      const events = streamEvents(id, request.model, answer)
        .map(([event, data]) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
      // One event per write, a tick apart, so the client sees a real stream.
      const next = () => {
        const event = events.shift();
        if (event === undefined) {
          res.end();
          return;
        }
        res.write(event);
        setTimeout(next, 2);
      };
      next();
    });
  }

  const server = http.createServer(handle);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    // The URL an upstream entry names: the API's root with its version.
    url: `http://127.0.0.1:${server.address().port}/v1`,
    // The root a client's base URL names.
    root: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
