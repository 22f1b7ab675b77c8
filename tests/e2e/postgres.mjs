// Debian's PostgreSQL 15 for a browser scenario: a fresh cluster in a
// temporary directory, listening on a free loopback port with password
// sign-in, run as the `postgres` system user when the tests run as root (the
// server refuses root). Readiness is the server's own "ready to accept
// connections" line, so nothing waits on time.
import { spawn, spawnSync } from 'node:child_process';
import { chownSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const BIN = '/usr/lib/postgresql/15/bin';
export const POSTGRES_USER = 'morvane';

/** The uid and gid the server runs as: the `postgres` account under root, else none (this process's own). */
function serverAccount() {
  if (process.getuid() !== 0) return {};
  const id = (flag) => {
    const found = spawnSync('id', [flag, 'postgres'], { encoding: 'utf8' });
    if (found.status !== 0) throw new Error('no system user postgres');
    return Number(found.stdout.trim());
  };
  return { uid: id('-u'), gid: id('-g') };
}

/** Hands `path` and everything in it to the account. */
function own(path, { uid, gid }) {
  if (uid === undefined) return;
  chownSync(path, uid, gid);
  if (!statSync(path).isDirectory()) return;
  for (const name of readdirSync(path)) own(join(path, name), { uid, gid });
}

/** A loopback port that was free a moment ago. */
function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Resolves once the server has said it is ready; rejects when it ends first. */
function untilReady(child, log) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const onData = (chunk) => {
      seen += chunk;
      log.push(chunk);
      if (/database system is ready to accept connections/.test(seen)) {
        child.stderr.off('data', onData);
        child.off('exit', onExit);
        child.stderr.on('data', (more) => log.push(more));
        resolve();
      }
    };
    const onExit = (code, signal) => reject(new Error(`PostgreSQL ended (${code ?? signal}) before it was ready:\n${seen}`));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', onData);
    child.once('exit', onExit);
  });
}

/**
 * Starts a PostgreSQL server with the superuser `POSTGRES_USER` and
 * `password`; resolves once it accepts connections to
 * {port, password, sql(text, database?), stop()}. sql() runs `text` with psql
 * (several statements allowed, stopping at the first error) and gives its
 * unaligned, tuples-only output; stop() ends the server and removes its files.
 */
export async function startPostgres(password) {
  const dir = mkdtempSync(join(tmpdir(), 'morvane-e2e-pg-'));
  const account = serverAccount();
  const data = join(dir, 'data');
  const passwordFile = join(dir, 'password');
  writeFileSync(passwordFile, `${password}\n`);
  own(dir, account);

  const made = spawnSync(
    join(BIN, 'initdb'),
    ['-D', data, '-U', POSTGRES_USER, `--pwfile=${passwordFile}`, '--auth-host=scram-sha-256', '--auth-local=trust', '-E', 'UTF8', '--no-sync'],
    { ...account, encoding: 'utf8', cwd: dir },
  );
  if (made.status !== 0) throw new Error(`initdb failed: ${made.stderr}`);

  const port = await freeLoopbackPort();
  const child = spawn(
    join(BIN, 'postgres'),
    ['-D', data, '-p', String(port), '-k', dir, '-c', 'listen_addresses=127.0.0.1', '-c', 'fsync=off'],
    { ...account, cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] },
  );
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const log = [];
  try {
    await untilReady(child, log);
  } catch (error) {
    rmSync(dir, { recursive: true, force: true });
    throw error;
  }

  const sql = (text, database = 'postgres') => {
    const ran = spawnSync(
      join(BIN, 'psql'),
      ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1', '-p', String(port), '-U', POSTGRES_USER, '-d', database, '-c', text],
      { encoding: 'utf8', env: { ...process.env, PGPASSWORD: password, PGCONNECT_TIMEOUT: '10' } },
    );
    if (ran.status !== 0) throw new Error(`psql failed on ${text}: ${ran.stderr}`);
    return ran.stdout.trim();
  };

  return {
    port,
    password,
    sql,
    log: () => log.join(''),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGINT');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
