// The Grafana tools end to end, as a new user meets them: the real shell, the
// real worker, the loopback fake provider and a loopback fake Grafana.
//
// A Grafana entry saved through save_connector_credentials unlocks the six
// Grafana tools; an investigation then lists the data sources, runs a PromQL
// and a LogQL query against the fake Grafana and answers, and the provider's
// next requests carry the datapoints and the log rows. The tool cards show
// those outputs, in AUTO as a chart and as log rows, and the API key shows in
// no output of the shell or worker.
//
// The steps share one shell and one page and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  SCREENSHOTS,
  SHELL_BIN,
  TEST_MODEL_SETTINGS,
  WAIT_MS,
  endScenario,
  invokeFromPage,
  openInvestigations,
  providerRequests,
  scrollNearTop,
  startFakeProvider,
  startFakeVendor,
  startWatchedShell,
  toolCard,
  toolMessages,
  expandCard,
} from './lib.mjs';
import { GRAFANA_KEY, GRAFANA_TOOL_NAMES, GRAFANA_TURNS, LOGQL, PROMQL, grafanaScript } from './grafana_fixtures.mjs';

let dir;
let provider;
let grafana;
let shell;
let shellExit;
let shellOutput;
let address;
let browser;
let page;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-grafana-'));
  const fake = await startFakeProvider(dir, GRAFANA_TURNS);
  provider = fake.process;
  grafana = await startFakeVendor(grafanaScript());

  ({ shell, exit: shellExit, address, output: shellOutput } = await startWatchedShell(SHELL_BIN, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`,
  }));

  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), { viewport: { width: 1100, height: 1000 }, modelSettings: TEST_MODEL_SETTINGS, timeout: WAIT_MS }));
});

after(() => endScenario({ browser, provider, fakes: [grafana], shell, shellExit, dir }));

test('a saved Grafana entry unlocks the Grafana tools', async () => {
  await invokeFromPage(page, 'save_connector_credentials', {
    connectorType: 'grafana',
    credentials: { host: `http://127.0.0.1:${grafana.port}`, apiKey: GRAFANA_KEY },
  });
  assert.equal(await invokeFromPage(page, 'reload_credentials'), 'Credentials reloaded successfully');
});

test('an investigation queries the fake Grafana and the model sees the datapoints and log rows', async () => {
  const input = page.getByLabel('Message');
  await input.fill('Why is checkout slow?');
  await input.press('Enter');
  const messages = page.getByTestId('messages');
  await messages.getByText('the logs show upstream timeouts to payments-gateway.').waitFor({ timeout: WAIT_MS });

  const sent = providerRequests(dir);
  assert.equal(sent.length, 4, `the provider was asked ${sent.length} times`);
  const offered = (sent[0].body.tools ?? []).map((tool) => tool.function?.name);
  for (const name of GRAFANA_TOOL_NAMES) assert.ok(offered.includes(name), `${name} was not offered: ${offered}`);

  const datasources = JSON.parse(toolMessages(sent[1]).call_ds);
  assert.equal(datasources.success, true, JSON.stringify(datasources));
  assert.deepEqual(
    datasources.data.map((source) => [source.uid, source.type]),
    [
      ['prom-main', 'prometheus'],
      ['loki-main', 'loki'],
    ],
  );

  const series = JSON.parse(toolMessages(sent[2]).call_prom);
  assert.equal(series.success, true, JSON.stringify(series));
  assert.equal(series.query, PROMQL);
  assert.equal(series.data.type, 'TIMESERIES');
  const values = series.data.timeseries.labeled_metric_timeseries.flatMap((s) => s.datapoints.map((p) => p.value));
  for (const value of [12.5, 14.25, 31.75, 9.5, 28.5]) assert.ok(values.includes(value), `${value} missing from ${values}`);

  const logs = toolMessages(sent[3]).call_loki;
  const parsedLogs = JSON.parse(logs);
  assert.equal(parsedLogs.success, true, logs);
  assert.equal(parsedLogs.query, LOGQL);
  assert.match(logs, /upstream timeout talking to payments-gateway/);
  assert.match(logs, /retry budget spent for payments-gateway/);

  // What reached Grafana: the key as a bearer token, both queries in Grafana's form.
  const grafanaRequests = grafana.requests();
  assert.ok(grafanaRequests.length >= 3, JSON.stringify(grafanaRequests));
  for (const request of grafanaRequests) assert.equal(request.headers.authorization, `Bearer ${GRAFANA_KEY}`);
  const queries = grafanaRequests
    .filter((request) => request.method === 'POST' && request.url.startsWith('/api/ds/query'))
    .map((request) => (typeof request.body === 'string' ? JSON.parse(request.body) : request.body).queries[0]);
  assert.equal(queries.length, 2);
  assert.equal(queries[0].expr, PROMQL);
  assert.equal(queries[0].datasource.uid, 'prom-main');
  assert.equal(queries[1].datasource.uid, 'loki-main');
  assert.equal(queries[1].datasource.type, 'loki');
});

test('the tool cards show the series as a chart and the log lines as rows', async () => {
  await page.waitForURL((url) => /^\/investigations\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: WAIT_MS });
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: WAIT_MS });
  const promCard = toolCard(page, 'grafana.promql_query');
  const logsCard = toolCard(page, 'grafana.loki_datasource_query');
  const logLine = 'upstream timeout talking to payments-gateway';

  for (const [holder, shown] of [
    [promCard, '31.75'],
    [logsCard, logLine],
  ]) {
    await holder.getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
    await expandCard(holder);
    await holder.getByRole('group', { name: 'Output view' }).waitFor();
    // The whole answer, as JSON.
    await holder.getByRole('button', { name: 'JSON' }).click();
    await holder.getByText(shown).first().waitFor({ timeout: WAIT_MS });
    await holder.getByRole('button', { name: 'AUTO' }).click();
  }

  // AUTO reads the toolkit result inside each answer: the series as a chart...
  await promCard.getByText('Timeseries Data (', { exact: false }).first().waitFor({ timeout: WAIT_MS });
  await promCard.getByTestId('series-chart').first().locator('svg').first().waitFor({ timeout: WAIT_MS });
  assert.equal(await promCard.getByText('Structured Data:').count(), 0);
  // ...and the log lines as rows of a table.
  await logsCard.getByText('Table Data (', { exact: false }).first().waitFor({ timeout: WAIT_MS });
  await logsCard.getByRole('cell', { name: logLine, exact: true }).waitFor({ timeout: WAIT_MS });
  assert.equal(await logsCard.getByText('Structured Data:').count(), 0);

  // The heading near the top of the view (clear of the page's title bar), the chart below it.
  await scrollNearTop(promCard.getByText('Timeseries Data (', { exact: false }).first());
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, 'grafana-tool-outputs.png') });
  await logsCard.getByRole('cell', { name: logLine, exact: true }).scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(SCREENSHOTS, 'grafana-tool-outputs-logs.png') });
});

test('the API key shows in no output of the shell or the worker', async () => {
  // The worker's lines of the run are in: it logged each tool it ran.
  assert.match(shellOutput(), /grafana/i);
  assert.equal(shellOutput().includes(GRAFANA_KEY), false, 'the Grafana API key reached the shell or worker output');
});
