import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Ipc = typeof import('./ipc');
type Frame = { type: string; id: number; cmd: string; args: Record<string, unknown> };
type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** ipc.ts keeps its transport and listeners per page, so each test loads a fresh copy. */
async function freshIpc(): Promise<Ipc> {
  vi.resetModules();
  return import('./ipc');
}

async function rejection(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (err) {
    return err;
  }
  throw new Error('expected the promise to reject');
}

/** Answers the event-plumbing commands the way the shell does, with fresh listener ids. */
function eventShell(firstId = 100) {
  let nextListener = firstId;
  return (frame: Frame): Reply | undefined => {
    switch (frame.cmd) {
      case 'plugin:event|listen':
        return { ok: true, value: nextListener++ };
      case 'plugin:event|unlisten':
      case 'plugin:event|emit':
        return { ok: true, value: null };
      default:
        return undefined;
    }
  };
}

// ---------------------------------------------------------------------------
// A WebSocket stand-in driven by the test: it opens, answers and drops only
// when told to, unless an automatic `shell` is set.

class FakeWebSocket extends EventTarget {
  static instances: FakeWebSocket[] = [];
  static shell: ((frame: Frame) => Reply | undefined) | null = null;

  readonly sent: Frame[] = [];
  opened = false;
  closed = false;

  constructor(readonly url: string) {
    super();
    FakeWebSocket.instances.push(this);
  }

  static get latest(): FakeWebSocket {
    return FakeWebSocket.instances[FakeWebSocket.instances.length - 1];
  }

  send(text: string) {
    // Like a real socket: sending while still connecting or after closing throws.
    if (!this.opened || this.closed) throw new Error(`cannot send on a socket that is ${this.closed ? 'closed' : 'connecting'}`);
    const frame = JSON.parse(text) as Frame;
    this.sent.push(frame);
    const reply = FakeWebSocket.shell?.(frame);
    if (reply) queueMicrotask(() => this.result(frame.id, reply));
  }

  close() {
    this.drop();
  }

  // --- shell side
  accept() {
    this.opened = true;
    this.dispatchEvent(new Event('open'));
  }

  frame(message: unknown) {
    this.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(message) }));
  }

  result(id: number, reply: Reply) {
    this.frame({ type: 'result', id, ...reply });
  }

  event(event: string, payload: unknown) {
    this.frame({ type: 'event', event, payload });
  }

  fail() {
    this.dispatchEvent(new Event('error'));
  }

  drop() {
    if (this.closed) return;
    this.closed = true;
    this.dispatchEvent(new Event('close'));
  }

  sentTo(cmd: string): Frame[] {
    return this.sent.filter((f) => f.cmd === cmd);
  }
}

beforeEach(() => {
  FakeWebSocket.instances = [];
  FakeWebSocket.shell = null;
  vi.stubGlobal('WebSocket', FakeWebSocket);
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.webkit;
  delete window.__morvaneIpcReceive;
});

