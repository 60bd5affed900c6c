// The rest of the provider's API for the fake upstream of fake_chat_upstream.mjs,
// in the provider's own shapes: Responses (a whole Response object, or its SSE
// event sequence ending in response.completed with usage; a function call when
// tools are offered and no call output came back yet, like the chat fake), a
// stored response to retrieve and delete, embeddings (float or base64, as
// encoding_format asks), legacy completions, moderations and model objects.
// Anything else gets the provider's 404. Each answer notes on the request's
// record the tokens its usage reports, for the counts wardline keeps.

import { TOOL_ARGUMENTS, TOOL_CALL_ID, answerText } from './fake_chat_upstream.mjs';

export const COMPLETION_TEXT = ' and a legacy completion from the fake upstream.';
export const COMPLETION_USAGE = { prompt_tokens: 5, completion_tokens: 8, total_tokens: 13 };
export const FUNCTION_CALL_ITEM_ID = 'fc_fake_weather_1';
export const MODERATION_CATEGORIES = ['harassment', 'hate', 'self-harm', 'sexual', 'violence'];

// The usage a Responses answer reports: a tool call and a text answer differ, as in the chat fake.
export function responsesUsage(kind) {
  const [input, output] = kind === 'tool' ? [27, 11] : [42, 9];
  return {
    input_tokens: input,
    input_tokens_details: { cached_tokens: 0 },
    output_tokens: output,
    output_tokens_details: { reasoning_tokens: 0 },
    total_tokens: input + output,
  };
}

// The vector of a text: eighths from -1 to 7/8, exact in 32-bit floats, so that
// float and base64 answers decode to the same numbers.
export function embeddingOf(text, dimensions = 6) {
  const out = [];
  for (let i = 0; i < dimensions; i += 1) {
    const code = text.length === 0 ? 0 : text.charCodeAt(i % text.length);
    out.push(((code + i * 5) % 16 - 8) / 8);
  }
  return out;
}

// Tokens an embeddings answer reports: one per word, at least one per input.
export function embeddingTokens(inputs) {
  return inputs.reduce((n, text) => n + Math.max(1, String(text).split(/\s+/).filter(Boolean).length), 0);
}

function base64Floats(vector) {
  return Buffer.from(new Float32Array(vector).buffer).toString('base64');
}

// The text of an input item or message content, whichever form the client used.
function contentText(content) {
  if (typeof content === 'string') {
    return content;
  }
  if (Array.isArray(content)) {
    return content.map((part) => (typeof part.text === 'string' ? part.text : '')).join('');
  }
  return '';
}

// What the scripted conversation answers to a Responses request.
export function responsesAnswer(request) {
  const input = Array.isArray(request.input) ? request.input : [];
  const tools = Array.isArray(request.tools) ? request.tools.filter((t) => t.type === 'function') : [];
  const output = input.findLast((item) => item?.type === 'function_call_output');
  if (tools.length > 0 && output === undefined) {
    return { kind: 'tool', name: tools[0].name, arguments: JSON.stringify(TOOL_ARGUMENTS) };
  }
  const result = output === undefined ? undefined
    : (typeof output.output === 'string' ? output.output : contentText(output.output));
  return { kind: 'text', text: answerText(result) };
}

function pieces(text, n) {
  const out = [];
  for (let i = 0; i < text.length; i += n) {
    out.push(text.slice(i, i + n));
  }
  return out;
}

