// Asset refresh and the index commands against the real shell and worker, as
// the interface drives them over its command bridge: a Grafana fake, a fake
// Kubernetes API server read by the real kubectl, and a Datadog fake that
// refuses every key (over HTTPS at its fixed host, through the development
// build's test hooks). Refreshed assets are saved through the SQL plugin as
// the interface's asset store saves them, indexed, and counted per platform.
//
// The steps share one shell, one page and one data folder, and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { GRAFANA, KUBERNETES, PANEL_SECRET, REFUSED_DATADOG, startAssetFakes } from './asset_fixtures.mjs';
import { SHELL_BIN, WAIT_MS, endScenario, invokeFromPage, loadUiModule, openInvestigations, startWatchedShell } from './lib.mjs';

let dir;
let grafana;
let kubeApi;
let datadog;
let shell;
let shellExit;
let shellOutput;
let browser;
let page;

/** The assets of a refresh result as the interface's asset store takes them. */
const records = (connectorType, result) =>
  Object.entries(result.assets_by_model_type).flatMap(([modelType, assets]) =>
    assets.map(({ uid, metadata }) => ({ connector_type: connectorType, model_type: Number(modelType), model_uid: uid, metadata })),
  );

const save = (assets) =>
  page.evaluate((assets) => window.__assetStore.saveConnectorAssets(assets), assets);

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-asset-refresh-'));
  let env;
  ({ grafana, kubeApi, datadog, env } = await startAssetFakes(dir));
  let address;
  ({ shell, exit: shellExit, address, output: shellOutput } = await startWatchedShell(SHELL_BIN, dir, {
    ...env,
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
  }));
  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), { timeout: WAIT_MS }));
  await loadUiModule(page, 'database/connectorAssets.ts', '__assetStore');
  for (const [connectorType, credentials] of [
    ['grafana', { host: `http://127.0.0.1:${grafana.port}`, apiKey: 'glsa_form_key' }],
    ['datadog', REFUSED_DATADOG],
  ]) {
    await invokeFromPage(page, 'save_connector_credentials', { connectorType, credentials });
  }
});

after(() => endScenario({ browser, fakes: [grafana, kubeApi, datadog], shell, shellExit, dir }));

test('a Grafana refresh answers its dashboards and data sources, which the asset store saves', async () => {
  // The individual refresh reloads the saved credentials first.
  const result = await invokeFromPage(page, 'refresh_individual_connector_index', { connectorType: 'grafana' });
  assert.equal(result.success, true, JSON.stringify(result.errors));
  assert.match(result.request_id, /^refresh-individual-[0-9a-f]{8}$/);
  assert.deepEqual(result.assets_summary, { 302: 1, 301: 1, 304: 1 });
  assert.equal(result.assets_by_model_type['302'][0].metadata.dashboard.description, PANEL_SECRET);
  await save(records(GRAFANA, result));
  const stored = await page.evaluate(() => window.__assetStore.queryConnectorAssets({ connector_type: 28 }));
  assert.equal(stored.length, 3);
});

test('Kubernetes refreshes from the current context without an entry of its own', async () => {
  const result = await invokeFromPage(page, 'refresh_connector_index', { source: 'kubernetes' });
  assert.equal(result.success, true, JSON.stringify(result.errors));
  assert.deepEqual(
    result.assets_by_model_type['6001'].map((asset) => asset.uid),
    ['default', 'shop'],
  );
  assert.deepEqual(
    result.assets_by_model_type['6002'].map((asset) => asset.uid),
    ['shop/checkout'],
  );
  // Kinds this cluster does not serve are told, not hidden.
  assert.ok(result.errors.some((error) => error.step === 'extract_deployments'), JSON.stringify(result.errors));
  await save(records(KUBERNETES, result));
});

test('a Datadog that refuses the keys is no success and tells the first error', async () => {
  const result = await invokeFromPage(page, 'refresh_individual_connector_index', { connectorType: 'datadog' });
  assert.equal(result.success, false, JSON.stringify(result));
  assert.equal(result.total_count, 0);
  assert.ok(result.errors.length > 0);
  // The refusal itself, from the fake at Datadog's host.
  assert.match(result.errors[0].error, /401|Forbidden/, JSON.stringify(result.errors));
  assert.ok(datadog.requests().length > 0);
});

test('the index holds what was saved, counted per platform', async () => {
  const indexed = await invokeFromPage(page, 'index_connector_assets', {});
  assert.equal(indexed.success, true, JSON.stringify(indexed));
  assert.equal(indexed.total_assets, 6, JSON.stringify(indexed));
  const stats = await invokeFromPage(page, 'get_index_stats');
  assert.equal(stats.success, true);
  assert.equal(stats.exists, true);
  assert.equal(stats.by_platform.grafana > 0, true, JSON.stringify(stats.by_platform));
  assert.equal(stats.by_platform.kubernetes, 3, JSON.stringify(stats.by_platform));
  assert.equal(stats.total_documents, indexed.total_documents);

  // The shell's lines gave counts, never the assets themselves.
  assert.match(shellOutput(), /✅ Individual refresh result: /);
  // (The worker's own log, passed on as "🐍 Worker stderr: " lines, is where extractor payloads may appear.)
  const shellLines = shellOutput().split('\n').filter((line) => !line.startsWith('🐍 Worker stderr: '));
  assert.ok(!shellLines.some((line) => line.includes(PANEL_SECRET)), 'a vendor value reached a line of the shell');
});
