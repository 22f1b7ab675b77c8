// The Google Cloud tools end to end, as a new user meets them: the real
// shell, the real worker, the loopback fake provider and a loopback fake of
// Google's APIs at their fixed hosts (the sign-in host, Cloud Monitoring and
// Cloud Logging), reached over HTTPS with a test CA through the HTTP
// client's development-only hooks, which the worker inherits from the shell.
//
// A GCP entry saved through save_connector_credentials unlocks the four GCP
// tools; one investigation then runs an MQL query and a log query and
// answers. The worker signs in with the key's signed assertion, which the
// scenario checks with the key's public half; the provider's next requests
// carry the datapoints and the log rows; the MQL card shows the series as a
// chart; and neither the key nor the access token shows in any output of the
// shell or worker.
//
// The steps share one shell and one page and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { verify } from 'node:crypto';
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
  expandCard,
} from './lib.mjs';
import {
  ACCESS_TOKEN,
  ANSWER,
  GCP_TOOL_NAMES,
  GOOGLE_HOSTS,
  GOOGLE_TURNS,
  LATENCY_P99,
  LOG_FILTER,
  LOG_MESSAGE,
  MQL,
  PROJECT,
  googleScript,
  serviceAccount,
} from './google_fixtures.mjs';

let dir;
let provider;
let google;
let shell;
let shellExit;
let shellOutput;
let browser;
let page;
let key;

