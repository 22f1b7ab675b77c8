import { act, fireEvent, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openExternal } from '../app/openExternal';
import { invoke, listen } from '../platform';
import { callsOf } from '../test/fakeShell';
import { renderWithProviders } from '../test/render';
import { TerminalPage } from './TerminalPage';
import { openTerminalLink } from './TerminalView';
import type { SpawnShellResponse } from './terminalSlice';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));
vi.mock('../app/openExternal', () => ({ openExternal: vi.fn() }));

// A stand-in for the terminal widget: it records what it is given and lets
// the test type into it. Its fit makes it 100 × 30.
const { FakeTerminal, widgets } = vi.hoisted(() => {

  class Emitter<T> {
    private readonly listeners = new Set<(value: T) => void>();
    readonly event = (listener: (value: T) => void) => {
      this.listeners.add(listener);
      return { dispose: () => this.listeners.delete(listener) };
    };
    fire(value: T) {
      for (const l of this.listeners) l(value);
    }
  }

  const widgets: InstanceType<typeof FakeTerminal>[] = [];

  class FakeTerminal {
    cols = 80;
    rows = 24;
    written = '';
    disposed = false;
    focused = false;
    container: HTMLElement | null = null;
    private readonly data = new Emitter<string>();
    private readonly resized = new Emitter<{ cols: number; rows: number }>();
    readonly onData = this.data.event;
    readonly onBinary = new Emitter<string>().event;
    readonly onResize = this.resized.event;
    constructor() {
      widgets.push(this);
    }
    loadAddon(addon: { activate(t: FakeTerminal): void }) {
      addon.activate(this);
    }
    open(container: HTMLElement) {
      this.container = container;
    }
    write(text: string) {
      this.written += text;
    }
    focus() {
      this.focused = true;
    }
    dispose() {
      this.disposed = true;
    }
    resize(cols: number, rows: number) {
      if (cols === this.cols && rows === this.rows) return;
      this.cols = cols;
      this.rows = rows;
      this.resized.fire({ cols, rows });
    }
    type(text: string) {
      this.data.fire(text);
    }
  }

  return { FakeTerminal, widgets };
});
type FakeTerminal = InstanceType<typeof FakeTerminal>;

vi.mock('@xterm/xterm', () => ({ Terminal: FakeTerminal }));
vi.mock('@xterm/addon-fit', () => ({
  FitAddon: class {
    term: FakeTerminal | null = null;
    activate(t: FakeTerminal) {
      this.term = t;
    }
    fit() {
      this.term?.resize(100, 30);
    }
  },
}));
vi.mock('@xterm/addon-web-links', () => ({ WebLinksAddon: class { activate() {} } }));

const invokeMock = vi.mocked(invoke);
const listenMock = vi.mocked(listen);

/** Event callbacks the page subscribed, by event name. */
let listeners: Map<string, (payload: unknown) => void>;
let spawned: number;
/** When set, spawn_shell waits for this before answering. */
let spawnGate: Promise<void> | null;
let killFails: boolean;

function emitEvent(name: string, payload: unknown) {
  act(() => listeners.get(name)?.(payload));
}

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const utf8 = (text: string) => [...new TextEncoder().encode(text)];

beforeEach(() => {
  widgets.length = 0;
  listeners = new Map();
  spawned = 0;
  spawnGate = null;
  killFails = false;
  listenMock.mockImplementation(async (event, cb) => {
    listeners.set(event, cb as (payload: unknown) => void);
    return async () => {
      if (listeners.get(event) === cb) listeners.delete(event);
    };
  });
  invokeMock.mockImplementation(async (cmd, args) => {
    if (cmd === 'spawn_shell') {
      if (spawnGate) await spawnGate;
      const id = spawned++;
      // The prompt can come before the page has a view for the session.
      listeners.get('pty-output')?.({ session_id: id, data: btoa(`prompt${id}$ `) });
      return { session_id: id, shell: '/bin/bash', cwd: '/home/op' } satisfies SpawnShellResponse;
    }
    if (cmd === 'kill_pty' && killFails) throw `Session ${(args as { sessionId: number }).sessionId} not found`;
    return null;
  });
});

