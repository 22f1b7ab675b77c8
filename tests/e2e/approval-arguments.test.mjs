// What the approval card shows is what runs, against the real shell, the
// real worker, the loopback fake provider and a fake kubectl first on PATH
// that records its argv: a kubectl call whose arguments hold bidirectional
// controls is refused before anything asks or runs, and the arguments panel
// of an approved write reads as the argv kubectl received.
//
// A bash read that runs unasked in its walls shows on its card what the walls
// changed in its answer; when the walls cannot start (bubblewrap named by a
// wrapper that fails on demand), the same read asks, and its card says why.
//
// The steps share one shell, one investigation and one page, and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  REPO,
  WAIT_MS,
  askInvestigation,
  endScenario,
  expandCard,
  startInvestigationScenario,
  waitForRunEnd,
} from './lib.mjs';

const kubectlCall = (id, command) => ({
  kind: 'openai_stream',
  tool_calls: [{ id, name: 'kubectl_execute_local', arguments: ['{"command": ', `${JSON.stringify(command)}}`] }],
});

// Shown plainly, the first reads "delete deployment api --dry-run=client".
const REORDERED = 'delete deployment api \u202etneilc=nur-yrd--\u202c';
// A write whose value holds a zero-width space: it runs, and the panel shows it.
const WRITE = 'annotate pod web-1 note=caf\u00e9\u200bok';

const bashCall = (id, command) => ({
  kind: 'openai_stream',
  tool_calls: [{ id, name: 'bash_execute_command', arguments: ['{"command": ', `${JSON.stringify(command)}}`] }],
});

const dir = mkdtempSync(join(tmpdir(), 'morvane-approval-arguments-'));
// A project folder open to all (a root worker's walls show only that), with
// a `.env` the walls hide below it.
const project = join(dir, 'project');
const LIST = `ls -a ${project}`;
// What the card's arguments line shows of it (a value cut to 20 characters).
const LISTED = 'ls -a /';

const responses = [
  kubectlCall('call_bidi', REORDERED),
  { kind: 'openai_stream', text: ['That call was refused.'] },
  kubectlCall('call_write', WRITE),
  { kind: 'openai_stream', text: ['Annotated web-1.'] },
  bashCall('call_list', LIST),
  { kind: 'openai_stream', text: ['Listed the project.'] },
  bashCall('call_list_again', LIST),
];

const scenario = {};
let page;

const cliLog = () => (existsSync(join(dir, 'cli.log')) ? readFileSync(join(dir, 'cli.log'), 'utf8') : '');
const messages = () => page.getByTestId('messages');
const card = (text) => messages().getByTestId('tool-call').filter({ hasText: text }).first();

/** The text of the "Tool Arguments" panel of `owner`, opened and closed again. */
async function panelText(owner) {
  await owner.getByText('(click to view)').click();
  const panel = page.getByRole('dialog', { name: 'Tool Arguments' });
  const text = await panel.locator('pre').textContent();
  await panel.getByRole('button', { name: 'Close arguments' }).click();
  await panel.waitFor({ state: 'detached' });
  return text;
}

before(async () => {
  scenario.dir = dir;
  chmodSync(dir, 0o755);
  mkdirSync(project, { mode: 0o755 });
  writeFileSync(join(project, 'README.md'), 'read me\n', { mode: 0o644 });
  writeFileSync(join(project, '.env'), 'TOKEN=x\n', { mode: 0o644 });
  // bubblewrap, through a wrapper that fails as bubblewrap does without user
  // namespaces once the file `broken` exists.
  const bwrap = join(dir, 'bwrap');
  writeFileSync(
    bwrap,
    `#!/bin/sh\nif [ -e ${join(dir, 'broken')} ]; then echo 'bwrap: No permissions to creating new namespace' >&2; exit 1; fi\nexec /usr/bin/bwrap "$@"\n`,
    { mode: 0o755 },
  );
  ({ page } = await startInvestigationScenario(scenario, responses, {
    env: {
      MORVANE_FAKE_CLI_LOG: join(dir, 'cli.log'),
      MORVANE_TEST_BWRAP: bwrap,
      PATH: `${join(REPO, 'tests/fakes/cli')}:${process.env.PATH}`,
    },
  }));
});

after(() => endScenario(scenario));

test('a kubectl call whose arguments hold bidirectional controls is refused before the gate', async () => {
  await askInvestigation(page, 'Check the api deployment');
  await messages().getByText('That call was refused.').waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });

  const refused = card('delete deployment');
  await refused.getByLabel('Failed').waitFor({ timeout: WAIT_MS });
  assert.equal(await page.getByRole('button', { name: 'Approve and Execute' }).count(), 0);
  assert.equal(cliLog(), '', 'kubectl ran');
  await expandCard(refused);
  await refused.getByText(/was not run.*U\+202E/).first().waitFor({ timeout: WAIT_MS });

  // The panel shows the controls as escapes, in their place.
  const shown = await panelText(refused);
  assert.ok(shown.includes('delete deployment api \\u202Etneilc=nur-yrd--\\u202C'), shown);
  assert.doesNotMatch(shown, /[\u202a-\u202e\u2066-\u2069]/u);
});

test('the arguments panel of an approved write reads as the argv kubectl received', async () => {
  await askInvestigation(page, 'Annotate web-1');
  const pending = card('annotate pod');
  await pending.getByRole('button', { name: 'Approve and Execute' }).waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  const shown = await panelText(card('annotate pod'));
  assert.ok(shown.includes('note=caf\u00e9\\u200Bok'), `the zero-width space is not shown: ${shown}`);
  assert.equal(cliLog(), '', 'the write ran before the decision');

  await card('annotate pod').getByRole('button', { name: 'Approve and Execute' }).click();
  await messages().getByText('Annotated web-1.').waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });

  // The fake kubectl wrote its name, then each argument, one per line: first
  // the request trace every kubectl run carries (it only makes kubectl log
  // where its requests go), then the approved words.
  const [program, trace, ...argv] = cliLog().replace(/\n$/, '').split('\n');
  assert.equal(program, 'kubectl');
  assert.equal(trace, '--vmodule=round_trippers=6');
  assert.equal(JSON.parse(shown).command, argv.join(' '));
  assert.deepEqual(argv, ['annotate', 'pod', 'web-1', 'note=caf\u00e9\u200bok']);
});

test("a walled read's card shows what the walls changed in its answer", async () => {
  await askInvestigation(page, 'List the project');
  await messages().getByText('Listed the project.').waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  const listed = card(LISTED);
  await expandCard(listed);
  await listed.getByText('README.md').first().waitFor({ timeout: WAIT_MS });
  const note = await listed.getByTestId('walls-note').textContent();
  assert.match(note, /^The walls changed this answer: 1 entries below the folders read are hidden/);
});

test('when the walls cannot start, the read asks and its card says why', async () => {
  writeFileSync(join(dir, 'broken'), '');
  await askInvestigation(page, 'List the project again');
  const pending = messages().getByTestId('tool-call').filter({ hasText: LISTED }).last();
  await pending.getByRole('button', { name: 'Approve and Execute' }).waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  const reason = await pending.getByTestId('approval-reason').textContent();
  assert.match(reason, /^Why it asks: the sandbox for unasked commands cannot start here: .*No permissions/);
});
