// The direct chat page against the real shell and a loopback fake of the
// model providers: a reply from each provider revealed word by word, a
// refused key, and the conversation back after the shell restarts with the
// same data directory. Then the debug log panel and the debug page with the
// real worker; the plans and security pages, whose links open in new tabs of
// the browser that shows the page (answered on the spot, nothing leaves the
// machine); and the chat page after an investigation has been opened.
//
// The steps share one shell (restarted once), one fake provider and one
// browser context, and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import {
  countPageCalls,
  invokeFromPage,
  launchChromium,
  signInWithTokenFile,
  tabOpenedBy,
  waitForAnnouncement,
  waitForWorkerAutostart,
} from './lib.mjs';
import { SCREENSHOTS, SHELL_BIN } from './lib.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const shellBin = SHELL_BIN;
const screenshots = SCREENSHOTS;

// Generous bounds for waiting; nothing here asserts how long a step takes.
const WAIT_MS = 30_000;

const OPENAI_REPLY = 'The payments cluster looks healthy: all twelve pods are ready and no restarts since noon.';
const ANTHROPIC_REPLY = 'Disk usage on db-primary is at 81 percent, mostly from WAL files.';
const GEMINI_REPLY = 'No alerts fired in the last hour.';
const LINKS_REPLY =
  'Follow [runbook](https://runbooks.example.com/disk) but not [script](javascript:alert(1)) nor [local](file:///etc/passwd).';

let dir;
let fake;
let recordFile;
let openerLog;
let shell;
let shellExit;
let address;
let browser;
let context;
let page;

// ---------------------------------------------------------------------------
// The fake provider

async function startFakeProvider() {
  const script = join(dir, 'provider-script.json');
  recordFile = join(dir, 'provider-requests.jsonl');
  writeFileSync(
    script,
    JSON.stringify({
      idle_timeout_ms: 300_000,
      grace_ms: 300_000,
      responses: [
        { kind: 'openai_chat', text: OPENAI_REPLY },
        { kind: 'anthropic_message', text: ANTHROPIC_REPLY },
        { kind: 'gemini_generate', text: GEMINI_REPLY },
        { kind: 'error', provider: 'openai', preset: 'unauthorized' },
        { kind: 'openai_chat', text: LINKS_REPLY },
      ],
    }),
  );
  fake = spawn(process.execPath, [join(repo, 'tests/fakes/fake_provider.mjs'), script, recordFile], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const [line] = await Promise.race([
    (async () => {
      for await (const l of createInterface({ input: fake.stdout })) return [l];
      return [null];
    })(),
    new Promise((_, reject) => fake.once('exit', () => reject(new Error('the fake provider exited')))),
  ]);
  return `http://127.0.0.1:${JSON.parse(line).port}`;
}

function providerRequests() {
  if (!existsSync(recordFile)) return [];
  return readFileSync(recordFile, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

// ---------------------------------------------------------------------------
// The shell

let providerUrl;

/** Starts the shell without a fixed port, so a restart finds the port it had before. */
async function startShell() {
  shell = spawn(shellBin, ['--serve', '--data-dir', join(dir, 'data'), '--token-file', join(dir, 'token')], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: {
      ...process.env,
      XDG_DATA_HOME: join(dir, 'xdg'),
      MORVANE_OPENAI_BASE_URL: `${providerUrl}/v1`,
      MORVANE_ANTHROPIC_BASE_URL: providerUrl,
      MORVANE_GEMINI_BASE_URL: providerUrl,
      MORVANE_OPENER_LOG: openerLog,
    },
  });
  shellExit = new Promise((resolve) => shell.once('exit', (code, signal) => resolve({ code, signal })));
  const announced = await waitForAnnouncement(shell);
  address = announced.address;
  return announced;
}

async function stopShell() {
  if (!shell || shell.exitCode !== null || shell.signalCode !== null) return;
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

// ---------------------------------------------------------------------------
// The page

const url = (path) => new URL(path, address).href;

async function shot(name) {
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, `${name}.png`) });
}

