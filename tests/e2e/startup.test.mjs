// Start-up of the shell binary itself: what a person sees on the command line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const shellBin = process.env.MORVANE_BIN ?? join(repo, 'build/dev/shell/morvane');

function runShell(args, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(shellBin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

test('a data directory that cannot be created stops start-up with status 101', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'morvane-startup-'));
  try {
    writeFileSync(join(dir, 'blocked'), 'a regular file where a directory should be');
    const result = await runShell(['--serve', '--port', '0', '--data-dir', join(dir, 'blocked', 'data')]);
    assert.equal(result.code, 101);
    assert.match(result.stderr, /Failed to create app data directory: Not a directory/);
    assert.doesNotMatch(result.stdout, /serving at/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a bad command line is refused with the usage text', async () => {
  for (const args of [['--port', 'eighty'], ['--port', '70000'], ['--frobnicate']]) {
    const result = await runShell(args);
    assert.equal(result.code, 2, args.join(' '));
    assert.match(result.stderr, /usage: morvane/);
  }
});

test('without a display the shell serves the interface and prints the address', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'morvane-nodisplay-'));
  const child = spawn(shellBin, ['--port', '0', '--data-dir', dir], {
    env: { ...process.env, DISPLAY: '', WAYLAND_DISPLAY: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  try {
    const address = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error(`no address printed: ${out}`)), 20000);
      child.stdout.on('data', (d) => {
        out += d;
        const match = out.match(/Morvane is serving at (http:\/\/127\.0\.0\.1:\d+\/)\n/);
        if (match) {
          clearTimeout(timer);
          resolve(match[1]);
        }
      });
      child.on('exit', () => reject(new Error(`shell exited: ${out}`)));
    });
    const response = await fetch(address);
    // Without the cookie from the one-time link the page is not served.
    assert.equal(response.status, 403);
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => child.on('exit', resolve));
    rmSync(dir, { recursive: true, force: true });
  }
});
