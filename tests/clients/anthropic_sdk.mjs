// The Anthropic SDK through wardline to a fake Anthropic provider
// (fake_anthropic_upstream.mjs), which wardline's upstream entry for
// "claude-*" names with `api: anthropic` and its own key: messages.create,
// messages.stream with its final message, a tool loop whole and streamed,
// countTokens, and the provider's 400 and 429 errors. Each call reaches the
// provider as the SDK sent it (the entry's key in place of the client's), and
// the SDK gets the same result as when it talks to the provider itself: the
// same message, the same events, the same error class, status and message.
// Raw calls show the API version added when the client names none and the
// query passed on.
//   node anthropic_sdk.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { expect, load, runClientTest } from './harness.mjs';
import {
  MISSING_MAX_TOKENS_MESSAGE, PROVIDER_KEY, PROVIDER_TEXT, RATE_LIMITED_MODEL, RATE_LIMIT_MESSAGE, RETRY_AFTER,
  TEXT_USAGE, TOOL_INPUT, TOOL_NAME, TOOL_RESULT, TOOL_USAGE, answerText, countedTokens,
} from './fake_anthropic_upstream.mjs';
import { reachedAsSent, wireRecorder } from './anthropic_checks.mjs';

const { default: Anthropic } = await load('@anthropic-ai/sdk');

const MODEL = 'claude-sonnet-4-5';
const SYSTEM = 'You are a weather assistant.';
const QUESTION = 'What is the weather in Paris?';
const TOOLS = [{ name: TOOL_NAME, description: 'The current weather of a city.',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } }];

// A call's outcome, a value or an error, in a form two runs can be compared by.
async function settle(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    if (!(error instanceof Anthropic.APIError)) {
      throw error;
    }
    return { error };
  }
}

// An error as the SDK reports it; its message names the provider's request id, which each call has its own of.
function errorShape(error) {
  return { class: error.constructor.name, status: error.status,
    message: error.message.replaceAll(error.requestID ?? '(none)', '<request id>'), error: error.error,
    retryAfter: error.headers?.get('retry-after') ?? null };
}

