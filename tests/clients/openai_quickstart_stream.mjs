// Streaming as the provider's quickstart writes it: "stream": true without
// stream_options, and chunk.choices[0].delta read on every chunk, which throws
// on a chunk whose choices are empty. wardline asks the upstream for usage on
// such a stream; the usage-only chunk that brings must not reach the client,
// yet /stats must count its tokens.
//   node openai_quickstart_stream.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { expect, load, runClientTest, waitFor } from './harness.mjs';
import { PLAIN_TEXT, TEXT_USAGE, TOOL_ARGUMENTS, TOOL_RESULT, TOOL_USAGE, answerText }
  from './fake_chat_upstream.mjs';

const { default: OpenAI } = await load('openai');

const WEATHER_TOOL = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city.',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};

// Reads one stream the quickstart way; every chunk must carry a choice.
async function quickstartRead(stream) {
  let text = '';
  let finish = null;
  const calls = [];
  for await (const chunk of stream) {
    expect(chunk.usage === undefined || chunk.usage === null, `a chunk carried usage: ${JSON.stringify(chunk)}`);
    const { delta } = chunk.choices[0];
    text += delta.content || '';
    finish = chunk.choices[0].finish_reason ?? finish;
    for (const part of delta.tool_calls ?? []) {
      const call = (calls[part.index] ??= { id: '', type: 'function', function: { name: '', arguments: '' } });
      call.id = part.id ?? call.id;
      call.function.name += part.function?.name ?? '';
      call.function.arguments += part.function?.arguments ?? '';
    }
  }
  return { text, finish, calls };
}

const CASES = [
  {
    name: 'a text answer',
    model: 'quickstart-text',
    usage: [TEXT_USAGE],
    async run(client, model) {
      const { text, finish } = await quickstartRead(await client.chat.completions.create({
        model, messages: [{ role: 'user', content: 'Say hello.' }], stream: true,
      }));
      expect(text === PLAIN_TEXT && finish === 'stop', `text "${text}", finish_reason ${finish}`);
    },
  },
  {
    name: 'a tool call and its answer',
    model: 'quickstart-tools',
    usage: [TOOL_USAGE, TEXT_USAGE],
    async run(client, model) {
      const messages = [{ role: 'user', content: 'What is the weather in Paris?' }];
      const first = await quickstartRead(await client.chat.completions.create({
        model, messages, tools: [WEATHER_TOOL], stream: true,
      }));
      expect(first.finish === 'tool_calls' && first.calls.length === 1, `first turn ${JSON.stringify(first)}`);
      assert.deepEqual(JSON.parse(first.calls[0].function.arguments), TOOL_ARGUMENTS);
      messages.push({ role: 'assistant', content: null, tool_calls: first.calls },
        { role: 'tool', tool_call_id: first.calls[0].id, content: TOOL_RESULT });
      const second = await quickstartRead(await client.chat.completions.create({
        model, messages, tools: [WEATHER_TOOL], stream: true,
      }));
      expect(second.text === answerText(TOOL_RESULT), `final text "${second.text}"`);
    },
  },
];

await runClientTest('OpenAI quickstart streaming', async (ctx) => {
  const client = new OpenAI({ baseURL: ctx.baseURL, apiKey: ctx.apiKey, maxRetries: 0, timeout: 20_000,
    fetch: ctx.fetch });

  for (const c of CASES) {
    await ctx.step(`quickstart stream of ${c.name}`, async () => {
      const mark = ctx.mark();
      await c.run(client, c.model);
      // The tools arrive as sent: the client sent WEATHER_TOOL itself.
      const got = ctx.passedWhole(mark);
      if (!ctx.through) {
        return undefined;
      }
      // The tap adds the usage when the stream ends, which may be just after the client saw its end.
      const want = {
        stream_requests: got.length,
        input_tokens: c.usage.reduce((sum, u) => sum + u.prompt_tokens, 0),
        output_tokens: c.usage.reduce((sum, u) => sum + u.completion_tokens, 0),
      };
      let last;
      await waitFor(`/stats to count ${JSON.stringify(want)}`, async () => {
        last = (await ctx.stats()).per_model?.[c.model];
        return last && Object.entries(want).every(([k, v]) => last[k] === v);
      }).catch((e) => {
        throw new Error(`${e.message}; /stats has ${JSON.stringify(last)}`);
      });
      return `/stats counts ${want.input_tokens} + ${want.output_tokens} tokens`;
    });
  }
});