afterEach(() => {
  vi.useRealTimers();
});

function renderPage({ strict = false } = {}) {
  return renderWithProviders(strict ? <StrictMode><TerminalPage /></StrictMode> : <TerminalPage />);
}

const tabs = () => screen.queryAllByRole('tab').map((t) => [t.textContent, t.getAttribute('aria-selected')]);
/** The live widget of a session's view. */
function widgetOf(sessionId: number) {
  const view = document.querySelector(`[data-session-id="${sessionId}"]`);
  const widget = widgets.find((w) => !w.disposed && w.container && view?.contains(w.container));
  if (!widget) throw new Error(`no widget for session ${sessionId}`);
  return widget;
}

async function newTerminal() {
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'New Terminal' })));
}

describe('the terminal page', () => {
  it('opens exactly one shell on the first visit, also when effects run twice', async () => {
    renderPage({ strict: true });
    await screen.findByRole('tab', { name: /Terminal 1/ });
    expect(callsOf('spawn_shell')).toEqual([{ config: { cols: 80, rows: 24 } }]);
    expect(tabs()).toEqual([['Terminal 1', 'true']]);
  });

  it('the first terminal starts at 80 × 24, as "Terminal 1", then is fitted to the page', async () => {
    renderPage();
    await screen.findByRole('tab', { name: /Terminal 1/ });
    expect(callsOf('spawn_shell')).toEqual([{ config: { cols: 80, rows: 24 } }]);
    expect(tabs()).toEqual([['Terminal 1', 'true']]);
    expect(callsOf('resize_pty')).toEqual([{ sessionId: 0, cols: 100, rows: 30 }]);
    // The prompt sent before the view existed is shown.
    expect(widgetOf(0).written).toBe('prompt0$ ');
  });

  it('a second click on "New Terminal" while spawning does nothing', async () => {
    renderPage();
    await screen.findByRole('tab', { name: /Terminal 1/ });
    let open!: () => void;
    spawnGate = new Promise((resolve) => (open = resolve));
    await newTerminal();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'New Terminal' }).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'New Terminal' }));
    await act(async () => open());
    expect(callsOf('spawn_shell')).toHaveLength(2);
    expect(tabs()).toEqual([
      ['Terminal 1', 'false'],
      ['Terminal 2', 'true'],
    ]);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'New Terminal' }).disabled).toBe(false);
  });

  it('closing tabs: the first remaining becomes active, a failed kill still closes, the last leaves the empty state', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    renderPage();
    await screen.findByRole('tab', { name: /Terminal 1/ });
    await newTerminal();
    await newTerminal();
    fireEvent.click(screen.getByRole('tab', { name: /Terminal 2/ }));
    expect(tabs().map(([, selected]) => selected)).toEqual(['false', 'true', 'false']);

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Close Terminal 2' })));
    expect(callsOf('kill_pty')).toEqual([{ sessionId: 1 }]);
    expect(tabs()).toEqual([
      ['Terminal 1', 'true'],
      ['Terminal 3', 'false'],
    ]);

    killFails = true;
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Close Terminal 1' })));
    expect(errors).toHaveBeenCalledWith('Failed to kill PTY:', 'Session 0 not found');
    expect(tabs()).toEqual([['Terminal 3', 'true']]);
    killFails = false;

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Close Terminal 3' })));
    expect(tabs()).toEqual([]);
    screen.getByText('No terminal sessions');
    // Every closed view let go of its widget.
    expect(widgets.every((w) => w.disposed)).toBe(true);
  });

  it('a failed spawn is logged and leaves the empty state with its button', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    invokeMock.mockImplementation(async (cmd) => {
      if (cmd === 'spawn_shell') throw 'Failed to create PTY: out of ptys';
      return null;
    });
    renderPage();
    await act(async () => {});
    expect(errors).toHaveBeenCalledWith('Failed to create terminal:', 'Failed to create PTY: out of ptys');
    screen.getByText('No terminal sessions');
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Create Terminal' }).disabled).toBe(false);
    expect(callsOf('spawn_shell')).toHaveLength(1);
  });
});

