// Shared helpers for the browser scenarios.
//
// playwright-core is a dev dependency of the interface, so it is loaded from
// ui/node_modules; run `npm ci` in ui/ first. The browser is the system
// Chromium: playwright never downloads one here.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

/** The repository, the shell under test and where scenarios leave their screenshots. */
export const REPO = fileURLToPath(new URL('../..', import.meta.url));
export const SHELL_BIN = process.env.MORVANE_BIN ?? join(REPO, 'build/test/shell/morvane');
export const SCREENSHOTS = process.env.MORVANE_SCREENSHOTS ?? join(REPO, 'build/test/screenshots');

/** Generous bound for the vendor scenarios' waits; nothing asserts how long a step takes. */
export const WAIT_MS = 90_000;

/**
 * Ends what a scenario started, in this order: the browser, the fake
 * provider (its standard input closed), the vendor fakes (`stop()`, awaited),
 * the shell (SIGTERM, then its exit awaited) and the scenario's directory.
 * Every member may be missing when the scenario's set-up failed half-way.
 */
export async function endScenario({ browser, provider, fakes = [], shell, shellExit, dir }) {
  await browser?.close();
  provider?.stdin.end();
  for (const fake of fakes) await fake?.stop();
  if (shell && shell.exitCode === null && shell.signalCode === null) {
    shell.kill('SIGTERM');
    await shellExit;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
}

export const CHROMIUM_PATH = '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * Launches headless Chromium and resolves to a playwright Browser.
 *
 * Each launch gets a fresh temporary profile directory, which playwright
 * creates itself and removes when the browser is closed (`browser.close()`),
 * so no `--user-data-dir` is passed here. `extraArgs` are appended to the
 * standard flags; other playwright launch options pass through.
 */
export async function launchChromium({ extraArgs = [], ...options } = {}) {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    headless: true,
    ...options,
    executablePath: CHROMIUM_PATH,
    args: [...CHROMIUM_ARGS, ...extraArgs],
  });
}

/** Resolves once the shell has printed its address and sign-in link. */
export function waitForAnnouncement(child) {
  return new Promise((resolve, reject) => {
    let out = '';
    const onData = (chunk) => {
      out += chunk;
      const serving = out.match(/^Morvane is serving at (http:\/\/127\.0\.0\.1:\d+\/)\n/m);
      const signIn = out.match(/(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})\b/);
      if (serving && signIn) {
        child.stdout.off('data', onData);
        resolve({ address: serving[1], link: signIn[1] });
      }
    };
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', onData);
    child.once('exit', (code, signal) => reject(new Error(`the shell exited (${code ?? signal}) before serving: ${out}`)));
  });
}

/**
 * Gives a browser context the shell's access cookie straight from the token
 * file, so that a page can open any address first (the one-time link always
 * lands on "/").
 */
export async function signInWithTokenFile(context, address, tokenFile) {
  const { readFileSync } = await import('node:fs');
  const token = readFileSync(tokenFile, 'utf8').trim();
  await context.addCookies([
    { name: 'morvane_token', value: token, url: address, httpOnly: true, sameSite: 'Strict' },
  ]);
}

/** Spawns `bin --serve` on a free port with its data folder and token file in `dir`; its standard error goes to `stderr`. */
function spawnServed(bin, dir, env, stderr) {
  const shell = spawn(
    bin,
    ['--serve', '--port', '0', '--data-dir', join(dir, 'data'), '--token-file', join(dir, 'token')],
    { stdio: ['ignore', 'pipe', stderr], env: { MORVANE_TEST_PROGRAM_FOLDERS: 'PATH', ...process.env, ...env } },
  );
  const exit = new Promise((resolve) => shell.once('exit', (code, signal) => resolve({ code, signal })));
  return { shell, exit };
}

/**
 * Starts `bin --serve` on a free port with its data folder and token file in
 * `dir`, `env` added to this process's environment. Resolves once it serves
 * to {shell, exit (resolves to {code, signal}), address, link}.
 */
export async function startServedShell(bin, dir, env = {}) {
  const { shell, exit } = spawnServed(bin, dir, env, 'inherit');
  const { address, link } = await waitForAnnouncement(shell);
  return { shell, exit, address, link };
}

/**
 * Starts `bin --serve` like startServedShell, keeping everything the shell
 * (and the worker through it) writes on its two outputs. Resolves once it
 * serves to {shell, exit, address, output()}: output() gives what was written
 * so far.
 */
