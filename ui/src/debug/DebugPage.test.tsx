import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emit, invoke, listen } from '../platform';
import { DebugPage } from './DebugPage';

vi.mock('../platform', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../platform')>()),
  invoke: vi.fn(),
  listen: vi.fn(),
  emit: vi.fn(),
}));

const invokeMock = vi.mocked(invoke);
const listenMock = vi.mocked(listen);
const emitMock = vi.mocked(emit);

/** Stands in for the shell's event fan-out: emit reaches every listener of the event. */
function loopbackEvents() {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  listenMock.mockImplementation(async (event, cb) => {
    const set = handlers.get(event) ?? new Set();
    set.add(cb as (payload: unknown) => void);
    handlers.set(event, set);
    return async () => {
      set.delete(cb as (payload: unknown) => void);
    };
  });
  emitMock.mockImplementation(async (event, payload) => {
    for (const cb of handlers.get(event) ?? []) cb(payload);
  });
}

function logLines(): string[] {
  const list = screen.queryByTestId('log-lines');
  return list ? within(list).getAllByRole('listitem').map((li) => li.textContent ?? '') : [];
}

beforeEach(() => {
  vi.clearAllMocks();
  loopbackEvents();
});

afterEach(cleanup);

describe('DebugPage', () => {
  it('shows the greet result as indented JSON once the backend answers', async () => {
    let answer!: (value: unknown) => void;
    invokeMock.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    render(<DebugPage />);
    expect(screen.getByText('No logs yet. Run some tests above...')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Test Backend' }));
    const busy = screen.getByRole('button', { name: 'Testing...' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(screen.getByTestId('backend-status').textContent).toBe('testing');
    expect(invokeMock).toHaveBeenCalledWith('greet', { name: 'Debug Test' });

    const result = { message: 'Hello, Debug Test!', from: { process: 'shell' } };
    await act(async () => answer(result));

    expect(screen.getByTestId('backend-status').textContent).toBe('success');
    expect(screen.getByTestId('backend-result').textContent).toBe(JSON.stringify(result, null, 2));
    expect(logLines().map((l) => l.replace(/^\[[^\]]+\] /, ''))).toEqual([
      '✅ Backend connection successful',
      '🔍 Testing backend connection...',
    ]);
  });

  it('falls back to greet when the version command is unknown, and reports when both fail', async () => {
    invokeMock.mockImplementation(async (cmd) => {
      if (cmd === 'greet') throw 'backend unreachable';
      throw `unknown command: ${cmd}`;
    });
    render(<DebugPage />);

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Get App Version' })));

    expect(invokeMock.mock.calls).toEqual([['get_app_version'], ['greet', { name: 'Debug Test' }]]);
    expect(logLines().map((l) => l.replace(/^\[[^\]]+\] /, ''))).toEqual([
      '❌ All backend tests failed: backend unreachable',
      '🔄 Trying alternative version command...',
      '📱 Getting app version...',
    ]);
  });

  it('lists echoed events oldest first and keeps only the newest 20 log lines', async () => {
    render(<DebugPage />);
    await act(async () => {});
    expect(listenMock).toHaveBeenCalledWith('debug-echo', expect.any(Function));

    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(logLines()).toHaveLength(1);
    expect(logLines()[0]).toMatch(/^\[.+\] 🗑️ Logs cleared$/);

    for (let i = 0; i < 19; i++) {
      await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Send Test Event' })));
    }
    expect(logLines()).toHaveLength(20);
    expect(logLines()[19]).toContain('Logs cleared');

    // The 21st line pushes out the oldest.
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Send Test Event' })));
    const lines = logLines();
    expect(lines).toHaveLength(20);
    expect(lines.some((l) => l.includes('Logs cleared'))).toBe(false);
    expect(lines[0]).toMatch(/^\[.+\] 📡 Sending debug-echo #20$/);

    const items = within(screen.getByTestId('event-list')).getAllByTestId('event-item');
    expect(items).toHaveLength(20);
    expect(items[0].textContent).toMatch(/^Received debug-echo #1\b/);
    expect(items[19].textContent).toMatch(/^Received debug-echo #20\b/);
    expect(emitMock).toHaveBeenLastCalledWith('debug-echo', { count: 20, sentAt: expect.any(String) });
    const { sentAt } = emitMock.mock.lastCall![1] as { sentAt: string };
    expect(new Date(sentAt).toISOString()).toBe(sentAt);
  });

  it.each([
    { when: 'after the subscription is confirmed', confirmFirst: true },
    { when: 'before the subscription is confirmed', confirmFirst: false },
  ])('releases its event listener when it goes away $when', async ({ confirmFirst }) => {
    const stop = vi.fn(async () => {});
    let confirm!: (unlisten: () => Promise<void>) => void;
    listenMock.mockImplementation(() => new Promise((resolve) => (confirm = resolve)));

    const { unmount } = render(<DebugPage />);
    if (confirmFirst) await act(async () => confirm(stop));
    unmount();
    if (!confirmFirst) await act(async () => confirm(stop));

    expect(stop).toHaveBeenCalledTimes(1);
  });
});
