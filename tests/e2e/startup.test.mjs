// Start-up of the shell binary itself: what a person sees on the command line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  chmodSync,
  copyFileSync,
  linkSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { SHELL_BIN } from './lib.mjs';

const shellBin = SHELL_BIN;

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

// Window stack: GTK and WebKit are mapped only by a shell that opens a window.

const WINDOW_STACK = /\/lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|soup-3)[^/\n]*\.so/;

function mappedFiles(pid) {
  return readFileSync(`/proc/${pid}/maps`, 'utf8');
}

// Starts the shell and resolves once it printed its address; `stderr` holds
// what it wrote there so far.
function startServed(bin, args, env) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const seen = { stdout: '', stderr: '' };
  child.stderr.on('data', (d) => (seen.stderr += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const served = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      seen.stdout += d;
      if (/Morvane is serving at http:\/\/127\.0\.0\.1:\d+\/\n/.test(seen.stdout)) resolve();
    });
    exited.then(() => reject(new Error(`shell exited: ${seen.stdout}${seen.stderr}`)));
  });
  return { child, seen, served, exited };
}

async function stop({ child, exited }) {
  child.kill('SIGTERM');
  await exited;
}

test('a served shell maps no part of the window stack', async () => {
  const cases = [
    { name: '--serve with a display named', args: ['--serve'], env: { DISPLAY: ':0' } },
    { name: 'no display', args: [], env: { DISPLAY: '', WAYLAND_DISPLAY: '' } },
  ];
  for (const { name, args, env } of cases) {
    const home = mkdtempSync(join(tmpdir(), 'morvane-serve-maps-'));
    const shell = startServed(shellBin, [...args, '--port', '0', '--data-dir', join(home, 'data')], {
      ...env,
      HOME: home,
    });
    try {
      await shell.served;
      const maps = mappedFiles(shell.child.pid);
      assert.match(maps, /libc\.so/, name);
      assert.doesNotMatch(maps, WINDOW_STACK, name);
      assert.doesNotMatch(maps, /libmorvane_window/, name);
    } finally {
      await stop(shell);
      rmSync(home, { recursive: true, force: true });
    }
  }
});

test('with a display but no loadable window library the shell says so and serves instead', async () => {
  // The program looks for the library beside itself: a link to it in a
  // folder of its own has none there, or a broken one.
  const folder = mkdtempSync(join(dirname(shellBin), 'window-library-'));
  const program = join(folder, 'morvane');
  try {
    linkSync(shellBin, program);
  } catch {
    copyFileSync(shellBin, program);
    chmodSync(program, 0o755);
  }
  const cases = [
    { name: 'missing', library: null, cause: /libmorvane_window\.so: cannot open shared object file/ },
    { name: 'not a library', library: 'not an ELF file\n', cause: /libmorvane_window\.so: .*(invalid ELF header|too short)/ },
  ];
  try {
    for (const { name, library, cause } of cases) {
      rmSync(join(folder, 'libmorvane_window.so'), { force: true });
      if (library !== null) writeFileSync(join(folder, 'libmorvane_window.so'), library);
      const home = mkdtempSync(join(tmpdir(), 'morvane-window-library-'));
      const shell = startServed(program, ['--port', '0', '--data-dir', join(home, 'data')], {
        DISPLAY: ':0',
        HOME: home,
      });
      try {
        await shell.served;
        assert.match(shell.seen.stderr, /❌ Failed to load the window library: /, name);
        assert.match(shell.seen.stderr, cause, name);
        assert.match(shell.seen.stdout, /^No window: serving the interface on this machine instead\.\n/, name);
        assert.doesNotMatch(mappedFiles(shell.child.pid), WINDOW_STACK, name);
      } finally {
        await stop(shell);
        rmSync(home, { recursive: true, force: true });
      }
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

// The display number of a private Xvfb server, which it writes to fd 3.
function startXvfb() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1400x1000x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => server.on('exit', resolve));
  const display = new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    exited.then(() => reject(new Error('Xvfb ended before it named its display')));
  });
  return { server, exited, display };
}

function childrenOf(pid) {
  const children = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) children.push(Number(entry));
    } catch {
      // The process ended while we looked.
    }
  }
  return children;
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
  } catch {
    return '';
  }
}

// Looks again at `check` until it answers true; fails when the shell ends
// first, or after two minutes rather than hang the run.
async function until(check, exited, what) {
  let ended = false;
  exited.then(() => (ended = true));
  const giveUp = Date.now() + 120000;
  while (!check()) {
    if (ended) throw new Error(`the shell ended before ${what}`);
    if (Date.now() > giveUp) throw new Error(`still waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('with a display the shell loads the window library and its page reaches the shell', async () => {
  const xvfb = startXvfb();
  const home = mkdtempSync(join(tmpdir(), 'morvane-window-'));
  let shell;
  try {
    const display = await xvfb.display;
    // A working folder without a development layout: the interface starts the
    // worker written out into the data directory.
    shell = spawn(shellBin, ['--data-dir', join(home, 'data')], {
      cwd: home,
      env: { ...process.env, DISPLAY: display, WAYLAND_DISPLAY: '', HOME: home },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    shell.stdout.on('data', (d) => (stdout += d));
    shell.stderr.on('data', (d) => (stderr += d));
    const exited = new Promise((resolve) => shell.on('exit', resolve));
    // The interface starts the worker once its frame is up: an invoke that
    // went from the page through the window library into the shell.
    await until(
      () => childrenOf(shell.pid).some((pid) => commandLine(pid).includes('morvane_bridge')),
      exited,
      'its page started the worker',
    ).catch((error) => {
      throw new Error(`${error.message}\n${stdout}${stderr}`);
    });
    const maps = mappedFiles(shell.pid);
    assert.match(maps, /libmorvane_window\.so/);
    assert.match(maps, WINDOW_STACK);
    assert.doesNotMatch(stdout, /serving at/);
    shell.kill('SIGTERM');
    await exited;
  } finally {
    if (shell && shell.exitCode === null && shell.signalCode === null) shell.kill('SIGKILL');
    xvfb.server.kill('SIGTERM');
    await xvfb.exited;
    rmSync(home, { recursive: true, force: true });
  }
});
