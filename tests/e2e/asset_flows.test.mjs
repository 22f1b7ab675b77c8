// A new user's connectors reach the agent: the real shell and worker in a
// temporary HOME, the loopback fakes of Grafana, a Kubernetes API server (read
// by the real kubectl) and a Datadog whose keys were revoked, and the fake
// model provider.
//
// Grafana and Kubernetes are saved from their forms; "Refresh Assets" on the
// Grafana page shows its stages and the banner, and the Assets tab lists what
// came back. "Memory" shows the stored kinds as folders and opens a record.
// "Index Assets" goes through all three connectors, the refusing Datadog
// included, and the index status counts per platform. An investigation finds
// the Grafana latency panel by a misspelled word; once Grafana is deleted the
// same search finds nothing of it.
//
// The steps share one shell and one page, and run in order.
//
// Runs alone: beside other scenarios its "Index Assets" run has waited out
// its bound.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { PANEL_SECRET, REFUSED_DATADOG, startAssetFakes } from './asset_fixtures.mjs';
import {
  SCREENSHOTS,
  SHELL_BIN,
  TEST_MODEL_SETTINGS,
  WAIT_MS,
  askInvestigation,
  endScenario,
  clickAndReload,
  invokeFromPage,
  openInvestigations,
  providerRequests,
  recordTexts,
  startFakeProvider,
  startWatchedShell,
  toolAnswer,
  waitForRecorded,
  waitForRunEnd,
} from './lib.mjs';

const GRAFANA_KEY = 'glsa_flows_key_3333333333';

const searchFor = (id) => ({
  kind: 'openai_stream',
  tool_calls: [{ id, name: 'search_resources', arguments: ['{"query": "latncy"}'] }],
});
const responses = [
  searchFor('call_search'),
  { kind: 'openai_stream', text: ['The **Request latency** panel of Checkout charts it.'] },
  searchFor('call_search_again'),
  { kind: 'openai_stream', text: ['Nothing about latency is indexed any more.'] },
];

let dir;
let fakes;
let provider;
let shell;
let shellExit;
let shellOutput;
let browser;
let page;
let address;

async function shot(name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `asset-flows-${name}.png`), animations: 'disabled' });
}

const open = (path) => page.goto(new URL(path, address).href);
const rowOf = (kind) => page.locator('tbody tr').filter({ hasText: kind });

