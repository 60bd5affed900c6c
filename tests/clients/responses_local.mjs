// The Responses API answered by the local model: the Vercel AI SDK's
// generateText and streamText with openai(modelId), the openai SDK's
// responses.create whole and streamed and an OpenAI Agents SDK run, each asking
// a question the router sends local, get the answer of the fake local
// chat-completions server (fake_chat_upstream.mjs, recording what it gets)
// translated into the Responses API, parsed by the library with its usage. A
// Responses request that needs the provider (previous_response_id, a built-in
// tool) reaches the fake upstream untouched; one that names the local model is
// refused with an error the SDK reads, and reaches neither. A table of Responses bodies shows
// the chat body the local server receives for each.
//   node responses_local.mjs WARDLINE_BINARY      (see harness.mjs; there is no --direct form)

import assert from 'node:assert/strict';
import { LOCAL_MODEL, expect, load, runClientTest } from './harness.mjs';
import { PLAIN_TEXT, TEXT_USAGE, TOOL_CALL_ID, TOOL_ARGUMENTS, answerText } from './fake_chat_upstream.mjs';

process.env.OPENAI_AGENTS_DISABLE_TRACING = '1';
const { default: OpenAI } = await load('openai');
const { generateText, streamText } = await load('ai');
const { createOpenAI } = await load('@ai-sdk/openai');
const { Agent, run, setDefaultOpenAIClient, setTracingDisabled } = await load('@openai/agents');
setTracingDisabled(true);

// A shell question: the keyword router sends it to the local model.
const QUESTION = 'list the files';
const SYSTEM = 'Be brief.';
const MODEL = 'gpt-4o-mini';

