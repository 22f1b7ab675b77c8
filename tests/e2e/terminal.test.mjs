// The terminal page against the real shell and real pseudo-terminals: the
// first tab and its size, UTF-8 typed and shown, a resize reaching the
// shell, two tabs side by side, a shell's exit line, and closing a tab
// ending its shell process.
//
// The terminals run bash with an empty home, so nothing depends on the
// user's own shell set-up. The steps share one shell and one
// browser page and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchChromium, startServedShell, tabOpenedBy } from './lib.mjs';
import { SCREENSHOTS, SHELL_BIN } from './lib.mjs';

const shellBin = SHELL_BIN;
const screenshots = SCREENSHOTS;

// Generous bounds for waiting; nothing here asserts how long a step takes.
const WAIT_MS = 30_000;
const PROMPT = 'term$ ';

let dir;
let shell;
let shellExit;
let address;
let browser;
let page;
/** Commands the page sent, with their arguments, in order. */
const sent = [];

const url = (path) => new URL(path, address).href;

// ---------------------------------------------------------------------------
// Reading and typing

const view = (sessionId) => page.locator(`[data-testid="terminal-view"][data-session-id="${sessionId}"]`);

/** The rows the widget of a session shows, as text without trailing blanks. */
function screenRows(sessionId) {
  return view(sessionId).evaluate((el) =>
    [...el.querySelectorAll('.xterm-rows > div')].map((row) => row.textContent.replace(/\u00a0/g, ' ').trimEnd()),
  );
}

async function waitForRow(sessionId, test, what) {
  let rows = [];
  for (let i = 0; i < WAIT_MS / 100; i++) {
    rows = await screenRows(sessionId);
    const found = rows.find(test);
    if (found !== undefined) return found;
    await page.waitForTimeout(100);
  }
  assert.fail(`terminal ${sessionId} never showed ${what}:\n${rows.join('\n')}`);
}

/** Types a command line into the active terminal and presses Enter. */
async function run(command) {
  await page.keyboard.type(command);
  await page.keyboard.press('Enter');
}

let marker = 0;

/** The terminal's size as the shell sees it: [rows, cols]. */
async function sttySize(sessionId) {
  const tag = `S${++marker}`;
  await run(`echo ${tag}:$(stty size)`);
  const row = await waitForRow(sessionId, (r) => new RegExp(`^${tag}:\\d+ \\d+$`).test(r), `${tag}: and the size`);
  return row.slice(tag.length + 1).split(' ').map(Number);
}

/**
 * Waits for a new terminal's first prompt (the system's bash set-up picks
 * its look), then sets a plain one.
 */
/**
 * Waits until a session's widget has the keyboard: the page focuses a
 * terminal a moment after its tab is shown, and keys typed before that go
 * elsewhere.
 */
async function hasKeyboard(sessionId) {
  await page.waitForFunction(
    (id) => document.activeElement?.closest('[data-testid="terminal-view"]')?.dataset.sessionId === String(id),
    sessionId,
    { timeout: WAIT_MS },
  );
}

/** Clicks a session's tab and waits until its widget has the keyboard. */
async function switchTo(sessionId) {
  await page.getByRole('tab', { name: `Terminal ${sessionId + 1}` }).click();
  await hasKeyboard(sessionId);
}

