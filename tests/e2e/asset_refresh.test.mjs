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
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  REPO,
  SHELL_BIN,
  WAIT_MS,
  endScenario,
  invokeFromPage,
  loadUiModule,
  openInvestigations,
  startFakeVendor,
  startWatchedShell,
} from './lib.mjs';

const DATADOG_SITE = 'datadoghq.com';
const GRAFANA = 28;
const KUBERNETES = 47;
const PANEL_SECRET = 'glsa_token_inside_a_panel_never_printed';

const refused = { status: 401, json: { errors: ['Forbidden'] } };

const grafanaScript = {
  routes: {
    'GET /api/search': { json: [{ uid: 'checkout', title: 'Checkout', type: 'dash-db' }, { uid: 'ops', title: 'Ops', type: 'dash-folder' }] },
    'GET /api/dashboards/uid/checkout': {
      json: {
        dashboard: {
          uid: 'checkout',
          title: 'Checkout',
          description: PANEL_SECRET,
          panels: [{ id: 2, type: 'timeseries', title: 'Request latency', targets: [{ refId: 'A', expr: 'rate(http_requests_total[5m])' }] }],
        },
      },
    },
    'GET /api/datasources': { json: [{ uid: 'prom', type: 'prometheus', name: 'Prometheus' }] },
  },
};

const list = (kind, items) => ({ json: { kind, apiVersion: 'v1', metadata: { resourceVersion: '1' }, items } });
const kubeScript = {
  routes: {
    '/version': { json: { major: '1', minor: '32', gitVersion: 'v1.32.4' } },
    '/api': { json: { kind: 'APIVersions', versions: ['v1'] } },
    '/apis': { json: { kind: 'APIGroupList', apiVersion: 'v1', groups: [] } },
    '/api/v1': {
      json: {
        kind: 'APIResourceList',
        groupVersion: 'v1',
        resources: [
          { name: 'namespaces', singularName: '', namespaced: false, kind: 'Namespace', verbs: ['get', 'list'] },
          { name: 'services', singularName: '', namespaced: true, kind: 'Service', verbs: ['get', 'list'] },
        ],
      },
    },
    'GET /api/v1/namespaces': list('NamespaceList', [{ metadata: { name: 'default' } }, { metadata: { name: 'shop' } }]),
    'GET /api/v1/services': list('ServiceList', [{ metadata: { name: 'checkout', namespace: 'shop' } }]),
  },
};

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
  const home = join(dir, 'home');
  mkdirSync(join(home, '.kube'), { recursive: true });
  const certificates = join(dir, 'ca');
  const made = spawnSync('bash', [join(REPO, 'tests/fakes/make_test_ca.sh'), certificates, `api.${DATADOG_SITE}`]);
  assert.equal(made.status, 0, `make_test_ca.sh failed: ${made.stderr}`);

  grafana = await startFakeVendor(grafanaScript);
  kubeApi = await startFakeVendor(kubeScript);
  datadog = await startFakeVendor({
    tls: { cert: join(certificates, 'server.pem'), key: join(certificates, 'server.key') },
    routes: {
      'GET /api/v1/dashboard': refused,
      'GET /api/v1/monitor': refused,
      'GET /api/v1/service_dependencies': refused,
      'GET /api/v1/integration/aws': refused,
      'GET /api/v1/integration/gcp': refused,
      'GET /api/v1/integration/azure': refused,
      'GET /api/v2/metrics': refused,
    },
  });
  writeFileSync(
    join(home, '.kube', 'config'),
    `apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: http://127.0.0.1:${kubeApi.port}\n` +
      'contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: tester\ncurrent-context: fake\n' +
      'users:\n- name: tester\n  user:\n    token: kube-token\n',
    { mode: 0o600 },
  );
  delete process.env.KUBECONFIG;

  let address;
  ({ shell, exit: shellExit, address, output: shellOutput } = await startWatchedShell(SHELL_BIN, dir, {
    HOME: home,
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_TEST_CA_FILE: join(certificates, 'ca.pem'),
    MORVANE_TEST_CONNECT_TO: `api.${DATADOG_SITE}:443:127.0.0.1:${datadog.port}`,
  }));
  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), { timeout: WAIT_MS }));
  await loadUiModule(page, 'database/connectorAssets.ts', '__assetStore');
  for (const [connectorType, credentials] of [
    ['grafana', { host: `http://127.0.0.1:${grafana.port}`, apiKey: 'glsa_form_key' }],
    ['datadog', { apiKey: 'dd-refused-api-key', appKey: 'dd-refused-app-key', site: DATADOG_SITE }],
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
