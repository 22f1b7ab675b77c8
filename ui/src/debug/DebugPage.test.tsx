import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emit, invoke, listen } from '../platform';
import { DebugPage } from './DebugPage';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));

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

/** The log lines without their time stamps, newest first. */
function logTexts(): string[] {
  return logLines().map((l) => l.replace(/^\[[^\]]+\] /, ''));
}

const testId = (id: string) => screen.getByTestId(id).textContent;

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

describe('DebugPage worker bridge', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    {
      button: 'Start',
      cmd: 'start_python_bridge',
      reply: 'Worker bridge started',
      lines: ['🚀 Attempting to start Worker bridge...', '✅ Worker bridge start command successful'],
      delayMs: 2000,
      running: true,
    },
    {
      button: 'Stop',
      cmd: 'stop_python_bridge',
      reply: 'Worker bridge stopped',
      lines: ['🛑 Stopping Worker bridge...', '✅ Worker bridge stopped'],
      delayMs: 1000,
      running: false,
    },
  ])('checks the status $delayMs ms after a successful $button', async ({ button, cmd, reply, lines, delayMs, running }) => {
    vi.useFakeTimers();
    const status = { pending_requests: 0, running };
    invokeMock.mockImplementation(async (name) => {
      if (name === cmd) return reply;
      if (name === 'python_bridge_status') return status;
      throw `unexpected command ${name}`;
    });
    render(<DebugPage />);
    expect(testId('worker-status')).toBe('idle');

    await act(async () => fireEvent.click(screen.getByRole('button', { name: button })));
    expect(logTexts()).toEqual([`Result: ${JSON.stringify(reply)}`, lines[1], lines[0]]);
    expect(testId('worker-result')).toBe(JSON.stringify(reply));

    await act(() => vi.advanceTimersByTimeAsync(delayMs - 1));
    expect(invokeMock.mock.calls).toEqual([[cmd]]);

    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(invokeMock.mock.calls).toEqual([[cmd], ['python_bridge_status']]);
    expect(testId('worker-status')).toBe('success');
    expect(testId('summary-worker')).toBe('success');
    expect(testId('worker-result')).toBe(JSON.stringify(status, null, 2));
    expect(logTexts().slice(0, 2)).toEqual([
      '✅ Worker bridge status retrieved successfully',
      '🐍 Testing Worker bridge connection...',
    ]);
  });

  it.each([
    { button: 'Start', line: '❌ Failed to start Worker bridge: morvane_bridge could not be started' },
    { button: 'Stop', line: '❌ Failed to stop Worker bridge: morvane_bridge could not be started' },
  ])('logs a failed $button and does not check the status afterwards', async ({ button, line }) => {
    vi.useFakeTimers();
    invokeMock.mockRejectedValue('morvane_bridge could not be started');
    render(<DebugPage />);

    await act(async () => fireEvent.click(screen.getByRole('button', { name: button })));
    await act(() => vi.advanceTimersByTimeAsync(10_000));

    expect(invokeMock).toHaveBeenCalledTimes(1);
    expect(logTexts()[0]).toBe(line);
    expect(testId('worker-error')).toBe('morvane_bridge could not be started');
    expect(screen.queryByTestId('worker-result')).toBeNull();
    expect(testId('worker-status')).toBe('idle');
  });

  it('drops a pending status check when the page goes away', async () => {
    vi.useFakeTimers();
    invokeMock.mockResolvedValue('Worker bridge started');
    const { unmount } = render(<DebugPage />);

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Start' })));
    unmount();
    await vi.advanceTimersByTimeAsync(10_000);

    expect(invokeMock.mock.calls).toEqual([['start_python_bridge']]);
  });

  it.each([
    {
      button: 'Ping',
      method: 'ping',
      reply: { status: 'ok', message: 'pong' },
      lines: ['🏓 Sending ping to Worker bridge...', '✅ Ping successful'],
    },
    {
      button: 'Test SDK Status',
      method: 'sdk_status',
      reply: { status: 'ok', families: ['kubernetes', 'postgres'] },
      lines: ['📊 Testing SDK status...', '✅ SDK status retrieved'],
    },
  ])('calls the worker method $method and shows its result as JSON', async ({ button, method, reply, lines }) => {
    invokeMock.mockResolvedValue(reply);
    render(<DebugPage />);

    await act(async () => fireEvent.click(screen.getByRole('button', { name: button })));

    expect(invokeMock.mock.calls).toEqual([['call_python_bridge', { method, params: {} }]]);
    expect(testId('worker-result')).toBe(JSON.stringify(reply, null, 2));
    expect(logTexts()).toEqual([`Result: ${JSON.stringify(reply)}`, lines[1], lines[0]]);
    // Only the status check sets the status.
    expect(testId('worker-status')).toBe('idle');
  });

  it('replaces an earlier result with the error of a failed ping', async () => {
    invokeMock.mockResolvedValueOnce({ status: 'ok', message: 'pong' });
    invokeMock.mockRejectedValueOnce('Worker bridge is not running');
    render(<DebugPage />);

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Ping' })));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Ping' })));

    expect(logTexts()[0]).toBe('❌ Ping failed: Worker bridge is not running');
    expect(testId('worker-error')).toBe('Worker bridge is not running');
    expect(screen.queryByTestId('worker-result')).toBeNull();
  });

  it('disables Status while the check runs and reports a failure in the group and the summary', async () => {
    let fail!: (reason: unknown) => void;
    invokeMock.mockImplementation(() => new Promise((_, reject) => (fail = reject)));
    render(<DebugPage />);
    expect(testId('summary-backend')).toBe('idle');
    expect(testId('summary-worker')).toBe('idle');

    fireEvent.click(screen.getByRole('button', { name: 'Status' }));
    expect((screen.getByRole('button', { name: 'Status' }) as HTMLButtonElement).disabled).toBe(true);
    expect(testId('worker-status')).toBe('testing');
    expect(testId('summary-worker')).toBe('testing');
    expect(invokeMock.mock.calls).toEqual([['python_bridge_status']]);

    await act(async () => fail('Worker bridge is not running'));

    expect((screen.getByRole('button', { name: 'Status' }) as HTMLButtonElement).disabled).toBe(false);
    expect(testId('worker-status')).toBe('error');
    expect(testId('summary-worker')).toBe('error');
    expect(testId('summary-backend')).toBe('idle');
    expect(testId('worker-error')).toBe('Worker bridge is not running');
    expect(logTexts()).toEqual([
      '❌ Worker bridge test failed: Worker bridge is not running',
      '🐍 Testing Worker bridge connection...',
    ]);
  });
});