/** Stores LLM settings the way the interface persists them, then reloads. */
async function useSettings(settings) {
  await page.evaluate((settings) => {
    const stored = {
      settings: JSON.stringify({ temperature: 0.7, maxTokens: 4096, debugMode: false, ...settings }),
      _persist: JSON.stringify({ version: -1, rehydrated: true }),
    };
    localStorage.setItem('persist:llmSettings', JSON.stringify(stored));
  }, settings);
  await page.reload();
}

const box = () => page.getByPlaceholder('Ask me about your infrastructure, monitoring, or DevOps processes...');
// The text of each AI message, without the view's footer.
const aiContents = () => page.locator('[data-sender="ai"] [data-testid="ai-content"] [data-testid="markdown"]');

/**
 * Sends a message and returns every text the new assistant message showed,
 * in order, as watched by an observer set up before the send.
 */
async function chat(text) {
  // The page's module loads when the page is first opened.
  await page.getByTestId('chat-messages').waitFor({ timeout: WAIT_MS });
  const before = await page.locator('[data-sender="ai"]').count();
  await page.evaluate((before) => {
    window.revealed = [];
    const record = () => {
      const messages = document.querySelectorAll('[data-sender="ai"]');
      if (messages.length <= before) return;
      const text = messages[messages.length - 1].querySelector('[data-testid="ai-content"] [data-testid="markdown"]');
      const now = text ? text.textContent : '';
      if (window.revealed.at(-1) !== now) window.revealed.push(now);
    };
    window.revealObserver?.disconnect();
    window.revealObserver = new MutationObserver(record);
    window.revealObserver.observe(document.querySelector('[data-testid="chat-messages"]'), {
      subtree: true,
      childList: true,
      characterData: true,
    });
  }, before);
  await box().fill(text);
  await box().press('Enter');
  await page.waitForFunction(
    (before) => {
      const messages = document.querySelectorAll('[data-sender="ai"]');
      return messages.length > before && messages[messages.length - 1].dataset.streaming === 'false';
    },
    before,
    { timeout: WAIT_MS },
  );
  await page.getByRole('button', { name: 'Send message' }).waitFor();
  return page.evaluate(() => window.revealed.filter((t) => t !== ''));
}

/** Every shown text is the one before with one more word, ending with the whole reply. */
function assertRevealedWordByWord(revealed, reply) {
  const words = reply.split(' ');
  assert.ok(revealed.length >= 3, `only ${revealed.length} steps were seen: ${JSON.stringify(revealed)}`);
  assert.equal(revealed.at(-1), reply);
  let count = 0;
  for (const shown of revealed) {
    const n = shown.split(' ').length;
    assert.ok(n > count, `"${shown}" does not add to the text before it`);
    assert.equal(shown, words.slice(0, n).join(' '));
    count = n;
  }
}


// ---------------------------------------------------------------------------

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-chat-'));
  openerLog = join(dir, 'opened.txt');
  providerUrl = await startFakeProvider();
  const { link } = await startShell();
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1050, height: 900 } });
  // Outside addresses are answered here; no request leaves the machine.
  await context.route(/^https:\/\//, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>outside</title>' }),
  );
  page = await context.newPage();
  await countPageCalls(page);
  await page.goto(link);
  await page.waitForURL((u) => u.pathname === '/sign-up', { timeout: WAIT_MS });
  await page.getByRole('button', { name: 'Continue without signup' }).click();
  await page.waitForURL((u) => u.pathname === '/investigations', { timeout: WAIT_MS });
});