export async function startWatchedShell(bin, dir, env = {}) {
  const { shell, exit } = spawnServed(bin, dir, env, 'pipe');
  let output = '';
  shell.stderr.setEncoding('utf8');
  shell.stderr.on('data', (chunk) => {
    output += chunk;
  });
  const announced = waitForAnnouncement(shell);
  shell.stdout.on('data', (chunk) => {
    output += chunk;
  });
  const { address } = await announced;
  return { shell, exit, address, output: () => output };
}

/** Calls a shell command over a connection of the page's own, as the interface does. */
export function invokeFromPage(page, cmd, args = {}) {
  return page.evaluate(
    ([cmd, args]) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ipc`);
        ws.addEventListener('open', () => ws.send(JSON.stringify({ type: 'invoke', id: 1, cmd, args })));
        ws.addEventListener('message', (e) => {
          const message = JSON.parse(e.data);
          if (message.type !== 'result') return;
          ws.close();
          if (message.ok) resolve(message.value);
          else reject(new Error(message.error));
        });
        ws.addEventListener('error', () => reject(new Error('the /ipc connection failed')));
      }),
    [cmd, args],
  );
}

/**
 * Builds one of the interface's modules from its source (`source`, relative
 * to ui/src) with its imports, and loads it into the page's current document
 * as `window[globalName]`: a scenario then runs the interface's own code
 * against the real shell with page.evaluate.
 */
export async function loadUiModule(page, source, globalName) {
  const esbuild = require('esbuild');
  const built = await esbuild.build({
    entryPoints: [join(REPO, 'ui/src', source)],
    bundle: true,
    write: false,
    format: 'iife',
    globalName,
    platform: 'browser',
    target: 'es2022',
    logLevel: 'silent',
  });
  // Evaluated as a script's text, the bundle's top-level `var` stays local.
  await page.evaluate(`${built.outputFiles[0].text}\nwindow[${JSON.stringify(globalName)}] = ${globalName};`);
}

/**
 * Makes every document that `page` loads count the shell commands it sends
 * and the answers it gets, per command, in `window.__morvaneCalls`. Call it
 * before the first navigation. The counts belong to the document, so a
 * scenario can wait for what the page it sees has done, not an earlier one.
 */
export async function countPageCalls(page) {
  await page.addInitScript(() => {
    const calls = { sent: {}, answered: {} };
    window.__morvaneCalls = calls;
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        const waiting = new Map();
        this.addEventListener('message', (event) => {
          try {
            const message = JSON.parse(event.data);
            if (message.type !== 'result' || !waiting.has(message.id)) return;
            const cmd = waiting.get(message.id);
            waiting.delete(message.id);
            calls.answered[cmd] = (calls.answered[cmd] ?? 0) + 1;
          } catch {
            // not a frame of ours
          }
        });
        const send = this.send.bind(this);
        this.send = (data) => {
          try {
            const message = JSON.parse(data);
            if (message.type === 'invoke') {
              waiting.set(message.id, message.cmd);
              calls.sent[message.cmd] = (calls.sent[message.cmd] ?? 0) + 1;
            }
          } catch {
            // not a frame of ours
          }
          return send(data);
        };
      }
    };
  });
}

/**
 * Waits until the document in `page` has had `count` answers to `cmd`
 * (success or failure), as counted by countPageCalls.
 */
export async function waitForAnswers(page, cmd, { count = 1, timeout = 30_000 } = {}) {
  await page.waitForFunction(
    ([cmd, count]) => (window.__morvaneCalls?.answered[cmd] ?? 0) >= count,
    [cmd, count],
    { timeout },
  );
}

/**
 * The application starts the worker a second after it mounts, once per page
 * load. A scenario that stops the worker waits for that start first, or the
 * start may come after the stop and undo it.
 */
export function waitForWorkerAutostart(page) {
  return waitForAnswers(page, 'start_python_bridge');
}

/** The model settings as the settings page saves them: OpenAI, a test key. */
export const TEST_MODEL_SETTINGS = {
  provider: 'openai',
  apiKey: 'sk-test-1234567890',
  model: 'gpt-4.1',
  temperature: 0.7,
  maxTokens: 4096,
  debugMode: false,
};

/**
 * Opens the investigations page of a served shell as a user without an
 * account (and, when given, with `modelSettings` saved), and resolves once
 * the page shows and the worker it starts runs: {browser, page}.
 */
export async function openInvestigations(address, tokenFile, { viewport, modelSettings, timeout = 60_000 } = {}) {
  const browser = await launchChromium();
  const context = await browser.newContext({ viewport: viewport ?? { width: 1050, height: 900 } });
  await signInWithTokenFile(context, address, tokenFile);
  await context.addInitScript((settings) => {
    localStorage.setItem('skip_auth_preference', 'true');
    if (settings === null) return;
    localStorage.setItem(
      'persist:llmSettings',
      JSON.stringify({ settings: JSON.stringify(settings), _persist: JSON.stringify({ version: -1, rehydrated: true }) }),
    );
  }, modelSettings ?? null);
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err));
  await page.goto(new URL('/investigations', address).href);
  await page.getByText('Start a New Investigation', { exact: true }).waitFor({ timeout });

  const running = async () => (await invokeFromPage(page, 'python_bridge_status')).running === true;
  for (let i = 0; i < 120 && !(await running()); i += 1) await page.waitForTimeout(500);
  if (!(await running())) throw new Error('the worker did not start');
  return { browser, page };
}

/**
 * Starts the usual investigation scenario in `scenario.dir`, recording what
 * it starts in `scenario` as it goes so that endScenario(scenario) ends it
 * even when a step failed: the loopback fake provider with `responses`
 * (`provider`); the served shell with its data, XDG data and credentials
 * file in the directory and the provider as its model's address, `env`
 * added (`shell`, `shellExit`, `address`); the investigations page with the
 * test model settings (`browser`, `page`; `pageOptions` go to
 * openInvestigations). Resolves to `scenario`.
 */
export async function startInvestigationScenario(scenario, responses, { env = {}, ...pageOptions } = {}) {
  const { dir } = scenario;
  const fake = await startFakeProvider(dir, responses);
  scenario.provider = fake.process;
  const started = await startServedShell(SHELL_BIN, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`,
    ...env,
  });
  scenario.shell = started.shell;
  scenario.shellExit = started.exit;
  scenario.address = started.address;
  const opened = await openInvestigations(started.address, join(dir, 'token'), {
    modelSettings: TEST_MODEL_SETTINGS,
    timeout: WAIT_MS,
    ...pageOptions,
  });
  scenario.browser = opened.browser;
  scenario.page = opened.page;
  return scenario;
}