async function ready(sessionId) {
  await waitForRow(sessionId, (r) => /[$#]$/.test(r), 'its first prompt');
  await hasKeyboard(sessionId);
  await run(`PS1='${PROMPT}'`);
  await waitForRow(sessionId, (r) => r === PROMPT.trimEnd(), 'the plain prompt');
}

/** The shell's process id in a terminal. */
async function shellPid(sessionId) {
  const tag = `P${++marker}`;
  await run(`echo ${tag}:$$`);
  const row = await waitForRow(sessionId, (r) => new RegExp(`^${tag}:\\d+$`).test(r), `${tag}: and the pid`);
  return Number(row.slice(tag.length + 1));
}

/** Lets the page lay out and run its resize observers. */
function settle() {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

/**
 * The viewport change that makes the widget fit `cols` × `rows`, worked out
 * from the widget's cell size and the room its container gives it, aiming at
 * the middle of a cell so rounding cannot tip it over.
 */
async function viewportFor(sessionId, cols, rows, current) {
  const m = await view(sessionId).evaluate((el, [c, r]) => {
    const screen = el.querySelector('.xterm-screen').getBoundingClientRect();
    const parent = getComputedStyle(el.querySelector('.xterm').parentElement);
    return {
      cellWidth: screen.width / c,
      cellHeight: screen.height / r,
      // The widget keeps room for its scroll bar.
      roomWidth: parseInt(parent.width) - 14,
      roomHeight: parseInt(parent.height),
    };
  }, [current[1], current[0]]);
  const size = page.viewportSize();
  return {
    width: size.width + Math.round((cols + 0.5) * m.cellWidth - m.roomWidth),
    height: size.height + Math.round((rows + 0.5) * m.cellHeight - m.roomHeight),
  };
}

/** Clicks `text` in the terminal row that shows exactly `line`. */
async function clickText(sessionId, line, text) {
  const [, cols] = await sttySize(sessionId);
  const rows = await screenRows(sessionId);
  const row = rows.findIndex((r) => r === line);
  assert.ok(row >= 0, `${line} is not shown`);
  const col = rows[row].indexOf(text) + 2;
  const box = await view(sessionId).locator('.xterm-screen').boundingBox();
  const x = box.x + ((col + 0.5) * box.width) / cols;
  const y = box.y + ((row + 0.5) * box.height) / rows.length;
  await page.mouse.move(x - 3, y);
  await page.mouse.move(x, y);
  // The pointer turns into a hand over a link.
  await view(sessionId).locator('.xterm-cursor-pointer').waitFor({ timeout: WAIT_MS });
  await page.mouse.click(x, y);
}

function processGone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (err) {
    return err.code === 'ESRCH';
  }
}

// ---------------------------------------------------------------------------

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-terminal-'));
  mkdirSync(join(dir, 'home'));
  const started = await startServedShell(shellBin, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    HOME: join(dir, 'home'),
    SHELL: '/bin/bash',
    HISTFILE: '/dev/null',
    LANG: 'C.UTF-8',
    LC_ALL: 'C.UTF-8',
    // Addresses the page asks to open are written here instead.
    MORVANE_OPENER_LOG: join(dir, 'opened.txt'),
  });
  shell = started.shell;
  shellExit = started.exit;
  const announced = started;
  address = announced.address;

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1050, height: 900 } });
  // Outside addresses are answered here; no request leaves the machine.
  await context.route(/^https:\/\//, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>outside</title>' }),
  );
  page = await context.newPage();
  page.on('websocket', (ws) => {
    ws.on('framesent', ({ payload }) => {
      try {
        const message = JSON.parse(payload.toString());
        if (message.type === 'invoke') sent.push({ cmd: message.cmd, args: message.args });
      } catch {
        // not ours
      }
    });
  });
  await page.goto(announced.link);
  await page.waitForURL((u) => u.pathname === '/sign-up', { timeout: WAIT_MS });
  await page.getByRole('button', { name: 'Continue without signup' }).click();
  await page.waitForURL((u) => u.pathname === '/investigations', { timeout: WAIT_MS });
});

after(async () => {
  await browser?.close();
  if (shell && shell.exitCode === null && shell.signalCode === null) {
    shell.kill('SIGTERM');
    await shellExit;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('"Terminal 1" opens at 80 × 24, and a viewport resize reaches the shell', async () => {
  await page.goto(url('/terminal'));
  await page.getByRole('tab', { name: 'Terminal 1' }).waitFor({ timeout: WAIT_MS });
  await ready(0);
  const spawns = sent.filter((m) => m.cmd === 'spawn_shell');
  assert.deepEqual(spawns.map((m) => m.args), [{ config: { cols: 80, rows: 24 } }]);

  // The widget fits the page at once; the shell sees the fitted size.
  const fitted = await sttySize(0);
  assert.equal(fitted[0], (await screenRows(0)).length);
  assert.ok(fitted[1] > 80, `${fitted[1]} columns at 1050 px`);

  // A viewport that fits 80 × 24 gives the shell 80 × 24 again.
  await page.setViewportSize(await viewportFor(0, 80, 24, fitted));
  await settle();
  assert.deepEqual(await sttySize(0), [24, 80]);
  assert.equal((await screenRows(0)).length, 24);

  // And back to the wider page.
  await page.setViewportSize({ width: 1050, height: 900 });
  await settle();
  assert.deepEqual(await sttySize(0), fitted);
});

test("typed UTF-8 reaches the shell and its output is shown intact", async () => {
  await run("printf 'abc é€\\n'");
  await waitForRow(0, (r) => r === 'abc é€', 'abc é€');
  assert.ok((await screenRows(0)).includes(`${PROMPT}printf 'abc é€\\n'`), 'the typed line is echoed as typed');
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, 'terminal-utf8.png') });

  // Enough three-byte characters, after one single-byte one, that the
  // shell's reads end inside some of them.
  await run(`printf 'x%s\\n' "$(printf '€%.0s' {1..6000})"; echo done-euros`);
  await waitForRow(0, (r) => r === 'done-euros', 'the end of the euros');
  const rows = await screenRows(0);
  const euroRows = rows.filter((r) => /^x?€+$/.test(r));
  assert.ok(euroRows.length >= 10, rows.join('\n'));
  assert.ok(!rows.some((r) => r.includes('\ufffd')), 'no character was cut in two');
});

