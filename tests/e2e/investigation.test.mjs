// The investigation pages against the real shell, the real worker and the
// loopback fake provider: a question streams its answer in, a kubectl write
// pauses for approval and runs once approved, a rejected write does not run,
// and a reload of the investigation's page shows the stored conversation.
//
// The steps share one shell, one investigation and one page, and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  REPO,
  SCREENSHOTS,
  SHELL_BIN,
  TEST_MODEL_SETTINGS,
  WAIT_MS,
  askInvestigation,
  endScenario,
  invokeFromPage,
  openInvestigations,
  recordTexts,
  startFakeProvider,
  startServedShell,
  waitForRecorded,
  waitForRunEnd,
  expandCard,
} from './lib.mjs';

const ANSWER = ['The disk ', 'on **web-1** ', 'is fine:\n\n', '| mount | used |\n', '|---|---|\n', '| / | 41% |\n', '| /var | 63% |\n\n', 'Nothing to do.'];
const kubectlWrite = (id, command) => ({
  kind: 'openai_stream',
  tool_calls: [{ id, name: 'kubectl_execute_local', arguments: ['{"command": ', `${JSON.stringify(command)}}`] }],
});

// The provider's answers, in the order the steps below ask for them.
const responses = [
  { kind: 'openai_stream', text: ANSWER, delay_ms: 250 },
  kubectlWrite('call_web1', 'delete pod web-1'),
  { kind: 'openai_stream', text: ['Deleted ', 'web-1; ', 'it is being recreated.'] },
  kubectlWrite('call_web2', 'delete pod web-2'),
  { kind: 'openai_stream', text: ['Understood, ', 'web-2 stays.'] },
];

let dir;
let provider;
let shell;
let shellExit;
let address;
let browser;
let page;
let investigationId;

const cliLog = () => (existsSync(join(dir, 'cli.log')) ? readFileSync(join(dir, 'cli.log'), 'utf8') : '');