after(async () => {
  await browser?.close();
  await stopShell();
  fake?.stdin.end();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('an OpenAI reply is revealed word by word after the greeting', async () => {
  await page.goto(url('/chat'));
  await useSettings({ provider: 'openai', apiKey: 'sk-fake-openai', model: 'gpt-4.1' });
  await page
    .getByText("Hello! I'm Agent Tavrisel, your AI-powered DevOps assistant. How can I help you today?")
    .waitFor({ timeout: WAIT_MS });

  const revealed = await chat('How is the payments cluster?');
  assertRevealedWordByWord(revealed, OPENAI_REPLY);

  const [request] = providerRequests();
  assert.equal(request.path, '/v1/chat/completions');
  assert.equal(request.headers.authorization, 'Bearer sk-fake-openai');
  assert.equal(request.body.model, 'gpt-4.1');
  assert.deepEqual(request.body.messages, [{ role: 'user', content: 'How is the payments cluster?' }]);
  assert.equal(await page.getByTestId('user-content').last().textContent(), 'How is the payments cluster?');
});

test('Anthropic and Gemini answer through the same page', async () => {
  await useSettings({ provider: 'anthropic', apiKey: 'sk-ant-fake', model: 'claude-sonnet-4' });
  assertRevealedWordByWord(await chat('Why is the database disk filling up?'), ANTHROPIC_REPLY);

  await useSettings({ provider: 'gemini', apiKey: 'gem-fake-key', model: 'gemini-2.5-flash' });
  assertRevealedWordByWord(await chat('Any alerts lately?'), GEMINI_REPLY);

  const [, claude, gemini] = providerRequests();
  assert.equal(claude.path, '/v1/messages');
  assert.equal(claude.headers['x-api-key'], 'sk-ant-fake');
  assert.equal(claude.body.model, 'claude-sonnet-4');
  assert.equal(gemini.path, '/models/gemini-2.5-flash:generateContent');
  assert.equal(gemini.headers['x-goog-api-key'], 'gem-fake-key');
  assert.doesNotMatch(gemini.path, /key=/);
  await shot('chat');
});

test('a refused key shows the error text and the settings hint', async () => {
  await useSettings({ provider: 'openai', apiKey: 'sk-revoked', model: 'gpt-4.1' });
  await chat('Still there?');
  const shown = await aiContents().last().textContent();
  assert.match(shown, /^Error: API request failed with status 401 Unauthorized: \{.*Incorrect API key provided/s);
  // The text is shown as Markdown: the empty line becomes a new paragraph.
  assert.ok(shown.endsWith('Please check your API key in Settings.'), shown);
  assert.equal(providerRequests().length, 4);
});

test('the conversation is back after the shell restarts with the same data directory', async () => {
  // The page has written the conversation away before the shell goes.
  await page.waitForFunction(() => (localStorage.getItem('persist:conversations') ?? '').includes('Please check your API key'));
  const before = address;
  await stopShell();
  await startShell();
  assert.equal(address, before, 'the restarted shell serves at the address it had');
  await signInWithTokenFile(context, address, join(dir, 'token'));
  await page.goto(url('/chat'));

  await page.getByText('Any alerts lately?').waitFor({ timeout: WAIT_MS });
  const texts = await aiContents().allTextContents();
  assert.equal(texts.length, 5);
  assert.deepEqual(texts.slice(1, 4), [OPENAI_REPLY, ANTHROPIC_REPLY, GEMINI_REPLY]);
  assert.match(texts[4], /^Error: API request failed with status 401/);
  assert.equal(providerRequests().length, 4, 'nothing was sent again');
});

// ---------------------------------------------------------------------------
// Debug log panel and debug page

const panelLines = () => page.getByTestId('debug-log-line');

async function waitForPanelLine(text) {
  await page.getByTestId('debug-log-list').getByText(text, { exact: false }).first().waitFor({ timeout: WAIT_MS });
}

async function waitForPageLog(pattern) {
  await page.waitForFunction(
    (source) =>
      [...document.querySelectorAll('[data-testid="log-lines"] li')].some((li) =>
        new RegExp(source, 'u').test(li.textContent.replace(/^\[[^\]]+\] /, '')),
      ),
    pattern.source,
    { timeout: WAIT_MS },
  );
}

/** The colour family of a CSS colour, told by its hue and how colourful it is. */
function colourName(css) {
  const oklch = css.match(/^oklch\(([\d.]+) ([\d.]+) ([\d.]+)/);
  let chroma;
  let hue;
  if (oklch) {
    chroma = Number(oklch[2]);
    hue = Number(oklch[3]);
    if (chroma < 0.05) return 'grey';
  } else {
    const [r, g, b] = css.match(/[\d.]+/g).map(Number);
    const max = Math.max(r, g, b);
    const min = Math.min(r, g, b);
    if (max - min < 40) return 'grey';
    const d = max - min;
    hue = max === r ? 60 * (((g - b) / d) % 6) : max === g ? 60 * ((b - r) / d + 2) : 60 * ((r - g) / d + 4);
    if (hue < 0) hue += 360;
    // Roughly onto the oklch scale used below.
    hue = hue < 20 ? 25 : hue < 70 ? 80 : hue > 200 && hue < 260 ? 260 : hue;
  }
  if (hue < 45 || hue > 330) return 'red';
  if (hue < 110) return 'yellow';
  if (hue > 220 && hue < 300) return 'blue';
  return `hue ${hue}`;
}

test('with debug mode on, the panel colours lines by level and ignores other sources', async () => {
  await page.goto(url('/debug-testing'));
  await useSettings({ provider: 'openai', apiKey: 'sk-fake-openai', model: 'gpt-4.1', debugMode: true });
  await page.getByRole('heading', { name: 'Debug Testing' }).waitFor();
  await page.getByText('Debug Logs', { exact: true }).waitFor();
  // The page starts the worker as it loads; its notices must come before
  // the panel is cleared, or they join the lines counted below.
  await waitForWorkerAutostart(page);
  // The panel subscribes as it appears: send notices until one shows.
  for (let i = 0; i < 50 && (await panelLines().count()) === 0; i++) {
    await invokeFromPage(page, 'plugin:event|emit', {
      event: 'bridge-log',
      payload: { level: 'info', source: 'system', message: `panel ready ${i}` },
    });
    await page.waitForTimeout(100);
  }
  await page.getByRole('button', { name: 'Clear logs' }).click();

  for (const [level, source, message] of [
    ['error', 'bridge', 'ERROR connection refused'],
    ['warn', 'bridge', 'WARNING slow query'],
    ['info', 'system', 'plain notice'],
    ['debug', 'bridge', 'raw frame'],
    ['error', 'python', 'from another source'],
  ]) {
    await invokeFromPage(page, 'plugin:event|emit', { event: 'bridge-log', payload: { level, source, message } });
  }
  await waitForPanelLine('raw frame');
  // Only the lines sent here: the worker may add notices of its own.
  const sent = new Set(['ERROR connection refused', 'WARNING slow query', 'plain notice', 'raw frame', 'from another source']);
  const colours = (
    await panelLines().evaluateAll((lines) => lines.map((l) => [l.lastChild.textContent, getComputedStyle(l).color]))
  ).filter(([message]) => sent.has(message));
  const shown = await panelLines().count();
  assert.deepEqual(
    colours.map(([message, colour]) => [message, colourName(colour)]),
    [
      ['ERROR connection refused', 'red'],
      ['WARNING slow query', 'yellow'],
      ['plain notice', 'grey'],
      ['raw frame', 'blue'],
    ],
    JSON.stringify(colours),
  );

  await page.getByPlaceholder('Search logs...').fill('slow');
  assert.deepEqual(await panelLines().evaluateAll((ls) => ls.map((l) => l.lastChild.textContent)), ['WARNING slow query']);
  // The worker's own notices may still arrive after the lines were counted.
  const [, total] = (await page.getByTestId('debug-log-count').textContent()).match(/^1 \/ (\d+)$/) ?? [];
  await page.getByRole('button', { name: 'Clear search' }).click();
  assert.ok(Number(total) >= shown, `1 of at least ${shown}, not ${total}`);
});

test('the debug page buttons answer, and the panel shows the worker exit and start', async () => {
  await page.getByRole('button', { name: 'Test Backend' }).click();
  await waitForPageLog(/^✅ Backend connection successful$/);
  assert.equal(await page.getByTestId('backend-status').textContent(), 'success');
  assert.match(await page.getByTestId('backend-result').textContent(), /Debug Test/);

  await page.getByRole('button', { name: 'Get App Version' }).click();
  await waitForPageLog(/^✅ Basic Shell command working$/);

  await page.getByRole('button', { name: 'Ping', exact: true }).click();
  await waitForPageLog(/^(✅ Ping successful|❌ Ping failed: .*)$/);

  await page.getByRole('button', { name: 'Test SDK Status' }).click();
  await waitForPageLog(/^(✅ SDK status retrieved|❌ SDK status failed: .*)$/);

  // This page load starts the worker by itself a second after it opened; a
  // stop before that start is answered would be undone by it.
  await waitForWorkerAutostart(page);
  // Make sure it runs before stopping it.
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await waitForPageLog(/^(✅ Worker bridge start command successful|❌ Failed to start Worker bridge: .*already running.*)$/);
  await page.getByRole('button', { name: 'Clear logs' }).click();
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await waitForPageLog(/^✅ Worker bridge stopped$/);
  await waitForPanelLine('Worker bridge process exited');
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await waitForPageLog(/^✅ Worker bridge start command successful$/);
  await waitForPanelLine('Worker bridge started in');
  const started = panelLines().filter({ hasText: 'Worker bridge started in' }).first();
  assert.equal(await started.getAttribute('data-level'), 'info');
  await waitForPageLog(/^✅ Worker bridge status retrieved successfully$/);
  assert.equal(await page.getByTestId('summary-worker').textContent(), 'success');
  assert.equal(JSON.parse(await page.getByTestId('worker-result').textContent()).running, true);
  await shot('debug-panel');

  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  // A status check that a start or stop above scheduled may still come round
  // after the clear; nothing logged before the clear stays.
  const lateNotices = ['🐍 Testing Worker bridge connection...', '✅ Worker bridge status retrieved successfully'];
  const cleared = (await page.getByTestId('log-lines').locator('li').allTextContents()).map((l) =>
    l.replace(/^\[[^\]]+\] /, ''),
  );
  assert.deepEqual(
    cleared.filter((l) => !lateNotices.includes(l)),
    ['🗑️ Logs cleared'],
  );

  // Unticking debug mode in the panel closes it.
  await page.getByRole('checkbox', { name: 'Debug mode' }).click();
  await page.getByTestId('debug-log-panel').waitFor({ state: 'detached' });
});

// ---------------------------------------------------------------------------
// Plans and security

test('the plans page shows both plans, and its links open new tabs', async () => {
  await page.goto(url('/upgrade'));
  await page.getByRole('heading', { name: 'Upgrade to Crewline Plan' }).waitFor();
  for (const text of [
    'Unlock powerful team features, advanced integrations, and centralized management',
    'Perfect for using Morvane locally',
    'Mac app with local processing',
    'No collaboration features',
    'Current Plan',
    'Free to use locally',
    'Most Popular',
    '$99',
    '/month',
    'Includes 15 day trial',
    'Agent access on Slack/OpsGenie/PagerDuty/JIRA/Linear',
    'Advanced context sharing (wiki, service catalog, runbooks)',
    'Shared investigation workspace',
    'No credit card required',
  ]) {
    assert.equal(await page.getByText(text, { exact: true }).count(), 1, text);
  }
  await shot('plans');

  assert.deepEqual(await tabOpenedBy(page, () => page.getByRole('button', { name: 'Start Free Trial' }).click()), {
    address: 'https://app.morvane.dev/',
    hasOpener: false,
  });
  const pricing = page.getByRole('button', {
    name: 'Visit the pricing page to learn about all plans: Crewline, Business, and Enterprise',
  });
  assert.deepEqual(await tabOpenedBy(page, () => pricing.click()), {
    address: 'https://morvane.dev/pricing',
    hasOpener: false,
  });
  assert.equal(new URL(page.url()).pathname, '/upgrade');
});

test('the security page shows where data goes, and its links open new tabs', async () => {
  await page.goto(url('/security'));
  await page.getByRole('heading', { name: 'Security & Data Privacy' }).waitFor();
  for (const text of [
    'Your credentials, your chats and your data, all remain within your Mac App.',
    'Isolated Environment',
    'Local Data Storage',
    "Your credentials, your chats and your data, all remain within your Mac App when using your own AI provider's API keys.",
    'Local Processing',
    'How Your Data Flows',
    'Only analysis requests go to your chosen AI provider',
    'Data is not transmitted to Morvane servers',
  ]) {
    assert.equal(await page.getByText(text, { exact: true }).count(), 1, text);
  }
  await shot('security');

  const opened = [];
  for (const name of ['Learn more about Morvane Mac App security', 'Privacy Policy', 'Terms of Use']) {
    const { address, hasOpener } = await tabOpenedBy(page, () => page.getByRole('button', { name }).click());
    assert.equal(hasOpener, false, name);
    opened.push(address);
  }
  assert.deepEqual(opened, [
    'https://morvane.dev/mac-app#security',
    'https://morvane.dev/privacy',
    'https://morvane.dev/terms',
  ]);
  // Served to a browser, the page opens links itself: the shell's opener,
  // which would open them on the serving machine, is never asked.
  assert.equal(existsSync(openerLog), false);
});

// ---------------------------------------------------------------------------
// The chat page after the investigation pages

test('after an investigation is opened, the chat page keeps its conversation and sends, also after a reload', async () => {
  await page.goto(url('/investigations'));
  // The investigation store lives in the worker, which this page load starts.
  await waitForWorkerAutostart(page);
  const { investigation_id: id } = await invokeFromPage(page, 'create_investigation', {
    userMessage: 'Disk pressure on db-primary',
    metadata: {},
  });
  await page.getByRole('button', { name: 'Refresh investigation history' }).click();
  await page.getByTestId('history-item').filter({ hasText: 'Disk pressure on db-primary' }).click();
  await page.waitForURL((u) => u.pathname === `/investigations/${id}`, { timeout: WAIT_MS });
  // Opening it made it the active one, and that is kept across loads.
  await page.waitForFunction(
    (id) => {
      const stored = JSON.parse(localStorage.getItem('persist:conversations') ?? '{}');
      return stored.activeConversationId !== undefined && JSON.parse(stored.activeConversationId) === id;
    },
    id,
    { timeout: WAIT_MS },
  );

  await page.goto(url('/chat'));
  await useSettings({ provider: 'openai', apiKey: 'sk-fake-openai', model: 'gpt-4.1' });
  await page.getByText('Any alerts lately?').waitFor({ timeout: WAIT_MS });
  assert.equal(await aiContents().count(), 5, 'the conversation of before is shown');
  assert.equal(await page.getByRole('button', { name: 'Send message' }).isDisabled(), true);
  await box().fill('Where is the runbook?');
  assert.equal(await page.getByRole('button', { name: 'Send message' }).isDisabled(), false);
  await chat('Where is the runbook?');
  assert.equal(await aiContents().last().textContent(), 'Follow runbook but not script nor local.');
  assert.equal(providerRequests().length, 5);
  await shot('chat-after-investigation');
});

test('a link in a reply opens a new tab for a web address only', async () => {
  const reply = aiContents().last();
  // Neither of these opens anything: the next tab is the runbook's.
  await reply.getByText('script', { exact: true }).click();
  await reply.getByText('local', { exact: true }).click();
  assert.deepEqual(await tabOpenedBy(page, () => reply.getByText('runbook', { exact: true }).click()), {
    address: 'https://runbooks.example.com/disk',
    hasOpener: false,
  });
  assert.equal(context.pages().length, 1);
  assert.equal(new URL(page.url()).pathname, '/chat');
});
