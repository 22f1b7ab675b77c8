// The images the interface names are served from the shell's embedded files,
// each as itself: an unknown path would answer with the interface's page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { connectorImages } from '../../ui/scripts/connector-images.mjs';
import { SHELL_BIN, endScenario, launchChromium, startServedShell } from './lib.mjs';

const FORMATS = {
  '.png': { type: 'image/png', starts: (bytes) => bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) },
  '.webp': {
    type: 'image/webp',
    starts: (bytes) => bytes.subarray(0, 4).toString('latin1') === 'RIFF' && bytes.subarray(8, 12).toString('latin1') === 'WEBP',
  },
  '.svg': { type: 'image/svg+xml', starts: (bytes) => bytes.subarray(0, 4).toString('utf8') === '<svg' },
};

let dir;
let shell;
let shellExit;
let browser;
let context;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-images-'));
  const started = await startServedShell(SHELL_BIN, dir);
  ({ shell, exit: shellExit } = started);
  browser = await launchChromium();
  context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(started.link);
  await page.close();
  context.address = started.address;
});

after(() => endScenario({ browser, shell, shellExit, dir }));

test('every connector image and the fallback icon are served in their own format', async () => {
  const paths = ['/Icon.png', ...Object.keys(connectorImages).map((file) => `/integrations/${file}`)];
  assert.equal(paths.length, 54);
  for (const path of paths) {
    const response = await context.request.get(new URL(path, context.address).href);
    assert.equal(response.status(), 200, path);
    const format = FORMATS[path.slice(path.lastIndexOf('.'))];
    assert.equal(response.headers()['content-type'], format.type, path);
    assert.ok(format.starts(await response.body()), `${path} starts as its format does`);
  }
});
