// The interface's only channel to the Morvane shell.
//
// Two transports carry the same messages:
//  - inside the desktop window, the WebKit script-message bridge
//    (`window.webkit.messageHandlers.morvane`), whose postMessage answers with
//    the JSON text of the result, while the shell pushes events by calling
//    `window.__morvaneIpcReceive(message)`;
//  - in a plain browser, one WebSocket to `/ipc` on the page's own host,
//    authenticated by the cookie the shell set when it served the page.
//
// Messages:
//   page  -> shell  {type:"invoke", id, cmd, args}
//   shell -> page   {type:"result", id, ok:true, value} | {type:"result", id, ok:false, error}
//   shell -> page   {type:"event", event, payload}
//
// A failed call rejects with the shell's error text as a plain string.

type ResultMessage =
  | { type: 'result'; id: number; ok: true; value: unknown }
  | { type: 'result'; id: number; ok: false; error: unknown };

type EventMessage = { type: 'event'; event: string; payload: unknown };

type Args = Record<string, unknown>;

interface WebKitMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { morvane?: WebKitMessageHandler } };
    __morvaneIpcReceive?: (message: unknown) => void;
  }
}

const CONNECTION_LOST = 'Connection to Morvane was lost';
const CONNECTION_FAILED = 'Could not connect to Morvane';

interface Transport {
  /** Sends one call. Synchronous up to the send when the channel is ready. */
  call(cmd: string, args: Args): Promise<unknown>;
  /** Bumped each time a new connection is established. */
  readonly generation: number;
  /** Whether the connection of `generation` is still the live one. */
  isLive(generation: number): boolean;
}

let nextId = 1;

/** A shell error is a plain string; anything else is described as best we can. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}

/**
 * Whether a failure's text tells that the Worker itself failed (it stopped,
 * is not running, or could not be reached), not what was asked of it: no
 * setting of the user's is then to blame.
 */
