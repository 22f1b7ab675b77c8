// What the interface reads after large answers stays small, against the real
// shell and worker, the loopback fake provider and a fake Grafana whose data
// sources weigh about 5 MB, more than twice every bound below. Two
// investigations are stored whose tool answered that much each; then the history listing answers a few
// kilobytes, a page load receives what it received with an empty history
// and the two bounded entries, and reopening one of them receives the
// result's head only until its card is opened, which fetches the whole
// result once and shows it.
//
// Sizes are counted in bytes received over the page's IPC WebSocket; the
// times the sidebar took are printed for the record, never asserted.
//
// The steps share one shell and one browser, and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  SCREENSHOTS,
  SHELL_BIN,
  TEST_MODEL_SETTINGS,
  WAIT_MS,
  askInvestigation,
  endScenario,
  expandCard,
  invokeFromPage,
  openInvestigations,
  startFakeProvider,
  startFakeVendor,
  startWatchedShell,
  waitForRunEnd,
} from './lib.mjs';

const GRAFANA_KEY = 'glsa_HistoryBoundsKeyNeverShown_52';
const SOURCES = 500;
const MB = 1024 * 1024;
// The most one entry of the history listing carries.
const ENTRY_BOUND = 4096;

let dir;
let provider;
let grafana;
let shell;
let shellExit;
let address;
let browser;
let page;
const investigations = [];
let emptyLoad;

/** About 5 MB of data sources, the last one named so that it can be found. */
function heavySources() {
  return Array.from({ length: SOURCES }, (_, i) => ({
    uid: `ds-${String(i).padStart(5, '0')}`,
    name: i === SOURCES - 1 ? 'the-last-datasource' : `Prometheus shard ${i}`,
    type: 'prometheus',
    url: `http://prometheus-${i}.monitoring.svc.cluster.local:9090`,
    jsonData: { httpMethod: 'POST', note: 'x'.repeat(10_400) },
  }));
}

const bigCall = (id) => ({ kind: 'openai_stream', tool_calls: [{ id, name: 'grafana_fetch_datasources', arguments: ['{}'] }] });

async function shot(target, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await target.screenshot({ path: join(SCREENSHOTS, `history-bounds-${name}.png`), animations: 'disabled' });
}

const byteLength = (payload) => (typeof payload === 'string' ? Buffer.byteLength(payload) : payload.length);

/**
 * A new page of the same browser whose IPC frames are counted from its first
 * one: {page, received() (bytes so far), sent (frames sent, as text)}.
 */
async function countedPage() {
  const counted = await page.context().newPage();
  counted.on('pageerror', (err) => console.error('page error:', err));
  let received = 0;
  const sent = [];
  counted.on('websocket', (socket) => {
    socket.on('framereceived', ({ payload }) => {
      received += byteLength(payload);
    });
    socket.on('framesent', ({ payload }) => sent.push(typeof payload === 'string' ? payload : payload.toString()));
  });
  return { page: counted, received: () => received, sent };
}

/** Loads /settings in a counted page until the sidebar shows `shown`; {bytes, ms}. */
async function sidebarLoad(shown) {
  const counted = await countedPage();
  const start = Date.now();
  await counted.page.goto(new URL('/settings', address).href);
  await shown(counted.page);
  const load = { bytes: counted.received(), ms: Date.now() - start };
  await counted.page.close();
  return load;
}

const historyItems = (target) => target.locator('[data-testid="history-item"]');

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-history-bounds-'));
  const fixture = join(dir, 'datasources.json');
  writeFileSync(fixture, JSON.stringify(heavySources()));
  grafana = await startFakeVendor({ routes: { 'GET /api/datasources': { fixture } } });
  const fake = await startFakeProvider(dir, [
    bigCall('call_big_1'),
    { kind: 'openai_stream', text: ['The first look ', 'found many data sources.'] },
    bigCall('call_big_2'),
    { kind: 'openai_stream', text: ['The second look ', 'found them again.'] },
  ]);
  provider = fake.process;
  ({ shell, exit: shellExit, address } = await startWatchedShell(SHELL_BIN, dir, {
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`,
  }));
  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), {
    viewport: { width: 1440, height: 900 },
    modelSettings: TEST_MODEL_SETTINGS,
    timeout: WAIT_MS,
  }));
  await invokeFromPage(page, 'save_connector_credentials', {
    connectorType: 'grafana',
    credentials: { host: `http://127.0.0.1:${grafana.port}`, apiKey: GRAFANA_KEY },
  });
  assert.equal(await invokeFromPage(page, 'reload_credentials'), 'Credentials reloaded successfully');
});

after(() => endScenario({ browser, provider, fakes: [grafana], shell, shellExit, dir }));

