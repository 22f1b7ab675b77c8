// A Worker killed while an answer streams, against the real shell, the real
// worker and the loopback fake provider: the page keeps what was streamed
// and says what happened; after a reload the investigation is still one,
// holding the question, the streamed part and the error; a follow-up joins
// it, and each turn keeps its own time.
//
// Two writes that ask in one turn are each decided on their own, live and
// after a reload; a Worker killed while the approved second one runs leaves
// it told as of unknown outcome, never asked again, and the model hears
// each call answered once. A Worker killed while a turn's second read runs
// keeps the first read's output, which the page had shown.
//
// The steps share one shell, one investigation and one page, and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  REPO,
  WAIT_MS,
  askInvestigation,
  endScenario,
  expandCard,
  invokeFromPage,
  providerRequests,
  shellChildren,
  startFakeVendor,
  startInvestigationScenario,
  toolMessages,
  waitForRunEnd,
} from './lib.mjs';

const STREAMED = 'The disk on web-1 is filling up';
const CUT_NOTE = 'The Worker stopped before this answer was finished.';
const UNKNOWN = 'The Worker stopped while this ran; its outcome is unknown.';
const KEY_HINT = 'Please check your API key';

const kubectlWrite = (id, command) => ({ id, name: 'kubectl_execute_local', arguments: [JSON.stringify({ command })] });

const scenario = {};
let dir;
let shell;
let page;
let investigationId;

const messages = () => page.getByTestId('messages');

let grafana;
const cliLog = () => (existsSync(join(dir, 'cli.log')) ? readFileSync(join(dir, 'cli.log'), 'utf8') : '');

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-cut-answer-'));
  scenario.dir = dir;
  // The second read of a turn never gets its answer.
  grafana = await startFakeVendor({
    // First asked at the last step.
    idle_timeout_ms: 600_000,
    routes: { 'GET /api/datasources': [{ json: [{ uid: 'prom-main', name: 'Prometheus main', type: 'prometheus' }] }, { stall: true }] },
  });
  scenario.fakes = [grafana];
  ({ shell, page } = await startInvestigationScenario(
    scenario,
    [
      // The answer streams its text, then the stream waits (for a file that
      // never comes) until the Worker is killed.
      {
        kind: 'openai_stream',
        text: ['The disk ', 'on web-1 ', 'is filling up'],
        pause_at: { piece: 4, byte: 0, until_file: join(dir, 'never') },
      },
      { kind: 'openai_stream', text: ['web-2 ', 'is fine.'] },
      // Two writes that ask; the second runs until the test lets it end.
      {
        kind: 'openai_stream',
        tool_calls: [kubectlWrite('call_a', 'delete pod web-1'), kubectlWrite('call_b', `delete pod web-2 __wait_for=${join(dir, 'go')}`)],
      },
      { kind: 'openai_stream', text: ['I cannot tell ', 'whether web-2 was deleted.'] },
      // Two reads; the second is cut.
      {
        kind: 'openai_stream',
        tool_calls: [
          { id: 'call_ds1', name: 'grafana_fetch_datasources', arguments: ['{}'] },
          { id: 'call_ds2', name: 'grafana_fetch_datasources', arguments: ['{}'] },
        ],
      },
    ],
    {
      env: {
        MORVANE_FAKE_CLI_LOG: join(dir, 'cli.log'),
        PATH: `${join(REPO, 'tests/fakes/cli')}:${process.env.PATH}`,
      },
    },
  ));
});

after(() => {
  // The held write, if it still waits, ends.
  writeFileSync(join(dir, 'go'), '');
  return endScenario(scenario);
});

/** Kills the shell's one child, its Worker. */
function killWorker() {
  const [worker, ...others] = shellChildren(shell);
  assert.ok(worker, 'the shell runs no worker');
  assert.deepEqual(others, [], 'the shell runs one child, its worker');
  process.kill(worker.pid, 'SIGKILL');
}

/** Waits until `check` holds, polling the files and fakes it reads. */
async function until(check, what) {
  for (let i = 0; i < WAIT_MS / 50; i += 1) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`never: ${what}`);
}

