// The official OpenAI SDK for Node talking to wardline, which forwards to the
// fake upstream of fake_chat_upstream.mjs: plain and streamed completions, a
// full tool-calling loop three ways (whole answers, streamed tool-call deltas,
// the runTools helper), request ids, provider headers both ways, and retries
// after a 429 as the provider's retry-after asks.
//   node openai_sdk.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { CLIENT_KEY, LOCAL_MODEL, UPSTREAM_MODEL, expect, load, runClientTest } from './harness.mjs';
import {
  PLAIN_TEXT, PROVIDER_HEADERS, TEXT_USAGE, TOOL_ARGUMENTS, TOOL_CALL_ID, TOOL_RESULT, TOOL_USAGE, answerText,
} from './fake_chat_upstream.mjs';

const { default: OpenAI } = await load('openai');
const { zodFunction } = await load('openai/helpers/zod');
const { z } = await load('zod');

const MODEL = 'gpt-4o-test';
const FINAL_TEXT = answerText(TOOL_RESULT);

// Tools as a client writes them: strict with a closed schema, and one with only a name.
const TOOLS = [
  {
    type: 'function',
    function: {
      name: 'get_weather',
      description: 'Current weather of a city.',
      strict: true,
      parameters: {
        type: 'object',
        properties: { city: { type: 'string', description: 'City name' } },
        required: ['city'],
        additionalProperties: false,
      },
    },
  },
  { type: 'function', function: { name: 'get_time' } },
];

// What runTools sends for a zodFunction tool.
const RUN_TOOLS_TOOLS = [{
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city.',
    strict: true,
    parameters: {
      type: 'object',
      properties: { city: { type: 'string' } },
      required: ['city'],
      additionalProperties: false,
      $schema: 'http://json-schema.org/draft-07/schema#',
    },
  },
}];

// The opening of the conversation, with the request keys agents send along.
const OPENING = {
  model: MODEL,
  messages: [
    { role: 'developer', content: 'Answer with the weather tool.' },
    { role: 'user', content: 'What is the weather in Paris?' },
  ],
  tools: TOOLS,
  tool_choice: 'auto',
  parallel_tool_calls: false,
  temperature: 0.2,
  stop: 'END',
};

function expectProviderHeaders(response) {
  for (const [name, value] of Object.entries(PROVIDER_HEADERS)) {
    expect(response.headers.get(name) === value, `${name}: ${response.headers.get(name)}, upstream sent ${value}`);
  }
}

function toolMessage(call) {
  expect(call.id === TOOL_CALL_ID && call.function.name === 'get_weather', `tool call ${JSON.stringify(call)}`);
  assert.deepEqual(JSON.parse(call.function.arguments), TOOL_ARGUMENTS);
  return { role: 'tool', tool_call_id: call.id, content: TOOL_RESULT };
}

// Reads a stream the way the SDK's own examples do, adding up tool-call deltas by index.
async function readStream(stream) {
  let text = '';
  let finish = null;
  let usage = null;
  const calls = [];
  for await (const chunk of stream) {
    usage = chunk.usage ?? usage;
    const choice = chunk.choices[0];
    if (!choice) {
      continue;
    }
    text += choice.delta?.content ?? '';
    finish = choice.finish_reason ?? finish;
    for (const delta of choice.delta?.tool_calls ?? []) {
      const call = (calls[delta.index] ??= { id: '', type: 'function', function: { name: '', arguments: '' } });
      call.id = delta.id ?? call.id;
      call.function.name += delta.function?.name ?? '';
      call.function.arguments += delta.function?.arguments ?? '';
    }
  }
  return { text, finish, usage, calls };
}