describe('WebSocket transport', () => {
  it('opens one socket to /ipc lazily and frames invokes with increasing ids and default args', async () => {
    const ipc = await freshIpc();
    expect(FakeWebSocket.instances).toHaveLength(0);

    void ipc.invoke('greet', { name: 'x' });
    void ipc.invoke('ping');
    const ws = FakeWebSocket.latest;
    expect(ws.url).toBe(`ws://${location.host}/ipc`);
    ws.accept();
    await flush();

    expect(FakeWebSocket.instances).toHaveLength(1);
    expect(ws.sent).toEqual([
      { type: 'invoke', id: expect.any(Number), cmd: 'greet', args: { name: 'x' } },
      { type: 'invoke', id: expect.any(Number), cmd: 'ping', args: {} },
    ]);
    expect(ws.sent[1].id).toBeGreaterThan(ws.sent[0].id);
  });

  it.each([
    { name: 'ok result resolves with the value', reply: { ok: true, value: { message: 'hi', n: [1, 2] } } as Reply },
    { name: 'ok result with a null value', reply: { ok: true, value: null } as Reply },
    { name: 'failed result rejects with the plain error text', reply: { ok: false, error: 'unknown command: nope' } as Reply },
  ])('$name', async ({ reply }) => {
    const ipc = await freshIpc();
    const call = ipc.invoke('cmd');
    const ws = FakeWebSocket.latest;
    ws.accept();
    await flush();
    ws.result(ws.sent[0].id, reply);

    if (reply.ok) {
      await expect(call).resolves.toEqual(reply.value);
    } else {
      const err = await rejection(call);
      expect(err).toBe(reply.error);
      expect(typeof err).toBe('string');
    }
  });

  it('routes out-of-order results to the calls that made them', async () => {
    const ipc = await freshIpc();
    const a = ipc.invoke('a');
    const b = ipc.invoke('b');
    const c = ipc.invoke('c');
    const ws = FakeWebSocket.latest;
    ws.accept();
    await flush();
    const [fa, fb, fc] = ws.sent;

    ws.result(fc.id, { ok: true, value: 'for c' });
    ws.result(fa.id, { ok: false, error: 'a failed' });
    ws.result(fb.id, { ok: true, value: 'for b' });
    ws.result(fb.id, { ok: true, value: 'duplicate is ignored' });

    await expect(c).resolves.toBe('for c');
    await expect(b).resolves.toBe('for b');
    await expect(rejection(a)).resolves.toBe('a failed');
  });

  it('holds calls made before the socket opens and sends them once it does', async () => {
    const ipc = await freshIpc();
    const first = ipc.invoke('first');
    const second = ipc.invoke('second', { k: 1 });
    const ws = FakeWebSocket.latest;
    await flush();
    expect(ws.sent).toHaveLength(0);

    ws.accept();
    await flush();
    expect(ws.sent.map((f) => f.cmd)).toEqual(['first', 'second']);

    ws.result(ws.sent[0].id, { ok: true, value: 1 });
    ws.result(ws.sent[1].id, { ok: true, value: 2 });
    await expect(Promise.all([first, second])).resolves.toEqual([1, 2]);
  });

  it('rejects waiting calls when the socket closes, then reconnects and re-subscribes live listeners', async () => {
    const ipc = await freshIpc();
    FakeWebSocket.shell = eventShell(7);
    const received: unknown[] = [];

    const listening = ipc.listen('log-line', (p) => received.push(p));
    const first = FakeWebSocket.latest;
    first.accept();
    const unlistenOld = await ipc.listen('gone', () => {});
    await unlistenOld(); // no longer live, must not be re-subscribed
    const unlisten = await listening;

    FakeWebSocket.shell = null;
    const waiting = ipc.invoke('slow');
    await flush();
    first.drop();
    await expect(rejection(waiting)).resolves.toBe('Connection to Morvane was lost');

    FakeWebSocket.shell = eventShell(50);
    const next = ipc.invoke('greet');
    expect(FakeWebSocket.instances).toHaveLength(2);
    const second = FakeWebSocket.latest;
    second.accept();
    await flush();

    // The subscription is renewed before the call that triggered the reconnect.
    expect(second.sent.map((f) => [f.cmd, f.args])).toEqual([
      ['plugin:event|listen', { event: 'log-line' }],
      ['greet', {}],
    ]);
    second.result(second.sent[1].id, { ok: true, value: 'back' });
    await expect(next).resolves.toBe('back');

    second.event('log-line', 'after reconnect');
    expect(received).toEqual(['after reconnect']);

    // Unlisten uses the id from the new connection, not the dead one.
    await unlisten();
    expect(second.sentTo('plugin:event|unlisten').map((f) => f.args)).toEqual([
      { event: 'log-line', eventId: 50 },
    ]);
  });

  it('rejects calls when the socket cannot be opened, and tries again on the next call', async () => {
    const ipc = await freshIpc();
    const call = ipc.invoke('greet');
    FakeWebSocket.latest.fail();
    const err = await rejection(call);
    expect(typeof err).toBe('string');
    expect(err).toMatch(/Morvane/);

    FakeWebSocket.shell = () => ({ ok: true, value: 'ok' });
    const retry = ipc.invoke('greet');
    expect(FakeWebSocket.instances).toHaveLength(2);
    FakeWebSocket.latest.accept();
    await expect(retry).resolves.toBe('ok');
  });

  it('does not unlisten on a fresh connection a subscription that died with the old one', async () => {
    const ipc = await freshIpc();
    FakeWebSocket.shell = eventShell();
    const listening = ipc.listen('x', () => {});
    FakeWebSocket.latest.accept();
    const unlisten = await listening;

    FakeWebSocket.latest.drop();
    await unlisten();
    expect(FakeWebSocket.instances).toHaveLength(1);
    expect(FakeWebSocket.latest.sentTo('plugin:event|unlisten')).toHaveLength(0);
  });
});

// ---------------------------------------------------------------------------
// The WebKit bridge: postMessage(text) answers with the JSON text of the result.

function installBridge(answer: (frame: Frame) => Reply | undefined) {
  const posted: Frame[] = [];
  const postMessage = vi.fn(async (text: string) => {
    const frame = JSON.parse(text) as Frame;
    posted.push(frame);
    const reply = answer(frame) ?? { ok: false, error: `unknown command: ${frame.cmd}` };
    return JSON.stringify({ type: 'result', id: frame.id, ...reply });
  });
  window.webkit = { messageHandlers: { morvane: { postMessage } } };
  return { posted, postMessage };
}