describe('a terminal view', () => {
  let store: ReturnType<typeof renderPage>['store'];
  async function twoTerminals() {
    ({ store } = renderPage());
    await screen.findByRole('tab', { name: /Terminal 1/ });
    await newTerminal();
    return [widgetOf(0), widgetOf(1)];
  }

  it('shows only its own session output, joining characters split across events', async () => {
    const [first, second] = await twoTerminals();
    const bytes = utf8('abc é€\r\n');
    emitEvent('pty-output', { session_id: 1, data: b64(bytes.slice(0, 5)) });
    emitEvent('pty-output', { session_id: 1, data: b64(bytes.slice(5, 8)) });
    emitEvent('pty-output', { session_id: 1, data: b64(bytes.slice(8)) });
    emitEvent('pty-output', { session_id: 7, data: b64(utf8('elsewhere')) });
    expect(second.written).toBe('prompt1$ abc é€\r\n');
    expect(first.written).toBe('prompt0$ ');
  });

  it('writes the exit line, with "unknown" for a missing code', async () => {
    const [first, second] = await twoTerminals();
    emitEvent('pty-exit', { session_id: 0, exit_code: null });
    emitEvent('pty-exit', { session_id: 1, exit_code: 3 });
    expect(first.written).toBe('prompt0$ \r\n\x1b[90m[Process exited with code unknown]\x1b[0m\r\n');
    expect(second.written.endsWith('\r\n\x1b[90m[Process exited with code 3]\x1b[0m\r\n')).toBe(true);
  });

  it('sends typed text as UTF-8 and size changes to its own session', async () => {
    const [first, second] = await twoTerminals();
    act(() => second.type("printf 'é€'\r"));
    act(() => first.resize(90, 20));
    expect(callsOf('write_to_pty')).toEqual([{ sessionId: 1, data: 'cHJpbnRmICfDqeKCrCcN' }]);
    expect(callsOf('resize_pty').at(-1)).toEqual({ sessionId: 0, cols: 90, rows: 20 });
    // Typed text and sizes answer their caller only: the store keeps no copy of them.
    expect(Object.values(store.getState().api.mutations)).toEqual([]);
  });

  it('sends keys one write at a time, in the order typed, also after a failed write; keys typed meanwhile go together', async () => {
    const [, second] = await twoTerminals();
    // The shell runs commands side by side; each write waits for the one before.
    const answers: Array<{ resolve: () => void; reject: (e: string) => void }> = [];
    const fallback = invokeMock.getMockImplementation()!;
    invokeMock.mockImplementation((cmd, args) =>
      cmd === 'write_to_pty'
        ? new Promise((resolve, reject) => answers.push({ resolve: () => resolve(null), reject }))
        : fallback(cmd, args),
    );
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    act(() => {
      for (const key of 'ech') second.type(key);
    });
    const written = () => callsOf('write_to_pty').map((a) => atob((a as { data: string }).data));
    expect(written()).toEqual(['e']);
    // Keys typed while a write is in flight go out together after it.
    await act(async () => answers[0].reject('Failed to write to PTY: busy'));
    expect(written()).toEqual(['e', 'ch']);
    await act(async () => answers[1].resolve());
    act(() => second.type('o'));
    expect(written()).toEqual(['e', 'ch', 'o']);
    expect(error).toHaveBeenCalledWith('Failed to write to PTY:', 'Failed to write to PTY: busy');
  });

  it('fits and focuses the view that becomes active', async () => {
    const [first] = await twoTerminals();
    act(() => first.resize(50, 10));
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole('tab', { name: /Terminal 1/ }));
    act(() => vi.runOnlyPendingTimers());
    expect(first.focused).toBe(true);
    expect([first.cols, first.rows]).toEqual([100, 30]);
    expect(document.querySelector('[data-session-id="1"]')?.classList.contains('hidden')).toBe(true);
  });
});

describe('links in the output', () => {
  it.each([
    ['https://grafana.example.com/d/abc?x=1', true],
    ['http://127.0.0.1:3000/', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['ftp://example.com/x', false],
    ['not a url', false],
  ])('%s opens: %s', (uri, opens) => {
    openTerminalLink(uri);
    expect(vi.mocked(openExternal).mock.calls.length).toBe(opens ? 1 : 0);
  });
});
