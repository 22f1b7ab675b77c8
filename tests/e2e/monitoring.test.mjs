// The Datadog, Sentry and SigNoz tools end to end, as a new user meets them:
// the real shell, the real worker, the loopback fake provider and loopback
// fakes of the three vendors. Datadog and Sentry live on fixed hosts
// (api.datadoghq.com, sentry.io): the worker reaches their fakes over HTTPS
// with a test CA through the HTTP client's development-only hooks, which it
// inherits from the shell's environment.
//
// Entries saved through save_connector_credentials unlock the three families'
// tools; one investigation then reads Datadog logs and APM metrics, a Sentry
// issue and its recent events, and SigNoz traces, and answers; the provider's
// next requests carry the rows and datapoints. The tool cards show the
// Datadog series as a chart and the Sentry events as a logs table in AUTO,
// and no key shows in any output of the shell or worker.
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
  expandCard,
} from './lib.mjs';
import {
  ANSWER,
  APM_SERVICE,
  APM_VALUES,
  DATADOG_API_KEY,
  DATADOG_APP_KEY,
  DATADOG_SITE,
  LOG_MESSAGE,
  LOG_QUERY,
  MONITORING_TOOL_NAMES,
  MONITORING_TURNS,
  SECRETS,
  SENTRY_EVENT_TITLE,
  SENTRY_ORG,
  SENTRY_TOKEN,
  SIGNOZ_KEY,
  TRACE_ID,
  datadogScript,
  sentryScript,
  signozScript,
} from './monitoring_fixtures.mjs';

let dir;
let provider;
let datadog;
let sentry;
let signoz;
let shell;
let shellExit;
let shellOutput;
let browser;
let page;

const bodyOf = (request) => (typeof request.body === 'string' ? JSON.parse(request.body) : request.body);

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-monitoring-'));
  const certificates = join(dir, 'ca');
  const made = spawnSync('bash', [join(REPO, 'tests/fakes/make_test_ca.sh'), certificates, `api.${DATADOG_SITE}`, 'sentry.io']);
  assert.equal(made.status, 0, `make_test_ca.sh failed: ${made.stderr}`);
  const tls = { cert: join(certificates, 'server.pem'), key: join(certificates, 'server.key') };

  const now = Date.now();
  const fake = await startFakeProvider(dir, MONITORING_TURNS);
  provider = fake.process;
  datadog = await startFakeVendor(datadogScript(tls, now));
  sentry = await startFakeVendor(sentryScript(tls, now));
  signoz = await startFakeVendor(signozScript(now));

  let address;
  ({ shell, exit: shellExit, address, output: shellOutput } = await startWatchedShell(SHELL_BIN, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`,
    // Development builds only: trust the test CA and lead the fixed hosts to the fakes.
    MORVANE_TEST_CA_FILE: join(certificates, 'ca.pem'),
    MORVANE_TEST_CONNECT_TO: `api.${DATADOG_SITE}:443:127.0.0.1:${datadog.port},sentry.io:443:127.0.0.1:${sentry.port}`,
  }));

  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), {
    viewport: { width: 1100, height: 1000 },
    modelSettings: TEST_MODEL_SETTINGS,
    timeout: WAIT_MS,
  }));
});

after(() => endScenario({ browser, provider, fakes: [datadog, sentry, signoz], shell, shellExit, dir }));

test('saved Datadog, Sentry and SigNoz entries unlock their tools', async () => {
  for (const [connectorType, credentials] of [
    ['datadog', { apiKey: DATADOG_API_KEY, appKey: DATADOG_APP_KEY, site: DATADOG_SITE }],
    ['sentry', { authToken: SENTRY_TOKEN, orgSlug: SENTRY_ORG }],
    ['signoz', { host: `http://127.0.0.1:${signoz.port}`, apiKey: SIGNOZ_KEY }],
  ]) {
    await invokeFromPage(page, 'save_connector_credentials', { connectorType, credentials });
  }
  assert.equal(await invokeFromPage(page, 'reload_credentials'), 'Credentials reloaded successfully');
});

