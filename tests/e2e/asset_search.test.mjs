// The asset index against the real shell, the real worker and the loopback
// fake provider, as a new user meets it: the interface's asset store writes
// connector assets through the shell's SQL plugin (run from its own source in
// the page), the tool executor indexes them, and an investigation whose model
// searches for "latncy" gets the Grafana panel with its queries back and
// shows the call.
//
// The steps share one shell, one page and one data folder, and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';

import {
  SCREENSHOTS,
  SHELL_BIN,
  WAIT_MS,
  askInvestigation,
  endScenario,
  loadUiModule,
  providerRequests,
  startInvestigationScenario,
  toolAnswer,
  toolCard,
  waitForRunEnd,
  expandCard,
} from './lib.mjs';

const RUN_TOOL = join(dirname(dirname(SHELL_BIN)), 'tests', 'morvane_run_tool');

const GRAFANA = 28;
const KUBERNETES = 47;
const PROMQL = 'histogram_quantile(0.99, sum by (le) (rate(http_request_duration_seconds_bucket{service="checkout"}[5m])))';

// A Grafana dashboard as the extractor reports it, and some Kubernetes objects.
const ASSETS = [
  {
    connector_type: GRAFANA,
    model_type: 302,
    model_uid: 'checkout-overview',
    metadata: {
      dashboard: {
        uid: 'checkout-overview',
        title: 'Checkout overview',
        panels: [
          { id: 1, type: 'row', title: 'Traffic' },
          { id: 2, type: 'timeseries', title: 'Request latency p99', targets: [{ refId: 'A', datasource: { type: 'prometheus', uid: 'prom-main' }, expr: PROMQL }] },
          { id: 3, type: 'stat', title: 'Error rate', targets: [{ refId: 'A', expr: 'sum(rate(http_requests_total{code=~"5.."}[5m]))' }] },
        ],
      },
    },
  },
  {
    connector_type: KUBERNETES,
    model_type: 6003,
    model_uid: 'shop/checkout',
    metadata: { metadata: { name: 'checkout', namespace: 'shop', labels: { app: 'checkout' } }, spec: { replicas: 3 } },
  },
  { connector_type: KUBERNETES, model_type: 6001, model_uid: 'shop', metadata: { metadata: { name: 'shop' } } },
  { connector_type: KUBERNETES, model_type: 6002, model_uid: 'shop/checkout', metadata: null },
  { connector_type: KUBERNETES, model_type: 6001, model_uid: 'legacy', metadata: { metadata: { name: 'legacy' } }, is_active: false },
];

const responses = [
  {
    kind: 'openai_stream',
    tool_calls: [{ id: 'call_search', name: 'search_resources', arguments: ['{"query": "latncy", ', '"doc_types": ["panel"]}'] }],
  },
  { kind: 'openai_stream', text: ['The **Request latency p99** panel ', 'of Checkout overview ', 'charts the checkout latency.'] },
];

const scenario = {};
let dir;
let page;

/** Runs `fn(store, arg)` in the page, `store` being the asset store module. */
const inStore = (fn, arg) => page.evaluate(([source, arg]) => new Function('store', 'arg', `return (${source})(store, arg)`)(window.__assetStore, arg), [fn.toString(), arg]);

async function runTool(name, args) {
  const { stdout } = await promisify(execFile)(RUN_TOOL, [name, JSON.stringify(args)], {
    env: { ...process.env, MORVANE_DATA_DIR: join(dir, 'data') },
    maxBuffer: 16 * 1024 * 1024,
  });
  // Progress lines may come first; the result is the last line.
  return JSON.parse(stdout.trim().split('\n').at(-1));
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-asset-search-'));
  scenario.dir = dir;
  ({ page } = await startInvestigationScenario(scenario, responses, { env: { HOME: join(dir, 'home') } }));
  await loadUiModule(page, 'database/connectorAssets.ts', '__assetStore');
});

after(() => endScenario(scenario));