export function isWorkerFailure(text: string): boolean {
  return /^(The Worker stopped|Worker is not running|Worker bridge |Failed to write to Worker process)/.test(text.trim());
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function settle(msg: ResultMessage, resolve: (v: unknown) => void, reject: (e: string) => void) {
  if (msg.ok) resolve(msg.value);
  else reject(errorText(msg.error));
}

function handleIncomingEvent(msg: unknown) {
  if (isObject(msg) && msg.type === 'event' && typeof msg.event === 'string') {
    dispatch(msg as EventMessage);
  }
}

// ---------------------------------------------------------------------------
// WebKit bridge

class BridgeTransport implements Transport {
  readonly generation = 1;

  constructor(private readonly handler: WebKitMessageHandler) {
    window.__morvaneIpcReceive = (message: unknown) => {
      try {
        handleIncomingEvent(typeof message === 'string' ? JSON.parse(message) : message);
      } catch (err) {
        console.warn('morvane ipc: unreadable event from shell', err);
      }
    };
  }

  isLive(generation: number): boolean {
    return generation === this.generation;
  }

  call(cmd: string, args: Args): Promise<unknown> {
    const id = nextId++;
    const text = JSON.stringify({ type: 'invoke', id, cmd, args });
    return new Promise((resolve, reject) => {
      let reply: Promise<unknown>;
      try {
        reply = Promise.resolve(this.handler.postMessage(text));
      } catch (err) {
        reject(errorText(err));
        return;
      }
      reply.then(
        (raw) => {
          let msg: unknown;
          try {
            msg = typeof raw === 'string' ? JSON.parse(raw) : raw;
          } catch {
            reject(`Unreadable reply from Morvane for ${cmd}`);
            return;
          }
          if (!isObject(msg) || msg.type !== 'result' || typeof msg.ok !== 'boolean') {
            reject(`Unreadable reply from Morvane for ${cmd}`);
            return;
          }
          settle(msg as ResultMessage, resolve, reject);
        },
        (err) => reject(errorText(err)),
      );
    });
  }
}

// ---------------------------------------------------------------------------
// WebSocket

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

class SocketTransport implements Transport {
  generation = 0;
  private ws: WebSocket | null = null;
  private open = false;
  private ready: Promise<WebSocket> | null = null;
  private readonly pending = new Map<number, Pending>();

  /** `onReconnect` runs as soon as a connection after the first one opens. */
  constructor(private readonly onReconnect: () => void) {}

  isLive(generation: number): boolean {
    return this.open && generation === this.generation;
  }

  call(cmd: string, args: Args): Promise<unknown> {
    if (this.ws && this.open) return this.send(this.ws, cmd, args);
    return this.connect().then((ws) => this.send(ws, cmd, args));
  }

  private send(ws: WebSocket, cmd: string, args: Args): Promise<unknown> {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        ws.send(JSON.stringify({ type: 'invoke', id, cmd, args }));
      } catch (err) {
        this.pending.delete(id);
        reject(errorText(err));
      }
    });
  }

  private connect(): Promise<WebSocket> {
    if (this.ready) return this.ready;
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/ipc`);
    this.ws = ws;
    this.open = false;

    this.ready = new Promise<WebSocket>((resolve, reject) => {
      ws.addEventListener('open', () => {
        if (this.ws !== ws) return;
        this.open = true;
        this.generation += 1;
        // Re-subscriptions go out before the calls that were waiting for
        // this socket, which are sent once `ready` resolves.
        if (this.generation > 1) this.onReconnect();
        resolve(ws);
      });
      const drop = () => {
        if (this.ws !== ws) return;
        const wasOpen = this.open;
        this.ws = null;
        this.open = false;
        this.ready = null;
        reject(CONNECTION_FAILED);
        this.failPending(wasOpen ? CONNECTION_LOST : CONNECTION_FAILED);
      };
      ws.addEventListener('close', drop);
      ws.addEventListener('error', () => {
        drop();
        try {
          ws.close();
        } catch {
          // already closing
        }
      });
      ws.addEventListener('message', (e: MessageEvent) => {
        if (this.ws === ws) this.receive(e.data);
      });
    });
    return this.ready;
  }

  private failPending(reason: string) {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const p of waiting) p.reject(reason);
  }

  private receive(data: unknown) {
    let msg: unknown;
    try {
      msg = JSON.parse(String(data));
    } catch {
      console.warn('morvane ipc: unreadable frame from shell');
      return;
    }
    if (!isObject(msg)) return;
    if (msg.type === 'result' && typeof msg.id === 'number') {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      settle(msg as ResultMessage, p.resolve, p.reject);
    } else {
      handleIncomingEvent(msg);
    }
  }
}

// ---------------------------------------------------------------------------
// Transport choice (made once, on first use)

let transport: Transport | null = null;

function getTransport(): Transport {
  if (!transport) {
    const handler = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.morvane : undefined;
    transport = handler ? new BridgeTransport(handler) : new SocketTransport(resubscribeAll);
  }
  return transport;
}

/**
 * Whether the page runs in a plain browser, served over the network, rather
 * than in the desktop window.
 */
export function isBrowserHost(): boolean {
  return getTransport() instanceof SocketTransport;
}

// ---------------------------------------------------------------------------
// Events
//
// Every listen() holds its own subscription in the shell. The shell sends a
// connection one frame per emitted event it subscribed to, however many
// subscriptions it holds, so each frame is handed to every local callback of
// that event.

interface Registration {
  event: string;
  callback: (payload: unknown) => void;
  /** Listener id the shell gave on the connection in `generation`. */
  shellId: Promise<number>;
  generation: number;
}

const registrations = new Set<Registration>();

function dispatch(msg: EventMessage) {
  for (const reg of [...registrations]) {
    if (reg.event !== msg.event || !registrations.has(reg)) continue;
    try {
      reg.callback(msg.payload);
    } catch (err) {
      console.error(`morvane ipc: listener for "${msg.event}" failed`, err);
    }
  }
}

function subscribe(t: Transport, reg: Registration): Promise<number> {
  const shellId = t.call('plugin:event|listen', { event: reg.event }).then((id) => {
    // Results are handled in the task that received them, so the live
    // connection now is the one that answered.
    reg.generation = t.generation;
    return id as number;
  });
  reg.shellId = shellId;
  return shellId;
}

function resubscribeAll() {
  const t = getTransport();
  for (const reg of registrations) {
    subscribe(t, reg).catch((err) => {
      console.error(`morvane ipc: could not listen to "${reg.event}" again`, err);
    });
  }
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return getTransport().call(cmd, args) as Promise<T>;
}

export async function listen<T>(event: string, cb: (payload: T) => void): Promise<() => Promise<void>> {
  const t = getTransport();
  const reg: Registration = {
    event,
    callback: cb as (payload: unknown) => void,
    shellId: Promise.resolve(0),
    generation: 0,
  };
  registrations.add(reg);
  try {
    await subscribe(t, reg);
  } catch (err) {
    registrations.delete(reg);
    throw err;
  }

  return async () => {
    if (!registrations.delete(reg)) return;
    let eventId: number;
    try {
      eventId = await reg.shellId;
    } catch {
      return; // never subscribed on the shell side
    }
    // A subscription made on a connection that has since closed died with it.
    if (!t.isLive(reg.generation)) return;
    await t.call('plugin:event|unlisten', { event, eventId });
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await getTransport().call('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
}
