// The settings page against the real shell: provider, key and model saved,
// kept across a reload, debug mode switched at once; and, where a page offers
// the attachment menu, two PNG images attached and stored by the shell.
//
// The steps share one shell and one browser context and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchChromium, recordTexts, solidPng, startServedShell, waitForRecorded } from './lib.mjs';
import { SCREENSHOTS, SHELL_BIN, WAIT_MS } from './lib.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const shellBin = SHELL_BIN;
const screenshots = SCREENSHOTS;

let dir;
let shell;
let shellExit;
let address;
let browser;
let page;
/** Errors the page did not handle; any one fails the scenario that caused it. */
const pageErrors = [];

// ---------------------------------------------------------------------------

async function waitForPath(pathname) {
  await page.waitForURL((url) => url.pathname === pathname, { timeout: WAIT_MS });
}

async function shot(name) {
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, `${name}.png`) });
}

const providerSelect = () => page.getByLabel('Select Provider');
const modelSelect = () => page.getByLabel('Model', { exact: true });
const keyField = () => page.getByLabel(/^API Key for/);
const status = () => page.getByTestId('settings-status');
const selectedText = (select) => select.evaluate((el) => el.selectedOptions[0]?.textContent);

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-settings-'));
  const started = await startServedShell(shellBin, dir, { XDG_DATA_HOME: join(dir, 'xdg') });
  shell = started.shell;
  shellExit = started.exit;
  const announced = started;
  address = announced.address;
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1050, height: 900 } });
  page = await context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err));
  await page.goto(announced.link);
  await waitForPath('/sign-up');
  await page.getByRole('button', { name: 'Continue without signup' }).click();
  await waitForPath('/investigations');
});

