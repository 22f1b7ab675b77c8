// Shared helpers for the browser scenarios.
//
// playwright-core is a dev dependency of the interface, so it is loaded from
// ui/node_modules; run `npm ci` in ui/ first. The browser is the system
// Chromium: playwright never downloads one here.

import { createRequire } from 'node:module';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));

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
