// The fake of the shell's command and event layer that every interface test
// shares. A test file swaps the platform module for it with
//
//   vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));
//
// and then answers commands with `fakeCommands` and delivers events with
// `fakeEvents`. Each test file has its own copy of this module, and the
// configuration restores the fakes' defaults after every test.
import { vi } from 'vitest';
import type * as Platform from '../platform';

type Args = Record<string, unknown>;
export type CommandHandler = (args: Args) => unknown;
type EventCallback = (payload: unknown) => void;

export const shellFakes = {
  invoke: vi.fn<(cmd: string, args?: Args) => Promise<unknown>>(),
  listen: vi.fn<(event: string, callback: EventCallback) => Promise<() => Promise<void>>>(async () => async () => {}),
  emit: vi.fn<(event: string, payload?: unknown) => Promise<void>>(async () => {}),
};

/** The platform module with its real helpers and the fake shell's calls and events. */
export async function fakePlatform(importOriginal: () => Promise<unknown>) {
  return { ...((await importOriginal()) as typeof Platform), ...shellFakes };
}

/** Answers each command from its handler; any other command rejects with text, as the shell does. */
export function fakeCommands(handlers: Record<string, CommandHandler>) {
  return shellFakes.invoke.mockImplementation(async (cmd, args = {}) => {
    const handler = handlers[cmd];
    if (!handler) throw `unknown command: ${cmd}`;
    return handler(args);
  });
}

/** The argument objects of every call of one command so far, in order. */
export function callsOf(cmd: string): Args[] {
  return shellFakes.invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args ?? {});
}

/** A command call held open until the test settles it. */
export interface HeldCall {
  cmd: string;
  args: Args;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

/** Holds every command call open; the list fills as calls arrive. */
export function holdCommands(): HeldCall[] {
  const held: HeldCall[] = [];
  shellFakes.invoke.mockImplementation(
    (cmd, args = {}) => new Promise((resolve, reject) => held.push({ cmd, args, resolve, reject })),
  );
  return held;
}

/** Records the listeners that pages register; `fire` delivers one event to those listening now. */
export function fakeEvents() {
  const listeners = new Map<string, Set<EventCallback>>();
  shellFakes.listen.mockImplementation(async (event, callback) => {
    const set = listeners.get(event) ?? new Set<EventCallback>();
    set.add(callback);
    listeners.set(event, set);
    return async () => {
      set.delete(callback);
    };
  });
  return {
    fire(event: string, payload?: unknown) {
      for (const callback of [...(listeners.get(event) ?? [])]) callback(payload);
    },
    /** The callbacks listening to one event now, in the order they started. */
    listeners: (event: string): EventCallback[] => [...(listeners.get(event) ?? [])],
  };
}
