// The Vercel AI SDK in its default form, which wardline forwards to the fake
// upstream (fake_api_upstream.mjs) as it is: generateText and streamText with
// openai(modelId), the provider's Responses API, running a tool loop, and
// embed and embedMany with openai.embedding(modelId).
//   node ai_sdk_api.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { expect, load, runClientTest } from './harness.mjs';
import { TOOL_ARGUMENTS, TOOL_CALL_ID, TOOL_RESULT, answerText } from './fake_chat_upstream.mjs';
import { embeddingOf, embeddingTokens, responsesUsage } from './fake_api_upstream.mjs';

const { embed, embedMany, generateText, streamText, tool, stepCountIs } = await load('ai');
const { createOpenAI } = await load('@ai-sdk/openai');
const { z } = await load('zod');

const SYSTEM = 'Answer with the weather tool.';
const TEXTS = ['sunny day at the beach', 'rainy day in the city', 'snowy night in the mountains'];

await runClientTest('Vercel AI SDK on the forwarded API', async (ctx) => {
  const openai = createOpenAI({ baseURL: ctx.baseURL, apiKey: ctx.apiKey, fetch: ctx.fetch });

  for (const stream of [false, true]) {
    await ctx.step(`${stream ? 'streamText' : 'generateText'} tool loop with openai(modelId)`, async () => {
      const mark = ctx.mark();
      const calls = [];
      const args = {
        model: openai('gpt-4o-mini'),
        system: SYSTEM,
        prompt: 'What is the weather in Paris?',
        maxRetries: 0,
        stopWhen: stepCountIs(5),
        tools: {
          get_weather: tool({
            description: 'Current weather of a city.',
            inputSchema: z.object({ city: z.string().describe('City name') }),
            execute: async (input) => {
              calls.push(input);
              return TOOL_RESULT;
            },
          }),
        },
      };
      let text;
      let usage;
      if (stream) {
        let failure;
        const result = streamText({ ...args, onError: ({ error }) => { failure ??= error; } });
        text = await result.text.catch((e) => { failure ??= e; });
        usage = await result.totalUsage.catch((e) => { failure ??= e; });
        if (failure) {
          throw failure;
        }
      } else {
        ({ text, totalUsage: usage } = await generateText(args));
      }
      expect(text === answerText(TOOL_RESULT), `final text "${text}"`);
      assert.deepEqual(calls, [TOOL_ARGUMENTS]);
      const [tool1, text1] = [responsesUsage('tool'), responsesUsage('text')];
      expect(usage.inputTokens === tool1.input_tokens + text1.input_tokens
        && usage.outputTokens === tool1.output_tokens + text1.output_tokens, `usage ${JSON.stringify(usage)}`);
      const got = ctx.passedUnchanged(mark);
      expect(got.length === 2 && got.every((r) => r.url === '/v1/responses'),
        `upstream requests ${got.map((r) => r.url).join(', ')}`);
      const second = JSON.parse(got[1].body);
      expect(second.input.some((item) => item.type === 'function_call_output' && item.call_id === TOOL_CALL_ID),
        `second turn's input ${JSON.stringify(second.input)}`);
      return `"${text}"`;
    });
  }

  await ctx.step('embed', async () => {
    const mark = ctx.mark();
    const { embedding, usage } = await embed({ model: openai.embedding('text-embedding-3-small'), value: TEXTS[0],
      maxRetries: 0 });
    assert.deepEqual(embedding, embeddingOf(TEXTS[0]));
    expect(usage.tokens === embeddingTokens([TEXTS[0]]), `usage ${JSON.stringify(usage)}`);
    ctx.passedUnchanged(mark);
  });

  await ctx.step('embedMany', async () => {
    const mark = ctx.mark();
    const { embeddings, usage } = await embedMany({ model: openai.embedding('text-embedding-3-small'), values: TEXTS,
      maxRetries: 0 });
    assert.deepEqual(embeddings, TEXTS.map((t) => embeddingOf(t)));
    expect(usage.tokens === embeddingTokens(TEXTS), `usage ${JSON.stringify(usage)}`);
    const [request] = ctx.passedUnchanged(mark);
    expect(JSON.parse(request.body).encoding_format === 'float', `request ${request.body}`);
    return `${embeddings.length} vectors`;
  });

  if (ctx.through) {
    await ctx.step('/stats and /metrics count the forwarded calls per family with their tokens', ctx.forwardCounts);
  }
});
