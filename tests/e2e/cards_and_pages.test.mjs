// Failures shown as failures, long answers bounded, and pages that read
// well, against the real shell and worker, the loopback fake provider, a
// fake Grafana, a fake Kubernetes API server and the real kubectl with a
// kubeconfig of two contexts in a temporary HOME.
//
// Saving Grafana from its form says so and shows the configured form. A
// Grafana answer of about 2 MB streams to the page as a bounded event, and
// its card loads the whole result when opened. A stored investigation shows
// a failed approved command as failed, a rejected call with one chip, and a
// chart card open with its series titled by the label that differs. Assets
// are titled and show their kind in the Assets tab and the explorer. The
// Kubernetes test runs against the context chosen in the selector, and the
// user's current context stays. A read held back by a write that asks in the
// same turn says what it waits for, live and after a reload, and a search
// that stopped at its budget reads as stopped, not as a success.
//
// The steps share one shell and one page, and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  SCREENSHOTS,
  SHELL_BIN,
  TEST_MODEL_SETTINGS,
  WAIT_MS,
  askInvestigation,
  clickAndReload,
  endScenario,
  expandCard,
  invokeFromPage,
  loadUiModule,
  openInvestigations,
  startFakeProvider,
  startFakeVendor,
  startWatchedShell,
  toolCard,
  waitForRunEnd,
} from './lib.mjs';

const GRAFANA_KEY = 'glsa_CardsAndPagesKeyNeverShown_31';
const SOURCES = 3000;
const CONTEXTS = ['dev', 'staging'];
// The stream event of a tool output stays under this, whatever the answer's size.
const EVENT_BOUND = 64 * 1024;

let dir;
let home;
let provider;
let grafana;
let kubeApi;
let shell;
let shellExit;
let address;
let browser;
let page;

/** Frames the page received from and sent to the shell, as text. */
const frames = [];
const sent = [];

async function shot(name, size) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  if (size) await page.setViewportSize(size);
  await page.screenshot({ path: join(SCREENSHOTS, `cards-pages-${name}.png`), animations: 'disabled' });
}

const open = (path) => page.goto(new URL(path, address).href);
const currentContext = () => readFileSync(join(home, '.kube', 'config'), 'utf8').match(/^current-context: (.*)$/m)?.[1];

/** About 1 MB of data sources, the last one named so that it can be found. */
function manySources() {
  return Array.from({ length: SOURCES }, (_, i) => ({
    uid: `ds-${String(i).padStart(5, '0')}`,
    name: i === SOURCES - 1 ? 'the-last-datasource' : `Prometheus shard ${i}`,
    type: 'prometheus',
    url: `http://prometheus-${i}.monitoring.svc.cluster.local:9090`,
    access: 'proxy',
    jsonData: { httpMethod: 'POST', timeInterval: '15s', manageAlerts: false, note: 'x'.repeat(200) },
  }));
}

function kubeconfig(port) {
  const clusters = CONTEXTS.map((name) => `- name: ${name}\n  cluster:\n    server: http://127.0.0.1:${port}/${name}\n`).join('');
  const contexts = CONTEXTS.map((name) => `- name: ${name}\n  context:\n    cluster: ${name}\n    user: tester\n`).join('');
  return `apiVersion: v1\nkind: Config\nclusters:\n${clusters}contexts:\n${contexts}current-context: dev\nusers:\n- name: tester\n  user:\n    token: kube-token\n`;
}

