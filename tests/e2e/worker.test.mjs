// The debug page's worker controls in a real browser, against the real shell
// and the real worker: the worker the shell starts at launch, then status,
// start, ping, toolkit status and stop, and the worker's log lines relayed as
// "bridge-log" events to a second connection that the page opens itself.
//
// The steps share one shell and one page and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  countPageCalls,
  invokeFromPage,
  launchChromium,
  shellChildren,
  signInWithTokenFile,
  startWatchedShell,
  waitForWorkerAutostart,
} from './lib.mjs';
import { SHELL_BIN } from './lib.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const shellBin = SHELL_BIN;

// Generous bounds for waiting; nothing here asserts how long a step takes.
const WAIT_MS = 30_000;

let dir;
let shell;
let shellExit;
let shellOutput;
let browser;
let page;


/** The log lines the page shows, without time stamps, newest first. */
async function logTexts() {
  const lines = await page.getByTestId('log-lines').locator('li').allTextContents();
  return lines.map((line) => line.replace(/^\[[^\]]+\] /, ''));
}

/** Clears the page's log, so that it holds only what `button` brings, and clicks it. */
async function press(button) {
  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  await page.getByRole('button', { name: button, exact: true }).click();
}

/** Waits until a line of the page's log matches `pattern`, then returns the log. */
async function waitForLog(pattern) {
  await page.waitForFunction(
    (source) => {
      const wanted = new RegExp(source, 'u');
      return [...document.querySelectorAll('[data-testid="log-lines"] li')].some((li) =>
        wanted.test(li.textContent.replace(/^\[[^\]]+\] /, '')),
      );
    },
    pattern.source,
    { timeout: WAIT_MS },
  );
  return logTexts();
}

/** The worker group's last result, read back from its JSON. */
async function workerResult() {
  return JSON.parse(await page.getByTestId('worker-result').textContent());
}

const STATUS_DONE = /^(✅ Worker bridge status retrieved successfully|❌ Worker bridge test failed: .*)$/;
const STATUS_LINES = ['✅ Worker bridge status retrieved successfully', '🐍 Testing Worker bridge connection...'];

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-worker-'));
  const started = await startWatchedShell(shellBin, dir);
  shell = started.shell;
  shellExit = started.exit;
  shellOutput = started.output;
  const { address } = started;
  browser = await launchChromium();
  const context = await browser.newContext();
  // The debug page starts nothing by itself, unlike the application: a
  // worker running before it asks was started by the shell.
  await signInWithTokenFile(context, address, join(dir, 'token'));
  page = await context.newPage();
  await page.goto(new URL('/debug', address).href);
  assert.equal(page.url(), new URL('/debug', address).href);
});

after(async () => {
  await browser?.close();
  if (shell && shell.exitCode === null && shell.signalCode === null) {
    shell.kill('SIGTERM');
    const stopped = await Promise.race([
      shellExit.then(() => true),
      new Promise((resolve) => setTimeout(resolve, WAIT_MS, false).unref()),
    ]);
    if (!stopped) {
      shell.kill('SIGKILL');
      await shellExit;
    }
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

/** Resolves once the shell has printed a line matching `pattern`; fails if it ends first. */
function waitForShellLine(pattern) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (!pattern.test(shellOutput())) return;
      shell.stdout.off('data', check);
      resolve();
    };
    shell.stdout.on('data', check);
    shellExit.then((status) => reject(new Error(`the shell ended (${JSON.stringify(status)}): ${shellOutput()}`)));
    check();
  });
}

test('the shell starts the worker at launch, before the page asks anything', async () => {
  await waitForShellLine(/^✅ Worker bridge started in .+ mode$/mu);
  assert.equal((await invokeFromPage(page, 'python_bridge_status')).running, true);
  // The steps below start from a stopped worker, as the debug page found it
  // before the shell started one at launch.
  assert.equal(await invokeFromPage(page, 'stop_python_bridge'), 'Worker bridge stopped successfully');
});

test('a second connection from the page subscribes to the worker log', async () => {
  const listenerId = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        window.bridgeLogs = [];
        const ws = new WebSocket(`ws://${location.host}/ipc`);
        window.bridgeLogSocket = ws;
        ws.addEventListener('open', () =>
          ws.send(JSON.stringify({ type: 'invoke', id: 1, cmd: 'plugin:event|listen', args: { event: 'bridge-log' } })),
        );
        ws.addEventListener('message', (e) => {
          const message = JSON.parse(e.data);
          if (message.type === 'result' && message.id === 1) {
            if (message.ok) resolve(message.value);
            else reject(new Error(message.error));
          } else if (message.type === 'event' && message.event === 'bridge-log') {
            window.bridgeLogs.push(message.payload);
          }
        });
        ws.addEventListener('error', () => reject(new Error('the /ipc connection failed')));
      }),
  );
  assert.equal(typeof listenerId, 'number');
});

test('Status reports a worker that is not running', async () => {
  await press('Status');
  assert.deepEqual(await waitForLog(STATUS_DONE), [...STATUS_LINES, '🗑️ Logs cleared']);
  const status = await workerResult();
  assert.equal(status.running, false);
  assert.equal(await page.getByTestId('worker-status').textContent(), 'success');
  assert.equal(await page.getByTestId('summary-worker').textContent(), 'success');
});