test('a Worker killed while the answer streams: the page keeps the streamed part and says so', async () => {
  await askInvestigation(page, 'How is the disk on web-1?');
  await messages().getByText(STREAMED).waitFor({ timeout: WAIT_MS });
  killWorker();

  // The page moves to the investigation the run had started, which shows
  // what the store kept of the turn.
  await page.waitForURL((url) => /^\/investigations\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: WAIT_MS });
  investigationId = new URL(page.url()).pathname.split('/').pop();
  await messages().getByRole('alert').filter({ hasText: CUT_NOTE }).waitFor({ timeout: WAIT_MS });
  await messages().getByText(STREAMED).waitFor({ timeout: WAIT_MS });
});

test('after a reload the investigation is one, with the question, the streamed part and the error', async () => {
  await page.reload();
  await page.getByTestId('question-header').filter({ hasText: 'How is the disk on web-1?' }).waitFor({ timeout: WAIT_MS });
  await messages().getByText(STREAMED).waitFor({ timeout: WAIT_MS });
  await messages().getByRole('alert').filter({ hasText: CUT_NOTE }).waitFor({ timeout: WAIT_MS });
  await page.getByTestId('history-item').first().waitFor({ timeout: WAIT_MS });
  assert.equal(await page.getByTestId('history-item').count(), 1);

  const turns = await invokeFromPage(page, 'get_investigation_conversation', { investigationId });
  assert.equal(turns.length, 1);
  assert.equal(turns[0].investigation_status, 'error');
  assert.deepEqual(turns[0].full_conversation.at(-1), { role: 'assistant', content: STREAMED, interrupted: CUT_NOTE });
});

test('a follow-up joins the investigation; each turn keeps its own time', async () => {
  await askInvestigation(page, 'And on web-2?');
  await messages().getByText('web-2 is fine.').waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  assert.equal(new URL(page.url()).pathname, `/investigations/${investigationId}`);

  // The model heard the streamed part as the earlier answer.
  const [, followUp] = providerRequests(dir);
  assert.ok(
    followUp.body.messages.some((message) => message.role === 'assistant' && message.content === STREAMED),
    `the streamed part did not reach the model: ${JSON.stringify(followUp.body.messages)}`,
  );

  await page.reload();
  await messages().getByText('web-2 is fine.').waitFor({ timeout: WAIT_MS });
  await messages().getByText(STREAMED).waitFor();
  await messages().getByRole('alert').filter({ hasText: CUT_NOTE }).waitFor();
  await messages().getByText('And on web-2?').first().waitFor();
  await page.getByTestId('history-item').first().waitFor({ timeout: WAIT_MS });
  assert.equal(await page.getByTestId('history-item').count(), 1);

  const turns = await invokeFromPage(page, 'get_investigation_conversation', { investigationId });
  assert.equal(turns.length, 2);
  assert.notEqual(turns[0].created_at, turns[1].created_at);
  assert.equal(turns[1].investigation_status, 'completed');
});

const card = (text) => messages().getByTestId('tool-call').filter({ hasText: text });

test('two writes that ask in one turn are each decided on their own, live and after a reload', async () => {
  await askInvestigation(page, 'Delete web-1 and web-2');
  const first = card('delete pod web-1');
  const second = card('delete pod web-2');
  await waitForRunEnd(page, { timeout: WAIT_MS });
  for (const pending of [first, second]) await pending.getByRole('button', { name: 'Approve and Execute' }).waitFor({ timeout: WAIT_MS });
  const asked = providerRequests(dir).length;

  await first.getByRole('button', { name: 'Approve and Execute' }).click();
  await first.getByTestId('approval-chip').filter({ hasText: 'APPROVED' }).first().waitFor({ timeout: WAIT_MS });
  await until(() => /delete\npod\nweb-1/.test(cliLog()), 'the first write ran');
  await waitForRunEnd(page, { timeout: WAIT_MS });
  const stillAsks = async () => {
    await second.getByRole('button', { name: 'Approve and Execute' }).waitFor({ timeout: WAIT_MS });
    await second.getByRole('button', { name: 'Reject' }).waitFor();
    assert.equal(await second.getByText('Waiting for tool to complete...').count(), 0);
    await first.filter({ has: page.getByLabel('Succeeded') }).first().waitFor({ timeout: WAIT_MS });
  };
  await stillAsks();
  await page.reload();
  await stillAsks();
  assert.equal(cliLog().includes('web-2'), false, 'the second write ran before its decision');
  // Nothing was asked of the model while a call of the turn waited.
  assert.equal(providerRequests(dir).length, asked);
});