const bodyOf = (request) => (typeof request.body === 'string' ? JSON.parse(request.body) : request.body);
const base64url = (text) => Buffer.from(text, 'base64url');

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-google-'));
  const certificates = join(dir, 'ca');
  const made = spawnSync('bash', [join(REPO, 'tests/fakes/make_test_ca.sh'), certificates, ...GOOGLE_HOSTS]);
  assert.equal(made.status, 0, `make_test_ca.sh failed: ${made.stderr}`);
  const tls = { cert: join(certificates, 'server.pem'), key: join(certificates, 'server.key') };

  key = serviceAccount();
  const fake = await startFakeProvider(dir, GOOGLE_TURNS);
  provider = fake.process;
  google = await startFakeVendor(googleScript(tls, Date.now()));

  let address;
  ({ shell, exit: shellExit, address, output: shellOutput } = await startWatchedShell(SHELL_BIN, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`,
    // Development builds only: trust the test CA and lead Google's hosts to the fake.
    MORVANE_TEST_CA_FILE: join(certificates, 'ca.pem'),
    MORVANE_TEST_CONNECT_TO: GOOGLE_HOSTS.map((host) => `${host}:443:127.0.0.1:${google.port}`).join(','),
  }));

  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), {
    viewport: { width: 1100, height: 1000 },
    modelSettings: TEST_MODEL_SETTINGS,
    timeout: WAIT_MS,
  }));
});

after(() => endScenario({ browser, provider, fakes: [google], shell, shellExit, dir }));

test('a saved GCP entry unlocks the GCP tools', async () => {
  await invokeFromPage(page, 'save_connector_credentials', {
    connectorType: 'gcp',
    credentials: { projectId: PROJECT, serviceAccountJson: key.json },
  });
  assert.equal(await invokeFromPage(page, 'reload_credentials'), 'Credentials reloaded successfully');
});

test('an investigation runs an MQL and a log query and the model sees the datapoints and rows', async () => {
  await askInvestigation(page, 'Why is checkout slow?');
  await page.getByTestId('messages').getByText(ANSWER.slice(40)).waitFor({ timeout: WAIT_MS });

  const sent = providerRequests(dir);
  assert.equal(sent.length, GOOGLE_TURNS.length, `the provider was asked ${sent.length} times`);
  const offered = (sent[0].body.tools ?? []).map((tool) => tool.function?.name);
  for (const name of GCP_TOOL_NAMES) assert.ok(offered.includes(name), `${name} was not offered: ${offered}`);

  // MQL: one series with every point, oldest first, the query echoed.
  const mql = toolAnswer(sent, 'call_gcp_mql');
  assert.equal(mql.success, true, JSON.stringify(mql));
  assert.equal(mql.query, MQL);
  assert.equal(mql.data.type, 'TIMESERIES');
  assert.equal(mql.data.timeseries.metric_expression, PROJECT);
  const [series] = mql.data.timeseries.labeled_metric_timeseries;
  assert.deepEqual(
    series.datapoints.map((point) => point.value),
    LATENCY_P99,
  );

  // Logs: the rows without the node noise, the filter bounded by the hour.
  const logs = toolAnswer(sent, 'call_gcp_logs');
  assert.equal(logs.success, true, JSON.stringify(logs));
  assert.equal(logs.filter_query, LOG_FILTER);
  assert.equal(logs.data.type, 'TABLE');
  const rows = logs.data.table.rows.map((row) => Object.fromEntries(row.columns.map((column) => [column.name, column.value])));
  assert.deepEqual(rows.map((row) => row.insertId), ['e2e-log-3', 'e2e-log-1']);
  assert.match(rows[0].jsonPayload, new RegExp(LOG_MESSAGE));

  // What reached Google: one signed sign-in, then calls with its token only.
  const requests = google.requests();
  const tokenRequests = requests.filter((request) => request.url === '/token');
  assert.equal(tokenRequests.length >= 1, true);
  for (const request of tokenRequests) {
    const form = new URLSearchParams(request.body);
    assert.equal(form.get('grant_type'), 'urn:ietf:params:oauth:grant-type:jwt-bearer');
    const [header, claims, signature] = form.get('assertion').split('.');
    assert.equal(JSON.parse(base64url(header)).alg, 'RS256');
    assert.ok(verify('RSA-SHA256', Buffer.from(`${header}.${claims}`), key.publicKey, base64url(signature)), 'the assertion does not verify');
    const claim = JSON.parse(base64url(claims));
    assert.equal(claim.iss, key.clientEmail);
    assert.equal(claim.aud, 'https://oauth2.googleapis.com/token');
    assert.ok(claim.scope.split(' ').includes('https://www.googleapis.com/auth/monitoring.read'), claim.scope);
    assert.ok(claim.exp > claim.iat && claim.exp - claim.iat <= 3600);
  }
  const apiRequests = requests.filter((request) => request.url !== '/token');
  for (const request of apiRequests) assert.equal(request.headers.authorization, `Bearer ${ACCESS_TOKEN}`);

  const query = bodyOf(apiRequests.find((request) => request.url.endsWith('/timeSeries:query'))).query;
  assert.match(query, /^fetch cloud_run_revision .* \| within d'\d{4}\/\d\d\/\d\d \d\d:\d\d', d'\d{4}\/\d\d\/\d\d \d\d:\d\d'$/);
  const list = bodyOf(apiRequests.find((request) => request.url === '/v2/entries:list'));
  assert.deepEqual(list.resourceNames, [`projects/${PROJECT}`]);
  assert.equal(list.pageSize, 20);
  assert.match(list.filter, /^\(resource\.type="cloud_run_revision" AND severity>=ERROR\) AND timestamp >= "[^"]+" AND timestamp <= "[^"]+"$/);
  const [, from, to] = list.filter.match(/timestamp >= "([^"]+)" AND timestamp <= "([^"]+)"/);
  assert.equal(Date.parse(to) - Date.parse(from), 3_600_000, 'the hour');
});

test('the MQL card shows the series as a chart and the log card the rows', async () => {
  await page.waitForURL((url) => /^\/investigations\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: WAIT_MS });
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: WAIT_MS });
  // The GCP tools are outside the agent's fixed name table: their cards keep the model's names.
  const mqlCard = toolCard(page, 'gcp_mql_query');
  const logsCard = toolCard(page, 'gcp_log_query');
  for (const holder of [mqlCard, logsCard]) {
    await holder.getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
    await expandCard(holder);
    await holder.getByRole('group', { name: 'Output view' }).waitFor({ timeout: WAIT_MS });
  }

  await mqlCard.getByText('Timeseries Data (1 series)').first().waitFor({ timeout: WAIT_MS });
  await mqlCard.getByTestId('series-chart').first().locator('svg').first().waitFor({ timeout: WAIT_MS });
  assert.equal(await mqlCard.getByText('Structured Data:').count(), 0);
  await logsCard.getByRole('cell', { name: 'e2e-log-3', exact: true }).first().waitFor({ timeout: WAIT_MS });
  assert.equal(await logsCard.getByRole('cell', { name: 'e2e-log-2', exact: true }).count(), 0);

  mkdirSync(SCREENSHOTS, { recursive: true });
  await scrollNearTop(mqlCard.getByText('Timeseries Data (1 series)').first());
  await page.screenshot({ path: join(SCREENSHOTS, 'google-mql-chart.png') });
  await logsCard.getByRole('cell', { name: 'e2e-log-3', exact: true }).first().scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(SCREENSHOTS, 'google-log-rows.png') });
});

test('neither the key nor the access token shows in any output of the shell or the worker', async () => {
  assert.match(shellOutput(), /gcp|GCM/i);
  const keyBody = JSON.parse(key.json).private_key.split('\n')[5];
  for (const secret of [keyBody, ACCESS_TOKEN]) {
    assert.equal(shellOutput().includes(secret), false, 'a secret reached the shell or worker output');
  }
});
