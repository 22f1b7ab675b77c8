// Connecting data sources as a new user does, end to end: the real shell and
// worker in a temporary HOME, a loopback fake of Grafana and of a Kubernetes
// API server, the real kubectl with a kubeconfig of three contexts in that
// HOME, and a real PostgreSQL.
//
// "/integrations" lists nothing yet; "New Integration" shows the whole
// catalogue with every image loaded. Grafana refuses a wrong key and takes the
// right one; the saved row, its key info, an update and a delete follow.
// Kubernetes lists the contexts and makes the chosen one current, and a
// choice whose test fails leaves the kubeconfig as it was. PostgreSQL is
// tested against the real server. "/connectors" configures, saves, tests and
// counts. No key or password shows in any output of the shell or worker.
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
  WAIT_MS,
  endScenario,
  clickAndReload,
  invokeFromPage,
  openInvestigations,
  startFakeVendor,
  startWatchedShell,
} from './lib.mjs';
import { startPostgres } from './postgres.mjs';

const WRONG_KEY = 'glsa_wrong_key_0000000000';
const RIGHT_KEY = 'glsa_right_key_1111111111';
const NEW_KEY = 'glsa_newer_key_2222222222';
const POSTGRES_PASSWORD = 'pg-secret-never-shown-77';
const SECRETS = [WRONG_KEY, RIGHT_KEY, NEW_KEY, POSTGRES_PASSWORD];

const CONTEXTS = ['dev-cluster', 'staging-cluster', 'prod-cluster'];

let dir;
let home;
let grafana;
let kubeApi;
let postgres;
let shell;
let shellExit;
let shellOutput;
let browser;
let page;
let address;

const kubeconfigPath = () => join(home, '.kube', 'config');
const currentContext = () => readFileSync(kubeconfigPath(), 'utf8').match(/^current-context: (.*)$/m)?.[1];
// The shell keeps the credentials file in its data folder.
const credentialsFile = () => readFileSync(join(dir, 'data', 'credentials.yaml'), 'utf8');

/** A kubeconfig whose contexts reach the fake API server under their own path prefix. */
function kubeconfig(port) {
  const clusters = CONTEXTS.map((name) => `- name: ${name}\n  cluster:\n    server: http://127.0.0.1:${port}/${name}\n`).join('');
  const contexts = CONTEXTS.map((name) => `- name: ${name}\n  context:\n    cluster: ${name}\n    user: tester\n`).join('');
  return `apiVersion: v1\nkind: Config\nclusters:\n${clusters}contexts:\n${contexts}current-context: dev-cluster\nusers:\n- name: tester\n  user:\n    token: kube-token\n`;
}

async function shot(name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  // Transitions are finished first: a button just enabled shows as it stays.
  await page.screenshot({ path: join(SCREENSHOTS, `connectors-${name}.png`), animations: 'disabled' });
}

async function open(path) {
  await page.goto(new URL(path, address).href);
}

const entryOf = async (id) => JSON.parse(await invokeFromPage(page, 'get_connector_credentials', { connectorType: id }));
const rowOf = (kind) => page.locator('tbody tr').filter({ hasText: kind });

before(async () => {
  // The kubeconfig in the temporary HOME is the one in use, as for a user without KUBECONFIG.
  delete process.env.KUBECONFIG;
  dir = mkdtempSync(join(tmpdir(), 'morvane-connectors-'));
  home = join(dir, 'home');
  mkdirSync(join(home, '.kube'), { recursive: true });

  grafana = await startFakeVendor({
    routes: {
      // The first test carries the wrong key, every later one the right key.
      'GET /api/datasources': [{ status: 401, json: { message: 'invalid API key' } }, { json: [] }],
    },
  });
  kubeApi = await startFakeVendor({
    routes: {
      'GET /dev-cluster/version': { json: { major: '1', minor: '32', gitVersion: 'v1.32.4' } },
      'GET /staging-cluster/version': { json: { major: '1', minor: '32', gitVersion: 'v1.32.4' } },
      'GET /prod-cluster/version': { status: 401, json: { kind: 'Status', status: 'Failure', message: 'Unauthorized', code: 401 } },
    },
  });
  writeFileSync(kubeconfigPath(), kubeconfig(kubeApi.port), { mode: 0o600 });
  postgres = await startPostgres(POSTGRES_PASSWORD);

  ({ shell, exit: shellExit, address, output: shellOutput } = await startWatchedShell(SHELL_BIN, dir, {
    HOME: home,
    XDG_DATA_HOME: join(dir, 'xdg'),
  }));
  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), {
    viewport: { width: 1050, height: 900 },
    timeout: WAIT_MS,
  }));
  page.on('dialog', (dialog) => dialog.accept());
});