async function shot(name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

const messages = () => page.getByTestId('messages');
const card = (text) => messages().getByTestId('tool-call').filter({ hasText: text });

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-investigation-'));
  const fake = await startFakeProvider(dir, responses);
  provider = fake.process;
  const port = fake.port;

  const started = await startServedShell(SHELL_BIN, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${port}/v1`,
    MORVANE_FAKE_CLI_LOG: join(dir, 'cli.log'),
    PATH: `${join(REPO, 'tests/fakes/cli')}:${process.env.PATH}`,
  });
  shell = started.shell;
  shellExit = started.exit;
  ({ address } = started);

  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), { modelSettings: TEST_MODEL_SETTINGS, timeout: WAIT_MS }));
});

after(() => endScenario({ browser, provider, shell, shellExit, dir }));

test('a question streams its answer in, then the page moves to the investigation', async () => {
  // Every text the answer shows while it grows, as the page draws it.
  await page.evaluate(() => {
    window.__seenAnswers = [];
    new MutationObserver(() => {
      const message = document.querySelector('[data-testid="ai-message"]');
      const text = message?.textContent ?? '';
      if (text && window.__seenAnswers.at(-1) !== text) window.__seenAnswers.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // The stop button is there only while the run lasts: record it.
  await recordTexts(page, 'button');
  await askInvestigation(page, 'How is the disk on web-1?');
  await page.getByTestId('user-message').filter({ hasText: 'How is the disk on web-1?' }).waitFor();
  await waitForRecorded(page, 'Stop investigation');
  await messages().getByRole('cell', { name: '41%' }).waitFor({ timeout: WAIT_MS });
  await shot('investigation-streaming');
  await messages().getByText('Nothing to do.').waitFor({ timeout: WAIT_MS });

  const seen = await page.evaluate(() => window.__seenAnswers);
  assert.ok(seen.some((text) => text.startsWith('The disk') && !text.includes('Nothing to do.')), 'no partial answer was drawn');
  assert.ok(seen.filter((text) => text.startsWith('The disk')).length >= 3, `the answer did not grow in steps: ${JSON.stringify(seen)}`);

  await page.waitForURL((url) => /^\/investigations\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: WAIT_MS });
  investigationId = new URL(page.url()).pathname.split('/').pop();
  // The stored conversation replaces the streamed one, and the sidebar lists it.
  await page.getByTestId('question-header').filter({ hasText: 'How is the disk on web-1?' }).waitFor({ timeout: WAIT_MS });
  await page.getByRole('cell', { name: '63%' }).waitFor();
  // At 1050 px the details panel leaves the conversation its room, closed.
  await page.getByRole('button', { name: 'Open investigation details' }).waitFor();
  await page.getByTestId('history-item').first().waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  await shot('investigation-streamed-answer');
});

test('a kubectl write waits for approval; "Approve and Execute" runs it and the run goes on', async () => {
  await askInvestigation(page, 'Delete the pod web-1');
  const pending = card('delete pod web-1');
  await pending.getByTestId('approval-chip').filter({ hasText: 'PENDING' }).waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  // After the reload from storage the call still waits, with its buttons.
  await pending.getByRole('button', { name: 'Approve and Execute' }).waitFor({ timeout: WAIT_MS });
  await pending.getByText('This tool call requires approval before execution.').waitFor();
  assert.equal(cliLog().includes('web-1'), false, 'the write ran before the decision');
  await pending.scrollIntoViewIfNeeded();
  await shot('investigation-approval-card');

  await pending.getByRole('button', { name: 'Approve and Execute' }).click();
  await card('delete pod web-1').getByTestId('approval-chip').filter({ hasText: 'APPROVED' }).first().waitFor({ timeout: WAIT_MS });
  await messages().getByText('it is being recreated.').waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  assert.match(cliLog(), /delete\npod\nweb-1/);

  // The executed call shows its output once expanded.
  const done = card('delete pod web-1').filter({ has: page.getByLabel('Succeeded') }).first();
  await done.waitFor({ timeout: WAIT_MS });
  await expandCard(done);
  await done.getByText(/"stdout": "ok\\n"|ok/).first().waitFor();
  await shot('investigation-approved');
});

test('"Reject" marks the call rejected, and the model answers without running it', async () => {
  await askInvestigation(page, 'Delete the pod web-2');
  const pending = card('delete pod web-2');
  await pending.getByRole('button', { name: 'Reject' }).waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  await pending.getByRole('button', { name: 'Reject' }).click();
  await card('delete pod web-2').getByTestId('approval-chip').filter({ hasText: 'REJECTED' }).first().waitFor({ timeout: WAIT_MS });
  await messages().getByText('Understood, web-2 stays.').waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  // The stored decision shows once, as the approval chip.
  const rejected = card('delete pod web-2');
  await rejected.getByTestId('approval-chip').filter({ hasText: 'REJECTED' }).first().waitFor({ timeout: WAIT_MS });
  assert.equal(await rejected.first().getByText('REJECTED', { exact: true }).count(), 1);
  assert.equal(cliLog().includes('web-2'), false, 'the rejected write ran');
  await shot('investigation-rejected');
});

test('a reload of the investigation shows the stored conversation', async () => {
  await page.goto(new URL(`/investigations/${investigationId}`, address).href);
  await page.getByTestId('question-header').first().waitFor({ timeout: WAIT_MS });
  for (const text of ['Nothing to do.', 'it is being recreated.', 'Understood, web-2 stays.']) {
    await messages().getByText(text).waitFor();
  }
  await card('delete pod web-1').getByTestId('approval-chip').filter({ hasText: 'APPROVED' }).first().waitFor();
  await card('delete pod web-2').getByTestId('approval-chip').filter({ hasText: 'REJECTED' }).first().waitFor();
  assert.equal(await page.getByRole('button', { name: 'Approve and Execute' }).count(), 0);

  const stored = await invokeFromPage(page, 'get_investigation', { investigationId });
  assert.equal(stored.investigation_id, investigationId);

  await page.goto(new URL('/investigations/not-a-stored-id', address).href);
  await page.getByText('Investigation not found').waitFor({ timeout: WAIT_MS });
  await page.getByRole('button', { name: 'Back to Investigations' }).click();
  await page.getByText('Start a New Investigation', { exact: true }).waitFor();
});