// A Response object as the provider returns it, in progress (no output yet) or completed.
function responseObject(id, request, answer, completed) {
  const item = answer.kind === 'tool'
    ? { id: FUNCTION_CALL_ITEM_ID, type: 'function_call', status: 'completed', arguments: answer.arguments,
      call_id: TOOL_CALL_ID, name: answer.name }
    : { id: `msg_${id.slice(5)}`, type: 'message', status: 'completed', role: 'assistant',
      content: [{ type: 'output_text', text: answer.text, annotations: [], logprobs: [] }] };
  return {
    id,
    object: 'response',
    created_at: 1700000003,
    status: completed ? 'completed' : 'in_progress',
    background: false,
    completed_at: completed ? 1700000004 : null,
    error: null,
    incomplete_details: null,
    instructions: request.instructions ?? null,
    max_output_tokens: request.max_output_tokens ?? null,
    model: request.model,
    output: completed ? [item] : [],
    parallel_tool_calls: request.parallel_tool_calls ?? true,
    previous_response_id: request.previous_response_id ?? null,
    reasoning: { effort: null, summary: null },
    service_tier: 'default',
    store: request.store ?? true,
    temperature: request.temperature ?? 1,
    text: request.text ?? { format: { type: 'text' } },
    tool_choice: request.tool_choice ?? 'auto',
    tools: request.tools ?? [],
    top_p: request.top_p ?? 1,
    truncation: 'disabled',
    usage: completed ? responsesUsage(answer.kind) : null,
    user: null,
    metadata: request.metadata ?? {},
  };
}

// The event sequence of a streamed Response, each event with its sequence number.
export function responsesEvents(id, request, answer) {
  const done = responseObject(id, request, answer, true);
  const item = done.output[0];
  const events = [
    { type: 'response.created', response: responseObject(id, request, answer, false) },
    { type: 'response.in_progress', response: responseObject(id, request, answer, false) },
  ];
  const at = { output_index: 0 };
  if (answer.kind === 'tool') {
    events.push({ type: 'response.output_item.added', ...at, item: { ...item, status: 'in_progress', arguments: '' } });
    for (const delta of pieces(answer.arguments, 7)) {
      events.push({ type: 'response.function_call_arguments.delta', item_id: item.id, ...at, delta });
    }
    events.push({ type: 'response.function_call_arguments.done', item_id: item.id, ...at, name: answer.name,
      arguments: answer.arguments });
  } else {
    const part = { ...at, item_id: item.id, content_index: 0 };
    events.push({ type: 'response.output_item.added', ...at, item: { ...item, status: 'in_progress', content: [] } });
    events.push({ type: 'response.content_part.added', ...part,
      part: { type: 'output_text', text: '', annotations: [], logprobs: [] } });
    for (const delta of pieces(answer.text, 6)) {
      events.push({ type: 'response.output_text.delta', ...part, delta, logprobs: [] });
    }
    events.push({ type: 'response.output_text.done', ...part, text: answer.text, logprobs: [] });
    events.push({ type: 'response.content_part.done', ...part, part: item.content[0] });
  }
  events.push({ type: 'response.output_item.done', ...at, item });
  events.push({ type: 'response.completed', response: done });
  return events.map((event, i) => ({ ...event, sequence_number: i }));
}

function moderation(text) {
  const flagged = /\bhurt\b/i.test(text);
  const categories = Object.fromEntries(MODERATION_CATEGORIES.map((c) => [c, flagged && c === 'violence']));
  const scores = Object.fromEntries(MODERATION_CATEGORIES.map((c) => [c, categories[c] ? 0.875 : 0.0625]));
  const types = Object.fromEntries(MODERATION_CATEGORIES.map((c) => [c, ['text']]));
  return { flagged, categories, category_scores: scores, category_applied_input_types: types };
}

