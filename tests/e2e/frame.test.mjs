// The interface frame against the real shell and worker: first start through
// the sign-up page, the database gate, the automatic worker start, reloads,
// the sidebar's paged history with deletion, the history with the worker
// stopped, the version check against a loopback fake backend with the fake
// sign-in's token, and logout.
//
// The steps share one shell and one browser context and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { countPageCalls, launchChromium, invokeFromPage, startServedShell, waitForWorkerAutostart } from './lib.mjs';
import { SCREENSHOTS, SHELL_BIN } from './lib.mjs';

const shellBin = SHELL_BIN;
const screenshots = SCREENSHOTS;

const WAIT_MS = 30_000;
const SEEDED = 53;
const FAKE_EMAIL = 'oncall@example.com';

let dir;
let shell;
let shellExit;
let address;
let browser;
let context;
let page;
/** Commands the page sent over its IPC connections, in order. */
const sentCommands = [];

// ---------------------------------------------------------------------------
// A loopback stand-in for the hosted backend's version check.

const backend = { answer: { status: 200, body: { needs_upgrade: true, latest_version: '0.2.0' } }, requests: [] };
const backendServer = http.createServer((request, response) => {
  const cors = {
    'Access-Control-Allow-Origin': request.headers.origin ?? '*',
    'Access-Control-Allow-Headers': 'Authorization, Content-Type',
    'Access-Control-Allow-Methods': 'GET, OPTIONS',
  };
  if (request.method === 'OPTIONS') {
    response.writeHead(204, cors).end();
    return;
  }
  backend.requests.push({ url: request.url, authorization: request.headers.authorization ?? null });
  response.writeHead(backend.answer.status, { ...cors, 'Content-Type': 'application/json' });
  response.end(JSON.stringify(backend.answer.body));
});

function listenOnLoopback(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// ---------------------------------------------------------------------------


function path() {
  return new URL(page.url()).pathname;
}

async function waitForPath(pathname) {
  await page.waitForURL((url) => url.pathname === pathname, { timeout: WAIT_MS });
}

const historyItems = () => page.getByTestId('history-item');

async function shot(name) {
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, `${name}.png`) });
}

/** Nothing of the frame reaches past the window's edges, nor past the sidebar's. */
async function assertNothingOverflows() {
  const overflowing = await page.evaluate(() => {
    const { innerWidth, innerHeight } = window;
    const sidebar = document.querySelector('aside').getBoundingClientRect();
    const out = [];
    for (const el of document.querySelectorAll('aside, main, aside *, [data-slot="button"]')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      // Entries inside the scrolling history list may lie below its fold.
      if (el.closest('[data-testid="history-list"]')) continue;
      const box = el.closest('aside') && el.tagName !== 'ASIDE' ? sidebar : { left: 0, right: innerWidth, bottom: innerHeight };
      if (r.right > box.right + 0.5 || r.bottom > box.bottom + 0.5 || r.left < box.left - 0.5) {
        out.push(`${el.tagName.toLowerCase()}.${String(el.className?.baseVal ?? el.className)}`.slice(0, 120));
      }
    }
    return out;
  });
  assert.deepEqual(overflowing, []);
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-frame-'));
  // Anything found through the environment stays in the test folder too.
  const started = await startServedShell(shellBin, dir, { XDG_DATA_HOME: join(dir, 'xdg') });
  shell = started.shell;
  shellExit = started.exit;
  const announced = started;
  address = announced.address;
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1050, height: 900 } });
  page = await context.newPage();
  await countPageCalls(page);
  page.on('websocket', (ws) => {
    ws.on('framesent', ({ payload }) => {
      try {
        const message = JSON.parse(payload.toString());
        if (message.type === 'invoke') sentCommands.push(message.cmd);
      } catch {
        // not ours
      }
    });
  });
  const response = await page.goto(announced.link);
  assert.equal(response.status(), 200);
});