test('an investigation asks the three vendors and the model sees the rows and datapoints', async () => {
  await askInvestigation(page, 'Why is checkout failing?');
  await page.getByTestId('messages').getByText(ANSWER.slice(40)).waitFor({ timeout: WAIT_MS });

  const sent = providerRequests(dir);
  assert.equal(sent.length, MONITORING_TURNS.length, `the provider was asked ${sent.length} times`);
  const offered = (sent[0].body.tools ?? []).map((tool) => tool.function?.name);
  for (const name of MONITORING_TOOL_NAMES) assert.ok(offered.includes(name), `${name} was not offered: ${offered}`);

  // Datadog logs: one object per row, the query echoed.
  const logs = toolAnswer(sent, 'call_dd_logs');
  assert.equal(logs.success, true, JSON.stringify(logs));
  assert.equal(logs.query, LOG_QUERY);
  assert.equal(logs.total_count, 2);
  assert.deepEqual(
    logs.data.map((row) => [row.service, row.status]),
    [
      ['checkout', 'error'],
      ['checkout', 'info'],
    ],
  );
  assert.equal(logs.data[0].message, LOG_MESSAGE);

  // Datadog APM: the two metrics that answered, with every datapoint.
  const apm = toolAnswer(sent, 'call_dd_apm');
  assert.equal(apm.success, true, JSON.stringify(apm));
  assert.equal(apm.service_name, APM_SERVICE);
  assert.equal(apm.environment, 'prod');
  assert.equal(apm.metrics_found, 2);
  assert.deepEqual(
    apm.data.map((series) => [series.metric, series.pointlist.map(([, value]) => value)]),
    [
      ['trace.http.request.hits', APM_VALUES.hits],
      ['trace.http.request.errors', APM_VALUES.errors],
    ],
  );

  // Sentry: the issue with its latest event, then the recent events as log rows.
  const issue = toolAnswer(sent, 'call_sentry_issue');
  assert.equal(issue.success, true, JSON.stringify(issue));
  assert.equal(issue.issue_id, '5012');
  const issueBody = issue.data.api_response.response_body;
  assert.equal(issueBody.project_slug, 'checkout-api');
  assert.equal(issueBody.url, 'https://shop.example.com/api/orders');

  const events = toolAnswer(sent, 'call_sentry_events');
  assert.equal(events.success, true, JSON.stringify(events));
  assert.equal(events.data.type, 'LOGS');
  const rows = events.data.logs.rows.map((row) => Object.fromEntries(row.columns.map((column) => [column.name, column.value])));
  // Two of issue 5012's three events fall in the two hours, newest first; the third and issue 4001 are older.
  assert.deepEqual(rows.map((row) => row.eventID), ['9fa1c2d3e4f5', '8e0b1c2d3e4f']);
  for (const row of rows) {
    assert.equal(row.title, SENTRY_EVENT_TITLE);
    assert.equal(row.issue_id, '5012');
    assert.equal(row.stack_trace, 'checkout/views.py:88 in submit_order\nUnknown:? in dispatch');
  }
  assert.match(events.data.logs.raw_query, /^Project: checkout-api, Query: is:unresolved, Total Events: 2, Showing: 2 /);

  // SigNoz: the spans of the trace, through one ClickHouse query.
  const traces = toolAnswer(sent, 'call_signoz_traces');
  assert.equal(traces.success, true, JSON.stringify(traces));
  assert.equal(traces.service_name, 'checkout');
  const spans = traces.data.api_response.response_body.data.data.data.results[0].rows;
  assert.deepEqual(
    spans.map((span) => [span.data.traceID, span.data.name]),
    [
      [TRACE_ID, 'POST /pay'],
      [TRACE_ID, 'payments-gateway.charge'],
    ],
  );

  // What reached the vendors: each one's keys in its own headers, the queries in its own form.
  const datadogRequests = datadog.requests();
  assert.equal(datadogRequests.length, 16, 'one log search and fifteen APM metric queries');
  for (const request of datadogRequests) {
    assert.equal(request.headers['dd-api-key'], DATADOG_API_KEY);
    assert.equal(request.headers['dd-application-key'], DATADOG_APP_KEY);
    assert.equal(request.headers.host, `api.${DATADOG_SITE}`);
  }
  const logSearch = bodyOf(datadogRequests.find((request) => request.method === 'POST'));
  assert.equal(logSearch.filter.query, LOG_QUERY);
  assert.equal(Number(logSearch.filter.to) - Number(logSearch.filter.from), 3_600_000, 'the hour in milliseconds');

  const sentryRequests = sentry.requests();
  assert.ok(sentryRequests.length >= 7, JSON.stringify(sentryRequests.map((request) => request.url)));
  for (const request of sentryRequests) {
    assert.equal(request.headers.authorization, `Bearer ${SENTRY_TOKEN}`);
    assert.equal(request.headers.host, 'sentry.io');
    assert.equal(request.url.includes('/issues/4001/'), false, 'an issue last seen before the window is not read');
  }

  const signozRequests = signoz.requests();
  assert.equal(signozRequests.length, 1);
  assert.equal(signozRequests[0].headers['signoz-api-key'], SIGNOZ_KEY);
  const sql = bodyOf(signozRequests[0]).compositeQuery.queries[0].spec.query;
  assert.match(sql, /serviceName = 'checkout' AND name = 'POST \/pay'/);
});