/**
 * Clicks, and resolves to the address of the tab the click opened and
 * whether that tab could reach back to the page; the tab is closed again.
 */
export async function tabOpenedBy(page, click, { timeout = 30_000 } = {}) {
  const opened = page.context().waitForEvent('page', { timeout });
  await click();
  const tab = await opened;
  await tab.waitForURL((u) => u.protocol === 'https:', { timeout });
  const address = tab.url();
  const hasOpener = await tab.evaluate(() => window.opener !== null);
  await tab.close();
  return { address, hasOpener };
}

/**
 * From now on, records in the page's current document the text (and the
 * accessible label) of every element matching `selector` as it appears or
 * changes. A message that goes
 * away by itself (a toast, a "Saved!" label) is then checked with
 * waitForRecorded, whether or not it is still shown when the check runs.
 */
export async function recordTexts(page, selector) {
  await page.evaluate((selector) => {
    const texts = new Set();
    window.__recordedTexts = texts;
    const scan = () => {
      for (const element of document.querySelectorAll(selector)) {
        texts.add(element.textContent);
        const label = element.getAttribute('aria-label');
        if (label) texts.add(label);
      }
    };
    window.__recordObserver?.disconnect();
    window.__recordObserver = new MutationObserver(scan);
    window.__recordObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
    scan();
  }, selector);
}

/** Waits until a text recorded by recordTexts contains `text`. */
export async function waitForRecorded(page, text, { timeout = 30_000 } = {}) {
  await page.waitForFunction(
    (text) => [...(window.__recordedTexts ?? [])].some((recorded) => recorded.includes(text)),
    text,
    { timeout },
  );
}

/**
 * The tool-call card of the tool shown as `name` (a registry name, or the
 * model's name for tools outside the agent's fixed table) among the page's messages.
 */
export function toolCard(page, name) {
  return page
    .getByTestId('messages')
    .getByTestId('tool-call')
    .filter({ has: page.getByText(`🛠 ${name}`, { exact: true }) })
    .first();
}

/**
 * Opens a tool-call card: clicks "Expand tool" unless the card is open
 * already (a card whose output is a chart or a table opens by itself).
 */
export async function expandCard(card, { timeout = WAIT_MS } = {}) {
  const expand = card.getByRole('button', { name: 'Expand tool' });
  const collapse = card.getByRole('button', { name: 'Collapse tool' });
  await expand.or(collapse).first().waitFor({ timeout });
  if (await expand.count()) await expand.click();
  await collapse.waitFor({ timeout });
}

/** Clicks `button`, whose action reloads `page`, and resolves once the reloaded page has loaded. */
export async function clickAndReload(page, button, { timeout = WAIT_MS } = {}) {
  const reloaded = page.waitForEvent('load', { timeout });
  await button.click();
  await reloaded;
}

