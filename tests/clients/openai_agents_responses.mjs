// The OpenAI Agents SDK (@openai/agents) with its default model provider, the
// Responses API, running an agent with a function tool, whole and streamed;
// wardline forwards each turn to the fake upstream (fake_api_upstream.mjs) as
// the SDK sent it.
//   node openai_agents_responses.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { expect, load, runClientTest } from './harness.mjs';
import { TOOL_ARGUMENTS, TOOL_CALL_ID, TOOL_RESULT, answerText } from './fake_chat_upstream.mjs';
import { responsesUsage } from './fake_api_upstream.mjs';

// Traces would go to the provider's own host; this test talks to loopback only.
process.env.OPENAI_AGENTS_DISABLE_TRACING = '1';
const { Agent, run, setDefaultOpenAIClient, setTracingDisabled, tool } = await load('@openai/agents');
const { default: OpenAI } = await load('openai');
const { z } = await load('zod');
setTracingDisabled(true);

const INSTRUCTIONS = 'Answer with the weather tool.';

await runClientTest('OpenAI Agents SDK on the Responses API', async (ctx) => {
  setDefaultOpenAIClient(new OpenAI({ baseURL: ctx.baseURL, apiKey: ctx.apiKey, maxRetries: 0, timeout: 20_000,
    fetch: ctx.fetch }));
  const calls = [];
  const agent = new Agent({
    name: 'Weather agent',
    instructions: INSTRUCTIONS,
    model: 'gpt-4o-mini',
    tools: [tool({
      name: 'get_weather',
      description: 'Current weather of a city.',
      parameters: z.object({ city: z.string().describe('City name') }),
      execute: async (input) => {
        calls.push(input);
        return TOOL_RESULT;
      },
    })],
  });

  for (const stream of [false, true]) {
    await ctx.step(`agent run${stream ? ', streamed,' : ''} calls the tool and answers`, async () => {
      const mark = ctx.mark();
      calls.length = 0;
      const result = await run(agent, 'What is the weather in Paris?', { stream, maxTurns: 4 });
      if (stream) {
        for await (const event of result) {
          void event;
        }
        await result.completed;
        expect(!result.error, `stream error ${result.error}`);
      }
      expect(result.finalOutput === answerText(TOOL_RESULT), `final output ${JSON.stringify(result.finalOutput)}`);
      assert.deepEqual(calls, [TOOL_ARGUMENTS]);
      const { inputTokens, outputTokens } = result.state.usage;
      const [tool1, text1] = [responsesUsage('tool'), responsesUsage('text')];
      assert.deepEqual({ inputTokens, outputTokens }, { inputTokens: tool1.input_tokens + text1.input_tokens,
        outputTokens: tool1.output_tokens + text1.output_tokens });
      const got = ctx.passedUnchanged(mark);
      expect(got.length === 2 && got.every((r) => r.url === '/v1/responses'),
        `upstream requests ${got.map((r) => r.url).join(', ')}`);
      const [first, second] = got.map((r) => JSON.parse(r.body));
      expect(first.instructions === INSTRUCTIONS && first.stream === stream,
        `first turn ${JSON.stringify(first)}`);
      expect(second.input.some((item) => item.type === 'function_call_output' && item.call_id === TOOL_CALL_ID),
        `second turn's input ${JSON.stringify(second.input)}`);
      return `"${result.finalOutput}"`;
    });
  }

  if (ctx.through) {
    await ctx.step('/stats and /metrics count the forwarded calls per family with their tokens', ctx.forwardCounts);
  }
});