test('with an empty history, a page load shows the empty sidebar', async () => {
  emptyLoad = await sidebarLoad((target) => target.getByText('No investigation history found').waitFor({ timeout: WAIT_MS }));
  console.log(`empty history: ${emptyLoad.bytes} bytes received, sidebar after ${emptyLoad.ms} ms`);
  const start = Date.now();
  await invokeFromPage(page, 'get_investigation_history', { accountId: null, limit: 50, offset: 0 });
  console.log(`empty history listing answered in ${Date.now() - start} ms`);
});

test('two investigations store a 5 MB tool answer each', async () => {
  for (const question of ['Which data sources does Grafana have?', 'And which does it have now?']) {
    await page.goto(new URL('/investigations', address).href);
    await page.getByRole('heading', { name: 'Start a New Investigation' }).waitFor({ timeout: WAIT_MS });
    await askInvestigation(page, question);
    // A 5 MB answer is shaped, redacted, streamed and stored by a sanitized
    // worker: on a busy machine that alone may take half a minute.
    await waitForRunEnd(page, { timeout: 4 * WAIT_MS });
    investigations.push(new URL(page.url()).pathname.split('/').pop());
  }
  assert.equal(new Set(investigations).size, 2);
  const whole = await invokeFromPage(page, 'get_tool_output', { investigationId: investigations[0], toolCallId: 'call_big_1' });
  assert.equal(whole.result.data.length, SOURCES);
  assert.ok(JSON.stringify(whole).length > 5 * MB, 'the stored answer is not as large as it should be');
});

test('the history listing answers a few kilobytes, with the previews the sidebar shows', async () => {
  const start = Date.now();
  const listing = await invokeFromPage(page, 'get_investigation_history', { accountId: null, limit: 50, offset: 0 });
  const bytes = Buffer.byteLength(JSON.stringify(listing));
  console.log(`history listing of two 5 MB investigations: ${bytes} bytes in ${Date.now() - start} ms`);
  for (const entry of listing.investigations) assert.ok(Buffer.byteLength(JSON.stringify(entry)) <= ENTRY_BOUND);
  assert.ok(bytes < MB, `the history listing took ${bytes} bytes`);
  assert.deepEqual(
    listing.investigations.map((entry) => entry.investigation_id),
    [...investigations].reverse(),
  );
  assert.deepEqual(
    listing.investigations.map((entry) => entry.preview),
    ['The second look found them again.', 'The first look found many data sources.'],
  );
});

test('a page load after them receives the two bounded entries more, nothing of what they hold', async () => {
  const load = await sidebarLoad(async (target) => {
    await target.getByText('The first look found many data sources.').waitFor({ timeout: WAIT_MS });
    await target.waitForFunction(() => document.querySelectorAll('[data-testid="history-item"]').length === 2);
  });
  console.log(`two 5 MB investigations: ${load.bytes} bytes received, sidebar after ${load.ms} ms`);
  // The empty history's load is a few hundred bytes, so twice it is no fair
  // bound: the load may grow by the entries alone, each within its bound.
  assert.ok(
    load.bytes <= emptyLoad.bytes + 2 * ENTRY_BOUND,
    `${load.bytes} bytes received against ${emptyLoad.bytes} with an empty history`,
  );
});

test('reopening one reads the head until its card opens, then the whole answer once', async () => {
  const counted = await countedPage();
  const reopened = counted.page;
  await reopened.setViewportSize({ width: 1440, height: 900 });
  await reopened.goto(new URL(`/investigations/${investigations[0]}`, address).href);
  const card = reopened.getByTestId('messages').getByTestId('tool-call').filter({ hasText: /grafana[._]fetch_datasources/ }).first();
  await card.getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
  await reopened.getByTestId('messages').getByText('The first look found many data sources.').waitFor({ timeout: WAIT_MS });
  await historyItems(reopened).nth(1).waitFor({ timeout: WAIT_MS });
  const beforeOpening = counted.received();
  console.log(`reopened investigation: ${beforeOpening} bytes received before its card was opened`);
  assert.ok(beforeOpening < 2 * MB, `reopening received ${beforeOpening} bytes`);
  const asked = () => counted.sent.filter((frame) => frame.includes('get_tool_output')).length;
  assert.equal(asked(), 0);

  // Opened, the card shows the head and its note until the whole result is there.
  await expandCard(card);
  await card.getByRole('group', { name: 'Output view' }).waitFor({ timeout: WAIT_MS });
  await card.getByTestId('output-note').waitFor({ state: 'detached', timeout: WAIT_MS });
  await shot(reopened, 'opened-card');
  assert.equal(asked(), 1);
  assert.ok(counted.received() - beforeOpening > 5 * MB, 'the whole answer did not reach the page');
  // The whole result is what the card shows now: the JSON view holds its last source.
  await card.getByRole('button', { name: 'JSON', exact: true }).click();
  await card.getByText('the-last-datasource').first().waitFor({ timeout: WAIT_MS });

  // Folded and opened again, the card keeps what it fetched.
  await card.getByRole('button', { name: 'Collapse tool' }).click();
  await expandCard(card);
  assert.equal(asked(), 1);
  await reopened.close();
});
