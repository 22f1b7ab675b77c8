// The Elasticsearch tools end to end, as a new user meets them: the real
// shell, the real worker, the loopback fake provider and a loopback fake
// cluster that speaks HTTPS with a certificate of the test CA, which the
// worker trusts through the HTTP client's development-only hook and verifies.
//
// Before any entry is saved the model is offered none of the six tools; an
// entry saved through save_connector_credentials (https, the fake's port, a
// key id and key) unlocks them. An investigation then reads the checkout logs
// of the last hour and the cluster's health and answers; the provider's next
// requests carry the log rows and the health text, and the card shows the
// logs as a table. The key shows in no output of the shell or worker, nor
// reaches the model.
//
// The steps share one shell and one page and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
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
  providerRequests,
  scrollNearTop,
  startFakeProvider,
  startFakeVendor,
  startWatchedShell,
  toolAnswer,
  toolCard,
  waitForRunEnd,
  expandCard,
} from './lib.mjs';
import {
  ANSWER,
  API_KEY,
  API_KEY_ID,
  HEALTH,
  HITS,
  INDEX_PATTERN,
  LOG_QUERY,
  SECRETS,
  TOOL_NAMES,
  TURNS,
  clusterScript,
} from './elasticsearch_fixtures.mjs';

const GREETING = 'No log cluster is connected yet.';

let dir;
let provider;
let cluster;
let shell;
let shellExit;
let shellOutput;
let browser;
let page;

const offeredTools = (request) => (request.body.tools ?? []).map((tool) => tool.function?.name);
const messages = () => page.getByTestId('messages');
const runEnded = () => waitForRunEnd(page, { timeout: WAIT_MS });
const bodyOf = (request) => (typeof request.body === 'string' ? JSON.parse(request.body) : request.body);

