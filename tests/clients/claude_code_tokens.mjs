// The tokens of Claude Code's streamed Messages requests in the ledger: after
// `claude -p QUESTION` through wardline to a fake Anthropic provider (as in
// claude_code.mjs), `wardline report --by route` counts input tokens for the
// requests the provider answered, read from the usage its event stream reports
// (message_start's input and cache-read tokens, message_delta's output tokens).
//   node claude_code_tokens.mjs WARDLINE_BINARY      (see harness.mjs; there is no --direct form)

import { expect, runClientTest, waitFor } from './harness.mjs';
import { runClaudeCode } from './claude_code_run.mjs';

await runClientTest('Claude Code\'s tokens in the ledger', async (ctx) => {
  expect(ctx.through, 'this test needs wardline in front of the fake provider');
  await ctx.step('wardline report --by route counts the input tokens of its forwarded streams', async () => {
    const run = await runClaudeCode(ctx.root, 'What is 2+2?');
    expect(run.code === 0, `claude exited with ${run.code ?? run.signal}: ${run.stderr}`);
    const answered = ctx.anthropic.requests.filter((r) => r.usage);
    expect(answered.length > 0, 'the provider answered no Messages request');
    const rows = await waitFor('the ledger rows', async () => {
      const { code, stdout, stderr } = await ctx.report('--by', 'route', '--format', 'json', '--since', 'all');
      expect(code === 0, `report: ${code} ${stderr}`);
      const got = JSON.parse(stdout);
      return got.reduce((n, r) => n + r.requests, 0) >= run.requests.length ? got : null;
    });
    const input = rows.reduce((n, r) => n + r.remote_input_tokens, 0);
    expect(input > 0, `no remote input tokens in ${JSON.stringify(rows)}; the provider reported `
      + `${JSON.stringify(answered.map((r) => r.usage))}`);
    return `${input} remote input tokens`;
  });
}, { anthropic: true, timeoutMs: 120_000 });
