import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DatabaseContext, type DatabaseContextValue } from '../database';
import { invoke } from '../platform';
import { DatabaseGate, easeTowards } from './DatabaseGate';
import { useWorkerAutostart } from './useWorkerAutostart';
import { WorkerStoppedBanner } from './WorkerStoppedBanner';
import { fakeCommands, fakeEvents } from '../test/fakeShell';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));

const LOADING: DatabaseContextValue = { database: null, isReady: false, isLoading: true, error: null };

let setDb: (value: DatabaseContextValue) => void = () => {};
function GateHarness() {
  const [value, setValue] = useState(LOADING);
  setDb = setValue;
  return (
    <DatabaseContext.Provider value={value}>
      <DatabaseGate>
        <p>application</p>
      </DatabaseGate>
    </DatabaseContext.Provider>
  );
}

/** Advances in frame-sized steps so that each render can schedule its next timer. */
function advance(ms: number) {
  for (let done = 0; done < ms; done += 4) act(() => vi.advanceTimersByTime(Math.min(4, ms - done)));
}

const percent = () => screen.queryByText(/^\d+%$/)?.textContent ?? null;

describe('database gate', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('eases by a tenth of the distance, at least 0.5, and snaps when close', () => {
    expect(easeTowards(0, 90)).toBe(9);
    expect(easeTowards(88, 90)).toBe(88.5);
    expect(easeTowards(89.6, 90)).toBe(90);
  });

  it('climbs to 90 and holds during a slow load, then opens the application at once', () => {
    render(<GateHarness />);
    expect(screen.getByText('Setting up the database')).toBeTruthy();
    expect(screen.getByText('Please wait while we initialize your workspace...')).toBeTruthy();
    expect(percent()).toBeNull(); // 0 is not shown

    advance(500);
    const early = Number(percent()!.replace('%', ''));
    expect(early).toBeGreaterThan(0);
    expect(early).toBeLessThan(50);

    advance(1500);
    expect(percent()).toBe('90%');
    expect(screen.getByTestId('database-progress-bar').style.width).toBe('90%');
    advance(1000);
    expect(percent()).toBe('90%');

    act(() => setDb({ ...LOADING, isReady: true, isLoading: false }));
    expect(screen.getByText('application')).toBeTruthy();
    expect(screen.queryByText('Setting up the database')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    { message: 'migration 3 failed: no such table', hint: true },
    { message: 'disk I/O error', hint: false },
  ])('a failed load ($message) opens with the warning, dismissible for the run', ({ message, hint }) => {
    render(<GateHarness />);
    act(() => setDb({ ...LOADING, isReady: true, isLoading: false, error: new Error(message) }));
    const banner = screen.getByRole('alert');
    expect(banner.textContent).toContain('Database Warning:');
    expect(banner.textContent).toContain(message);
    expect(banner.textContent?.includes('The database may still be functional.')).toBe(hint);
    expect(screen.getByText('application')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Dismiss warning' }));
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => setDb({ ...LOADING, isReady: true, isLoading: false, error: new Error(message) }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('worker start', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function Starter() {
    useWorkerAutostart();
    return null;
  }

  it('asks once, a second after mount, then checks again two seconds later', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const calls = vi.mocked(invoke).mockResolvedValue({ running: true });
    render(<Starter />);
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(calls).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(calls.mock.calls.map((c) => c[0])).toEqual(['python_bridge_status', 'start_python_bridge']);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(calls.mock.calls.map((c) => c[0])).toEqual(['python_bridge_status', 'start_python_bridge', 'python_bridge_status']);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(calls).toHaveBeenCalledTimes(3);
  });

  it('is cancelled by an unmount before the second, and a failed start is only logged', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const calls = vi.mocked(invoke).mockImplementation(async (cmd) => {
      if (cmd === 'start_python_bridge') throw 'no worker binary';
      return { running: false };
    });
    const first = render(<Starter />);
    first.unmount();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(calls).not.toHaveBeenCalled();

    render(<Starter />);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(calls.mock.calls.map((c) => c[0])).toEqual(['python_bridge_status', 'start_python_bridge']);
    expect(errors.mock.calls.map((c) => c[0])).toEqual([
      '❌ Failed to start Worker bridge:',
      '💡 Please go to Settings to manually start the bridge or check for errors',
    ]);
  });

  it('a worker that already runs is no failure', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const logs = vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.mocked(invoke).mockImplementation(async (cmd) => {
      if (cmd === 'start_python_bridge') throw 'Worker bridge already running';
      return { running: true };
    });
    render(<Starter />);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(errors).not.toHaveBeenCalled();
    expect(logs.mock.calls.map((c) => c[0])).toContain('Worker bridge already running');
  });
});

describe('worker stopped banner', () => {
  const givenUp = {
    message: 'The Worker stopped (exited with status 3). It stopped 3 times in a row without answering and is not started again by itself.',
    restarts: false,
  };

  it('offers no start while the shell restarts the worker by itself', async () => {
    const events = fakeEvents();
    render(<WorkerStoppedBanner />);
    await act(async () => {});
    act(() => events.fire('worker-stopped', { message: 'The Worker stopped. The next request starts it again.', restarts: true }));
    expect(screen.getByTestId('worker-stopped').textContent).toContain('The next request starts it again.');
    expect(screen.queryByRole('button', { name: 'Start the Worker' })).toBeNull();
  });

  it('once the shell gave up, starts the worker from the page and says why a start failed', async () => {
    const events = fakeEvents();
    let answer: () => unknown = () => {
      throw 'Failed to start bridge binary: no such file';
    };
    fakeCommands({ start_python_bridge: () => answer() });
    render(<WorkerStoppedBanner />);
    await act(async () => {});
    act(() => events.fire('worker-stopped', givenUp));
    const start = screen.getByRole('button', { name: 'Start the Worker' });

    await act(async () => fireEvent.click(start));
    expect(screen.getByTestId('worker-start-error').textContent).toBe('Starting it failed: Failed to start bridge binary: no such file');
    expect(screen.getByTestId('worker-stopped')).toBeTruthy();

    answer = () => 'Worker bridge started successfully in bundled (binary) mode';
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Start the Worker' })));
    expect(screen.queryByTestId('worker-stopped')).toBeNull();
    expect(vi.mocked(invoke).mock.calls.filter(([cmd]) => cmd === 'start_python_bridge')).toHaveLength(2);
  });
});