// Answers one recorded request that is not a chat completion: `send(status,
// body)` writes JSON, `stream(events)` an SSE stream of `{ event, data }`.
export function serveApi(record, { send, stream }, state) {
  const url = new URL(record.url, 'http://fake');
  const path = url.pathname.replace(/^\/v1/, '');
  const notFound = () => send(404, { error: { message: `Invalid URL (${record.method} ${url.pathname})`,
    type: 'invalid_request_error', param: null, code: null } });
  const json = () => {
    try {
      return JSON.parse(record.body);
    } catch {
      send(400, { error: { message: 'We could not parse the JSON body of your request.',
        type: 'invalid_request_error', param: null, code: null } });
      return undefined;
    }
  };
  const model = /^\/models\/([^/]+)$/.exec(path);
  if (record.method === 'GET' && model) {
    const id = decodeURIComponent(model[1]);
    send(200, { id, object: 'model', created: 1686935002, owned_by: 'fake-provider' });
    return;
  }
  const stored = /^\/responses\/([^/]+)$/.exec(path);
  if (stored && (record.method === 'GET' || record.method === 'DELETE')) {
    const response = state.responses.get(stored[1]);
    if (response === undefined) {
      send(404, { error: { message: `Response with id '${stored[1]}' not found.`, type: 'invalid_request_error',
        param: null, code: null } });
    } else if (record.method === 'GET') {
      send(200, response);
    } else {
      state.responses.delete(stored[1]);
      send(200, { id: stored[1], object: 'response', deleted: true });
    }
    return;
  }
  if (record.method !== 'POST') {
    notFound();
    return;
  }
  if (path === '/responses') {
    const request = json();
    if (request === undefined) {
      return;
    }
    const answer = responsesAnswer(request);
    const id = `resp_fake_${String(state.served).padStart(4, '0')}`;
    const whole = responseObject(id, request, answer, true);
    record.usage = { input: whole.usage.input_tokens, output: whole.usage.output_tokens };
    if (request.store !== false) {
      state.responses.set(id, whole);
    }
    if (request.stream) {
      stream(responsesEvents(id, request, answer).map((data) => ({ event: data.type, data })));
    } else {
      send(200, whole);
    }
    return;
  }
  if (path === '/embeddings') {
    const request = json();
    if (request === undefined) {
      return;
    }
    const inputs = Array.isArray(request.input) ? request.input : [request.input];
    const base64 = request.encoding_format === 'base64';
    const tokens = embeddingTokens(inputs);
    record.usage = { input: tokens, output: 0 };
    send(200, {
      object: 'list',
      data: inputs.map((text, index) => {
        const vector = embeddingOf(String(text), request.dimensions);
        return { object: 'embedding', index, embedding: base64 ? base64Floats(vector) : vector };
      }),
      model: request.model,
      usage: { prompt_tokens: tokens, total_tokens: tokens },
    });
    return;
  }
  if (path === '/files') {
    // A multipart upload: the file part's name and length, and the purpose.
    const boundary = /boundary=("?)([^";]+)\1/.exec(record.headers['content-type'] ?? '')?.[2];
    const part = (name) => {
      const at = record.body.indexOf(`name="${name}"`);
      if (boundary === undefined || at < 0) {
        return undefined;
      }
      const start = record.body.indexOf('\r\n\r\n', at) + 4;
      const end = record.body.indexOf(`\r\n--${boundary}`, start);
      return { head: record.body.slice(at, start), data: record.body.slice(start, end) };
    };
    const file = part('file');
    const purpose = part('purpose');
    if (file === undefined || purpose === undefined) {
      send(400, { error: { message: "Missing required parameter: 'file'.", type: 'invalid_request_error',
        param: 'file', code: null } });
      return;
    }
    send(200, { id: `file-fake-${state.served}`, object: 'file', bytes: Buffer.byteLength(file.data),
      created_at: 1700000006, filename: /filename="([^"]*)"/.exec(file.head)?.[1] ?? '', purpose: purpose.data,
      status: 'processed', expires_at: null, status_details: null });
    return;
  }
  if (path === '/completions') {
    const request = json();
    if (request === undefined) {
      return;
    }
    record.usage = { input: COMPLETION_USAGE.prompt_tokens, output: COMPLETION_USAGE.completion_tokens };
    send(200, {
      id: `cmpl-fake-${state.served}`,
      object: 'text_completion',
      created: 1700000005,
      model: request.model,
      choices: [{ text: COMPLETION_TEXT, index: 0, logprobs: null, finish_reason: 'stop' }],
      usage: COMPLETION_USAGE,
    });
    return;
  }
  if (path === '/moderations') {
    const request = json();
    if (request === undefined) {
      return;
    }
    const inputs = Array.isArray(request.input) ? request.input : [request.input];
    send(200, { id: `modr-fake-${state.served}`, model: request.model ?? 'omni-moderation-latest',
      results: inputs.map((text) => moderation(String(text))) });
    return;
  }
  notFound();
}
