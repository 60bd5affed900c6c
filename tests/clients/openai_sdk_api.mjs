// The OpenAI SDK for Node on the rest of the API, which wardline forwards to
// the fake upstream (fake_api_upstream.mjs) as it is: Responses whole and
// streamed, a stored response read back with a query and deleted, embeddings
// as the SDK asks for them by default (base64) and as floats, a legacy
// completion, a moderation, and a model wardline does not list. Each call must
// give what the fake answered and reach it unchanged; /stats and /metrics must
// count them per path family with their tokens.
//   node openai_sdk_api.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import assert from 'node:assert/strict';
import { CLIENT_KEY, expect, load, runClientTest } from './harness.mjs';
import { PLAIN_TEXT } from './fake_chat_upstream.mjs';
import {
  COMPLETION_TEXT, COMPLETION_USAGE, MODERATION_CATEGORIES, embeddingOf, embeddingTokens, responsesUsage,
} from './fake_api_upstream.mjs';

const { default: OpenAI, toFile } = await load('openai');

const MODEL = 'gpt-4o-mini';
const EMBEDDING_MODEL = 'text-embedding-3-small';
const TEXTS = ['The food was delicious.', 'Waiter, the check please!'];

await runClientTest('openai SDK on the forwarded API', async (ctx) => {
  const { step, through } = ctx;
  const client = new OpenAI({ baseURL: ctx.baseURL, apiKey: CLIENT_KEY, maxRetries: 0, timeout: 20_000,
    fetch: ctx.fetch });
  let stored;

  await step('responses.create', async () => {
    const mark = ctx.mark();
    const response = await client.responses.create({ model: MODEL, instructions: 'Be brief.', input: 'Say hello.' });
    expect(response.object === 'response' && response.status === 'completed', `response ${JSON.stringify(response)}`);
    expect(response.output_text === PLAIN_TEXT, `output_text "${response.output_text}"`);
    assert.deepEqual(response.usage, responsesUsage('text'));
    const [request] = ctx.passedUnchanged(mark);
    expect(response._request_id === request.requestId, `_request_id ${response._request_id}`);
    stored = response.id;
    return `"${response.output_text}", usage ${response.usage.total_tokens} tokens`;
  });

  await step('responses.create streamed: every event in order, usage in response.completed', async () => {
    const mark = ctx.mark();
    const stream = await client.responses.create({ model: MODEL, input: 'Stream a greeting.', stream: true });
    const types = [];
    let text = '';
    let completed;
    for await (const event of stream) {
      expect(event.sequence_number === types.length,
        `event ${types.length} has sequence_number ${event.sequence_number}`);
      types.push(event.type);
      if (event.type === 'response.output_text.delta') {
        text += event.delta;
      } else if (event.type === 'response.completed') {
        completed = event.response;
      }
    }
    assert.deepEqual(types.filter((t) => t !== 'response.output_text.delta'), ['response.created',
      'response.in_progress', 'response.output_item.added', 'response.content_part.added',
      'response.output_text.done', 'response.content_part.done', 'response.output_item.done', 'response.completed']);
    expect(text === PLAIN_TEXT, `text "${text}"`);
    assert.deepEqual(completed?.usage, responsesUsage('text'));
    ctx.passedUnchanged(mark);
    return `${types.length} events`;
  });

  await step('responses.stream helper assembles the final response', async () => {
    const mark = ctx.mark();
    const response = await client.responses.stream({ model: MODEL, input: 'Once more.' }).finalResponse();
    expect(response.output_text === PLAIN_TEXT, `output_text "${response.output_text}"`);
    ctx.passedUnchanged(mark);
  });

  await step('a stored response read back with a query, then deleted', async () => {
    expect(stored !== undefined, 'no response was stored');
    const mark = ctx.mark();
    const response = await client.responses.retrieve(stored, { include: ['message.output_text.logprobs'] });
    expect(response.id === stored && response.output_text === PLAIN_TEXT, `retrieved ${JSON.stringify(response)}`);
    await client.responses.delete(stored);
    const got = ctx.passedUnchanged(mark);
    expect(new URL(got[0].url, 'http://x').search !== '', `no query reached the upstream: ${got[0].url}`);
    return got.map((r) => `${r.method} ${r.url}`).join(', ');
  });

  const embeddingCases = [
    { name: 'by default (base64 on the wire)', params: {}, wire: 'base64' },
    { name: 'as floats', params: { encoding_format: 'float' }, wire: 'float' },
    { name: 'of 3 dimensions', params: { dimensions: 3 }, wire: 'base64' },
  ];
  for (const c of embeddingCases) {
    await step(`embeddings.create ${c.name}`, async () => {
      const mark = ctx.mark();
      const answer = await client.embeddings.create({ model: EMBEDDING_MODEL, input: TEXTS, ...c.params });
      assert.deepEqual(answer.data.map((d) => d.embedding), TEXTS.map((t) => embeddingOf(t, c.params.dimensions)));
      assert.deepEqual(answer.usage, { prompt_tokens: embeddingTokens(TEXTS), total_tokens: embeddingTokens(TEXTS) });
      const [request] = ctx.passedUnchanged(mark);
      expect(JSON.parse(request.body).encoding_format === c.wire, `encoding_format ${request.body}`);
      return `${answer.data.length} vectors of ${answer.data[0].embedding.length}`;
    });
  }

  await step('completions.create (legacy)', async () => {
    const mark = ctx.mark();
    const completion = await client.completions.create({ model: 'gpt-3.5-turbo-instruct', prompt: 'Say this is a test',
      max_tokens: 16, temperature: 0 });
    expect(completion.object === 'text_completion' && completion.choices[0].text === COMPLETION_TEXT,
      `completion ${JSON.stringify(completion)}`);
    assert.deepEqual(completion.usage, COMPLETION_USAGE);
    ctx.passedUnchanged(mark);
    return `"${completion.choices[0].text.trim()}"`;
  });

  await step('moderations.create', async () => {
    const mark = ctx.mark();
    const moderation = await client.moderations.create({ model: 'omni-moderation-latest',
      input: ['I will hurt you', 'Have a nice day'] });
    assert.deepEqual(moderation.results.map((r) => [r.flagged, r.categories.violence]), [[true, true], [false, false]]);
    assert.deepEqual(Object.keys(moderation.results[0].categories), MODERATION_CATEGORIES);
    ctx.passedUnchanged(mark);
  });

  await step('models.retrieve of a model wardline does not list', async () => {
    const mark = ctx.mark();
    const model = await client.models.retrieve(MODEL);
    assert.deepEqual({ ...model }, { id: MODEL, object: 'model', created: 1686935002, owned_by: 'fake-provider' });
    ctx.passedUnchanged(mark);
    return `${model.id} owned by ${model.owned_by}`;
  });

  await step('files.create uploads 20 MB as multipart, passed through as it arrives', async () => {
    const mark = ctx.mark();
    const line = `${JSON.stringify({ custom_id: 'r', method: 'POST', url: '/v1/chat/completions',
      body: { model: MODEL, messages: [{ role: 'user', content: 'hi' }] } })}\n`;
    const text = line.repeat(Math.ceil(20_000_000 / line.length));
    const file = await client.files.create({ file: await toFile(Buffer.from(text), 'batch.jsonl'), purpose: 'batch' });
    expect(file.object === 'file' && file.bytes === text.length && file.filename === 'batch.jsonl' &&
      file.purpose === 'batch', `file ${JSON.stringify(file)}`);
    const got = ctx.upstream.requests.slice(mark.upstream);
    expect(got.length === 1 && got[0].method === 'POST' && got[0].url === '/v1/files', `upstream got ${got.length}`);
    expect(got[0].body.includes(`\r\n\r\n${text}\r\n--`), 'the file reached the upstream changed');
    return `${file.bytes} bytes as ${file.id}`;
  });

  await step('an upstream error on a forwarded path reaches the client as sent', async () => {
    const mark = ctx.mark();
    try {
      await client.files.list();
    } catch (e) {
      expect(e instanceof OpenAI.NotFoundError, `error ${e}`);
      assert.deepEqual(e.error, { message: 'Invalid URL (GET /v1/files)', type: 'invalid_request_error', param: null,
        code: null });
      ctx.passedUnchanged(mark);
      return e.message;
    }
    throw new Error('files.list succeeded');
  });

  if (through) {
    await step('/stats and /metrics count the forwarded calls per family with their tokens', ctx.forwardCounts);
  }
});
