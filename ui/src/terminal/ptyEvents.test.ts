// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { HELD_OUTPUT_LIMIT, PtyEventHub, readExitPayload, readOutputPayload, type PtyEvent } from './ptyEvents';

const output = (text: string): PtyEvent => ({ kind: 'output', bytes: new TextEncoder().encode(text) });
const texts = (events: PtyEvent[]) =>
  events.map((e) => (e.kind === 'output' ? new TextDecoder().decode(e.bytes) : `exit ${e.code}`));

describe('routing events to their session', () => {
  it('holds what arrives before the view attaches, then passes events straight on', () => {
    const hub = new PtyEventHub();
    hub.deliver(0, output('$ '));
    hub.deliver(1, output('other'));
    const seen: PtyEvent[] = [];
    const detach = hub.attach(0, (e) => seen.push(e));
    hub.deliver(0, output('ls\r\n'));
    hub.deliver(0, { kind: 'exit', code: 0 });
    expect(texts(seen)).toEqual(['$ ', 'ls\r\n', 'exit 0']);

    // After detaching, events are held for the next view of the session.
    detach();
    hub.deliver(0, output('late'));
    expect(seen).toHaveLength(3);
    const next: PtyEvent[] = [];
    hub.attach(0, (e) => next.push(e));
    expect(texts(next)).toEqual(['late']);

    const other: PtyEvent[] = [];
    hub.attach(1, (e) => other.push(e));
    expect(texts(other)).toEqual(['other']);
  });

  it('a stale detach does not cut off the view that replaced it', () => {
    const hub = new PtyEventHub();
    const first: PtyEvent[] = [];
    const second: PtyEvent[] = [];
    const detachFirst = hub.attach(0, (e) => first.push(e));
    hub.attach(0, (e) => second.push(e));
    detachFirst();
    hub.deliver(0, output('x'));
    expect(first).toEqual([]);
    expect(texts(second)).toEqual(['x']);
  });

  it('keeps held output bounded, dropping the oldest but never the exit', () => {
    const hub = new PtyEventHub();
    const chunk = 'y\n'.repeat(16 * 1024); // 32 KiB
    const count = HELD_OUTPUT_LIMIT / chunk.length + 4;
    for (let i = 0; i < count; i++) hub.deliver(0, output(i === count - 1 ? 'last' : chunk));
    hub.deliver(0, { kind: 'exit', code: 3 });
    const seen: PtyEvent[] = [];
    hub.attach(0, (e) => seen.push(e));
    const held = seen.filter((e) => e.kind === 'output').reduce((n, e) => n + (e.kind === 'output' ? e.bytes.length : 0), 0);
    expect(held).toBeLessThanOrEqual(HELD_OUTPUT_LIMIT);
    expect(texts(seen).slice(-2)).toEqual(['last', 'exit 3']);
  });

  it('forgets what was held for a closed session', () => {
    const hub = new PtyEventHub();
    hub.deliver(4, output('gone'));
    hub.forget(4);
    const seen: PtyEvent[] = [];
    hub.attach(4, (e) => seen.push(e));
    expect(seen).toEqual([]);
  });
});

describe('event payloads', () => {
  it.each([
    [{ session_id: 2, data: 'YWJj' }, { sessionId: 2, text: 'abc' }],
    [{ session_id: 2, data: '@@not base64' }, null],
    [{ data: 'YWJj' }, null],
    [null, null],
  ])('output %j', (payload, expected) => {
    const read = readOutputPayload(payload);
    expect(read && read.event.kind === 'output' ? { sessionId: read.sessionId, text: new TextDecoder().decode(read.event.bytes) } : null).toEqual(expected);
  });

  it.each([
    [{ session_id: 1, exit_code: 3 }, { sessionId: 1, event: { kind: 'exit', code: 3 } }],
    [{ session_id: 1, exit_code: null }, { sessionId: 1, event: { kind: 'exit', code: null } }],
    [{ exit_code: 0 }, null],
  ])('exit %j', (payload, expected) => {
    expect(readExitPayload(payload)).toEqual(expected);
  });
});