await runClientTest('Responses API answered by the local model', async (ctx) => {
  expect(ctx.through, 'this test needs wardline in front of the fake servers');
  const client = new OpenAI({ baseURL: ctx.baseURL, apiKey: ctx.apiKey, maxRetries: 0, timeout: 20_000,
    fetch: ctx.fetch });
  const openai = createOpenAI({ baseURL: ctx.baseURL, apiKey: ctx.apiKey, fetch: ctx.fetch });
  setDefaultOpenAIClient(client);

  // Runs `fn` and checks that it made one Responses call that the local server
  // answered (the chat request it got is returned) and the upstream never saw.
  const answeredLocally = async (fn) => {
    const mark = ctx.mark();
    const localMark = ctx.local.requests.length;
    const detail = await fn();
    const calls = ctx.calls.slice(mark.calls);
    expect(calls.length === 1 && calls[0].target === '/responses',
      `calls ${calls.map((c) => `${c.method} ${c.target}`).join(', ')}`);
    const route = calls[0].answerHeaders?.get('x-wardline-route');
    expect(route === 'fast-local', `route ${route}`);
    expect(ctx.upstream.requests.length === mark.upstream, 'the remote upstream got a request');
    const chats = ctx.local.chats(localMark);
    expect(chats.length === 1, `the local server got ${chats.length} chat requests`);
    const chat = chats[0].json;
    expect(chat.model === LOCAL_MODEL, `local model ${chat.model}`);
    const user = chat.messages.at(-1);
    const userText = typeof user.content === 'string' ? user.content : user.content.map((p) => p.text).join('');
    expect(user.role === 'user' && userText === QUESTION, `last message ${JSON.stringify(user)}`);
    return `${detail}; the local server got ${JSON.stringify(chat)}`;
  };
  const usageIsLocal = (input, output) => {
    assert.deepEqual({ input, output }, { input: TEXT_USAGE.prompt_tokens, output: TEXT_USAGE.completion_tokens },
      'usage');
  };

  await ctx.step('openai SDK responses.create, whole', () => answeredLocally(async () => {
    const response = await client.responses.create({ model: MODEL, instructions: SYSTEM, input: QUESTION });
    expect(response.output_text === PLAIN_TEXT, `output_text ${JSON.stringify(response.output_text)}`);
    expect(response.status === 'completed' && response.id.startsWith('resp_'), `response ${JSON.stringify(response)}`);
    usageIsLocal(response.usage.input_tokens, response.usage.output_tokens);
    return `"${response.output_text}"`;
  }));

  await ctx.step('openai SDK responses.create, streamed', () => answeredLocally(async () => {
    const stream = await client.responses.create({ model: MODEL, instructions: SYSTEM, input: QUESTION,
      stream: true });
    const types = [];
    let text = '';
    let completed;
    for await (const event of stream) {
      expect(event.sequence_number === types.length, `event ${types.length} has number ${event.sequence_number}`);
      types.push(event.type);
      if (event.type === 'response.output_text.delta') {
        text += event.delta;
      } else if (event.type === 'response.completed') {
        completed = event.response;
      }
    }
    expect(text === PLAIN_TEXT, `text "${text}"`);
    assert.deepEqual(types.filter((t) => t !== 'response.output_text.delta'), ['response.created',
      'response.in_progress', 'response.output_item.added', 'response.content_part.added', 'response.output_text.done',
      'response.content_part.done', 'response.output_item.done', 'response.completed']);
    usageIsLocal(completed.usage.input_tokens, completed.usage.output_tokens);
    return `${types.length} events`;
  }));

  await ctx.step('openai SDK responses.stream, its snapshot and final response', () => answeredLocally(async () => {
    const runner = client.responses.stream({ model: MODEL, input: QUESTION });
    for await (const event of runner) {
      void event;
    }
    const final = await runner.finalResponse();
    expect(final.output_text === PLAIN_TEXT, `output_text ${JSON.stringify(final.output_text)}`);
    usageIsLocal(final.usage.input_tokens, final.usage.output_tokens);
    return `"${final.output_text}"`;
  }));

  await ctx.step('AI SDK generateText with openai(modelId)', () => answeredLocally(async () => {
    const { text, usage } = await generateText({ model: openai(MODEL), system: SYSTEM, prompt: QUESTION,
      maxRetries: 0 });
    expect(text === PLAIN_TEXT, `text "${text}"`);
    usageIsLocal(usage.inputTokens, usage.outputTokens);
    return `"${text}"`;
  }));

  await ctx.step('AI SDK streamText with openai(modelId)', () => answeredLocally(async () => {
    let failure;
    const result = streamText({ model: openai(MODEL), system: SYSTEM, prompt: QUESTION, maxRetries: 0,
      onError: ({ error }) => { failure ??= error; } });
    const text = await result.text;
    const usage = await result.usage;
    if (failure) {
      throw failure;
    }
    expect(text === PLAIN_TEXT, `text "${text}"`);
    usageIsLocal(usage.inputTokens, usage.outputTokens);
    return `"${text}"`;
  }));

  const agent = new Agent({ name: 'Shell helper', instructions: SYSTEM, model: MODEL });
  for (const stream of [false, true]) {
    await ctx.step(`Agents SDK run without tools${stream ? ', streamed' : ''}`, () => answeredLocally(async () => {
      const result = await run(agent, QUESTION, { stream });
      if (stream) {
        for await (const event of result) {
          void event;
        }
        await result.completed;
        expect(!result.error, `stream error ${result.error}`);
      }
      expect(result.finalOutput === PLAIN_TEXT, `final output ${JSON.stringify(result.finalOutput)}`);
      usageIsLocal(result.state.usage.inputTokens, result.state.usage.outputTokens);
      return `"${result.finalOutput}"`;
    }));
  }

  const remoteCases = [
    ['previous_response_id', { previous_response_id: 'resp_fake_0001' }],
    ['a built-in tool', { tools: [{ type: 'web_search' }] }],
  ];
  for (const [name, extra] of remoteCases) {
    await ctx.step(`a Responses request with ${name} goes remote untouched`, async () => {
      const mark = ctx.mark();
      const localMark = ctx.local.requests.length;
      const response = await client.responses.create({ model: MODEL, input: QUESTION, ...extra });
      expect(response.id.startsWith('resp_fake_'), `response ${response.id}`);
      ctx.passedUnchanged(mark);
      expect(ctx.local.requests.length === localMark, 'the local server got a request');
      return `answered by ${response.id}`;
    });
  }

  await ctx.step('a Responses request naming the local model that it cannot take is refused, never forwarded',
    async () => {
      const localMark = ctx.local.requests.length;
      const upstreamMark = ctx.upstream.requests.length;
      let failure;
      try {
        await client.responses.create({ model: LOCAL_MODEL, input: QUESTION,
          include: ['reasoning.encrypted_content'] });
      } catch (error) {
        failure = error;
      }
      expect(failure instanceof OpenAI.APIError && failure.status === 400
        && failure.code === 'LOCAL_MODEL_UNSUPPORTED' && failure.message.includes('include'), `error ${failure}`);
      expect(ctx.upstream.requests.length === upstreamMark, 'the remote upstream got the request');
      expect(ctx.local.requests.length === localMark, 'the local server got the request');
      return failure.message;
    });

  // Responses bodies and the chat body each becomes at the local server (null: it stays remote).
  const image = 'data:image/png;base64,iVBORw0KGgo=';
  const schema = { type: 'object', properties: { files: { type: 'array', items: { type: 'string' } } },
    required: ['files'], additionalProperties: false };
  const table = [
    ['text input', { input: QUESTION, max_output_tokens: 64, temperature: 0.5 },
      { messages: [{ role: 'user', content: QUESTION }], max_tokens: 64, temperature: 0.5 }],
    ['message items', { instructions: SYSTEM, input: [
      { role: 'developer', content: 'Answer in one line.' },
      { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'hello' }] },
      { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'Hi.', annotations: [] }] },
      { role: 'user', content: QUESTION }] },
    { messages: [{ role: 'system', content: SYSTEM }, { role: 'system', content: 'Answer in one line.' },
      { role: 'user', content: 'hello' }, { role: 'assistant', content: 'Hi.' }, { role: 'user', content: QUESTION }] }],
    ['an image', { input: [{ role: 'user', content: [{ type: 'input_text', text: QUESTION },
      { type: 'input_image', image_url: image, detail: 'low' }] }] },
    { messages: [{ role: 'user', content: [{ type: 'text', text: QUESTION },
      { type: 'image_url', image_url: { url: image, detail: 'low' } }] }] }],
    ['function tools (llm.supports_tools)', { input: QUESTION, tools: [{ type: 'function', name: 'list_dir',
      description: 'Lists a folder.', parameters: { type: 'object', properties: {} }, strict: false }] },
    { messages: [{ role: 'user', content: QUESTION }], tools: [{ type: 'function', function: { name: 'list_dir',
      description: 'Lists a folder.', parameters: { type: 'object', properties: {} }, strict: false } }] }],
    ['function-call items', { input: [{ role: 'user', content: QUESTION },
      { type: 'function_call', call_id: 'call_1', name: 'list_dir', arguments: '{}' },
      { type: 'function_call_output', call_id: 'call_1', output: 'a.txt b.txt' }] },
    { messages: [{ role: 'user', content: QUESTION }, { role: 'assistant', content: null, tool_calls: [
      { id: 'call_1', type: 'function', function: { name: 'list_dir', arguments: '{}' } }] },
    { role: 'tool', content: 'a.txt b.txt', tool_call_id: 'call_1' }] }],
    ['structured output', { input: QUESTION, text: { format: { type: 'json_schema', name: 'files', schema,
      strict: true } } },
    { messages: [{ role: 'user', content: QUESTION }], response_format: { type: 'json_schema',
      json_schema: { name: 'files', schema, strict: true } } }],
    ['stateful (previous_response_id)', { input: QUESTION, previous_response_id: 'resp_fake_0001' }, null],
    ['stateful (conversation)', { input: QUESTION, conversation: 'conv_1' }, null],
  ];
  for (const [name, extra, want] of table) {
    await ctx.step(`${name}: ${want ? 'the local server gets the chat body' : 'remote untouched'}`, async () => {
      const body = JSON.stringify({ model: MODEL, ...extra });
      const localMark = ctx.local.requests.length;
      const upstreamMark = ctx.upstream.requests.length;
      const res = await fetch(`${ctx.baseURL}/responses`, { method: 'POST', body,
        headers: { 'content-type': 'application/json', authorization: `Bearer ${ctx.apiKey}` } });
      const answer = await res.json();
      expect(res.status === 200, `status ${res.status} ${JSON.stringify(answer)}`);
      const route = res.headers.get('x-wardline-route');
      if (want === null) {
        expect(route === 'forward' || route === 'remote', `route ${route}`);
        expect(ctx.local.requests.length === localMark, 'the local server got a request');
        const got = ctx.upstream.requests.slice(upstreamMark);
        expect(got.length === 1 && got[0].body === body, 'the upstream did not get the body as sent');
        return 'forwarded as sent';
      }
      expect(route === 'fast-local', `route ${route}`);
      expect(ctx.upstream.requests.length === upstreamMark, 'the remote upstream got a request');
      const chats = ctx.local.chats(localMark);
      expect(chats.length === 1, `the local server got ${chats.length} chat requests`);
      assert.deepEqual(chats[0].json, { model: LOCAL_MODEL, ...want });
      const item = answer.output[0];
      if (want.tools) {
        expect(item.type === 'function_call' && item.call_id === TOOL_CALL_ID
          && item.arguments === JSON.stringify(TOOL_ARGUMENTS), `output ${JSON.stringify(answer.output)}`);
      } else {
        // The fake quotes a tool result that came back, as the chat fake does.
        const last = want.messages.at(-1);
        const text = answerText(last.role === 'tool' ? last.content : undefined);
        expect(item.type === 'message' && item.content[0].text === text, `output ${JSON.stringify(answer.output)}`);
      }
      return JSON.stringify(chats[0].json);
    });
  }

  await ctx.step('/stats counts the local answers on the local side, the others as forwarded', async () => {
    const stats = await ctx.stats();
    // Local: 1 + 2 streamed (openai SDK) + 1 + 1 streamed (AI SDK) + 1 + 1 streamed (Agents SDK) + 6 in the table.
    expect(stats.llm.requests === 9 && stats.llm.stream_requests === 4, `llm ${JSON.stringify(stats.llm)}`);
    expect(stats.forwarded.responses.requests === 4, `forwarded ${JSON.stringify(stats.forwarded)}`);
    expect(stats.remote.requests === 0, `remote ${JSON.stringify(stats.remote)}`);
  });
}, { fastLocalIntents: ['SHELL'], localServer: true, supportsTools: true });