/** The rows of a logs answer as {column: value} records. */
const logRows = (answer) =>
  answer.data.logs.rows.map((row) => Object.fromEntries(row.columns.map((column) => [column.name, column.value])));

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-elasticsearch-'));
  const certificates = join(dir, 'ca');
  const made = spawnSync('bash', [join(REPO, 'tests/fakes/make_test_ca.sh'), certificates]);
  assert.equal(made.status, 0, `make_test_ca.sh failed: ${made.stderr}`);
  const tls = { cert: join(certificates, 'server.pem'), key: join(certificates, 'server.key') };

  const fake = await startFakeProvider(dir, [{ kind: 'openai_stream', text: [GREETING] }, ...TURNS]);
  provider = fake.process;
  cluster = await startFakeVendor(clusterScript(tls));

  let address;
  ({ shell, exit: shellExit, address, output: shellOutput } = await startWatchedShell(SHELL_BIN, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`,
    // Development builds only: trust the test CA (the cluster's certificate names 127.0.0.1).
    MORVANE_TEST_CA_FILE: join(certificates, 'ca.pem'),
  }));

  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), {
    viewport: { width: 1100, height: 1000 },
    modelSettings: TEST_MODEL_SETTINGS,
    timeout: WAIT_MS,
  }));
});

after(() => endScenario({ browser, provider, fakes: [cluster], shell, shellExit, dir }));

test('without an entry no Elasticsearch tool is offered; a saved entry unlocks all six', async () => {
  await askInvestigation(page, 'Why is checkout failing?');
  await messages().getByText(GREETING).waitFor({ timeout: WAIT_MS });
  await page.waitForURL((url) => /^\/investigations\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: WAIT_MS });
  await runEnded();
  const [first] = providerRequests(dir);
  for (const name of TOOL_NAMES) assert.equal(offeredTools(first).includes(name), false, `${name} was offered without an entry`);

  // As the connector form sends it: the port as typed text, no Kibana host.
  await invokeFromPage(page, 'save_connector_credentials', {
    connectorType: 'elasticsearch',
    credentials: { protocol: 'https', host: '127.0.0.1', port: String(cluster.port), apiKeyId: API_KEY_ID, apiKey: API_KEY },
  });
  assert.equal(await invokeFromPage(page, 'reload_credentials'), 'Credentials reloaded successfully');
});

test('an investigation reads the logs and the cluster health, and the model sees both', async () => {
  await askInvestigation(page, 'What do the checkout logs say?');
  await messages().getByText(ANSWER.slice(60)).waitFor({ timeout: WAIT_MS });
  await runEnded();

  const sent = providerRequests(dir);
  assert.equal(sent.length, 1 + TURNS.length, `the provider was asked ${sent.length} times`);
  const offered = offeredTools(sent[1]);
  for (const name of TOOL_NAMES) assert.ok(offered.includes(name), `${name} was not offered: ${offered}`);

  // The log rows as the cluster sent them: the hit's members, its source spread into columns.
  const logs = toolAnswer(sent, 'call_es_logs');
  assert.equal(logs.success, true, JSON.stringify(logs));
  assert.equal(logs.query, LOG_QUERY);
  assert.equal(logs.index_pattern, INDEX_PATTERN);
  assert.equal(logs.data.type, 'LOGS');
  const rows = logRows(logs);
  assert.deepEqual(
    rows.map((row) => [row._id, row.level, row.message]),
    HITS.hits.hits.map((hit) => [hit._id, hit._source.level, hit._source.message]),
  );
  assert.equal(rows[0]['@timestamp'], HITS.hits.hits[0]._source['@timestamp']);
  assert.equal(logs.data.logs.raw_query, `Execute \`\`\`${LOG_QUERY}\`\`\` on index ${INDEX_PATTERN}`);

  // The health as the text the model reads: status, issues, the document.
  const health = toolAnswer(sent, 'call_es_health');
  assert.equal(health.success, true, JSON.stringify(health));
  const text = health.data.text.output;
  assert.match(text, /^## Elasticsearch Cluster Health\n\n- \*\*Status\*\*: yellow ⚠️\n/);
  assert.match(text, /⚠️ High number of pending tasks: 12/);
  assert.match(text, /⚠️ Low active shards percentage: 87\.5%/);
  assert.ok(text.includes(`"cluster_name": "${HEALTH.cluster_name}"`), text);

  // What reached the cluster: the key as "ApiKey base64(id:key)", the hour's window on @timestamp.
  const requests = cluster.requests();
  assert.deepEqual(
    requests.map((request) => `${request.method} ${request.url}`),
    [`POST /${INDEX_PATTERN.replace('*', '%2A')}/_search`, 'GET /_cluster/health'],
  );
  const authorization = `ApiKey ${Buffer.from(`${API_KEY_ID}:${API_KEY}`).toString('base64')}`;
  for (const request of requests) assert.equal(request.headers.authorization, authorization);
  const search = bodyOf(requests[0]);
  assert.equal(search.size, 50);
  const [lucene, range] = search.query.bool.must;
  assert.equal(lucene.query_string.query, LOG_QUERY);
  assert.equal(range.range['@timestamp'].lt - range.range['@timestamp'].gte, 3_600_000, 'the hour in milliseconds');
  assert.deepEqual(search.sort, [{ '@timestamp': 'desc' }, { _score: 'desc' }]);
});

test('the logs card shows the rows as a logs table', async () => {
  const card = toolCard(page, 'elasticsearch_query_logs');
  await card.getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
  await expandCard(card);
  await card.getByRole('group', { name: 'Output view' }).waitFor({ timeout: WAIT_MS });
  await card.getByText('Log Data (', { exact: false }).first().waitFor({ timeout: WAIT_MS });
  for (const hit of HITS.hits.hits) {
    await card.getByRole('cell', { name: hit._source.message, exact: true }).first().waitFor({ timeout: WAIT_MS });
  }
  assert.equal(await card.getByText('Structured Data:').count(), 0);
  mkdirSync(SCREENSHOTS, { recursive: true });
  await scrollNearTop(card.getByText('Log Data (', { exact: false }).first());
  await page.screenshot({ path: join(SCREENSHOTS, 'elasticsearch-logs-table.png') });
});

test('the key shows in no output of the shell or the worker, nor reaches the model', async () => {
  // The worker's lines of the run are in: it logged the downstream request.
  assert.match(shellOutput(), /Playbook Task Downstream Request: Type -> ElasticSearch/);
  for (const secret of SECRETS) assert.equal(shellOutput().includes(secret), false, 'the key reached the shell or worker output');
  const toModel = JSON.stringify(providerRequests(dir).map((request) => request.body));
  for (const secret of SECRETS) assert.equal(toModel.includes(secret), false, 'the key reached the provider');
});
