// The official OpenAI SDK for Node through wardline while its local model
// server is down: shell questions, which the router sends to the local model,
// are answered whole and streamed by the remote upstream (the fake of
// fake_chat_upstream.mjs), with one warning at start-up and nothing counted
// for the local model.
//   node local_down.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import { CLIENT_KEY, expect, load, runClientTest, waitFor } from './harness.mjs';
import { PLAIN_TEXT } from './fake_chat_upstream.mjs';

const { default: OpenAI } = await load('openai');

const MODEL = 'gpt-4o-test';
// Both are SHELL questions for the keyword router.
const WHOLE_QUESTION = 'list files with ls -la please';
const STREAMED_QUESTION = 'show me the command to find large files';

await runClientTest('openai SDK with the local model server down', async (ctx) => {
  const { step, through } = ctx;
  const client = new OpenAI({ baseURL: ctx.baseURL, apiKey: CLIENT_KEY, maxRetries: 0, timeout: 20_000,
    fetch: ctx.fetch });

  if (through) {
    await step('start-up warns once that the local model is not reachable', async () => {
      const warning = `Local model not reachable at ${ctx.localEndpoint}`;
      await waitFor('the start-up check', () => ctx.log().includes(warning));
      const lines = ctx.log().split('\n').filter((l) => l.includes(warning));
      expect(lines.length === 1 && lines[0].includes('WARN'), `lines:\n${lines.join('\n')}`);
      const health = await (await fetch(`${ctx.baseURL.replace(/\/v1$/, '')}/health`)).json();
      expect(health.local === 'down', `/health ${JSON.stringify(health)}`);
    });
  }

  await step('a shell question, whole: answered by the remote upstream', async () => {
    const mark = ctx.mark();
    const { data, response } = await client.chat.completions
      .create({ model: MODEL, messages: [{ role: 'user', content: WHOLE_QUESTION }] })
      .withResponse();
    expect(data.choices[0]?.message?.content === PLAIN_TEXT, `content ${JSON.stringify(data.choices)}`);
    if (through) {
      expect(response.headers.get('x-wardline-route') === 'remote',
        `route ${response.headers.get('x-wardline-route')}`);
    }
    ctx.passedWhole(mark);
    return `"${data.choices[0].message.content}"`;
  });

  await step('a shell question, streamed: answered by the remote upstream', async () => {
    const mark = ctx.mark();
    const { data: stream, response } = await client.chat.completions
      .create({ model: MODEL, messages: [{ role: 'user', content: STREAMED_QUESTION }], stream: true })
      .withResponse();
    let text = '';
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
    }
    expect(text === PLAIN_TEXT, `text "${text}"`);
    if (through) {
      expect(response.headers.get('x-wardline-route') === 'remote',
        `route ${response.headers.get('x-wardline-route')}`);
    }
    ctx.passedWhole(mark);
    return `"${text}"`;
  });

  if (through) {
    await step('the router chose the local model and wardline said why it went remote', async () => {
      const log = ctx.log();
      for (const line of ['Fast routing (non-stream): intent=SHELL', 'Fast routing: intent=SHELL']) {
        const hits = log.split('\n').filter((l) => l.includes(line));
        expect(hits.length === 1 && hits[0].includes('\u2192 remote, local model unavailable'),
          `"${line}" lines:\n${hits.join('\n')}`);
      }
      expect(!log.includes('Local model failed'), 'a request tried the local model');
    });

    await step('/stats counts both on the remote side only', async () => {
      const stats = await ctx.stats();
      expect(stats.remote.requests === 1 && stats.remote.stream_requests === 1,
        `remote ${JSON.stringify(stats.remote)}`);
      expect(stats.llm.requests === 0 && stats.llm.stream_requests === 0, `llm ${JSON.stringify(stats.llm)}`);
    });
  }
}, { fastLocalIntents: ['SHELL', 'META'] });