after(async () => {
  await browser?.close();
  backendServer.close();
  if (shell && shell.exitCode === null && shell.signalCode === null) {
    shell.kill('SIGKILL');
    await shellExit;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a cold start lands on /sign-up; continuing without an account opens /investigations', async () => {
  await waitForPath('/sign-up');
  assert.equal(await page.title(), 'Agent Tavrisel');
  await page.getByText('AI that understands your').waitFor();
  await page.getByText('Your Data Stays Local').waitFor();
  await shot('sign-up');

  await page.getByRole('button', { name: 'Continue without signup' }).click();
  await waitForPath('/investigations');
  assert.equal(await page.evaluate(() => localStorage.getItem('skip_auth_preference')), 'true');
  await page.getByTestId('sidebar').waitFor();
  await page.getByRole('button', { name: 'New chat' }).waitFor();
});

test('the worker is started once, and runs', async () => {
  // The page asks for its start a second after it mounts, also when the shell
  // already started the worker at launch: counted once that start is answered.
  await waitForWorkerAutostart(page);
  const started = async () => (await invokeFromPage(page, 'python_bridge_status')).running === true;
  for (let i = 0; i < 60 && !(await started()); i += 1) await page.waitForTimeout(500);
  assert.equal(await started(), true);
  assert.equal(sentCommands.filter((c) => c === 'start_python_bridge').length, 1);
});

test('a reload goes straight in, and a reload on /settings serves that page', async () => {
  await page.reload();
  await waitForPath('/investigations');
  await page.getByTestId('sidebar').waitFor();

  await page.goto(new URL('/settings', address).href);
  const response = await page.reload();
  assert.equal(response.status(), 200);
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
  assert.equal(path(), '/settings');
  assert.equal(await page.getByRole('link', { name: 'Settings' }).getAttribute('aria-current'), 'page');
});

test(`the sidebar lists ${SEEDED} seeded investigations, 50 at first, and deletes one`, async () => {
  for (let i = 0; i < SEEDED; i += 1) {
    await invokeFromPage(page, 'create_investigation', {
      userMessage: `Seeded investigation ${String(i).padStart(2, '0')}`,
      metadata: i === 0 ? { alert_ids: ['a1', 'a2', 'a3'] } : {},
    });
  }
  await page.goto(new URL('/investigations', address).href);
  await page.getByRole('button', { name: 'Load More' }).waitFor({ timeout: WAIT_MS });
  assert.equal(await historyItems().count(), 50);
  await shot('frame-history');
  await assertNothingOverflows();

  await page.getByRole('button', { name: 'Load More' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="history-item"]').length === n, SEEDED);
  assert.equal(await page.getByRole('button', { name: 'Load More' }).count(), 0);
  // The entry with three alerts shows just that counter.
  const withAlerts = historyItems().filter({ hasText: 'Seeded investigation 00' });
  assert.match(await withAlerts.textContent(), /🔔 3$/);

  const doomed = historyItems().first();
  const doomedTitle = await doomed.locator('span').first().textContent();
  await doomed.hover();
  await doomed.getByRole('button', { name: 'Delete investigation' }).click();
  await page.getByRole('dialog').getByText('Delete Investigation').waitFor();
  await shot('delete-dialog');
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="history-item"]').length === n, SEEDED - 1);
  assert.equal(await historyItems().filter({ hasText: doomedTitle }).count(), 0);

  const stored = await invokeFromPage(page, 'get_investigation_history', { limit: 100, offset: 0 });
  assert.equal(stored.investigations.length, SEEDED - 1);
});

test('collapsed, the sidebar narrows to icons and still fits the window', async () => {
  await page.getByRole('button', { name: 'Collapse sidebar' }).click();
  await page.getByRole('button', { name: 'Expand sidebar' }).waitFor();
  // The width is animated; look once it has settled.
  await page.waitForFunction(() => document.querySelector('aside').getBoundingClientRect().width === 64);
  await shot('frame-collapsed');
  await assertNothingOverflows();
  await page.getByRole('button', { name: 'Expand sidebar' }).click();
});

test('with the worker stopped, the history ends in its empty state after the retry', async () => {
  // This page load starts the worker by itself; stopping before that start
  // is answered would let it start again.
  await waitForWorkerAutostart(page);
  await invokeFromPage(page, 'stop_python_bridge');
  await page.getByRole('button', { name: 'Refresh investigation history' }).click();
  await page.getByText('No investigation history found').waitFor({ timeout: WAIT_MS });
  await page.getByText('Start a new investigation to see it here!').waitFor();
  assert.equal(await historyItems().count(), 0);
  await shot('history-empty');
});

test('the version check sends the fake sign-in token and shows Upgrade, a check mark, or nothing', async () => {
  const port = await listenOnLoopback(backendServer);
  await page.evaluate((base) => {
    localStorage.setItem('morvane:auth-mode', 'fake');
    localStorage.setItem('morvane:backend-base-url', base);
  }, `http://127.0.0.1:${port}`);

  await page.goto(new URL('/sign-in', address).href);
  await page.getByLabel('Work Email Address').fill(FAKE_EMAIL);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await waitForPath('/investigations');
  assert.equal(await page.evaluate(() => localStorage.getItem('skip_auth_preference')), null);

  await page.getByRole('button', { name: 'Upgrade', exact: true }).waitFor({ timeout: WAIT_MS });
  const checked = backend.requests.at(-1);
  assert.equal(checked.url, '/api/check_mac_app_version?current_version=0.1.2');
  assert.equal(checked.authorization, `Bearer fake.supabase.${FAKE_EMAIL}`);
  await shot('version-upgrade');
  await assertNothingOverflows();

  backend.answer = { status: 200, body: { needs_upgrade: false, latest_version: '0.1.2' } };
  await page.reload();
  await page.getByTestId('version-up-to-date').waitFor({ timeout: WAIT_MS });
  const before = backend.requests.length;
  await page.getByTestId('version-up-to-date').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="version-up-to-date"]'), null, { timeout: WAIT_MS });
  assert.ok(backend.requests.length > before, 'a click on the check mark checks again');

  backend.answer = { status: 503, body: { detail: 'maintenance' } };
  const asked = backend.requests.length;
  await page.reload();
  await page.getByTestId('sidebar').waitFor();
  while (backend.requests.length === asked) await page.waitForTimeout(100);
  await page.waitForFunction(() => !document.querySelector('[data-testid="version-checking"]'), null, { timeout: WAIT_MS });
  assert.equal(await page.getByTestId('version-up-to-date').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Upgrade', exact: true }).count(), 0);
});

test('logout returns to /sign-in, and the guard then asks for sign-up', async () => {
  await page.getByRole('button', { name: 'Logout' }).click();
  await waitForPath('/sign-in');
  await page.goto(new URL('/settings', address).href);
  await waitForPath('/sign-up');
});

test('the shell exits cleanly on SIGTERM', async () => {
  await browser.close();
  browser = null;
  shell.kill('SIGTERM');
  assert.deepEqual(await shellExit, { code: 0, signal: null });
});