/** Waits until the index counts per platform satisfy `ready`; resolves to them. */
async function indexedPlatforms(ready) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const stats = await invokeFromPage(page, 'get_index_stats');
    if (ready(stats.by_platform ?? {})) return stats.by_platform;
    if (Date.now() > deadline) throw new Error(`the index never got there: ${JSON.stringify(stats)}`);
    await page.waitForTimeout(200);
  }
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-asset-flows-'));
  let env;
  ({ env, ...fakes } = await startAssetFakes(dir));
  const fake = await startFakeProvider(dir, responses);
  provider = fake.process;
  ({ shell, exit: shellExit, address, output: shellOutput } = await startWatchedShell(SHELL_BIN, dir, {
    ...env,
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`,
  }));
  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), {
    modelSettings: TEST_MODEL_SETTINGS,
    viewport: { width: 1100, height: 900 },
    timeout: WAIT_MS,
  }));
  page.on('dialog', (dialog) => void dialog.accept());
  // Saved before its keys were revoked: a test of them would now fail the form.
  await invokeFromPage(page, 'save_connector_credentials', { connectorType: 'datadog', credentials: REFUSED_DATADOG });
});

after(() => endScenario({ browser, provider, fakes: Object.values(fakes), shell, shellExit, dir }));

test('Grafana and Kubernetes are saved from their forms', async () => {
  await open('/integrations/grafana');
  await page.getByPlaceholder('Enter grafana host').fill(`http://127.0.0.1:${fakes.grafana.port}`);
  await page.getByPlaceholder('Enter api key').fill(GRAFANA_KEY);
  await clickAndReload(page, page.getByRole('button', { name: 'Save Credentials' }));

  await open('/integrations/kubernetes');
  const choices = page.getByRole('radiogroup', { name: 'Kubernetes contexts' });
  await choices.waitFor({ timeout: WAIT_MS });
  assert.equal(await choices.getByRole('radio', { name: /fake/ }).isChecked(), true);
  await clickAndReload(page, page.getByRole('button', { name: 'Save Credentials' }));

  await open('/integrations');
  for (const kind of ['DATADOG', 'GRAFANA', 'KUBERNETES']) await rowOf(kind).waitFor({ timeout: WAIT_MS });
});

test('"Refresh Assets" on the Grafana page goes through its stages to the banner; the Assets tab lists what came back', async () => {
  await rowOf('GRAFANA').getByRole('link').first().click();
  await page.waitForURL(/\/integrations\/grafana\//);
  const refresh = page.getByRole('button', { name: 'Refresh Assets' });
  await refresh.waitFor({ timeout: WAIT_MS });
  await recordTexts(page, 'header button');
  await refresh.click();
  const banner = page.getByRole('status').filter({ hasText: '✅ Assets refreshed successfully!' });
  await banner.waitFor({ timeout: WAIT_MS });
  for (const stage of ['Fetching...', 'Saving...', 'Indexing...']) await waitForRecorded(page, stage, { timeout: WAIT_MS });
  await shot('refreshed');

  await page.getByRole('tab', { name: 'Assets' }).click();
  const section = page.getByRole('button', { name: /GRAFANA Assets \(3\)/ });
  await section.waitFor({ timeout: WAIT_MS });
  if ((await page.getByRole('list', { name: 'GRAFANA assets' }).count()) === 0) await section.click();
  const listed = page.getByRole('list', { name: 'GRAFANA assets' });
  // Shown by its title, not its uid.
  await listed.getByText('Checkout', { exact: true }).waitFor({ timeout: WAIT_MS });
  // The data source twice: as a data source and as a Prometheus one.
  await listed.getByText('Prometheus', { exact: true }).nth(1).waitFor({ timeout: WAIT_MS });
  await shot('assets-tab');
});

test('"Memory" shows the stored kinds as folders with counts and opens a record', async () => {
  await page.getByRole('link', { name: 'Memory' }).click();
  await page.waitForURL(/\/manage-memory/);
  const items = page.getByRole('list', { name: 'Memory items' });
  const dashboards = items.getByRole('button').filter({ hasText: 'Dashboards' });
  await dashboards.waitFor({ timeout: WAIT_MS });
  // One Grafana dashboard; Kubernetes' namespaces are infrastructure, its service a service.
  assert.match(await dashboards.innerText(), /\b1\b/);
  await items.getByRole('button').filter({ hasText: 'Infrastructure Components' }).waitFor({ timeout: WAIT_MS });
  await shot('memory-root');

  await dashboards.click();
  const record = items.getByRole('button').filter({ hasText: 'Checkout' }).first();
  await record.waitFor({ timeout: WAIT_MS });
  await record.click();
  const shown = page.getByTestId('memory-record');
  await shown.waitFor({ timeout: WAIT_MS });
  assert.match(await shown.innerText(), /"checkout"/);
  await shot('memory-record');
  await page.keyboard.press('Escape');
});

test('"Index Assets" goes through all three connectors with progress, and the status counts per platform', async () => {
  await open('/integrations');
  const button = page.getByRole('button', { name: 'Index Assets' });
  await button.waitFor({ timeout: WAIT_MS });
  await recordTexts(page, 'button');
  const datadogAsked = fakes.datadog.requests().length;
  const completed = page.waitForEvent('dialog', {
    predicate: (dialog) => dialog.message() === 'Index refresh complete! All connectors processed.',
    timeout: WAIT_MS,
  });
  await button.click();
  await completed;
  for (const step of ['(1/3)', '(2/3)', '(3/3)']) await waitForRecorded(page, step);
  // The refusing Datadog was asked, and the run went on past it.
  assert.ok(fakes.datadog.requests().length > datadogAsked);

  await page.getByRole('button', { name: 'Search Index Status' }).hover();
  const tooltip = page.getByRole('tooltip');
  await tooltip.getByText('kubernetes: 3').waitFor({ timeout: WAIT_MS });
  assert.match(await tooltip.innerText(), /grafana: [1-9]/);
  await shot('index-status');
});

test('an investigation finds the Grafana panel by "latncy", which the next provider request carries', async () => {
  await open('/investigations');
  await askInvestigation(page, 'Why is checkout slow?');
  await page.getByTestId('messages').getByText('charts it.').waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  const answer = toolAnswer(providerRequests(dir), 'call_search');
  assert.equal(answer.success, true, JSON.stringify(answer));
  assert.ok(answer.results.some((hit) => hit.name === 'Request latency' && hit.platform === 'grafana'), JSON.stringify(answer.results));
});

test('after Grafana is deleted the same search finds none of it', async () => {
  await open('/integrations');
  await rowOf('GRAFANA').getByTitle('Delete connector configuration').click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete', exact: true }).click();
  await rowOf('GRAFANA').waitFor({ state: 'detached', timeout: WAIT_MS });
  // The rows go at once; the index follows with its rebuild.
  await indexedPlatforms((platforms) => !('grafana' in platforms) && platforms.kubernetes === 3);

  await open('/investigations');
  await askInvestigation(page, 'Is checkout still slow?');
  await page.getByTestId('messages').getByText('indexed any more.').waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  const answer = toolAnswer(providerRequests(dir), 'call_search_again');
  assert.ok(!answer.results?.some((hit) => hit.platform === 'grafana'), JSON.stringify(answer));
});

test('no vendor value or key shows in the lines of the shell', () => {
  const lines = shellOutput().split('\n').filter((line) => !line.startsWith('🐍 Worker stderr: '));
  for (const secret of [PANEL_SECRET, GRAFANA_KEY, REFUSED_DATADOG.apiKey]) {
    assert.ok(!lines.some((line) => line.includes(secret)), `${secret} shows in a line of the shell`);
  }
});