describe('WebKit bridge transport', () => {
  it('posts invoke text, resolves values and rejects with the plain error text, without a socket', async () => {
    const shell = eventShell();
    const { posted, postMessage } = installBridge((f) =>
      f.cmd === 'greet' ? { ok: true, value: { message: `Hello, ${String(f.args.name)}!` } } : shell(f),
    );
    const ipc = await freshIpc();

    await expect(ipc.invoke('greet', { name: 'Ada' })).resolves.toEqual({ message: 'Hello, Ada!' });
    const err = await rejection(ipc.invoke('get_app_version'));
    expect(err).toBe('unknown command: get_app_version');

    expect(typeof postMessage.mock.calls[0][0]).toBe('string');
    expect(posted).toEqual([
      { type: 'invoke', id: expect.any(Number), cmd: 'greet', args: { name: 'Ada' } },
      { type: 'invoke', id: expect.any(Number), cmd: 'get_app_version', args: {} },
    ]);
    expect(posted[1].id).toBeGreaterThan(posted[0].id);
    expect(FakeWebSocket.instances).toHaveLength(0);
  });

  it('rejects with a string when the bridge itself fails', async () => {
    window.webkit = {
      messageHandlers: { morvane: { postMessage: () => Promise.reject(new Error('handler gone')) } },
    };
    const ipc = await freshIpc();
    await expect(rejection(ipc.invoke('greet'))).resolves.toBe('handler gone');
  });
});

// ---------------------------------------------------------------------------
// Event fan-out behaves the same over either transport.

interface Harness {
  ipc: Ipc;
  /** The shell pushes one event frame to this page. */
  push(event: string, payload: unknown): void;
  /** Every invoke the page has sent so far. */
  sent(): Frame[];
}

const transports: Array<[string, () => Promise<Harness>]> = [
  [
    'WebSocket',
    async () => {
      FakeWebSocket.shell = eventShell(41);
      const ipc = await freshIpc();
      const opened = ipc.invoke('plugin:event|emit', { event: 'warmup', payload: null });
      FakeWebSocket.latest.accept();
      await opened;
      return {
        ipc,
        push: (event, payload) => FakeWebSocket.latest.event(event, payload),
        sent: () => FakeWebSocket.latest.sent,
      };
    },
  ],
  [
    'WebKit bridge',
    async () => {
      const { posted } = installBridge(eventShell(41));
      const ipc = await freshIpc();
      await ipc.invoke('plugin:event|emit', { event: 'warmup', payload: null });
      return {
        ipc,
        push: (event, payload) => window.__morvaneIpcReceive!({ type: 'event', event, payload }),
        sent: () => posted,
      };
    },
  ],
];

describe.each(transports)('events over %s', (_name, setup) => {
  it('hands each frame to every callback of that event only, even when one throws', async () => {
    const { ipc, push } = await setup();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const a1: unknown[] = [];
    const a2: unknown[] = [];
    const b: unknown[] = [];
    await ipc.listen('a', () => {
      throw new Error('broken listener');
    });
    await ipc.listen('a', (p) => a1.push(p));
    await ipc.listen('a', (p) => a2.push(p));
    await ipc.listen('b', (p) => b.push(p));

    push('a', { n: 1 });
    push('b', 'bee');
    push('unrelated', 0);

    expect(a1).toEqual([{ n: 1 }]);
    expect(a2).toEqual([{ n: 1 }]);
    expect(b).toEqual(['bee']);
    expect(errors).toHaveBeenCalledTimes(1);
  });

  it('unlisten stops delivery and releases the id the shell gave', async () => {
    const { ipc, push, sent } = await setup();
    const kept: unknown[] = [];
    const dropped: unknown[] = [];
    await ipc.listen('tick', (p) => kept.push(p)); // shell id 41
    const unlisten = await ipc.listen('tick', (p) => dropped.push(p)); // shell id 42

    push('tick', 1);
    await unlisten();
    await unlisten(); // a second call is harmless
    push('tick', 2);

    expect(kept).toEqual([1, 2]);
    expect(dropped).toEqual([1]);
    expect(sent().filter((f) => f.cmd.startsWith('plugin:event|')).map((f) => [f.cmd, f.args])).toEqual([
      ['plugin:event|emit', { event: 'warmup', payload: null }],
      ['plugin:event|listen', { event: 'tick' }],
      ['plugin:event|listen', { event: 'tick' }],
      ['plugin:event|unlisten', { event: 'tick', eventId: 42 }],
    ]);
  });

  it('emit sends the event with its payload, null when none is given', async () => {
    const { ipc, sent } = await setup();
    await ipc.emit('ping', { count: 3 });
    await ipc.emit('bare');
    expect(sent().slice(-2).map((f) => [f.cmd, f.args])).toEqual([
      ['plugin:event|emit', { event: 'ping', payload: { count: 3 } }],
      ['plugin:event|emit', { event: 'bare', payload: null }],
    ]);
  });
});
