// Loopback fakes for asset refreshes, shared by the scenarios: a Grafana with
// one dashboard (a latency panel whose description carries a token-like
// value), a Kubernetes API server read by the real kubectl through a
// kubeconfig in the test's HOME, and a Datadog at its fixed site that refuses
// every key (HTTPS through the development build's test hooks).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { REPO, startFakeVendor } from './lib.mjs';

export const DATADOG_SITE = 'datadoghq.com';
export const GRAFANA = 28;
export const KUBERNETES = 47;
export const PANEL_SECRET = 'glsa_token_inside_a_panel_never_printed';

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

/**
 * Starts the three fakes for a shell whose HOME is `dir`/home and writes that
 * HOME's kubeconfig (context "fake"). Resolves to {grafana, kubeApi, datadog,
 * env}: `env` is what the shell needs to reach Datadog's site at the fake.
 */
export async function startAssetFakes(dir) {
  const home = join(dir, 'home');
  mkdirSync(join(home, '.kube'), { recursive: true });
  const certificates = join(dir, 'ca');
  const made = spawnSync('bash', [join(REPO, 'tests/fakes/make_test_ca.sh'), certificates, `api.${DATADOG_SITE}`]);
  assert.equal(made.status, 0, `make_test_ca.sh failed: ${made.stderr}`);

  const grafana = await startFakeVendor(grafanaScript);
  const kubeApi = await startFakeVendor(kubeScript);
  const datadog = await startFakeVendor({
    tls: { cert: join(certificates, 'server.pem'), key: join(certificates, 'server.key') },
    routes: Object.fromEntries(
      [
        '/api/v1/dashboard',
        '/api/v1/monitor',
        '/api/v1/service_dependencies',
        '/api/v1/integration/aws',
        '/api/v1/integration/gcp',
        '/api/v1/integration/azure',
        '/api/v2/metrics',
      ].map((path) => [`GET ${path}`, refused]),
    ),
  });
  writeFileSync(
    join(home, '.kube', 'config'),
    `apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: http://127.0.0.1:${kubeApi.port}\n` +
      'contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: tester\ncurrent-context: fake\n' +
      'users:\n- name: tester\n  user:\n    token: kube-token\n',
    { mode: 0o600 },
  );
  // The kubeconfig in the temporary HOME is the one in use.
  delete process.env.KUBECONFIG;
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_TEST_CA_FILE: join(certificates, 'ca.pem'),
    MORVANE_TEST_CONNECT_TO: `api.${DATADOG_SITE}:443:127.0.0.1:${datadog.port}`,
  };
  return { grafana, kubeApi, datadog, env };
}

/** The Datadog entry whose keys the fake refuses. */
export const REFUSED_DATADOG = { apiKey: 'dd-refused-api-key', appKey: 'dd-refused-app-key', site: DATADOG_SITE };
