// Messages requests answered by the local model: light requests (no tools, a
// short question; an agent's session-title request) from the Anthropic SDK,
// whole and streamed, and from the Vercel AI SDK's Anthropic provider are
// answered by the fake local chat-completions server (fake_chat_upstream.mjs,
// recording what it gets) and parsed by the library as a Message with the
// local text, a stop reason and the local usage. The local server gets a chat
// request for the local model with the system and user text; the fake
// Anthropic provider gets nothing. A raw stream shows the provider's event
// framing: each "event:" line names its data's type.
//   node anthropic_local.mjs WARDLINE_BINARY      (see harness.mjs; there is no --direct form)

import assert from 'node:assert/strict';
import { expect, load, runClientTest } from './harness.mjs';
import { PLAIN_TEXT, TEXT_USAGE } from './fake_chat_upstream.mjs';
import { answeredLocally, wireRecorder } from './anthropic_checks.mjs';

const { default: Anthropic } = await load('@anthropic-ai/sdk');
const { generateText, streamText } = await load('ai');
const { createAnthropic } = await load('@ai-sdk/anthropic');

const MODEL = 'claude-sonnet-4-5';
const SYSTEM = 'Be brief.';
// A short question with no tools: the router sends it local.
const QUESTION = 'What is the capital of France?';
// The side request an agent sends for a session's title.
const TITLE_SYSTEM = 'Generate a concise, sentence-case title (3-7 words) that captures the main topic or goal of '
  + 'this coding session. Return JSON with a single "title" field.';
const TITLE_TEXT = 'fix the login bug in auth.ts';

await runClientTest('Messages API answered by the local model', async (ctx) => {
  expect(ctx.through, 'this test needs wardline in front of the fake servers');
  const recorder = wireRecorder();
  const client = new Anthropic({ baseURL: ctx.root, apiKey: ctx.apiKey, maxRetries: 0, timeout: 20_000,
    fetch: recorder.fetch });
  const anthropic = createAnthropic({ baseURL: `${ctx.root}/v1`, apiKey: ctx.apiKey, fetch: recorder.fetch });

  const isLocalMessage = (message) => {
    expect(message.type === 'message' && message.role === 'assistant' && message.id.startsWith('msg_'),
      `message ${JSON.stringify(message)}`);
    expect(message.content.length === 1 && message.content[0].type === 'text'
      && message.content[0].text === PLAIN_TEXT, `content ${JSON.stringify(message.content)}`);
    expect(message.stop_reason === 'end_turn', `stop_reason ${message.stop_reason}`);
    assert.deepEqual({ input: message.usage.input_tokens, output: message.usage.output_tokens },
      { input: TEXT_USAGE.prompt_tokens, output: TEXT_USAGE.completion_tokens }, 'usage');
  };
  const light = { system: SYSTEM, user: QUESTION };
  const lightBody = { model: MODEL, max_tokens: 256, system: SYSTEM, messages: [{ role: 'user', content: QUESTION }] };

  await ctx.step('Anthropic SDK messages.create, whole', () => answeredLocally(ctx, recorder, light, async () => {
    const message = await client.messages.create(lightBody);
    isLocalMessage(message);
    return `"${message.content[0].text}"`;
  }));

  await ctx.step('Anthropic SDK messages.stream, its events and final message', () => answeredLocally(ctx, recorder,
    light, async () => {
      const stream = client.messages.stream(lightBody);
      const types = [];
      stream.on('streamEvent', (event) => types.push(event.type));
      const message = await stream.finalMessage();
      isLocalMessage(message);
      assert.deepEqual([...new Set(types)], ['message_start', 'content_block_start', 'content_block_delta',
        'content_block_stop', 'message_delta', 'message_stop'], 'event types');
      return `${types.length} events`;
    }));

  await ctx.step('a session-title request', () => answeredLocally(ctx, recorder,
    { system: TITLE_SYSTEM, user: TITLE_TEXT }, async () => {
      const message = await client.messages.create({ model: 'claude-haiku-4-5', max_tokens: 512,
        system: [{ type: 'text', text: TITLE_SYSTEM }], messages: [{ role: 'user', content: TITLE_TEXT }] });
      isLocalMessage(message);
      return `"${message.content[0].text}"`;
    }));

  await ctx.step('a raw stream (?beta=true): each event line names its data', () => answeredLocally(ctx, recorder,
    light, async () => {
      const res = await recorder.fetch(`${ctx.root}/v1/messages?beta=true`, { method: 'POST',
        body: JSON.stringify({ ...lightBody, stream: true }),
        headers: { 'content-type': 'application/json', 'x-api-key': ctx.apiKey, 'anthropic-version': '2023-06-01' } });
      const text = await res.text();
      expect(res.status === 200 && res.headers.get('content-type')?.startsWith('text/event-stream'),
        `${res.status} ${res.headers.get('content-type')} ${text}`);
      // Events apart from comment lines (": ..."), which may keep a connection busy.
      const blocks = text.split('\n\n').map((e) => e.split('\n').filter((l) => l !== '' && !l.startsWith(':')))
        .filter((lines) => lines.length > 0);
      const events = blocks.map((lines) => {
        const name = lines.find((l) => l.startsWith('event: '))?.slice(7);
        const data = JSON.parse(lines.find((l) => l.startsWith('data: '))?.slice(6) ?? 'null');
        expect(data?.type === name, `event ${JSON.stringify(lines)}`);
        return data;
      });
      expect(events[0].type === 'message_start' && events.at(-1).type === 'message_stop', `events ${text}`);
      const delta = events.find((e) => e.type === 'message_delta');
      expect(delta?.delta.stop_reason === 'end_turn' && delta.usage.output_tokens === TEXT_USAGE.completion_tokens,
        `message_delta ${JSON.stringify(delta)}`);
      const said = events.filter((e) => e.type === 'content_block_delta').map((e) => e.delta.text).join('');
      expect(said === PLAIN_TEXT, `text ${said}`);
      return `${events.length} events`;
    }));

  await ctx.step('AI SDK generateText with anthropic(modelId)', () => answeredLocally(ctx, recorder, light,
    async () => {
      const { text, usage, finishReason } = await generateText({ model: anthropic(MODEL), system: SYSTEM,
        prompt: QUESTION, maxRetries: 0 });
      expect(text === PLAIN_TEXT && finishReason === 'stop', `text "${text}", finish ${finishReason}`);
      assert.deepEqual({ input: usage.inputTokens, output: usage.outputTokens },
        { input: TEXT_USAGE.prompt_tokens, output: TEXT_USAGE.completion_tokens }, 'usage');
      return `"${text}"`;
    }));

  await ctx.step('AI SDK streamText with anthropic(modelId)', () => answeredLocally(ctx, recorder, light,
    async () => {
      let failure;
      const result = streamText({ model: anthropic(MODEL), system: SYSTEM, prompt: QUESTION, maxRetries: 0,
        onError: ({ error }) => { failure ??= error; } });
      const text = await result.text;
      const usage = await result.usage;
      const finishReason = await result.finishReason;
      if (failure) {
        throw failure;
      }
      expect(text === PLAIN_TEXT && finishReason === 'stop', `text "${text}", finish ${finishReason}`);
      assert.deepEqual({ input: usage.inputTokens, output: usage.outputTokens },
        { input: TEXT_USAGE.prompt_tokens, output: TEXT_USAGE.completion_tokens }, 'usage');
      return `"${text}"`;
    }));
}, { anthropic: true, localServer: true, classifier: 'careful', fastLocalIntents: ['GENERAL', 'HOUSEKEEPING'] });