test('a Worker killed while the approved write runs: the write is told as of unknown outcome and never asked again', async () => {
  await card('delete pod web-2').getByRole('button', { name: 'Approve and Execute' }).click();
  await until(() => cliLog().includes('web-2'), 'the second write started');
  killWorker();
  writeFileSync(join(dir, 'go'), '');

  // The page says what happened, without blaming the settings.
  await messages().getByText(/The Worker stopped \(killed by signal 9/).first().waitFor({ timeout: WAIT_MS });
  assert.equal(await messages().getByText(KEY_HINT).count(), 0);

  const toldUnknown = async () => {
    const cut = card('delete pod web-2').first();
    await cut.getByTestId('approval-chip').filter({ hasText: 'APPROVED' }).waitFor({ timeout: WAIT_MS });
    await cut.getByTestId('unknown-chip').waitFor({ timeout: WAIT_MS });
    await expandCard(cut);
    assert.equal(await cut.getByTestId('unknown-note').textContent(), UNKNOWN);
    assert.equal(await page.getByRole('button', { name: 'Approve and Execute' }).count(), 0);
  };
  await toldUnknown();
  await page.reload();
  await toldUnknown();

  // The model hears each call of the turn answered once, the cut one as unknown.
  const asked = providerRequests(dir).length;
  await askInvestigation(page, 'Was web-2 deleted?');
  await messages().getByText('I cannot tell whether web-2 was deleted.').waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  const sent = providerRequests(dir);
  assert.equal(sent.length, asked + 1);
  const answered = sent.at(-1).body.messages.filter((message) => message.role === 'tool').map((message) => message.tool_call_id);
  assert.deepEqual(answered.filter((id) => id === 'call_a' || id === 'call_b'), ['call_a', 'call_b']);
  // An earlier turn's results reach the model compacted, or as they are.
  const answers = toolMessages(sent.at(-1));
  assert.ok(answers.call_b.includes(UNKNOWN) || answers.call_b.startsWith('[Data compacted'), answers.call_b);
  const stored = (await invokeFromPage(page, 'get_investigation', { investigationId })).full_conversation;
  const results = Object.fromEntries(stored.filter((message) => message.role === 'tool').map((message) => [message.tool_call_id, message.content]));
  assert.equal(JSON.parse(results.call_a).success, true, results.call_a);
  assert.equal(JSON.parse(results.call_b).error, UNKNOWN, results.call_b);
  assert.equal((cliLog().match(/web-2/g) ?? []).length, 1, 'the cut write ran again');
});

test('a Worker killed while a second read runs keeps the first read that the page had shown', async () => {
  await invokeFromPage(page, 'save_connector_credentials', {
    connectorType: 'grafana',
    credentials: { host: `http://127.0.0.1:${grafana.port}`, apiKey: 'glsa_CutAnswerKey_1' },
  });
  assert.equal(await invokeFromPage(page, 'reload_credentials'), 'Credentials reloaded successfully');
  await askInvestigation(page, 'Which data sources does Grafana have?');
  const reads = () => messages().getByTestId('tool-call').filter({ hasText: /grafana[._]fetch_datasources/ });
  await reads().first().getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
  await until(() => grafana.requests().filter((request) => request.url.startsWith('/api/datasources')).length === 2, 'the second read was sent');
  killWorker();

  const kept = async () => {
    await messages().getByRole('alert').filter({ hasText: CUT_NOTE }).last().waitFor({ timeout: WAIT_MS });
    await reads().nth(0).getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
    await reads().nth(1).getByTestId('unknown-chip').waitFor({ timeout: WAIT_MS });
  };
  await kept();
  await page.reload();
  await kept();
  const turns = await invokeFromPage(page, 'get_investigation_conversation', { investigationId });
  const last = turns.at(-1);
  assert.equal(last.investigation_status, 'error');
  const results = Object.fromEntries(last.full_conversation.filter((message) => message.role === 'tool').map((message) => [message.tool_call_id, message.content]));
  assert.match(results.call_ds1, /Prometheus main/);
  assert.equal(JSON.parse(results.call_ds2).error, UNKNOWN);
});
