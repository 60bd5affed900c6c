// LangChain JS on the rest of the API, which wardline forwards to the fake
// upstream (fake_api_upstream.mjs) as it is: OpenAIEmbeddings.embedQuery and
// embedDocuments, and ChatOpenAI on the Responses API, invoked and streamed.
//   node langchain_api.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { expect, load, runClientTest } from './harness.mjs';
import { PLAIN_TEXT } from './fake_chat_upstream.mjs';
import { embeddingOf, responsesUsage } from './fake_api_upstream.mjs';

const { ChatOpenAI, OpenAIEmbeddings } = await load('@langchain/openai');
const { HumanMessage, SystemMessage } = await load('@langchain/core/messages');

const TEXTS = ['LangChain splits documents.', 'Then it embeds them.'];

await runClientTest('LangChain on the forwarded API', async (ctx) => {
  const configuration = { baseURL: ctx.baseURL, fetch: ctx.fetch };
  const embeddings = new OpenAIEmbeddings({ model: 'text-embedding-3-small', apiKey: ctx.apiKey, maxRetries: 0,
    configuration });

  await ctx.step('OpenAIEmbeddings.embedQuery', async () => {
    const mark = ctx.mark();
    const vector = await embeddings.embedQuery(TEXTS[0]);
    assert.deepEqual(vector, embeddingOf(TEXTS[0]));
    ctx.passedUnchanged(mark);
  });

  await ctx.step('OpenAIEmbeddings.embedDocuments', async () => {
    const mark = ctx.mark();
    const vectors = await embeddings.embedDocuments(TEXTS);
    assert.deepEqual(vectors, TEXTS.map((t) => embeddingOf(t)));
    ctx.passedUnchanged(mark);
  });

  const llm = new ChatOpenAI({ model: 'gpt-4o-mini', apiKey: ctx.apiKey, maxRetries: 0, useResponsesApi: true,
    configuration });
  const messages = [new SystemMessage('Be brief.'), new HumanMessage('Say hello.')];
  const usage = responsesUsage('text');

  for (const stream of [false, true]) {
    await ctx.step(`ChatOpenAI({ useResponsesApi: true }) ${stream ? 'stream' : 'invoke'}`, async () => {
      const mark = ctx.mark();
      let reply;
      if (stream) {
        for await (const chunk of await llm.stream(messages)) {
          reply = reply === undefined ? chunk : reply.concat(chunk);
        }
      } else {
        reply = await llm.invoke(messages);
      }
      expect(reply.text === PLAIN_TEXT, `reply ${JSON.stringify(reply.content)}`);
      expect(reply.usage_metadata?.input_tokens === usage.input_tokens
        && reply.usage_metadata?.output_tokens === usage.output_tokens,
      `usage_metadata ${JSON.stringify(reply.usage_metadata)}`);
      const [request] = ctx.passedUnchanged(mark);
      expect(request.url === '/v1/responses', `upstream path ${request.url}`);
      return `"${reply.text}"`;
    });
  }

  if (ctx.through) {
    await ctx.step('/stats and /metrics count the forwarded calls per family with their tokens', ctx.forwardCounts);
  }
});
