// The loopback host in a real browser: the shell binary serves the built
// interface and headless Chromium signs in through the printed link, calls a
// command, receives events, and is refused where it has no access.
//
// The steps share one shell and one browser context and run in order: the
// first one signs the context in.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchChromium, startServedShell } from './lib.mjs';
import { SHELL_BIN } from './lib.mjs';

const shellBin = SHELL_BIN;

const GREETING = "Hello, Debug Test! You've been greeted from Shell!";

let dir;
let shell;
let shellExit;
let address; // http://127.0.0.1:PORT/
let link; // the one-time sign-in link
let port;
let browser;
let context;


/** Opens `url` in a new page of the signed-in context and resolves once the
 *  page's subscription to "debug-echo" has been confirmed by the shell. */
async function openListeningPage(url) {
  const page = await context.newPage();
  const subscribed = new Promise((resolve) => {
    page.on('websocket', (ws) => {
      const listenIds = new Set();
      const parse = (payload) => {
        try {
          return JSON.parse(payload.toString());
        } catch {
          return null;
        }
      };
      ws.on('framesent', ({ payload }) => {
        const message = parse(payload);
        if (message?.cmd === 'plugin:event|listen' && message.args?.event === 'debug-echo') listenIds.add(message.id);
      });
      ws.on('framereceived', ({ payload }) => {
        const message = parse(payload);
        if (message?.type === 'result' && message.ok && listenIds.has(message.id)) resolve();
      });
    });
  });
  await page.goto(url);
  await subscribed;
  return page;
}

/** A WebSocket upgrade to /ipc written by hand; resolves to the status. */
function upgradeStatus(headers) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1',
      port,
      path: '/ipc',
      agent: false,
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
        ...headers,
      },
    });
    request.on('upgrade', (response, socket) => {
      socket.destroy();
      resolve(response.statusCode);
    });
    request.on('response', (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on('error', reject);
    request.end();
  });
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-loopback-'));
  const started = await startServedShell(shellBin, dir);
  shell = started.shell;
  shellExit = started.exit;
  ({ address, link } = started);
  port = Number(new URL(address).port);
  browser = await launchChromium();
  context = await browser.newContext();
});

after(async () => {
  await browser?.close();
  if (shell && shell.exitCode === null && shell.signalCode === null) {
    shell.kill('SIGKILL');
    await shellExit;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the sign-in link lands on the interface, which reaches the shell', async () => {
  const token = new URL(link).searchParams.get('token');
  assert.equal(readFileSync(join(dir, 'token'), 'utf8'), `${token}\n`);
  assert.equal(statSync(join(dir, 'token')).mode & 0o777, 0o600);

  const page = await context.newPage();
  const response = await page.goto(link);
  assert.equal(response.status(), 200);
  // The link lands on "/"; the interface itself may already have moved on to its start page.
  assert.ok(page.url().startsWith(address), page.url());

  const [cookie] = (await context.cookies(address)).filter((c) => c.name === 'morvane_token');
  assert.ok(cookie, 'the browser holds the access cookie');
  assert.equal(cookie.value, token);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(cookie.path, '/');

  await page.goto(new URL('/debug', address).href);
  await page.getByRole('button', { name: 'Test Backend' }).click();
  const result = page.getByTestId('backend-result');
  await result.waitFor();
  assert.equal(JSON.parse(await result.textContent()), GREETING);
  await page.close();
});

test('a browser without the cookie is refused, also through the used link', async () => {
  const stranger = await browser.newContext();
  try {
    const page = await stranger.newPage();
    assert.equal((await page.goto(address)).status(), 403);
    assert.match(await page.textContent('body'), /Open the link that Morvane printed/);
    assert.equal((await page.goto(link)).status(), 403);
  } finally {
    await stranger.close();
  }
});

test('an event sent from one page reaches both open pages', async () => {
  const debugPage = new URL('/debug', address).href;
  const sender = await openListeningPage(debugPage);
  const receiver = await openListeningPage(debugPage);

  await sender.getByRole('button', { name: 'Send Test Event' }).click();
  for (const page of [sender, receiver]) {
    const item = page.getByTestId('event-item').first();
    await item.waitFor();
    assert.match(await item.textContent(), /^Received debug-echo #1\b/);
  }
  await sender.close();
  await receiver.close();
});

test('the IPC upgrade is refused without the cookie or from a foreign origin', async () => {
  const [cookie] = (await context.cookies(address)).filter((c) => c.name === 'morvane_token');
  const sameOrigin = `http://127.0.0.1:${port}`;

  assert.equal(await upgradeStatus({ Origin: sameOrigin }), 403);
  assert.equal(await upgradeStatus({ Cookie: `morvane_token=${cookie.value}`, Origin: 'http://evil.example' }), 403);
  // The same request with the cookie and the page's own origin is accepted.
  assert.equal(await upgradeStatus({ Cookie: `morvane_token=${cookie.value}`, Origin: sameOrigin }), 101);
});

test('reloading an interface route serves the interface', async () => {
  const page = await context.newPage();
  await page.goto(new URL('/debug', address).href);
  const response = await page.reload();
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-type'], /^text\/html/);
  // The browser asks for compressed files (gzip at least, br on some origins)
  // and the page still works with what it got.
  assert.match(response.headers()['content-encoding'] ?? '', /^(br|gzip)$/);
  assert.equal(response.headers().vary, 'Accept-Encoding');
  assert.equal(new URL(page.url()).pathname, '/debug');
  await page.getByRole('button', { name: 'Test Backend' }).waitFor();
  await page.close();
});

test('the shell exits cleanly on SIGTERM', async () => {
  shell.kill('SIGTERM');
  assert.deepEqual(await shellExit, { code: 0, signal: null });
});