await runClientTest('Anthropic SDK to a fake Anthropic provider', async (ctx) => {
  const recorder = wireRecorder();
  const options = { apiKey: ctx.apiKey, maxRetries: 0, timeout: 20_000 };
  const client = new Anthropic({ ...options, baseURL: ctx.root, fetch: recorder.fetch });
  const direct = new Anthropic({ ...options, baseURL: ctx.anthropic.root });

  // Runs `call` with the client through wardline, checks that what it sent
  // reached the provider as sent, runs it again straight to the provider and
  // checks that both ways give the same outcome, which is returned.
  const sameBothWays = async (call) => {
    const callMark = recorder.mark();
    const providerMark = ctx.anthropic.requests.length;
    const through = await settle(call(client));
    const got = reachedAsSent(ctx, recorder, callMark, providerMark);
    const straight = await settle(call(direct));
    if (through.error || straight.error) {
      expect(through.error && straight.error, `through wardline ${through.error ?? 'no error'}, `
        + `straight ${straight.error ?? 'no error'}`);
      assert.deepEqual(errorShape(through.error), errorShape(straight.error), 'the errors differ');
      expect(through.error.requestID === got.at(-1).requestId, `request id ${through.error.requestID}`);
    } else {
      assert.deepEqual(through.value, straight.value, 'the results differ');
    }
    return { ...through, got };
  };

  await ctx.step('messages.create, whole', async () => {
    const { value: message } = await sameBothWays((c) => c.messages.create({ model: MODEL, max_tokens: 256,
      system: SYSTEM, messages: [{ role: 'user', content: QUESTION }] }));
    assert.deepEqual(message.content, [{ type: 'text', text: PROVIDER_TEXT }]);
    expect(message.stop_reason === 'end_turn' && message.model === MODEL, `message ${JSON.stringify(message)}`);
    expect(message.usage.input_tokens === TEXT_USAGE.input_tokens
      && message.usage.cache_read_input_tokens === TEXT_USAGE.cache_read_input_tokens
      && message.usage.output_tokens === TEXT_USAGE.output_tokens, `usage ${JSON.stringify(message.usage)}`);
    return message.id;
  });

  // The stream's events and its final message.
  const streamed = async (c, body) => {
    const stream = c.messages.stream(body);
    const events = [];
    stream.on('streamEvent', (event) => events.push(event));
    const message = await stream.finalMessage();
    return { events, message };
  };

  await ctx.step('messages.stream, its events and final message', async () => {
    const { value: { events, message } } = await sameBothWays((c) => streamed(c, { model: MODEL, max_tokens: 256,
      system: SYSTEM, messages: [{ role: 'user', content: QUESTION }] }));
    expect(message.content.length === 1 && message.content[0].text === PROVIDER_TEXT,
      `content ${JSON.stringify(message.content)}`);
    expect(message.stop_reason === 'end_turn', `stop_reason ${message.stop_reason}`);
    assert.deepEqual({ input: message.usage.input_tokens, cached: message.usage.cache_read_input_tokens,
      output: message.usage.output_tokens }, { input: TEXT_USAGE.input_tokens,
      cached: TEXT_USAGE.cache_read_input_tokens, output: TEXT_USAGE.output_tokens }, 'usage');
    const types = [...new Set(events.map((e) => e.type))];
    assert.deepEqual(types, ['message_start', 'content_block_start', 'content_block_delta', 'content_block_stop',
      'message_delta', 'message_stop']);
    return `${events.length} events`;
  });

  for (const stream of [false, true]) {
    await ctx.step(`a tool loop${stream ? ', streamed' : ''}: tool_use, then the tool_result answered`, async () => {
      const ask = (c, messages) => {
        const body = { model: MODEL, max_tokens: 512, system: SYSTEM, tools: TOOLS, messages };
        return stream ? streamed(c, body).then((r) => r.message) : c.messages.create(body);
      };
      const first = [{ role: 'user', content: QUESTION }];
      const { value: call } = await sameBothWays((c) => ask(c, first));
      expect(call.stop_reason === 'tool_use', `stop_reason ${call.stop_reason}`);
      const use = call.content.find((b) => b.type === 'tool_use');
      expect(use?.name === TOOL_NAME && use.id.startsWith('toolu_'), `content ${JSON.stringify(call.content)}`);
      assert.deepEqual(use.input, TOOL_INPUT, 'the tool input');
      expect(call.usage.output_tokens === TOOL_USAGE.output_tokens, `usage ${JSON.stringify(call.usage)}`);
      const second = [...first, { role: 'assistant', content: call.content },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: TOOL_RESULT }] }];
      const { value: answer } = await sameBothWays((c) => ask(c, second));
      expect(answer.stop_reason === 'end_turn' && answer.content[0].text === answerText(TOOL_RESULT),
        `answer ${JSON.stringify(answer)}`);
      return `"${answer.content[0].text}"`;
    });
  }

  await ctx.step('messages.countTokens', async () => {
    const { value: count, got } = await sameBothWays((c) => c.messages.countTokens({ model: MODEL, system: SYSTEM,
      tools: TOOLS, messages: [{ role: 'user', content: QUESTION }] }));
    expect(got[0].url === '/v1/messages/count_tokens', `path ${got[0].url}`);
    assert.deepEqual(count, { input_tokens: countedTokens(got[0].body) });
    return `${count.input_tokens} tokens`;
  });

  const errors = [
    ['400 invalid_request_error', Anthropic.BadRequestError, 400, MISSING_MAX_TOKENS_MESSAGE, null,
      (c) => c.messages.create({ model: MODEL, messages: [{ role: 'user', content: QUESTION }] })],
    ['429 rate_limit_error', Anthropic.RateLimitError, 429, RATE_LIMIT_MESSAGE, RETRY_AFTER,
      (c) => c.messages.create({ model: RATE_LIMITED_MODEL, max_tokens: 64,
        messages: [{ role: 'user', content: QUESTION }] })],
  ];
  for (const [name, type, status, message, retryAfter, call] of errors) {
    await ctx.step(`the provider's ${name}`, async () => {
      const { error } = await sameBothWays(call);
      expect(error instanceof type && error.status === status, `error ${error}`);
      expect(error.error?.error?.message === message && error.message.includes(message), `message ${error.message}`);
      expect((error.headers.get('retry-after') ?? null) === retryAfter,
        `retry-after ${error.headers.get('retry-after')}`);
      return error.message;
    });
  }

  // Raw calls: the headers and query a client sends, and what the provider gets.
  const raw = [
    ['no anthropic-version: the entry adds its own', '/v1/messages', {}, '2023-06-01'],
    ['the client\'s anthropic-version is kept', '/v1/messages', { 'anthropic-version': '2023-01-01' }, '2023-01-01'],
    ['a query is kept', '/v1/messages?beta=true', { 'anthropic-version': '2023-06-01',
      'anthropic-beta': 'interleaved-thinking-2025-05-14' }, '2023-06-01'],
  ];
  for (const [name, target, headers, version] of ctx.through ? raw : []) {
    await ctx.step(`a raw call, ${name}`, async () => {
      const body = JSON.stringify({ model: MODEL, max_tokens: 32, messages: [{ role: 'user', content: QUESTION }] });
      const providerMark = ctx.anthropic.requests.length;
      const res = await fetch(`${ctx.root}${target}`, { method: 'POST', body, headers: { 'content-type':
        'application/json', 'x-api-key': ctx.apiKey, ...headers } });
      const answer = await res.json();
      expect(res.status === 200 && answer.content[0].text === PROVIDER_TEXT, `${res.status} ${JSON.stringify(answer)}`);
      const got = ctx.anthropic.requests.slice(providerMark);
      expect(got.length === 1 && got[0].url === target && got[0].body === body,
        `the provider got ${got.map((r) => `${r.method} ${r.url} ${r.body}`).join(', ')}`);
      expect(got[0].headers['anthropic-version'] === version,
        `anthropic-version ${got[0].headers['anthropic-version']}`);
      expect(got[0].headers['x-api-key'] === PROVIDER_KEY, 'the provider did not get the entry\'s key');
      expect(got[0].headers['anthropic-beta'] === headers['anthropic-beta'],
        `anthropic-beta ${got[0].headers['anthropic-beta']}`);
      return `anthropic-version ${version}`;
    });
  }
}, { anthropic: true });