before(async () => {
  delete process.env.KUBECONFIG;
  dir = mkdtempSync(join(tmpdir(), 'morvane-cards-pages-'));
  home = join(dir, 'home');
  mkdirSync(join(home, '.kube'), { recursive: true });

  // An absolute fixture path: the fake reads the file as it is.
  const big = join(dir, 'datasources.json');
  writeFileSync(big, JSON.stringify(manySources()));
  grafana = await startFakeVendor({ routes: { 'GET /api/datasources': { fixture: big } } });
  kubeApi = await startFakeVendor({
    routes: {
      'GET /dev/version': { status: 401, json: { kind: 'Status', status: 'Failure', message: 'Unauthorized', code: 401 } },
      'GET /staging/version': { json: { major: '1', minor: '32', gitVersion: 'v1.32.4' } },
    },
  });
  writeFileSync(join(home, '.kube', 'config'), kubeconfig(kubeApi.port), { mode: 0o600 });

  const fake = await startFakeProvider(dir, [
    { kind: 'openai_stream', tool_calls: [{ id: 'call_big', name: 'grafana_fetch_datasources', arguments: ['{}'] }] },
    // Slow, so that the live card with the streamed head is there to be opened.
    { kind: 'openai_stream', text: ['Grafana ', 'lists ', 'many ', 'data ', 'sources: ', `${SOURCES} data sources.`], delay_ms: 3000 },
    // A write that asks and a read of the same turn, held back with it.
    {
      kind: 'openai_stream',
      tool_calls: [
        { id: 'call_w', name: 'kubectl_execute_local', arguments: ['{"command": "-n prod delete pod web-1"}'] },
        { id: 'call_r', name: 'kubectl_execute_local', arguments: ['{"command": "get pods -n prod"}'] },
      ],
    },
  ]);
  provider = fake.process;

  ({ shell, exit: shellExit, address } = await startWatchedShell(SHELL_BIN, dir, {
    HOME: home,
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`,
  }));
  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), {
    viewport: { width: 1440, height: 900 },
    modelSettings: TEST_MODEL_SETTINGS,
    timeout: WAIT_MS,
  }));
  page.on('dialog', (dialog) => dialog.accept());
  const text = (payload) => (typeof payload === 'string' ? payload : payload.toString());
  page.on('websocket', (socket) => {
    socket.on('framereceived', ({ payload }) => frames.push(text(payload)));
    socket.on('framesent', ({ payload }) => sent.push(text(payload)));
  });
});

after(() => endScenario({ browser, provider, fakes: [grafana, kubeApi], shell, shellExit, dir }));

test('saving Grafana from its form says it was saved and shows the configured form', async () => {
  await open('/integrations/grafana');
  await page.getByPlaceholder('Enter grafana host').fill(`http://127.0.0.1:${grafana.port}`);
  await page.getByPlaceholder('Enter api key').fill(GRAFANA_KEY);
  // Saving refreshes and indexes the Grafana's 3000 data sources (6000 assets)
  // before the page reloads: a sanitized build on a busy machine takes a while.
  await clickAndReload(page, page.getByRole('button', { name: 'Save Credentials' }), { timeout: 3 * WAIT_MS });
  await page.getByText('Credentials Saved').waitFor({ timeout: WAIT_MS });
  await page.getByRole('button', { name: 'Update Credentials' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Save Credentials' }).count(), 0);
  const key = page.getByPlaceholder('Enter api key');
  assert.equal(await key.isDisabled(), true);
  assert.doesNotMatch(await key.inputValue(), /CardsAndPagesKey/);
  await shot('saved');
  assert.equal(await invokeFromPage(page, 'reload_credentials'), 'Credentials reloaded successfully');
});

test('a long Grafana answer streams a bounded event; its card loads the whole result when opened', async () => {
  // A fresh connection, watched from its start.
  await open('/investigations');
  await page.getByRole('heading', { name: 'Start a New Investigation' }).waitFor({ timeout: WAIT_MS });
  frames.length = 0;
  sent.length = 0;
  await askInvestigation(page, 'Which data sources does Grafana have?');
  // The card as the stream built it, opened as soon as its output is there.
  // Named as the model calls it or by its registry name, whichever the page shows.
  const card = page.getByTestId('messages').getByTestId('tool-call').filter({ hasText: /grafana[._]fetch_datasources/ }).first();
  await card.getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
  await expandCard(card);
  // Opened, the card asks for the whole result once the cut event is there
  // (or the stored conversation, which holds the whole answer, took its place).
  const fetchedOrStored = async () =>
    sent.some((frame) => frame.includes('get_tool_output')) || (await page.locator('[data-message-id^="loaded_"]').count()) > 0;
  for (let i = 0; i < 600 && !(await fetchedOrStored()); i += 1) await page.waitForTimeout(100);
  assert.ok(await fetchedOrStored(), 'the opened card never asked for the whole result');
  const opened = page.getByTestId('messages').getByTestId('tool-call').filter({ hasText: /grafana[._]fetch_datasources/ }).first();
  await opened.getByRole('group', { name: 'Output view' }).waitFor({ timeout: WAIT_MS });
  await opened.getByTestId('output-note').waitFor({ state: 'detached', timeout: WAIT_MS });
  await shot('long-answer');
  await page.getByTestId('messages').getByText(`${SOURCES} data sources.`).waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });

  const chunks = frames.filter((frame) => frame.includes('response.tool_output.chunk'));
  assert.ok(chunks.length >= 1, 'no tool output event reached the page');
  for (const frame of chunks) assert.ok(frame.length < EVENT_BOUND, `an event of ${frame.length} bytes reached the page`);
  assert.ok(chunks.some((frame) => /truncated\W+true/.test(frame)), 'no event said it was cut');

  // The stored conversation keeps the whole answer; the card opens it.
  const investigationId = new URL(page.url()).pathname.split('/').pop();
  const whole = await invokeFromPage(page, 'get_tool_output', { investigationId, toolCallId: 'call_big' });
  assert.equal(whole.result.success, true);
  assert.equal(whole.result.data.length, SOURCES);
  assert.equal(whole.result.data.at(-1).name, 'the-last-datasource');
  // The opened live card asked for it (unless the stored conversation, which
  // holds the whole answer, had already taken its place).
  const asked = sent.some((frame) => frame.includes('get_tool_output'));
  const replaced = await page.locator('[data-message-id^="loaded_"]').count();
  assert.ok(asked || replaced > 0, 'the card neither fetched the whole result nor was replaced by the stored one');
});

// A stored investigation: an approved command that failed, a rejected one,
// and a chart whose two series differ only in their route.
const T0 = Date.UTC(2026, 0, 15, 10, 0, 0);
const series = (route, values) => ({
  metric_label_values: [
    { name: 'job', value: 'checkout' },
    { name: 'route', value: route },
    { name: 'instance', value: '10.0.3.7:9090' },
  ],
  unit: 'req/s',
  datapoints: values.map((value, i) => ({ timestamp: T0 + i * 60_000, value })),
});
const STORED = [
  { role: 'user', content: 'Clean up the stuck pod' },
  {
    role: 'assistant',
    content: 'Deleting the stuck pod and looking at the error rate.',
    tool_calls: [
      { id: 'call_delete', type: 'function', function: { name: 'kubectl_execute_local', arguments: '{"command": "delete pod x"}' } },
      { id: 'call_drain', type: 'function', function: { name: 'kubectl_execute_local', arguments: '{"command": "drain node-7"}' } },
      { id: 'call_rate', type: 'function', function: { name: 'grafana_promql_query', arguments: '{"query": "rate(errors[5m])"}' } },
    ],
  },
  {
    role: 'tool',
    tool_call_id: 'call_delete',
    morvane_show_error_badge: 'approved',
    content: JSON.stringify({
      success: false,
      exit_code: 1,
      stdout: '',
      stderr: 'The connection to the server 127.0.0.1:6443 was refused',
      command: 'kubectl delete pod x',
    }),
  },
  {
    role: 'tool',
    tool_call_id: 'call_drain',
    content: JSON.stringify([{ error: 'Tool execution was rejected by user', morvane_show_error_badge: 'rejected' }]),
  },
  {
    role: 'tool',
    tool_call_id: 'call_rate',
    content: JSON.stringify({
      success: true,
      query: 'rate(errors[5m])',
      data: {
        type: 'TIMESERIES',
        source: 'GRAFANA',
        status: 'FINISHED',
        timeseries: {
          metric_name: 'errors',
          labeled_metric_timeseries: [series('/api/v1/orders', [101, 104, 103, 109]), series('/api/v1/cart', [97, 98, 99, 98])],
        },
      },
    }),
  },
  { role: 'assistant', content: 'The delete failed: the API server refused the connection.' },
];

test('a stored run shows a failed command as failed, one REJECTED chip, and its chart open with its legend', async () => {
  const created = await invokeFromPage(page, 'create_investigation', { userMessage: 'Clean up the stuck pod', metadata: {} });
  const saved = await invokeFromPage(page, 'save_investigation_conversation', {
    investigationId: created.investigation_id,
    conversation: STORED,
    investigationStatus: 'completed',
  });
  assert.equal(saved.success, true);
  await open(`/investigations/${created.investigation_id}`);
  await page.getByTestId('messages').getByText('The delete failed: the API server refused the connection.').waitFor({ timeout: WAIT_MS });

  const failed = page.getByTestId('tool-call').filter({ hasText: 'delete pod x' });
  const readsFailed = async () => {
    await failed.getByTestId('failed-chip').waitFor({ timeout: WAIT_MS });
    assert.equal(await failed.getByLabel('Succeeded').count(), 0);
    assert.equal(await failed.getByLabel('Failed').count(), 1);
    assert.equal(await failed.getAttribute('data-edge'), '#ef4444');
  };
  await readsFailed();
  await expandCard(failed);
  await readsFailed();
  await failed.getByText(/was refused/).first().waitFor();

  const rejected = page.getByTestId('tool-call').filter({ hasText: 'drain node-7' });
  await rejected.getByTestId('approval-chip').filter({ hasText: 'REJECTED' }).waitFor();
  assert.equal(await rejected.getByText('REJECTED', { exact: true }).count(), 1);

  // The chart's card is open by itself; each series is titled by its route.
  const chart = toolCard(page, 'grafana.promql_query');
  await chart.getByRole('button', { name: 'Collapse tool' }).waitFor({ timeout: WAIT_MS });
  const blocks = chart.getByTestId('series-block');
  await blocks.nth(1).locator('path.recharts-line-curve').waitFor({ timeout: WAIT_MS });
  for (const [index, name] of ['route=/api/v1/orders', 'route=/api/v1/cart'].entries()) {
    await blocks.nth(index).getByText(name, { exact: true }).waitFor();
  }
  await shot('stored-run');
  await shot('stored-run-narrow', { width: 1050, height: 700 });
  // At 1050 px the details panel is closed and the conversation keeps its room.
  await page.getByRole('button', { name: 'Open investigation details' }).waitFor();
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('a read held back by a write that asks says what it waits for, live and after a reload; a stopped search says so', async () => {
  await open('/investigations');
  await page.getByRole('heading', { name: 'Start a New Investigation' }).waitFor({ timeout: WAIT_MS });
  await askInvestigation(page, 'Delete web-1 and list the pods');
  const held = 'Not run yet: it waits for your decision on kubectl.execute_local in the same turn. It runs once that is approved, and is not run otherwise.';
  const cards = () => page.getByTestId('messages').getByTestId('tool-call');
  const readsHeld = async () => {
    const read = cards().filter({ hasText: 'get pods -n prod' }).first();
    await read.getByTestId('held-note').waitFor({ timeout: WAIT_MS });
    assert.equal(await read.getByTestId('held-note').textContent(), held);
    assert.equal(await read.getByTestId('held-chip').textContent(), 'WAITING');
    assert.equal(await read.getByText('Waiting for tool to complete...').count(), 0);
    await cards().filter({ hasText: '-n prod delete' }).first().getByTestId('approval-chip').filter({ hasText: 'PENDING' }).waitFor();
  };
  await readsHeld();
  await waitForRunEnd(page, { timeout: WAIT_MS });
  await page.reload();
  await readsHeld();
  await shot('held-call');

  // A stored search that stopped at its budget: no success, the stop told first.
  const created = await invokeFromPage(page, 'create_investigation', { userMessage: 'Find the errors', metadata: {} });
  const stop = "search stopped: the pattern spent this call's budget of 100000000 steps at line 7 of 20003";
  const result = { success: true, search_stopped: stop, tool_name: 'run_command', tool_call_id: 'c1', total_lines: 20003, match_count: 0, matches_with_context: [] };
  await invokeFromPage(page, 'save_investigation_conversation', {
    investigationId: created.investigation_id,
    investigationStatus: 'completed',
    conversation: [
      { role: 'user', content: 'Find the errors' },
      { role: 'assistant', content: '', tool_calls: [{ id: 'call_s', type: 'function', function: { name: 'get_previous_tool_data', arguments: '{"tool_call_id": "c1", "pattern": "(a|aa)+b"}' } }] },
      { role: 'tool', tool_call_id: 'call_s', content: JSON.stringify(result) },
      { role: 'assistant', content: 'The search stopped early.' },
    ],
  });
  await open(`/investigations/${created.investigation_id}`);
  const search = toolCard(page, 'get_previous_tool_data');
  await search.getByTestId('stopped-chip').waitFor({ timeout: WAIT_MS });
  assert.equal(await search.getByLabel('Succeeded').count(), 0);
  assert.equal(await search.getAttribute('data-edge'), '#facc15');
  await expandCard(search);
  assert.equal(await search.getByTestId('stopped-note').textContent(), `Stopped before it was done; what it found is partial: ${stop}`);
});

test('assets are titled by their title and show their kind in the Assets tab and the explorer', async () => {
  await loadUiModule(page, 'database/connectorAssets.ts', '__assetStore');
  await page.evaluate(() =>
    window.__assetStore.saveConnectorAssets([
      { connector_type: 28, model_type: 305, model_uid: 'b7e1c2d4', metadata: { uid: 'b7e1c2d4', title: 'CheckoutErrorRatioHigh' } },
      { connector_type: 28, model_type: 302, model_uid: 'checkout-slo', metadata: { uid: 'checkout-slo', title: 'Checkout SLO' } },
    ]),
  );
  await open('/integrations/grafana/grafana');
  await page.getByRole('tab', { name: 'Assets' }).click();
  const list = page.getByRole('list', { name: 'GRAFANA assets' });
  await list.waitFor({ timeout: WAIT_MS });
  const rows = await list.getByRole('button').allInnerTexts();
  assert.ok(rows.some((row) => row.includes('CheckoutErrorRatioHigh') && row.includes('Grafana Alert Rule')), rows.join(' | '));
  assert.ok(rows.some((row) => row.includes('Checkout SLO') && row.includes('Grafana Dashboard')), rows.join(' | '));
  await shot('assets-tab');

  await open('/manage-memory');
  await page.getByRole('list', { name: 'Memory items' }).getByText('Other', { exact: true }).click();
  await page.getByText('CheckoutErrorRatioHigh (Grafana Alert Rule)').waitFor({ timeout: WAIT_MS });
  await shot('explorer');
});

test('Kubernetes "Test Connection" tests the context chosen in the selector and keeps the current one', async () => {
  await open('/integrations/kubernetes');
  const choices = page.getByRole('radiogroup', { name: 'Kubernetes contexts' });
  await choices.waitFor({ timeout: WAIT_MS });
  assert.equal(await choices.getByRole('radio', { name: /dev/ }).isChecked(), true);
  // The current context's server refuses the token; the chosen one answers.
  await choices.getByRole('radio', { name: /staging/ }).check();
  await page.getByRole('button', { name: 'Test Connection' }).click();
  const success = page.getByRole('status').filter({ hasText: 'Connection Successful' });
  await success.waitFor({ timeout: WAIT_MS });
  assert.match(await success.innerText(), /context: staging/);
  assert.equal(currentContext(), 'dev');
  const asked = kubeApi.requests().map((request) => request.url);
  assert.ok(asked.some((url) => url.startsWith('/staging/')), asked.join(' '));
  await shot('kubernetes-test');
});
