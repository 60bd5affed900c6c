// The OpenAI Agents SDK (@openai/agents) on the chat-completions API running an
// agent with a function tool through wardline, whole and streamed. Its function
// tools are strict by default: the upstream must see "strict": true.
//   node openai_agents.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { expect, load, runClientTest } from './harness.mjs';
import { TOOL_ARGUMENTS, TOOL_CALL_ID, TOOL_RESULT, answerText } from './fake_chat_upstream.mjs';

// Traces would go to the provider's own host; this test talks to loopback only.
process.env.OPENAI_AGENTS_DISABLE_TRACING = '1';
const { Agent, OpenAIChatCompletionsModel, run, setTracingDisabled, tool } = await load('@openai/agents');
const { default: OpenAI } = await load('openai');
const { z } = await load('zod');
setTracingDisabled(true);

const INSTRUCTIONS = 'Answer with the weather tool.';

// What the SDK sends for the tool below.
const SENT_TOOLS = [{
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city.',
    parameters: {
      type: 'object',
      properties: { city: { type: 'string', description: 'City name' } },
      required: ['city'],
      additionalProperties: false,
      $schema: 'http://json-schema.org/draft-07/schema#',
    },
    strict: true,
  },
}];

await runClientTest('OpenAI Agents SDK', async (ctx) => {
  const client = new OpenAI({ baseURL: ctx.baseURL, apiKey: ctx.apiKey, maxRetries: 0, timeout: 20_000,
    fetch: ctx.fetch });
  const calls = [];
  const agent = new Agent({
    name: 'Weather agent',
    instructions: INSTRUCTIONS,
    model: new OpenAIChatCompletionsModel(client, 'gpt-4o-test'),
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
      const got = ctx.passedWhole(mark);
      expect(got.length === 2, `${got.length} upstream requests`);
      for (const request of got) {
        assert.deepEqual(request.json.tools, SENT_TOOLS);
        assert.deepEqual(request.json.messages[0], { role: 'system', content: INSTRUCTIONS });
      }
      const messages = got[1].json.messages;
      const assistant = messages.find((m) => m.role === 'assistant');
      const toolTurn = messages.find((m) => m.role === 'tool');
      expect(assistant?.tool_calls?.[0]?.id === TOOL_CALL_ID, `assistant turn ${JSON.stringify(assistant)}`);
      expect(toolTurn?.tool_call_id === TOOL_CALL_ID, `tool turn ${JSON.stringify(toolTurn)}`);
      return `"${result.finalOutput}"`;
    });
  }
});