after(async () => {
  await browser?.close();
  if (shell && shell.exitCode === null && shell.signalCode === null) {
    shell.kill('SIGKILL');
    await shellExit;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a fresh installation offers OpenAI with GPT-4.1 and saves nothing without a key', async () => {
  await page.goto(new URL('/settings', address).href);
  await page.getByRole('heading', { name: 'Settings' }).waitFor({ timeout: WAIT_MS });
  assert.equal(await selectedText(providerSelect()), 'OpenAI (GPT)');
  assert.equal(await selectedText(modelSelect()), 'GPT-4.1 (1M context)');
  assert.equal(await keyField().inputValue(), '');
  assert.equal(await status().textContent(), 'All changes saved');
  assert.equal(await page.getByRole('button', { name: 'Save API Key' }).isDisabled(), true);
  await keyField().fill('   ');
  assert.equal(await page.getByRole('button', { name: 'Save API Key' }).isDisabled(), true);
});

test('provider, model and key are saved and still there after a reload', async () => {
  await providerSelect().selectOption({ label: 'Anthropic (Claude)' });
  assert.equal(await keyField().inputValue(), '');
  assert.equal(await selectedText(modelSelect()), 'Claude Sonnet 4.5 (200K context)');
  await page.getByText('Default Model: Claude Sonnet 4.5 (200K context)').waitFor();
  await modelSelect().selectOption({ label: 'Claude 3.7 Sonnet (200K context)' });
  await keyField().fill('sk-ant-e2e-key');
  assert.equal(await status().textContent(), 'Unsaved changes');
  await shot('settings-unsaved');

  // "Saved!" is shown for two seconds: record it rather than race that.
  await recordTexts(page, 'button');
  await page.getByRole('button', { name: 'Save API Key' }).click();
  await waitForRecorded(page, 'Saved!');
  assert.equal(await status().textContent(), 'All changes saved');
  await page.getByRole('button', { name: 'Save API Key' }).waitFor({ timeout: WAIT_MS });

  await page.reload();
  await page.getByRole('heading', { name: 'Settings' }).waitFor({ timeout: WAIT_MS });
  assert.equal(await selectedText(providerSelect()), 'Anthropic (Claude)');
  assert.equal(await selectedText(modelSelect()), 'Claude 3.7 Sonnet (200K context)');
  assert.equal(await keyField().inputValue(), 'sk-ant-e2e-key');
  assert.equal(await keyField().getAttribute('type'), 'password');
  await page.getByRole('button', { name: 'Show API key' }).click();
  assert.equal(await keyField().getAttribute('type'), 'text');
  await page.getByRole('button', { name: 'Hide API key' }).click();

  const stored = await page.evaluate(() => JSON.parse(JSON.parse(localStorage.getItem('persist:llmSettings')).settings));
  assert.deepEqual(stored, {
    provider: 'anthropic',
    apiKey: 'sk-ant-e2e-key',
    model: 'claude-3-7-sonnet-latest',
    temperature: 0.7,
    maxTokens: 4096,
    debugMode: false,
  });
  await shot('settings');
});

test('"Enable debug mode" shows the debug log panel at once and is kept', async () => {
  assert.equal(await page.getByTestId('debug-log-panel').count(), 0);
  await page.getByLabel('Enable debug mode').check();
  await page.getByTestId('debug-log-panel').waitFor();
  assert.equal(await status().textContent(), 'All changes saved');
  await shot('settings-debug');
  await page.reload();
  await page.getByTestId('debug-log-panel').waitFor({ timeout: WAIT_MS });
  assert.equal(await page.getByLabel('Enable debug mode').isChecked(), true);
  await page.getByLabel('Enable debug mode').uncheck();
  await page.waitForFunction(() => !document.querySelector('[data-testid="debug-log-panel"]'));
});

test('two PNG images attached on the investigation page are stored by the shell', async () => {
  await page.goto(new URL('/investigations', address).href);
  await page.getByTestId('sidebar').waitFor({ timeout: WAIT_MS });
  const attach = page.getByRole('button', { name: 'Attach file' });
  await attach.waitFor({ timeout: WAIT_MS });
  await attach.click();
  const chooser = page.waitForEvent('filechooser', { timeout: WAIT_MS });
  await page.getByRole('menuitem', { name: 'Images' }).click();
  const red = solidPng(8, [220, 40, 40]);
  const blue = solidPng(12, [40, 80, 220]);
  await (await chooser).setFiles([
    { name: 'red.png', mimeType: 'image/png', buffer: red },
    { name: 'blue.png', mimeType: 'image/png', buffer: blue },
  ]);
  await page.waitForFunction(
    () => document.querySelectorAll('li[data-status="success"]').length === 2,
    null,
    { timeout: WAIT_MS },
  );
  assert.equal(await page.getByRole('button', { name: 'Remove image' }).count(), 2);
  await shot('attachments');

  const folder = join(dir, 'data', 'image_uploads');
  assert.ok(existsSync(folder), 'the image folder is made');
  const stored = readdirSync(folder).map((name) => readFileSync(join(folder, name)));
  assert.equal(stored.length, 2);
  assert.deepEqual(
    stored.map((bytes) => bytes.length).sort((a, b) => a - b),
    [red.length, blue.length].sort((a, b) => a - b),
  );
});

test('refused images say why in a toast, and nothing is attached or thrown', async () => {
  // Toasts close by themselves: every one shown is recorded.
  await recordTexts(page, '[role="status"]');
  const input = page.getByTestId('image-file-input');
  const huge = Buffer.concat([solidPng(4, [0, 0, 0]), Buffer.alloc(12 * 1024 * 1024)]);
  for (const [file, text] of [
    [
      { name: 'report.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.7') },
      'report.pdf: This file type is not allowed. Only image files are accepted.',
    ],
    [
      { name: 'huge.png', mimeType: 'image/png', buffer: huge },
      `huge.png: File size ${(huge.length / 1048576).toFixed(2)}MB exceeds the maximum allowed size of 10.00MB`,
    ],
  ]) {
    // A 12 MB file takes a while to reach a busy page.
    await input.setInputFiles(file, { timeout: WAIT_MS });
    await waitForRecorded(page, text);
    await waitForRecorded(page, 'Image Upload Failed');
  }
  await shot('image-refused');
  // Only the two images attached before are there.
  assert.equal(await page.getByRole('button', { name: 'Remove image' }).count(), 2);
  assert.equal(readdirSync(join(dir, 'data', 'image_uploads')).length, 2);
  assert.deepEqual(pageErrors.map(String), []);
});
