// The Vercel AI SDK's Anthropic provider (ai with @ai-sdk/anthropic, on the
// Messages API) running a tool loop through wardline to a fake Anthropic
// provider (fake_anthropic_upstream.mjs): generateText and streamText with a
// tool, each call reaching the provider as the SDK sent it, the tool called
// with the provider's input and its result quoted in the final text, with the
// usage the provider reported.
//   node ai_sdk_anthropic.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { expect, load, runClientTest } from './harness.mjs';
import { TEXT_USAGE, TOOL_INPUT, TOOL_NAME, TOOL_PREAMBLE, TOOL_RESULT, TOOL_USAGE, answerText }
  from './fake_anthropic_upstream.mjs';
import { reachedAsSent, wireRecorder } from './anthropic_checks.mjs';

const { generateText, streamText, tool, stepCountIs } = await load('ai');
const { createAnthropic } = await load('@ai-sdk/anthropic');
const { z } = await load('zod');

const MODEL = 'claude-sonnet-4-5';
const SYSTEM = 'Answer with the weather tool.';
const PROMPT = 'What is the weather in Paris?';

await runClientTest('Vercel AI SDK, Anthropic provider', async (ctx) => {
  const recorder = wireRecorder();
  const anthropic = createAnthropic({ baseURL: `${ctx.root}/v1`, apiKey: ctx.apiKey, fetch: recorder.fetch });

  for (const stream of [false, true]) {
    await ctx.step(`${stream ? 'streamText' : 'generateText'} tool loop`, async () => {
      const callMark = recorder.mark();
      const providerMark = ctx.anthropic.requests.length;
      const calls = [];
      let failure;
      const args = {
        model: anthropic(MODEL),
        system: SYSTEM,
        prompt: PROMPT,
        maxRetries: 0,
        stopWhen: stepCountIs(5),
        tools: {
          [TOOL_NAME]: tool({
            description: 'Current weather of a city.',
            inputSchema: z.object({ city: z.string().describe('City name') }),
            execute: async (input) => {
              calls.push(input);
              return TOOL_RESULT;
            },
          }),
        },
      };
      const result = stream ? streamText({ ...args, onError: ({ error }) => { failure ??= error; } })
        : await generateText(args);
      const text = await result.text;
      const steps = await result.steps;
      const usage = await result.totalUsage;
      if (failure) {
        throw failure;
      }
      const got = reachedAsSent(ctx, recorder, callMark, providerMark);
      expect(got.length === 2, `the provider got ${got.length} calls`);
      assert.deepEqual(calls, [TOOL_INPUT], 'the tool calls');
      expect(got.every((r) => r.json.tools?.[0]?.name === TOOL_NAME && r.json.stream === (stream || undefined)),
        `the requests ${got.map((r) => r.body).join('\n')}`);
      // The second call carries the tool's result back, which the provider quotes.
      const result2 = got[1].json.messages.at(-1).content.find((b) => b.type === 'tool_result');
      const quoted = typeof result2?.content === 'string' ? result2.content
        : (result2?.content ?? []).map((b) => b.text ?? '').join('');
      expect(quoted.includes(TOOL_RESULT), `the tool result sent ${JSON.stringify(result2)}`);
      expect(text === answerText(quoted), `text ${JSON.stringify(text)}`);
      expect(steps.length === 2 && steps[0].text === TOOL_PREAMBLE && steps[0].finishReason === 'tool-calls'
        && steps[1].finishReason === 'stop', `steps ${JSON.stringify(steps.map((s) => [s.text, s.finishReason]))}`);
      assert.deepEqual({ input: usage.inputTokens, output: usage.outputTokens }, {
        input: TOOL_USAGE.input_tokens + TOOL_USAGE.cache_read_input_tokens + TEXT_USAGE.input_tokens
          + TEXT_USAGE.cache_read_input_tokens,
        output: TOOL_USAGE.output_tokens + TEXT_USAGE.output_tokens }, 'usage');
      return `"${text}"`;
    });
  }
}, { anthropic: true });