test('two tabs work independently', async () => {
  await page.getByRole('button', { name: 'New Terminal' }).click();
  await page.getByRole('tab', { name: 'Terminal 2', selected: true }).waitFor({ timeout: WAIT_MS });
  await ready(1);
  assert.equal(await view(0).isVisible(), false);

  await run('cd /tmp && TAB=second && echo "in $TAB at $PWD"');
  await waitForRow(1, (r) => r === 'in second at /tmp', 'the second tab line');

  await switchTo(0);
  await run('echo "in ${TAB:-first} at $PWD"');
  await waitForRow(0, (r) => r === `in first at ${join(dir, 'home')}`, 'the first tab line');
  assert.ok(!(await screenRows(1)).some((r) => r.startsWith('in first')), 'the first tab wrote into the second');
  assert.ok(!(await screenRows(0)).some((r) => r.startsWith('in second')), 'the second tab wrote into the first');

  const first = await shellPid(0);
  await switchTo(1);
  const second = await shellPid(1);
  assert.notEqual(first, second);
  await run('ls --color=always / | head -n 5; echo "see https://example.com/runbook"');
  await waitForRow(1, (r) => r === 'see https://example.com/runbook', 'the link line');
  // Served to a browser, the link opens in a new tab of that browser.
  assert.deepEqual(
    await tabOpenedBy(page, () => clickText(1, 'see https://example.com/runbook', 'https://example.com/runbook')),
    { address: 'https://example.com/runbook', hasOpener: false },
  );
  assert.equal(existsSync(join(dir, 'opened.txt')), false, "the shell's opener is not asked");

  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, 'terminal-two-tabs.png') });
});

test('closing a tab ends its shell; exiting a shell shows its exit line', async () => {
  const pid = await shellPid(1);
  // A half-typed line is not run when the tab closes.
  await page.keyboard.type(`touch ${join(dir, 'half-typed')}`);
  await page.getByRole('button', { name: 'Close Terminal 2' }).click();
  await page.getByRole('tab', { name: 'Terminal 2' }).waitFor({ state: 'detached', timeout: WAIT_MS });
  assert.deepEqual(sent.filter((m) => m.cmd === 'kill_pty').map((m) => m.args), [{ sessionId: 1 }]);
  await page.getByRole('tab', { name: 'Terminal 1', selected: true }).waitFor();
  await hasKeyboard(0);
  for (let i = 0; i < WAIT_MS / 100 && !processGone(pid); i++) await page.waitForTimeout(100);
  assert.ok(processGone(pid), `the shell of the closed tab (${pid}) is still running`);
  assert.equal(existsSync(join(dir, 'half-typed')), false);

  const firstPid = await shellPid(0);
  assert.equal(processGone(firstPid), false, 'the other tab keeps its shell');
  await run('exit 3');
  await waitForRow(0, (r) => r === '[Process exited with code 3]', 'the exit line');

  await page.getByRole('button', { name: 'Close Terminal 1' }).click();
  await page.getByText('No terminal sessions').waitFor({ timeout: WAIT_MS });
  await page.getByRole('button', { name: 'Create Terminal' }).waitFor();
});
