// Terminal output and exit events, routed to the view of their session.
//
// The page subscribes to both events before it spawns a shell, and a view
// attaches once it has its widget. What arrives for a session in between
// (typically the shell's first prompt) is held for it, up to a bound, and
// handed over when the view attaches.

import { listen } from '../platform';
import { base64ToBytes } from './encoding';

export type PtyEvent = { kind: 'output'; bytes: Uint8Array } | { kind: 'exit'; code: number | null };
export type PtySink = (event: PtyEvent) => void;

/** Output held for a session that has no view yet, at most this many bytes. */
export const HELD_OUTPUT_LIMIT = 256 * 1024;

interface Held {
  events: PtyEvent[];
  bytes: number;
}

export class PtyEventHub {
  private readonly sinks = new Map<number, PtySink>();
  private readonly held = new Map<number, Held>();

  /** Passes one event to the session's view, or holds it until one attaches. */
  deliver(sessionId: number, event: PtyEvent) {
    const sink = this.sinks.get(sessionId);
    if (sink) {
      sink(event);
      return;
    }
    let held = this.held.get(sessionId);
    if (!held) {
      held = { events: [], bytes: 0 };
      this.held.set(sessionId, held);
    }
    held.events.push(event);
    if (event.kind === 'output') {
      held.bytes += event.bytes.length;
      // The oldest output goes first; an exit notice is always kept.
      while (held.bytes > HELD_OUTPUT_LIMIT) {
        const i = held.events.findIndex((e) => e.kind === 'output');
        const [dropped] = held.events.splice(i, 1);
        if (dropped.kind === 'output') held.bytes -= dropped.bytes.length;
      }
    }
  }

  /** Makes `sink` the session's receiver, first giving it what was held. Returns the detach. */
  attach(sessionId: number, sink: PtySink): () => void {
    const held = this.held.get(sessionId);
    this.held.delete(sessionId);
    this.sinks.set(sessionId, sink);
    for (const event of held?.events ?? []) sink(event);
    return () => {
      if (this.sinks.get(sessionId) === sink) this.sinks.delete(sessionId);
    };
  }

  /** Drops anything held for a session that is gone. */
  forget(sessionId: number) {
    this.held.delete(sessionId);
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

/** Turns a "pty-output" payload into the event it carries, or null when unreadable. */
export function readOutputPayload(payload: unknown): { sessionId: number; event: PtyEvent } | null {
  if (!isRecord(payload) || typeof payload.session_id !== 'number' || typeof payload.data !== 'string') return null;
  try {
    return { sessionId: payload.session_id, event: { kind: 'output', bytes: base64ToBytes(payload.data) } };
  } catch {
    return null;
  }
}

/** Turns a "pty-exit" payload into the event it carries, or null when unreadable. */
export function readExitPayload(payload: unknown): { sessionId: number; event: PtyEvent } | null {
  if (!isRecord(payload) || typeof payload.session_id !== 'number') return null;
  const code = typeof payload.exit_code === 'number' ? payload.exit_code : null;
  return { sessionId: payload.session_id, event: { kind: 'exit', code } };
}

/**
 * Subscribes the hub to both events. `ready` resolves once the subscriptions
 * are in place (or have failed, which is logged); `stop` ends them.
 */
export function subscribePtyEvents(hub: PtyEventHub): { ready: Promise<void>; stop: () => void } {
  let stopped = false;
  const route = (read: typeof readOutputPayload, name: string) => (payload: unknown) => {
    if (stopped) return;
    const routed = read(payload);
    if (routed) hub.deliver(routed.sessionId, routed.event);
    else console.error(`Unreadable ${name} event:`, payload);
  };
  const subscriptions = [
    listen('pty-output', route(readOutputPayload, 'pty-output')),
    listen('pty-exit', route(readExitPayload, 'pty-exit')),
  ].map((p) =>
    p.catch((err) => {
      console.error('Failed to listen for terminal events:', err);
      return null;
    }),
  );
  const ready = Promise.all(subscriptions).then(() => undefined);
  const stop = () => {
    stopped = true;
    for (const p of subscriptions) {
      void p.then((unlisten) => unlisten?.()).catch((err) => console.error('Failed to stop listening:', err));
    }
  };
  return { ready, stop };
}
