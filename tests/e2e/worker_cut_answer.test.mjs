// A Worker killed while an answer streams, against the real shell, the real
// worker and the loopback fake provider: the page keeps what was streamed
// and says what happened; after a reload the investigation is still one,
// holding the question, the streamed part and the error; a follow-up joins
// it, and each turn keeps its own time.
//
// The steps share one shell, one investigation and one page, and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  WAIT_MS,
  askInvestigation,
  endScenario,
  invokeFromPage,
  providerRequests,
  shellChildren,
  startInvestigationScenario,
  waitForRunEnd,
} from './lib.mjs';

const STREAMED = 'The disk on web-1 is filling up';
const CUT_NOTE = 'The Worker stopped before this answer was finished.';

const scenario = {};
let dir;
let shell;
let page;
let investigationId;

const messages = () => page.getByTestId('messages');

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-cut-answer-'));
  scenario.dir = dir;
  ({ shell, page } = await startInvestigationScenario(scenario, [
    // The answer streams its text, then the stream waits (for a file that
    // never comes) until the Worker is killed.
    {
      kind: 'openai_stream',
      text: ['The disk ', 'on web-1 ', 'is filling up'],
      pause_at: { piece: 4, byte: 0, until_file: join(dir, 'never') },
    },
    { kind: 'openai_stream', text: ['web-2 ', 'is fine.'] },
  ]));
});

after(() => endScenario(scenario));

test('a Worker killed while the answer streams: the page keeps the streamed part and says so', async () => {
  await askInvestigation(page, 'How is the disk on web-1?');
  await messages().getByText(STREAMED).waitFor({ timeout: WAIT_MS });
  const [worker, ...others] = shellChildren(shell);
  assert.ok(worker, 'the shell runs no worker');
  assert.deepEqual(others, [], 'the shell runs one child, its worker');
  process.kill(worker.pid, 'SIGKILL');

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
