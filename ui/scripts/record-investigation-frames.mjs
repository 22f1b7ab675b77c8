#!/usr/bin/env node
// Records the stream frames of real agent runs for the interface's tests.
//
//   node ui/scripts/record-investigation-frames.mjs [WORKER_BINARY]
//
// Starts the loopback fake provider and the real worker (default
// build/dev/worker/morvane_bridge) with a temporary data directory and the
// fake command-line programs first on PATH, runs each scenario below over the
// worker's stdin/stdout protocol, and writes every run's `chunks` to
// ui/src/investigations/__fixtures__/NAME.json. Volatile values (investigation
// and approval ids) are kept as the worker produced them.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const workerBin = process.argv[2] ?? join(repo, 'build/dev/worker/morvane_bridge');
const fixtures = join(repo, 'ui/src/investigations/__fixtures__');

const text = (fragments) => ({ kind: 'openai_stream', text: fragments });
const kubectl = (id, command, fragments = []) => ({
  kind: 'openai_stream',
  text: fragments,
  tool_calls: [{ id, name: 'kubectl_execute_local', arguments: [`{"command": `, `${JSON.stringify(command)}}`] }],
});

// Every scenario's provider answers, in the order the runs below ask for them.
const responses = [
  // plain
  text(['The disk ', 'is **fine**', ' ✅']),
  // tool loop
  kubectl('call_get', 'get pods', ['Checking the pods.']),
  text(['All pods are ', 'running.']),
  // pause, approve and resume
  kubectl('call_del', 'delete pod web-1'),
  text(['Deleted ', 'web-1.']),
  // pause, reject and resume
  kubectl('call_rej', 'delete pod web-2'),
  text(['Understood, ', 'web-2 stays.']),
  // an approval asked for by a follow-up answer, never announced
  kubectl('call_look', 'get pods'),
  kubectl('call_late', 'delete pod web-3', ['Deleting web-3 next.']),
  // a provider failure after the run started
  { kind: 'error', provider: 'openai', preset: 'unauthorized' },
];

function start(command, args, env) {
  return spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'morvane-record-'));
  const scriptPath = join(dir, 'script.json');
  writeFileSync(scriptPath, JSON.stringify({ idle_timeout_ms: 60000, grace_ms: 5000, responses }));
  const provider = start('node', [join(repo, 'tests/fakes/fake_provider.mjs'), scriptPath, join(dir, 'requests.jsonl')]);
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: provider.stdout }).once('line', (line) => resolve(JSON.parse(line).port));
    provider.once('exit', () => reject(new Error('the fake provider exited')));
  });

  mkdirSync(join(dir, 'xdg'));
  const worker = start(workerBin, [], {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${port}/v1`,
    MORVANE_FAKE_CLI_LOG: join(dir, 'cli.log'),
    PATH: `${join(repo, 'tests/fakes/cli')}:${process.env.PATH}`,
  });
  const waiting = new Map();
  createInterface({ input: worker.stdout }).on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message.id !== undefined && waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    }
  });
  let nextId = 0;
  const call = (method, params) =>
    new Promise((resolve, reject) => {
      const id = ++nextId;
      waiting.set(id, (reply) => (reply.ok === false || reply.error ? reject(new Error(JSON.stringify(reply))) : resolve(reply.result)));
      worker.stdin.write(`${JSON.stringify({ id, method, params })}\n`);
    });
  const agent = (message, investigationId = null) =>
    call('investigation_agent_stream', {
      message,
      investigation_id: investigationId,
      api_key: 'test-key',
      provider: 'openai',
      model: 'gpt-4.1',
    });
  const events = (chunks) => chunks.map((chunk) => JSON.parse(chunk.slice(6)));
  const startedId = (chunks) => events(chunks).find((event) => event.type === 'investigation.started').investigation_id;
  const approvalId = (chunks) => events(chunks).find((event) => event.type === 'approval_required').approval_id;

  mkdirSync(fixtures, { recursive: true });
  const save = (name, reply) => {
    writeFileSync(join(fixtures, `${name}.json`), `${JSON.stringify(reply.chunks, null, 2)}\n`);
    console.log(`${name}: ${reply.chunks.length} frames`);
  };

  try {
    save('plain-answer', await agent('How is the disk?'));
    save('tool-loop', await agent('Are the pods running?'));

    const paused = await agent('Delete web-1');
    save('approval-pause', paused);
    await call('approve_tool_call', { approval_id: approvalId(paused.chunks) });
    save('approved-resume', await agent('', startedId(paused.chunks)));

    const pausedAgain = await agent('Delete web-2');
    save('rejection-pause', pausedAgain);
    await call('reject_tool_call', { approval_id: approvalId(pausedAgain.chunks) });
    save('rejected-resume', await agent('', startedId(pausedAgain.chunks)));

    save('follow-up-approval', await agent('Look, then delete web-3'));
    save('provider-error', await agent('Anything wrong?'));
  } finally {
    worker.stdin.end();
    provider.stdin.end();
    await new Promise((resolve) => worker.once('exit', resolve));
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
