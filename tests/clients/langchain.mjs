// LangChain JS (@langchain/openai's ChatOpenAI with bindTools) running a tool
// loop through wardline, with whole answers and with streamed chunks.
//   node langchain.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { expect, load, runClientTest } from './harness.mjs';
import { TOOL_ARGUMENTS, TOOL_CALL_ID, TOOL_RESULT, answerText } from './fake_chat_upstream.mjs';

const { ChatOpenAI } = await load('@langchain/openai');
const { tool } = await load('@langchain/core/tools');
const { HumanMessage, SystemMessage } = await load('@langchain/core/messages');
const { z } = await load('zod');

const SYSTEM = 'Answer with the weather tool.';

// What bindTools sends for the tool below, without and with strict.
const sentTools = (strict) => [{
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city.',
    parameters: {
      type: 'object',
      properties: { city: { type: 'string', description: 'City name' } },
      required: ['city'],
      additionalProperties: false,
      $schema: 'https://json-schema.org/draft/2020-12/schema',
    },
    ...(strict === undefined ? {} : { strict }),
  },
}];

const CASES = [
  { name: 'invoke', stream: false, strict: undefined },
  { name: 'stream with strict tools', stream: true, strict: true },
];

await runClientTest('LangChain ChatOpenAI', async (ctx) => {
  const calls = [];
  const weather = tool(async (input) => {
    calls.push(input);
    return TOOL_RESULT;
  }, {
    name: 'get_weather',
    description: 'Current weather of a city.',
    schema: z.object({ city: z.string().describe('City name') }),
  });
  const llm = new ChatOpenAI({
    model: 'gpt-4o-test',
    apiKey: ctx.apiKey,
    maxRetries: 0,
    configuration: { baseURL: ctx.baseURL, fetch: ctx.fetch },
  });

  // One model turn, whole or as the sum of its streamed chunks.
  async function turn(model, messages, stream) {
    if (!stream) {
      return model.invoke(messages);
    }
    let sum;
    for await (const chunk of await model.stream(messages)) {
      sum = sum === undefined ? chunk : sum.concat(chunk);
    }
    return sum;
  }

  for (const c of CASES) {
    await ctx.step(`tool loop with ${c.name}`, async () => {
      const mark = ctx.mark();
      calls.length = 0;
      const model = llm.bindTools([weather], c.strict === undefined ? {} : { strict: c.strict });
      const messages = [new SystemMessage(SYSTEM), new HumanMessage('What is the weather in Paris?')];
      for (let i = 0; i < 4; i += 1) {
        const reply = await turn(model, messages, c.stream);
        messages.push(reply);
        if (!reply.tool_calls?.length) {
          break;
        }
        for (const call of reply.tool_calls) {
          messages.push(await weather.invoke(call));
        }
      }
      const final = messages.at(-1);
      expect(final.content === answerText(TOOL_RESULT), `final message ${JSON.stringify(final.content)}`);
      assert.deepEqual(calls, [TOOL_ARGUMENTS]);
      const got = ctx.passedWhole(mark);
      expect(got.length === 2, `${got.length} upstream requests`);
      for (const request of got) {
        assert.deepEqual(request.json.tools, sentTools(c.strict));
      }
      const [assistant, result] = got[1].json.messages.slice(2);
      expect(assistant.role === 'assistant' && assistant.tool_calls?.[0]?.id === TOOL_CALL_ID,
        `assistant turn ${JSON.stringify(assistant)}`);
      expect(result.role === 'tool' && result.tool_call_id === TOOL_CALL_ID, `tool turn ${JSON.stringify(result)}`);
      return `"${final.content}"`;
    });
  }
});