test('the asset store writes, updates, reads and deletes rows through the shell', async () => {
  await inStore((store, assets) => store.saveConnectorAssets(assets), ASSETS);
  const first = await inStore((store) => store.queryConnectorAssets());
  assert.equal(first.length, ASSETS.length);
  const row = (rows, type, uid) => rows.find((one) => one.model_type === type && one.model_uid === uid);
  assert.equal(row(first, 6002, 'shop/checkout').metadata, null);
  assert.equal(row(first, 6001, 'legacy').is_active, 0);
  assert.equal(row(first, 6001, 'shop').is_active, 1);
  assert.deepEqual(JSON.parse(row(first, 302, 'checkout-overview').metadata), ASSETS[0].metadata);
  const dashboard = row(first, 302, 'checkout-overview');
  assert.equal(dashboard.created_at, dashboard.updated_at);

  // Saved again a moment later with new metadata: one row, its first time kept.
  await page.waitForFunction((earlier) => new Date().toISOString() > earlier, dashboard.updated_at);
  const renamed = { ...ASSETS[0], metadata: { dashboard: { ...ASSETS[0].metadata.dashboard, title: 'Checkout' } } };
  await inStore((store, asset) => store.saveConnectorAssets([asset]), renamed);
  await inStore((store, asset) => store.saveConnectorAssets([asset]), ASSETS[0]);
  const again = await inStore((store) => store.queryConnectorAssets({ connector_type: 28 }));
  assert.equal(again.length, 1);
  assert.equal(again[0].id, dashboard.id);
  assert.equal(again[0].created_at, dashboard.created_at);
  assert.ok(again[0].updated_at > dashboard.updated_at, JSON.stringify(again[0]));

  // Filters: active Kubernetes rows, newest update first; a limit of 0 is none.
  const active = await inStore((store) => store.queryConnectorAssets({ connector_type: 47, is_active: true, limit: 0 }));
  assert.deepEqual(active.map((one) => one.model_uid).sort(), ['shop', 'shop/checkout', 'shop/checkout']);
  const newest = await inStore((store) => store.queryConnectorAssets({ limit: 1 }));
  assert.equal(newest[0].model_type, 302);

  // A failing record rolls its whole chunk back; the next save works.
  const failed = await inStore((store) =>
    store
      .saveConnectorAssets([
        { connector_type: 99, model_type: 1, model_uid: 'a', metadata: {} },
        { connector_type: 99, model_type: 1, model_uid: null, metadata: {} },
      ])
      .then(() => 'saved', (err) => err.message),
  );
  assert.match(failed, /^Failed to save connector assets 1 to 2 of 2: NOT NULL constraint failed: connector_assets\.model_uid/);
  assert.equal((await inStore((store) => store.queryConnectorAssets({ connector_type: 99 }))).length, 0);
  await inStore((store) =>
    store.saveConnectorAssets([
      { connector_type: 99, model_type: 1, model_uid: 'a' },
      { connector_type: 99, model_type: 2, model_uid: 'b' },
    ]),
  );
  assert.equal(await inStore((store) => store.deleteConnectorAssetsByType(99)), 2);
  assert.equal(await inStore((store) => store.deleteConnectorAssetsByType(99)), 0);
  assert.equal((await inStore((store) => store.queryConnectorAssets())).length, ASSETS.length);
});

test('the tool executor indexes the stored assets', async () => {
  const stats = await runTool('search.index_connector_assets', { clear_existing: true });
  assert.equal(stats.success, true, JSON.stringify(stats));
  // Four active rows: the dashboard with its two panels (not the row) and three Kubernetes objects.
  assert.equal(stats.total_assets, 4, JSON.stringify(stats));
  assert.equal(stats.indexed, 6, JSON.stringify(stats));
});

test('an investigation finds the latency panel by a misspelled word and shows the call', async () => {
  await askInvestigation(page, 'Why is checkout slow?');
  await page.getByTestId('messages').getByText('charts the checkout latency.').waitFor({ timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });

  // The provider's second request carries the panel with its query.
  const answer = toolAnswer(providerRequests(dir), 'call_search');
  assert.equal(answer.success, true, JSON.stringify(answer));
  assert.deepEqual(answer.results.map((hit) => hit.name), ['Request latency p99']);
  const [hit] = answer.results;
  assert.equal(hit.doc_type, 'panel');
  assert.equal(hit.platform, 'grafana');
  assert.equal(hit.panel.panel_type, 'timeseries');
  assert.deepEqual(
    hit.panel.queries.map(({ query_text, query_language }) => [query_text, query_language]),
    [[PROMQL, 'promql']],
  );

  const card = toolCard(page, 'search.search_resources');
  await card.getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
  await expandCard(card);
  await card.getByText('Request latency p99').first().waitFor({ timeout: WAIT_MS });
  await card.scrollIntoViewIfNeeded();
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, 'asset-search-investigation.png') });
});
