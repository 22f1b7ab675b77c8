// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { base64ToBytes } from './encoding';
import { createInputQueue } from './inputQueue';

const text = (base64: string) => new TextDecoder().decode(base64ToBytes(base64));
const bytes = (s: string) => new TextEncoder().encode(s);

function controlledSend() {
  const calls: { data: string; settle: (ok: boolean) => void }[] = [];
  const send = vi.fn(
    (data: string) =>
      new Promise<void>((resolve, reject) => {
        calls.push({ data, settle: (ok) => (ok ? resolve() : reject(new Error('write failed'))) });
      }),
  );
  return { calls, send };
}

describe('terminal input queue', () => {
  it('sends one write at a time and joins what was typed meanwhile, in order', async () => {
    const { calls, send } = controlledSend();
    const write = createInputQueue(send);
    write(bytes('TAB='));
    for (const ch of 'second && echo') write(bytes(ch));
    expect(calls.map((c) => text(c.data))).toEqual(['TAB=']);

    calls[0].settle(true);
    await vi.waitFor(() => expect(calls).toHaveLength(2));
    expect(text(calls[1].data)).toBe('second && echo');
    write(bytes('\r'));
    expect(calls).toHaveLength(2);
    calls[1].settle(true);
    await vi.waitFor(() => expect(calls).toHaveLength(3));
    expect(text(calls[2].data)).toBe('\r');
  });

  it('keeps multi-byte characters whole and goes on after a failed write', async () => {
    const { calls, send } = controlledSend();
    const errors: unknown[] = [];
    const write = createInputQueue(send, (err) => errors.push(err));
    write(bytes('é'));
    write(bytes('€'));
    write(new Uint8Array());
    calls[0].settle(false);
    await vi.waitFor(() => expect(calls).toHaveLength(2));
    expect(errors).toHaveLength(1);
    expect(text(calls[0].data)).toBe('é');
    expect(text(calls[1].data)).toBe('€');
  });
});