test('Start starts the worker, and the status that follows shows it running', async () => {
  await press('Start');
  const started = await waitForLog(/^(✅ Worker bridge start command successful|❌ Failed to start Worker bridge: .*)$/);
  assert.equal(started[1], '✅ Worker bridge start command successful', `the page logged: ${started.join(' | ')}`);
  assert.match(started[0], /^Result: ".+"$/);

  const checked = await waitForLog(STATUS_DONE);
  assert.deepEqual(checked.slice(0, 2), STATUS_LINES);
  const status = await workerResult();
  assert.equal(status.running, true);
  assert.equal(typeof status.pending_requests, 'number');
});

test('Ping is answered with pong', async () => {
  await press('Ping');
  const [result, ...texts] = await waitForLog(/^(✅ Ping successful|❌ Ping failed: .*)$/);
  assert.deepEqual(texts, ['✅ Ping successful', '🏓 Sending ping to Worker bridge...', '🗑️ Logs cleared'], result);
  assert.deepEqual(JSON.parse(result.replace(/^Result: /, '')), { status: 'ok', message: 'pong' });
  assert.deepEqual(await workerResult(), { status: 'ok', message: 'pong' });
});

test('Test SDK Status is answered by the worker', async () => {
  await press('Test SDK Status');
  const texts = await waitForLog(/^(✅ SDK status retrieved|❌ SDK status failed: .*)$/);
  assert.equal(texts[1], '✅ SDK status retrieved', `the page logged: ${texts.join(' | ')}`);
  assert.match(texts[0], /^Result: \{/);
  const sdk = await workerResult();
  assert.equal(typeof sdk, 'object');
});

test('Stop stops the worker, and the status that follows shows it stopped', async () => {
  await press('Stop');
  const stopped = await waitForLog(/^(✅ Worker bridge stopped|❌ Failed to stop Worker bridge: .*)$/);
  assert.equal(stopped[1], '✅ Worker bridge stopped', `the page logged: ${stopped.join(' | ')}`);

  const checked = await waitForLog(STATUS_DONE);
  assert.deepEqual(checked.slice(0, 2), STATUS_LINES);
  const status = await workerResult();
  assert.equal(status.running, false);
  assert.equal(status.pending_requests, 0);
});

test('the worker log reached the second connection as bridge-log events', async () => {
  await page.waitForFunction(
    () =>
      window.bridgeLogs.some((e) => e.source === 'system' && e.message.startsWith('Worker bridge started in')) &&
      window.bridgeLogs.some((e) => e.source === 'bridge' && e.message.includes('Morvane SDK Worker starting')),
    null,
    { timeout: WAIT_MS },
  );
  const events = await page.evaluate(() => window.bridgeLogs);
  for (const event of events) {
    assert.ok(['bridge', 'system'].includes(event.source), `unexpected source in ${JSON.stringify(event)}`);
    assert.equal(typeof event.message, 'string');
  }
  await page.evaluate(() => window.bridgeLogSocket.close());
});

test('a killed worker: the page says so and the next request works without a reload', async () => {
  assert.match(await invokeFromPage(page, 'start_python_bridge'), /^Worker bridge started successfully in .+ mode$/u);
  const app = await page.context().newPage();
  try {
    await app.addInitScript(() => localStorage.setItem('skip_auth_preference', 'true'));
    await countPageCalls(app);
    await app.goto(new URL('/investigations', page.url()).href);
    await app.getByText('Start a New Investigation', { exact: true }).waitFor({ timeout: WAIT_MS });
    // The application's own start comes first ("already running"): it must
    // not be the one that brings the worker back.
    await waitForWorkerAutostart(app);
    await app.evaluate(() => {
      window.loadedOnce = true;
    });
    const [worker, ...others] = shellChildren(shell);
    assert.ok(worker, 'the shell runs no worker');
    assert.deepEqual(others, [], 'the shell runs one child, its worker');
    // As an out-of-memory killer would.
    process.kill(worker.pid, 'SIGKILL');

    const banner = app.getByTestId('worker-stopped');
    await banner.waitFor({ timeout: WAIT_MS });
    assert.equal(
      await banner.locator('span').textContent(),
      'The Worker stopped (killed by signal 9, SIGKILL). The next request starts it again.',
    );
    assert.equal((await invokeFromPage(app, 'python_bridge_status')).running, false);

    // The next request is answered by a new worker; the line goes once it runs.
    assert.deepEqual(await invokeFromPage(app, 'call_python_bridge', { method: 'ping', params: {} }), {
      status: 'ok',
      message: 'pong',
    });
    await banner.waitFor({ state: 'detached', timeout: WAIT_MS });
    const [restarted] = shellChildren(shell);
    assert.ok(restarted && restarted.pid !== worker.pid, 'a new worker runs');
    assert.equal(await app.evaluate(() => window.loadedOnce), true, 'the page was not reloaded');
  } finally {
    await app.close();
  }
});

test('the shell exits cleanly on SIGTERM with the worker stopped', async () => {
  shell.kill('SIGTERM');
  assert.deepEqual(await shellExit, { code: 0, signal: null });
});