test('the tool cards show the Datadog series as a chart and the Sentry events as a logs table', async () => {
  await page.waitForURL((url) => /^\/investigations\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: WAIT_MS });
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: WAIT_MS });
  const apmCard = toolCard(page, 'datadog.apm_query');
  // Tools outside the agent's fixed name table keep the model's name on their cards.
  const eventsCard = toolCard(page, 'sentry_fetch_recent_events');

  for (const holder of [apmCard, eventsCard]) {
    await holder.getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
    await expandCard(holder);
    await holder.getByRole('group', { name: 'Output view' }).waitFor({ timeout: WAIT_MS });
  }

  // AUTO reads the APM answer's series as a chart...
  await apmCard.getByText('Timeseries Data (', { exact: false }).first().waitFor({ timeout: WAIT_MS });
  await apmCard.getByTestId('series-chart').first().locator('svg').first().waitFor({ timeout: WAIT_MS });
  assert.equal(await apmCard.getByText('Structured Data:').count(), 0);
  // ...and the recent events as rows of a logs table.
  await eventsCard.getByText('Log Data (', { exact: false }).first().waitFor({ timeout: WAIT_MS });
  await eventsCard.getByRole('cell', { name: '8e0b1c2d3e4f', exact: true }).first().waitFor({ timeout: WAIT_MS });
  await eventsCard.getByRole('cell', { name: '9fa1c2d3e4f5', exact: true }).first().waitFor({ timeout: WAIT_MS });
  assert.equal(await eventsCard.getByText('Structured Data:').count(), 0);

  mkdirSync(SCREENSHOTS, { recursive: true });
  await scrollNearTop(apmCard.getByText('Timeseries Data (', { exact: false }).first());
  await page.screenshot({ path: join(SCREENSHOTS, 'monitoring-datadog-apm.png') });
  await eventsCard.getByText('Log Data (', { exact: false }).first().scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(SCREENSHOTS, 'monitoring-sentry-events.png') });
});

test('no key shows in any output of the shell or the worker', async () => {
  // The worker's lines of the run are in: it logged the downstream requests.
  assert.match(shellOutput(), /datadog/i);
  assert.match(shellOutput(), /sentry/i);
  for (const secret of SECRETS) assert.equal(shellOutput().includes(secret), false, `a key reached the shell or worker output`);
});
