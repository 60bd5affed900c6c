// Claude Code through wardline: the real binary (claude_code_run.mjs) runs
// `claude -p QUESTION` with wardline as its API base; wardline's upstream entry
// for "claude-*" is a fake Anthropic provider (fake_anthropic_upstream.mjs)
// with its own key, and a fake local model server stands by. The provider's
// answer is what Claude Code prints; each request it sent reached the provider
// as sent (body bytes, path and query, headers, the entry's key in place of
// its own) unless wardline answered it locally; it reaches nothing past
// loopback; and `wardline report --by route` lists every request.
//   node claude_code.mjs WARDLINE_BINARY | --direct      (see harness.mjs)

import { expect, runClientTest, waitFor } from './harness.mjs';
import { PROVIDER_TEXT } from './fake_anthropic_upstream.mjs';
import { reachedAsSent } from './anthropic_checks.mjs';
import { asCalls, claudeVersion, requestShape, runClaudeCode } from './claude_code_run.mjs';

const QUESTION = 'What is 2+2?';
// Routes whose answers come from the local model.
const LOCAL_ROUTES = new Set(['fast-local', 'local']);

await runClientTest('Claude Code', async (ctx) => {
  let run;
  await ctx.step('claude -p prints the provider\'s answer', async () => {
    const version = await claudeVersion();
    run = await runClaudeCode(ctx.root, QUESTION);
    expect(run.code === 0, `claude exited with ${run.code ?? run.signal}: ${run.stderr}`);
    expect(run.stdout.trim() === PROVIDER_TEXT, `stdout ${JSON.stringify(run.stdout)}, stderr ${run.stderr}`);
    return `${version}, ${run.requests.length} requests`;
  });
  if (!run) {
    return;
  }
  const calls = asCalls(run.requests);
  const local = calls.filter((c) => LOCAL_ROUTES.has(c.answerHeaders.get('x-wardline-route')));

  await ctx.step('what it sent', async () => {
    expect(calls.length > 0, 'it sent nothing');
    return calls.map((c) => `\n     ${c.method} ${c.url} -> ${c.status} `
      + `(${c.answerHeaders.get('x-wardline-route') ?? 'no route'}) anthropic-beta `
      + `${c.headers.get('anthropic-beta')}; ${requestShape(c.body)}`).join('');
  });

  await ctx.step('its requests reached the provider as sent, unless answered locally', async () => {
    const forwarded = calls.filter((c) => !local.includes(c));
    expect(forwarded.some((c) => c.method === 'POST' && c.url.startsWith('/v1/messages')),
      'no Messages request reached the provider');
    reachedAsSent(ctx, { calls: forwarded }, 0, 0);
    return `${forwarded.length} forwarded, ${local.length} answered locally`;
  });

  await ctx.step('nothing past loopback', async () => {
    expect(run.attempts.length === 0, `it tried to reach ${run.attempts.join(', ')}`);
  });

  if (ctx.through) {
    await ctx.step('wardline report --by route lists its requests', async () => {
      // A row is written when its exchange ends, just after the answer does.
      const rows = await waitFor('the ledger rows', async () => {
        const { code, stdout, stderr } = await ctx.report('--by', 'route', '--format', 'json', '--since', 'all');
        expect(code === 0, `report: ${code} ${stderr}`);
        const got = JSON.parse(stdout);
        return got.reduce((n, r) => n + r.requests, 0) >= calls.length ? got : null;
      });
      const sum = (key, which = () => true) => rows.filter(which).reduce((n, r) => n + r[key], 0);
      expect(sum('requests') === calls.length, `${sum('requests')} requests in ${JSON.stringify(rows)}`);
      expect(sum('local_requests') === local.length, `${sum('local_requests')} local in ${JSON.stringify(rows)}`);
      expect(sum('requests', (r) => !LOCAL_ROUTES.has(r.route)) === calls.length - local.length,
        `rows ${JSON.stringify(rows)}`);
      return rows.map((r) => `${r.route}: ${r.requests} requests, ${r.remote_input_tokens} remote input tokens, `
        + `${r.remote_output_tokens} remote output tokens`).join('; ');
    });
  }
}, { anthropic: true, localServer: true, classifier: 'careful', fastLocalIntents: ['GENERAL', 'HOUSEKEEPING'],
  timeoutMs: 120_000 });
