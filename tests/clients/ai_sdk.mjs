// The Vercel AI SDK (ai with @ai-sdk/openai on the chat-completions API)
// running a tool loop through wardline: generateText and streamText, with a
// chat model (system prompt) and reasoning models (the system prompt goes out
// as a developer message).
//   node ai_sdk.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { expect, load, runClientTest } from './harness.mjs';
import { TEXT_USAGE, TOOL_ARGUMENTS, TOOL_CALL_ID, TOOL_RESULT, TOOL_USAGE, answerText }
  from './fake_chat_upstream.mjs';

const { generateText, streamText, tool, stepCountIs } = await load('ai');
const { createOpenAI } = await load('@ai-sdk/openai');
const { z } = await load('zod');

const SYSTEM = 'Answer with the weather tool.';
const PROMPT = 'What is the weather in Paris?';

// What the SDK sends for the tool below.
const SENT_TOOLS = [{
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city.',
    parameters: {
      $schema: 'http://json-schema.org/draft-07/schema#',
      type: 'object',
      properties: { city: { type: 'string', description: 'City name' } },
      required: ['city'],
      additionalProperties: false,
    },
    strict: true,
  },
}];

const CASES = [
  { model: 'gpt-4o-test', stream: false, systemRole: 'system' },
  { model: 'gpt-4o-test', stream: true, systemRole: 'system' },
  { model: 'o3-mini', stream: false, systemRole: 'developer' },
  { model: 'gpt-5', stream: true, systemRole: 'developer' },
];

await runClientTest('Vercel AI SDK', async (ctx) => {
  const openai = createOpenAI({ baseURL: ctx.baseURL, apiKey: ctx.apiKey, fetch: ctx.fetch });

  for (const c of CASES) {
    await step(c);
  }

  async function step({ model, stream, systemRole }) {
    await ctx.step(`${stream ? 'streamText' : 'generateText'} tool loop with ${model}`, async () => {
      const mark = ctx.mark();
      const calls = [];
      const args = {
        model: openai.chat(model),
        system: SYSTEM,
        prompt: PROMPT,
        maxRetries: 0,
        stopWhen: stepCountIs(5),
        tools: {
          get_weather: tool({
            description: 'Current weather of a city.',
            inputSchema: z.object({ city: z.string().describe('City name') }),
            strict: true,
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
        // streamText reports a failed request to onError and ends the stream.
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
      expect(usage.inputTokens === TOOL_USAGE.prompt_tokens + TEXT_USAGE.prompt_tokens
        && usage.outputTokens === TOOL_USAGE.completion_tokens + TEXT_USAGE.completion_tokens,
        `usage ${JSON.stringify(usage)}`);
      const got = ctx.passedWhole(mark);
      expect(got.length === 2, `${got.length} upstream requests`);
      for (const request of got) {
        assert.deepEqual(request.json.tools, SENT_TOOLS);
        assert.deepEqual(request.json.messages[0], { role: systemRole, content: SYSTEM });
      }
      const [assistant, result] = got[1].json.messages.slice(2);
      expect(assistant.role === 'assistant' && assistant.tool_calls?.[0]?.id === TOOL_CALL_ID,
        `assistant turn ${JSON.stringify(assistant)}`);
      expect(result.role === 'tool' && result.tool_call_id === TOOL_CALL_ID, `tool turn ${JSON.stringify(result)}`);
      return `"${text}", first message ${systemRole}`;
    });
  }
});
