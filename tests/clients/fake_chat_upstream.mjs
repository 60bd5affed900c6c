// A fake chat-completions upstream for the Node client tests. It plays one
// tool-calling conversation: a request that offers tools and holds no tool
// result yet is answered with a call of its first tool; any other request is
// answered with text that quotes the last tool result. Both ways are served
// whole or as SSE chunks (tool-call arguments split across deltas), with a
// usage chunk when the request's stream_options.include_usage is true.
// Every request is recorded; failures can be queued for the next chat requests.
// Other paths of the API are answered by fake_api_upstream.mjs.

import http from 'node:http';
import { serveApi } from './fake_api_upstream.mjs';

export const TOOL_CALL_ID = 'call_fake_weather_1';
export const TOOL_ARGUMENTS = { city: 'Paris' };
export const TOOL_RESULT = 'Sunny and 22 C in Paris';
export const TOOL_USAGE = { prompt_tokens: 21, completion_tokens: 9, total_tokens: 30 };
export const TEXT_USAGE = { prompt_tokens: 34, completion_tokens: 6, total_tokens: 40 };
export const PLAIN_TEXT = 'Hello from the fake upstream.';
// Headers a provider sends with every answer; the client should see them as sent.
export const PROVIDER_HEADERS = {
  'openai-processing-ms': '123',
  'x-ratelimit-limit-requests': '500',
  'x-ratelimit-remaining-requests': '499',
  'x-ratelimit-reset-requests': '120ms',
  'x-ratelimit-limit-tokens': '30000',
  'x-ratelimit-remaining-tokens': '29950',
  'x-ratelimit-reset-tokens': '100ms',
};

// The final text quotes the tool result so a test can tell that the result went back upstream.
export function answerText(toolResult) {
  return toolResult === undefined ? PLAIN_TEXT : `The tool said: ${toolResult}`;
}

// The text of a tool message, whether sent as a string or as content parts.
function messageText(message) {
  if (typeof message.content === 'string') {
    return message.content;
  }
  if (Array.isArray(message.content)) {
    return message.content.map((part) => part.text ?? '').join('');
  }
  return '';
}

// What the scripted conversation answers to a request body.
export function scriptedAnswer(request) {
  const messages = Array.isArray(request.messages) ? request.messages : [];
  const last = messages.at(-1);
  const tools = Array.isArray(request.tools) ? request.tools : [];
  if (tools.length > 0 && last?.role !== 'tool') {
    return { kind: 'tool', name: tools[0].function?.name, arguments: JSON.stringify(TOOL_ARGUMENTS) };
  }
  return { kind: 'text', text: answerText(last?.role === 'tool' ? messageText(last) : undefined) };
}

function completion(id, model, answer) {
  const message = answer.kind === 'tool'
    ? { role: 'assistant', content: null, tool_calls: [{ id: TOOL_CALL_ID, type: 'function',
      function: { name: answer.name, arguments: answer.arguments } }] }
    : { role: 'assistant', content: answer.text };
  return {
    id,
    object: 'chat.completion',
    created: 1700000001,
    model,
    choices: [{ index: 0, message, logprobs: null, finish_reason: answer.kind === 'tool' ? 'tool_calls' : 'stop' }],
    usage: answer.kind === 'tool' ? TOOL_USAGE : TEXT_USAGE,
  };
}

// Splits text into pieces of at most n characters.
function pieces(text, n) {
  const out = [];
  for (let i = 0; i < text.length; i += n) {
    out.push(text.slice(i, i + n));
  }
  return out;
}

export function streamPayloads(id, model, answer, includeUsage) {
  const chunk = (delta, finish = null) => ({
    id,
    object: 'chat.completion.chunk',
    created: 1700000002,
    model,
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }],
  });
  const payloads = [];
  if (answer.kind === 'tool') {
    payloads.push(chunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, id: TOOL_CALL_ID,
      type: 'function', function: { name: answer.name, arguments: '' } }] }));
    for (const part of pieces(answer.arguments, 7)) {
      payloads.push(chunk({ tool_calls: [{ index: 0, function: { arguments: part } }] }));
    }
    payloads.push(chunk({}, 'tool_calls'));
  } else {
    payloads.push(chunk({ role: 'assistant', content: '' }));
    for (const part of pieces(answer.text, 6)) {
      payloads.push(chunk({ content: part }));
    }
    payloads.push(chunk({}, 'stop'));
  }
  if (includeUsage) {
    payloads.push({ ...chunk({}), choices: [], usage: answer.kind === 'tool' ? TOOL_USAGE : TEXT_USAGE });
  }
  return payloads;
}

// One event per write, a tick apart, so the client sees a real stream.
function writeEvents(res, events) {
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
}

export async function startFakeUpstream() {
  const requests = [];
  // Stored Response objects by id, for retrieval and deletion.
  const responses = new Map();
  const failures = [];
  let served = 0;

  function handle(req, res) {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = Buffer.concat(parts).toString('utf8');
      const record = { method: req.method, url: req.url, headers: req.headers, body, json: undefined };
      requests.push(record);
      if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
        served += 1;
        const requestId = `req-fake-${String(served).padStart(4, '0')}`;
        record.requestId = requestId;
        const headers = { 'x-request-id': requestId, ...PROVIDER_HEADERS };
        serveApi(record, {
          send: (status, answer) => {
            res.writeHead(status, { 'content-type': 'application/json', ...headers }).end(JSON.stringify(answer));
          },
          stream: (events) => {
            res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache',
              ...headers });
            writeEvents(res, events.map(({ event, data }) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`));
          },
        }, { served, responses });
        return;
      }
      try {
        record.json = JSON.parse(body);
      } catch {
        res.writeHead(400, { 'content-type': 'application/json' }).end('{"error":{"message":"bad json"}}');
        return;
      }
      served += 1;
      const requestId = `req-fake-${String(served).padStart(4, '0')}`;
      record.requestId = requestId;
      const failure = failures.shift();
      if (failure) {
        res.writeHead(failure.status, { 'content-type': 'application/json', 'x-request-id': requestId,
          ...PROVIDER_HEADERS, ...failure.headers });
        res.end(JSON.stringify(failure.body));
        return;
      }
      const request = record.json;
      const answer = scriptedAnswer(request);
      const id = `chatcmpl-fake-${served}`;
      const headers = { 'x-request-id': requestId, ...PROVIDER_HEADERS };
      if (!request.stream) {
        res.writeHead(200, { 'content-type': 'application/json', ...headers });
        res.end(JSON.stringify(completion(id, request.model, answer)));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...headers });
      const events = streamPayloads(id, request.model, answer, request.stream_options?.include_usage === true)
        .map((p) => `data: ${JSON.stringify(p)}\n\n`);
      events.push('data: [DONE]\n\n');
      writeEvents(res, events);
    });
  }

  const server = http.createServer(handle);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    // The chat requests recorded since `since` (an index into `requests`).
    chats: (since = 0) => requests.slice(since).filter((r) => r.url.endsWith('/chat/completions')),
    // Queues answers for the next chat requests: { status, headers, body }.
    failNext: (...answers) => failures.push(...answers),
    close: () => {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