after(() => endScenario({ browser, fakes: [grafana, kubeApi, postgres], shell, shellExit, dir }));

test('the catalogue shows 55 cards, the eleven that connect first, every image loaded', async () => {
  await open('/integrations');
  await page.getByText('No Integrations found. try changing the search keyword').waitFor({ timeout: WAIT_MS });
  await page.getByRole('button', { name: 'New Integration' }).first().click();
  await page.waitForURL(/\/integrations\/add/);

  const cards = page.getByTestId('integration-card');
  await cards.nth(54).waitFor();
  assert.equal(await cards.count(), 55);
  const connectable = await cards.evaluateAll((all) => all.map((card) => [...card.querySelectorAll('button')].some((b) => b.textContent === 'Connect')));
  assert.deepEqual(connectable, [...Array(11).fill(true), ...Array(44).fill(false)]);

  // Every tile is fetched and decoded: a missing file would answer the interface's page.
  await page.waitForFunction(() => [...document.images].every((image) => image.complete), null, { timeout: WAIT_MS });
  const broken = await page.evaluate(() => [...document.images].filter((image) => image.naturalWidth === 0).map((image) => image.src));
  assert.deepEqual(broken, []);
  await shot('catalogue');
});

test('Grafana refuses a wrong key, takes the right one and saves a row with masked key info', async () => {
  await page.getByTestId('integration-card').filter({ hasText: 'Grafana' }).getByRole('button', { name: 'Connect' }).click();
  await page.waitForURL(/\/integrations\/grafana$/);
  await page.getByPlaceholder('Enter grafana host').fill(`http://127.0.0.1:${grafana.port}`);
  const key = page.getByPlaceholder('Enter api key');
  await key.fill(WRONG_KEY);
  assert.equal(await key.getAttribute('type'), 'password');

  await page.getByRole('button', { name: 'Test Connection' }).click();
  const failed = page.getByRole('alert').filter({ hasText: 'Connection Failed' });
  await failed.waitFor({ timeout: WAIT_MS });
  const failure = await failed.innerText();
  assert.doesNotMatch(failure, /❌/);
  assert.match(failure, /grafana connection failed/);
  await shot('grafana-wrong-key');

  await key.fill(RIGHT_KEY);
  await page.getByRole('button', { name: 'Test Connection' }).click();
  const success = page.getByRole('status').filter({ hasText: 'Connection Successful' });
  await success.waitFor({ timeout: WAIT_MS });
  assert.match(await success.innerText(), /grafana connection successful for '/);
  assert.deepEqual(
    grafana.requests().filter((request) => request.url.endsWith('/api/datasources')).map((request) => request.headers.authorization),
    [`Bearer ${WRONG_KEY}`, `Bearer ${RIGHT_KEY}`],
  );

  await page.getByPlaceholder('Add tag...').fill('production');
  await page.getByPlaceholder('Add tag...').press('Enter');
  await clickAndReload(page, page.getByRole('button', { name: 'Save Credentials' }));
  assert.equal(typeof (await entryOf('grafana')).created_at, 'string');

  await open('/integrations');
  const row = rowOf('GRAFANA');
  await row.waitFor({ timeout: WAIT_MS });
  assert.deepEqual(await page.locator('thead th').allInnerTexts(), ['Integration', 'Tags', 'Created By', 'Created On', 'Actions']);
  assert.match(await row.innerText(), /production/);
  assert.match(await row.innerText(), /unknown/);

  await row.getByTitle('View connector keys info').click();
  const info = page.getByRole('dialog');
  await info.getByText('Grafana Host').waitFor({ timeout: WAIT_MS });
  const shown = await info.innerText();
  assert.match(shown, new RegExp(`\\*+${RIGHT_KEY.slice(-4)}`));
  assert.doesNotMatch(shown, new RegExp(RIGHT_KEY));
  assert.match(shown, /notes\s+\(empty\)/);
  await shot('grafana-key-info');
  await info.getByRole('button', { name: 'Close' }).first().click();
});

test('an update keeps created_at, and a delete removes the row and the entry', async () => {
  const before = await entryOf('grafana');
  await rowOf('GRAFANA').getByTitle('Edit connector keys').click();
  await page.getByRole('button', { name: 'Update Credentials' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByPlaceholder('Enter api key').fill(NEW_KEY);
  await dialog.getByPlaceholder('Enter grafana host').fill(`http://127.0.0.1:${grafana.port}`);
  await shot('grafana-update-dialog');
  await clickAndReload(page, dialog.getByRole('button', { name: 'Update', exact: true }));

  const updated = await entryOf('grafana');
  assert.equal(updated.apiKey, NEW_KEY);
  assert.equal(updated.created_at, before.created_at);
  assert.equal(updated.created_by, before.created_by);
  assert.notEqual(updated.updated_at, before.updated_at);
  assert.deepEqual(updated.tags, ['production']);

  // A display name of 10,000 characters with a right-to-left override: the
  // row and the dialog show it escaped and cut, the buttons stay on screen.
  const disguised = `prod \u202Etneilc-yrd\u202C ${'x'.repeat(10_000)}`;
  await invokeFromPage(page, 'save_connector_credentials', { connectorType: 'grafana', credentials: { ...updated, display_name: disguised } });
  await open('/integrations');
  assert.match(await rowOf('GRAFANA').innerText(), /prod \\u202Etneilc-yrd\\u202C x/);
  await rowOf('GRAFANA').getByTitle('Delete connector configuration').click();
  const confirm = page.getByRole('dialog');
  assert.match(await confirm.innerText(), /credentials for prod \\u202Etneilc-yrd\\u202C x+…\?/);
  const viewport = page.viewportSize();
  for (const name of ['Cancel', 'Delete']) {
    const box = await confirm.getByRole('button', { name, exact: true }).boundingBox();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height, `${name} at ${JSON.stringify(box)}`);
  }
  await shot('grafana-delete-long-name');
  await confirm.getByRole('button', { name: 'Delete', exact: true }).click();
  await page.getByText('No Integrations found. try changing the search keyword').waitFor({ timeout: WAIT_MS });
  assert.doesNotMatch(credentialsFile(), /grafana/);
});

test('the Kubernetes selector lists three contexts, and only a choice that passes its test stays current', async () => {
  await open('/integrations/kubernetes');
  const choices = page.getByRole('radiogroup', { name: 'Kubernetes contexts' });
  await choices.waitFor({ timeout: WAIT_MS });
  // kubectl lists the contexts by name.
  assert.deepEqual(await choices.locator('label .font-mono').allInnerTexts(), [...CONTEXTS].sort());
  assert.deepEqual(await choices.locator('label').filter({ hasText: 'Current' }).locator('.font-mono').allInnerTexts(), ['dev-cluster']);
  assert.equal(await choices.getByRole('radio', { name: /dev-cluster/ }).isChecked(), true);
  await shot('kubernetes-contexts');

  // The production context's server refuses the token: nothing is saved and dev stays current.
  await choices.getByRole('radio', { name: /prod-cluster/ }).check();
  await page.getByRole('button', { name: 'Save Credentials' }).click();
  const refused = page.getByRole('alert').filter({ hasText: 'Failed to Save' });
  await refused.waitFor({ timeout: WAIT_MS });
  assert.match(await refused.innerText(), /Authentication failed/);
  // Under the long form the outcome is brought into view.
  assert.ok(await refused.evaluate((box) => box.getBoundingClientRect().bottom <= window.innerHeight), 'the failure is in view');
  assert.equal(currentContext(), 'dev-cluster');
  assert.doesNotMatch(credentialsFile(), /kubernetes/);
  await shot('kubernetes-refused');

  await choices.getByRole('radio', { name: /staging-cluster/ }).check();
  await clickAndReload(page, page.getByRole('button', { name: 'Save Credentials' }));
  await open('/integrations');
  await rowOf('KUBERNETES').waitFor({ timeout: WAIT_MS });
  assert.equal(currentContext(), 'staging-cluster');
  assert.match(credentialsFile(), /context: "staging-cluster"/);
  await shot('integrations-kubernetes');
});

test('PostgreSQL tests against the real server', async () => {
  await open('/integrations/postgres');
  await page.getByPlaceholder('Enter host').fill('127.0.0.1');
  await page.getByPlaceholder('Enter port').fill(String(postgres.port));
  await page.getByPlaceholder('Enter database').fill('postgres');
  await page.getByPlaceholder('Enter username').fill('morvane');
  const password = page.getByPlaceholder('Enter password');

  await password.fill('not-the-password');
  await page.getByRole('button', { name: 'Test Connection' }).click();
  await page.getByRole('alert').filter({ hasText: 'Connection Failed' }).waitFor({ timeout: WAIT_MS });

  await password.fill(POSTGRES_PASSWORD);
  await page.getByRole('button', { name: 'Test Connection' }).click();
  await page.getByRole('status').filter({ hasText: 'Connection Successful' }).waitFor({ timeout: WAIT_MS });
  await shot('postgres-tested');
});

test('"/connectors" configures, saves and tests, and counts what is connected', async () => {
  await open('/connectors');
  const count = (label) => page.getByTestId(`count-${label}`);
  const grafanaCard = page.getByTestId('connector-grafana');
  await grafanaCard.getByRole('button', { name: 'Configure' }).waitFor({ timeout: WAIT_MS });
  // Kubernetes was saved above; nothing is tested yet.
  await page.waitForFunction(() => document.querySelector('[data-testid="count-configured"]')?.textContent === '1', null, { timeout: WAIT_MS });
  assert.equal(await count('connected').innerText(), '0');
  assert.equal(await count('total').innerText(), '11');

  await grafanaCard.getByRole('button', { name: 'Configure' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Grafana Host').fill(`http://127.0.0.1:${grafana.port}`);
  await dialog.getByLabel('API Key').fill(RIGHT_KEY);
  const saveButton = dialog.getByRole('button', { name: 'Save Credentials' });
  assert.ok(await saveButton.isEnabled(), 'the save button is enabled once every required field is filled');
  await shot('connectors-configure');
  await saveButton.click();
  await dialog.waitFor({ state: 'detached', timeout: WAIT_MS });
  assert.equal((await entryOf('grafana')).apiKey, RIGHT_KEY);
  assert.equal(await count('configured').innerText(), '2');

  await grafanaCard.getByRole('button', { name: 'Test Connection' }).click();
  await grafanaCard.getByRole('status').filter({ hasText: 'Connection Successful' }).waitFor({ timeout: WAIT_MS });
  const kubernetesCard = page.getByTestId('connector-kubernetes');
  await kubernetesCard.getByRole('button', { name: 'Test Connection' }).click();
  await kubernetesCard.getByRole('status').filter({ hasText: 'Connection Successful' }).waitFor({ timeout: WAIT_MS });
  assert.match(await kubernetesCard.innerText(), /context: staging-cluster, server: v1\.32\.4/);
  assert.equal(await count('connected').innerText(), '2');
  await shot('connectors-tested');
});

test('no key or password shows in the output of the shell or worker', () => {
  const output = shellOutput();
  for (const secret of SECRETS) assert.ok(!output.includes(secret), `a secret shows in the output`);
});