/** The child processes of `shell` (a spawned shell), from the process tree: [{pid, command}]. */
export function shellChildren(shell) {
  const children = [];
  for (const task of readdirSync(`/proc/${shell.pid}/task`)) {
    const listed = readFileSync(`/proc/${shell.pid}/task/${task}/children`, 'utf8').trim();
    for (const pid of listed === '' ? [] : listed.split(/\s+/u).map(Number)) {
      children.push({ pid, command: readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ') });
    }
  }
  return children;
}

/** Types `text` into the investigation page's message box and sends it. */
export async function askInvestigation(page, text) {
  const input = page.getByLabel('Message');
  await input.fill(text);
  await input.press('Enter');
}

/**
 * Waits until the investigation run in `page` has ended and the page shows the
 * stored conversation again: messages built live carry "user_" and "ai_" ids,
 * the stored ones that replace them "loaded_".
 */
export async function waitForRunEnd(page, { timeout = 60_000 } = {}) {
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout });
  await page.waitForFunction(
    () =>
      document.querySelectorAll('[data-message-id^="loaded_"]').length > 0 &&
      document.querySelectorAll('[data-message-id^="user_"], [data-message-id^="ai_"]').length === 0,
    null,
    { timeout },
  );
}

/** Scrolls the element of `locator` near the top of its scrolling view, clear of the page's title bar. */
export async function scrollNearTop(locator) {
  await locator.evaluate((element) => {
    element.scrollIntoView({ block: 'start' });
    let scroller = element.parentElement;
    while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
    if (scroller) scroller.scrollTop -= 100;
  });
}

/** The JSON lines of `file` so far, parsed; none while it does not exist. */
function readJsonLines(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line));
}

/** The requests the fake provider started in `dir` has recorded so far. */
export const providerRequests = (dir) => readJsonLines(join(dir, 'requests.jsonl'));

/** The tool messages of one recorded provider request, by tool call id. */
export const toolMessages = (request) =>
  Object.fromEntries(
    (request.body.messages ?? []).filter((message) => message.role === 'tool').map((message) => [message.tool_call_id, message.content]),
  );

/** The tool answer for call `id` in the first of the recorded provider requests `sent` that carries it, parsed. */
export function toolAnswer(sent, id) {
  const request = sent.find((one) => id in toolMessages(one));
  if (!request) throw new Error(`no provider request carried the answer of ${id}`);
  return JSON.parse(toolMessages(request)[id]);
}

const FAKE_PROVIDER = fileURLToPath(new URL('../fakes/fake_provider.mjs', import.meta.url));

/**
 * Starts the loopback fake model provider in `dir` with its scripted
 * `responses`; resolves to {process, port} once it listens. It records the
 * requests in `dir`/requests.jsonl and ends when its standard input closes.
 */
export async function startFakeProvider(dir, responses) {
  const script = join(dir, 'script.json');
  writeFileSync(script, JSON.stringify({ idle_timeout_ms: 300_000, grace_ms: 60_000, responses }));
  const child = spawn('node', [FAKE_PROVIDER, script, join(dir, 'requests.jsonl')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line).port));
    child.once('exit', () => reject(new Error('the fake provider exited before listening')));
  });
  return { process: child, port };
}

const FAKE_VENDOR = fileURLToPath(new URL('../fakes/fake_vendor.mjs', import.meta.url));

/**
 * Starts the loopback vendor fake (tests/fakes/fake_vendor.mjs) with `script`
 * ({routes, tls?, ...}) in a fresh directory; resolves to {port, requests(),
 * stop()} once it listens. requests() gives the requests recorded so far
 * ({method, url, headers, body}); stop() ends it and removes its directory.
 */
export async function startFakeVendor(script) {
  const dir = mkdtempSync(join(tmpdir(), 'morvane-fake-vendor-'));
  const scriptPath = join(dir, 'script.json');
  const recordPath = join(dir, 'requests.jsonl');
  writeFileSync(scriptPath, JSON.stringify({ idle_timeout_ms: 300_000, ...script }));
  const child = spawn('node', [FAKE_VENDOR, scriptPath, recordPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line).port));
    child.once('exit', () => reject(new Error('the fake vendor exited before listening')));
  });
  return {
    port,
    requests: () => readJsonLines(recordPath),
    stop: () => {
      child.stdin.end();
      child.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Small PNG files made on the spot.

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** A solid-colour RGB PNG of `size`×`size` pixels. */
export function solidPng(size, [r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: size }, () => [r, g, b]).flat())]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(Buffer.concat(Array.from({ length: size }, () => row)))),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}
