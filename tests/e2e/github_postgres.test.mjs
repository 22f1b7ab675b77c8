// The GitHub and PostgreSQL tools end to end, as a new user meets them: the
// real shell, the real worker, the loopback fake provider, a loopback fake of
// GitHub on its fixed host (api.github.com, reached over HTTPS with a test CA
// through the HTTP client's development-only hooks) and a real PostgreSQL.
//
// Before any entry is saved the model is offered neither family's tools;
// GitHub and PostgreSQL entries saved through save_connector_credentials
// unlock them. An investigation then reads the repository's recent commits
// and the deploys table and answers, the provider's next requests carrying
// the commits and the rows, and the card shows the rows as a table. A write
// with read_only false waits for approval and, once approved, runs exactly
// once. No token or password shows in any output of the shell or worker, nor
// reaches the model.
//
// The steps share one shell, one page and one investigation, and run in order.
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
import { POSTGRES_USER, startPostgres } from './postgres.mjs';
import {
  ANSWER,
  COMMITS,
  DATABASE,
  DEPLOYS_TABLE,
  GITHUB_ORG,
  GITHUB_REPO,
  GITHUB_TOKEN,
  POSTGRES_PASSWORD,
  READ_QUERY,
  SECRETS,
  TOOL_NAMES,
  TURNS,
  WRITE_ANSWER,
  WRITE_QUERY,
  githubScript,
} from './github_postgres_fixtures.mjs';

const GREETING = 'No data stores are connected yet.';

let dir;
let provider;
let github;
let postgres;
let shell;
let shellExit;
let shellOutput;
let browser;
let page;

/** The rows of a PostgreSQL tool answer as {column: value} records. */
const tableRows = (answer) =>
  answer.data.table.rows.map((row) => Object.fromEntries(row.columns.map((column) => [column.name, column.value])));

const offeredTools = (request) => (request.body.tools ?? []).map((tool) => tool.function?.name);

const messages = () => page.getByTestId('messages');

const ask = (text) => askInvestigation(page, text);
const runEnded = () => waitForRunEnd(page, { timeout: WAIT_MS });