await runClientTest('openai SDK', async (ctx) => {
  const { step, upstream, through } = ctx;
  const client = new OpenAI({ baseURL: ctx.baseURL, apiKey: CLIENT_KEY, maxRetries: 0, timeout: 20_000,
    fetch: ctx.fetch });

  await step('non-streaming chat completion', async () => {
    const mark = ctx.mark();
    const completion = await client.chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'Say hello.' }],
    });
    expect(completion.choices[0]?.message?.content === PLAIN_TEXT, `content ${JSON.stringify(completion.choices)}`);
    assert.deepEqual(completion.usage, TEXT_USAGE);
    const [request] = ctx.passedWhole(mark);
    expect(request.headers.authorization === `Bearer ${CLIENT_KEY}`,
      'the client\'s authorization did not reach the upstream unchanged');
    return `"${completion.choices[0].message.content}", usage ${completion.usage.total_tokens} tokens`;
  });

  await step('request ids and provider headers reach the client', async () => {
    const mark = ctx.mark();
    const { data, response, request_id: requestId } = await client.chat.completions
      .create({ model: MODEL, messages: [{ role: 'user', content: 'Hi.' }] })
      .withResponse();
    const [request] = upstream.chats(mark.upstream);
    expect(response.status === 200, `status ${response.status}`);
    expect(requestId === request.requestId, `request_id ${requestId}, upstream sent ${request.requestId}`);
    expect(data._request_id === request.requestId, `_request_id ${data._request_id}`);
    if (through) {
      expect(response.headers.get('x-wardline-request-id') === request.requestId,
        `x-wardline-request-id ${response.headers.get('x-wardline-request-id')}`);
    }
    expectProviderHeaders(response);
    return requestId;
  });

  await step('organization, project and beta headers reach the upstream', async () => {
    const scoped = new OpenAI({ baseURL: ctx.baseURL, apiKey: CLIENT_KEY, maxRetries: 0, timeout: 20_000,
      organization: 'org-test-123', project: 'proj_test_456', defaultHeaders: { 'OpenAI-Beta': 'assistants=v2' } });
    const mark = ctx.mark();
    await scoped.chat.completions.create({ model: MODEL, messages: [{ role: 'user', content: 'Hi.' }] });
    const [request] = upstream.chats(mark.upstream);
    const got = Object.fromEntries(['openai-organization', 'openai-project', 'openai-beta']
      .map((name) => [name, request.headers[name]]));
    assert.deepEqual(got, { 'openai-organization': 'org-test-123', 'openai-project': 'proj_test_456',
      'openai-beta': 'assistants=v2' });
  });

  await step('streaming chat completion with include_usage, its request id and headers', async () => {
    const mark = ctx.mark();
    const { data: stream, response, request_id: requestId } = await client.chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'Stream a greeting.' }],
      stream: true,
      stream_options: { include_usage: true },
    }).withResponse();
    expectProviderHeaders(response);
    const { text, finish, usage } = await readStream(stream);
    expect(text === PLAIN_TEXT, `text "${text}"`);
    expect(finish === 'stop', `finish_reason ${finish}`);
    assert.deepEqual(usage, TEXT_USAGE);
    const [request] = ctx.passedWhole(mark);
    expect(requestId === request.requestId, `request_id ${requestId}, upstream sent ${request.requestId}`);
    return `"${text}", usage ${usage.total_tokens} tokens`;
  });

  await step('streaming helper (runner) assembles the message', async () => {
    const mark = ctx.mark();
    const runner = client.chat.completions.stream({
      model: UPSTREAM_MODEL,
      messages: [{ role: 'user', content: 'Once more.' }],
      stream_options: { include_usage: true },
    });
    const completion = await runner.finalChatCompletion();
    expect(completion.choices[0].message.content === PLAIN_TEXT, `content ${completion.choices[0].message.content}`);
    assert.deepEqual(completion.usage, TEXT_USAGE);
    ctx.passedWhole(mark);
  });

  await step('tool loop with whole answers', async () => {
    const mark = ctx.mark();
    const first = await client.chat.completions.create(OPENING);
    const { message } = first.choices[0];
    expect(first.choices[0].finish_reason === 'tool_calls', `finish_reason ${first.choices[0].finish_reason}`);
    expect(message.content === null && message.tool_calls?.length === 1, `message ${JSON.stringify(message)}`);
    assert.deepEqual(first.usage, TOOL_USAGE);
    const second = await client.chat.completions.create({
      ...OPENING,
      messages: [...OPENING.messages, message, toolMessage(message.tool_calls[0])],
    });
    expect(second.choices[0].message.content === FINAL_TEXT, `final ${JSON.stringify(second.choices[0].message)}`);
    const got = ctx.passedWhole(mark);
    assert.deepEqual(got[1].json.messages[2], { role: 'assistant', content: null, tool_calls: message.tool_calls });
    for (const request of got) {
      assert.deepEqual(request.json.tools, TOOLS);
    }
    return `"${second.choices[0].message.content}"`;
  });

  await step('tool loop with streamed tool-call deltas', async () => {
    const mark = ctx.mark();
    const { data: stream, request_id: requestId } = await client.chat.completions
      .create({ ...OPENING, stream: true }).withResponse();
    const first = await readStream(stream);
    expect(first.finish === 'tool_calls' && first.calls.length === 1, `first turn ${JSON.stringify(first)}`);
    const assistant = { role: 'assistant', content: null, tool_calls: first.calls };
    const second = await readStream(await client.chat.completions.create({
      ...OPENING,
      stream: true,
      messages: [...OPENING.messages, assistant, toolMessage(first.calls[0])],
    }));
    expect(second.text === FINAL_TEXT && second.finish === 'stop', `second turn ${JSON.stringify(second)}`);
    const got = ctx.passedWhole(mark);
    expect(requestId === got[0].requestId, `request_id ${requestId}, upstream sent ${got[0].requestId}`);
    for (const request of got) {
      assert.deepEqual(request.json.tools, TOOLS);
    }
    return `"${second.text}"`;
  });

  await step('runTools runs the tool and returns the final text', async () => {
    const mark = ctx.mark();
    const calls = [];
    const runner = client.chat.completions.runTools({
      model: MODEL,
      messages: [{ role: 'user', content: 'What is the weather in Paris?' }],
      tools: [zodFunction({
        name: 'get_weather',
        description: 'Current weather of a city.',
        parameters: z.object({ city: z.string() }),
        function: (args) => {
          calls.push(args);
          return TOOL_RESULT;
        },
      })],
    });
    const content = await runner.finalContent();
    expect(content === FINAL_TEXT, `final content ${content}`);
    assert.deepEqual(calls, [TOOL_ARGUMENTS]);
    const got = ctx.passedWhole(mark);
    expect(got.length === 2, `${got.length} upstream requests`);
    for (const request of got) {
      assert.deepEqual(request.json.tools, RUN_TOOLS_TOOLS);
    }
    return content;
  });

  if (through) {
    await step('models.list', async () => {
      const owners = {};
      for await (const model of client.models.list()) {
        owners[model.id] = model.owned_by;
      }
      expect(owners[LOCAL_MODEL] === 'wardline-local' && owners[UPSTREAM_MODEL] === 'fake',
        `models ${JSON.stringify(owners)}`);
      return Object.keys(owners).join(', ');
    });
  }

  const rateLimited = (headers) => ({
    status: 429,
    headers,
    body: { error: { message: 'Rate limit reached for the test.', type: 'requests', param: null,
      code: 'rate_limit_exceeded' } },
  });

  await step('an upstream 429 reaches the client as a RateLimitError', async () => {
    upstream.failNext(rateLimited({ 'retry-after': '1' }));
    try {
      await client.chat.completions.create({ model: MODEL, messages: [{ role: 'user', content: 'x' }] });
    } catch (e) {
      expect(e instanceof OpenAI.RateLimitError && e.status === 429, `error ${e}`);
      expect(e.code === 'rate_limit_exceeded' && e.message.includes('Rate limit reached'), `error ${e.message}`);
      expect(e.headers.get('retry-after') === '1', `retry-after ${e.headers.get('retry-after')}`);
      expect(e.headers.get('x-ratelimit-remaining-requests') === PROVIDER_HEADERS['x-ratelimit-remaining-requests'],
        `x-ratelimit-remaining-requests ${e.headers.get('x-ratelimit-remaining-requests')}`);
      return `${e.status} ${e.code}`;
    }
    throw new Error('the rate-limited request succeeded');
  });

  // Without a usable delay header the SDK waits 0.375 to 0.5 s before its first retry;
  // each case asks for a longer wait, so a retry that came sooner ignored the header.
  const retryCases = [
    { name: 'retry-after 1', headers: { 'retry-after': '1' }, waitMs: 1000 },
    { name: 'retry-after-ms 1200 before retry-after 0', headers: { 'retry-after-ms': '1200', 'retry-after': '0' },
      waitMs: 1200 },
  ];
  let times = [];
  const retrying = new OpenAI({ baseURL: ctx.baseURL, apiKey: CLIENT_KEY, maxRetries: 2, timeout: 20_000,
    fetch: (input, init) => {
      times.push(Date.now());
      return fetch(input, init);
    } });
  for (const c of retryCases) {
    await step(`a 429 with ${c.name} is retried after that delay`, async () => {
      const mark = ctx.mark();
      upstream.failNext(rateLimited(c.headers));
      times = [];
      const completion = await retrying.chat.completions.create({
        model: MODEL, messages: [{ role: 'user', content: 'Retry me.' }],
      });
      expect(completion.choices[0].message.content === PLAIN_TEXT, `content ${completion.choices[0].message.content}`);
      const attempts = upstream.chats(mark.upstream);
      expect(attempts.length === 2, `the upstream saw ${attempts.length} attempts`);
      const gap = times[1] - times[0];
      expect(gap >= c.waitMs - 20, `retried after ${gap} ms`);
      expect(completion._request_id === attempts[1].requestId, `_request_id ${completion._request_id}`);
      return `retried after ${gap} ms`;
    });
  }
});