async function shot(name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-github-postgres-'));
  const certificates = join(dir, 'ca');
  const made = spawnSync('bash', [join(REPO, 'tests/fakes/make_test_ca.sh'), certificates, 'api.github.com']);
  assert.equal(made.status, 0, `make_test_ca.sh failed: ${made.stderr}`);
  const tls = { cert: join(certificates, 'server.pem'), key: join(certificates, 'server.key') };

  postgres = await startPostgres(POSTGRES_PASSWORD);
  postgres.sql(`CREATE DATABASE ${DATABASE}`);
  postgres.sql(DEPLOYS_TABLE, DATABASE);

  const fake = await startFakeProvider(dir, [{ kind: 'openai_stream', text: [GREETING] }, ...TURNS]);
  provider = fake.process;
  github = await startFakeVendor(githubScript(tls));

  let address;
  ({ shell, exit: shellExit, address, output: shellOutput } = await startWatchedShell(SHELL_BIN, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`,
    // Development builds only: trust the test CA and lead GitHub's host to the fake.
    MORVANE_TEST_CA_FILE: join(certificates, 'ca.pem'),
    MORVANE_TEST_CONNECT_TO: `api.github.com:443:127.0.0.1:${github.port}`,
  }));

  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), {
    viewport: { width: 1100, height: 1000 },
    modelSettings: TEST_MODEL_SETTINGS,
    timeout: WAIT_MS,
  }));
});

after(() => endScenario({ browser, provider, fakes: [github, postgres], shell, shellExit, dir }));

test('without entries the model is offered neither family; saved entries unlock both', async () => {
  await ask('What changed in payments-gateway?');
  await messages().getByText(GREETING).waitFor({ timeout: WAIT_MS });
  await page.waitForURL((url) => /^\/investigations\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: WAIT_MS });
  await runEnded();
  const [first] = providerRequests(dir);
  for (const name of TOOL_NAMES) assert.equal(offeredTools(first).includes(name), false, `${name} was offered without an entry`);

  for (const [connectorType, credentials] of [
    ['github', { token: GITHUB_TOKEN, org: GITHUB_ORG }],
    // The form gives the port as text, as a user types it.
    ['postgres', { host: '127.0.0.1', port: String(postgres.port), username: POSTGRES_USER, password: POSTGRES_PASSWORD, database: 'postgres' }],
  ]) {
    await invokeFromPage(page, 'save_connector_credentials', { connectorType, credentials });
  }
  assert.equal(await invokeFromPage(page, 'reload_credentials'), 'Credentials reloaded successfully');
});

test('an investigation reads the recent commits and the deploys table, and the model sees both', async () => {
  await ask('Which deploy broke payments-gateway?');
  await messages().getByText(ANSWER.slice(50)).waitFor({ timeout: WAIT_MS });
  await runEnded();

  const sent = providerRequests(dir);
  assert.equal(sent.length, 4, `the provider was asked ${sent.length} times`);
  for (const name of TOOL_NAMES) assert.ok(offeredTools(sent[1]).includes(name), `${name} was not offered: ${offeredTools(sent[1])}`);

  // The commits as GitHub sent them, the owner taken from the entry's organisation.
  const commits = toolAnswer(sent, 'call_commits');
  assert.equal(commits.success, true, JSON.stringify(commits));
  assert.equal(commits.owner, GITHUB_ORG);
  assert.equal(commits.repo, GITHUB_REPO);
  assert.deepEqual(commits.data.api_response.response_body.recent_commits, COMMITS);

  const [request, ...others] = github.requests();
  assert.equal(others.length, 0, JSON.stringify(others.map((one) => one.url)));
  assert.equal(request.headers.authorization, `Bearer ${GITHUB_TOKEN}`);
  assert.equal(request.headers.host, 'api.github.com');
  const url = new URL(request.url, 'https://api.github.com');
  assert.equal(url.pathname, `/repos/${GITHUB_ORG}/${GITHUB_REPO}/commits`);
  assert.equal(url.searchParams.get('sha'), 'main');
  const window = Date.parse(url.searchParams.get('until')) - Date.parse(url.searchParams.get('since'));
  assert.equal(window, 7 * 24 * 3_600_000, 'the seven days of the duration reach GitHub');

  // The rows of the real table, from the database the call named rather than the entry's.
  const deploys = toolAnswer(sent, 'call_deploys');
  assert.equal(deploys.success, true, JSON.stringify(deploys));
  assert.equal(deploys.database, DATABASE);
  assert.deepEqual(tableRows(deploys), [
    { id: '1', service: 'payments-gateway', version: 'v2.14.0', status: 'healthy' },
    { id: '2', service: 'payments-gateway', version: 'v2.14.1', status: 'degraded' },
    { id: '3', service: 'checkout', version: 'v5.2.0', status: 'healthy' },
  ]);
  // A 64-bit count, written as text in the toolkit's JSON form.
  assert.equal(Number(deploys.data.table.total_count), 3);
  assert.match(deploys.data.table.raw_query, new RegExp(`^Execute ${READ_QUERY} on ${DATABASE}$`));
});

test('the deploys card shows the rows as a table', async () => {
  const card = toolCard(page, 'postgresql_sql_query');
  await card.getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
  await expandCard(card);
  await card.getByRole('group', { name: 'Output view' }).waitFor({ timeout: WAIT_MS });
  for (const value of ['v2.14.1', 'degraded', 'checkout']) {
    await card.getByRole('cell', { name: value, exact: true }).first().waitFor({ timeout: WAIT_MS });
  }
  await card.getByRole('columnheader', { name: 'version' }).first().waitFor();
  assert.equal(await card.getByText('Structured Data:').count(), 0);
  await scrollNearTop(card);
  await shot('github-postgres-deploys-table');
});

test('a write waits for approval, and "Approve and Execute" runs it once', async () => {
  await ask('Record the rollback of payments-gateway.');
  const approve = page.getByRole('button', { name: 'Approve and Execute' });
  const pending = messages().getByTestId('tool-call').filter({ has: approve });
  await pending.getByTestId('approval-chip').filter({ hasText: 'PENDING' }).waitFor({ timeout: WAIT_MS });
  await runEnded();
  // After the reload from storage the call still waits, and the user can read the statement it would run.
  await pending.getByText('This tool call requires approval before execution.').waitFor({ timeout: WAIT_MS });
  assert.equal(await pending.count(), 1);
  await pending.getByRole('button', { name: /^Arguments:/ }).click();
  const argumentsPanel = page.getByRole('dialog', { name: 'Tool Arguments' });
  await argumentsPanel.getByText(WRITE_QUERY, { exact: false }).waitFor({ timeout: WAIT_MS });
  assert.equal(postgres.sql('SELECT count(*) FROM deploys', DATABASE), '3', 'the write ran before the decision');
  await pending.scrollIntoViewIfNeeded();
  await shot('github-postgres-approval-card');
  await argumentsPanel.getByRole('button', { name: 'Close arguments' }).click();

  await pending.getByRole('button', { name: 'Approve and Execute' }).click();
  await messages().getByText(WRITE_ANSWER).waitFor({ timeout: WAIT_MS });
  await runEnded();
  const written = messages().getByTestId('tool-call').filter({ has: page.getByTestId('approval-chip').filter({ hasText: 'APPROVED' }) });
  await written.first().waitFor({ timeout: WAIT_MS });
  assert.equal(await approve.count(), 0, 'a decided call still offers its buttons');

  // Exactly one row more in the real table: the approved statement ran once.
  assert.equal(postgres.sql('SELECT count(*) FROM deploys', DATABASE), '4');
  assert.equal(postgres.sql("SELECT status FROM deploys WHERE id = 4", DATABASE), 'rollback');

  const sent = providerRequests(dir);
  assert.equal(sent.length, TURNS.length + 1, `the provider was asked ${sent.length} times`);
  const result = toolAnswer(sent, 'call_rollback');
  assert.equal(result.success, true, JSON.stringify(result));
  assert.equal(result.query, WRITE_QUERY);
  assert.equal(result.database, DATABASE);
  await written.first().scrollIntoViewIfNeeded();
  await shot('github-postgres-approved');
});

test('no token or password shows in any output of the shell or the worker, nor reaches the model', async () => {
  // The worker's lines of the run are in: it logged the downstream query.
  assert.match(shellOutput(), /Playbook Task Downstream Request: Type -> Postgres/);
  for (const secret of SECRETS) assert.equal(shellOutput().includes(secret), false, 'a secret reached the shell or worker output');
  // Nor does the model see them: the connection is the worker's, not part of the tool answers.
  const toModel = JSON.stringify(providerRequests(dir).map((request) => request.body));
  for (const secret of SECRETS) assert.equal(toModel.includes(secret), false, 'a secret reached the provider');
});
