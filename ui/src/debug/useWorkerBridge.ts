import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../platform';
import { describeError } from './debugLog';
import type { ProbeOutcome, ProbeStatus } from './ProbeStatus';

/** The worker needs a moment to come up before its status means anything. */
export const STATUS_AFTER_START_MS = 2000;
export const STATUS_AFTER_STOP_MS = 1000;

export interface WorkerBridgeStatus {
  pending_requests: number;
  running: boolean;
}

type Log = (text: string) => void;

/**
 * The debug page's hand controls for the worker bridge. `status` follows the
 * "Status" check alone; `outcome` is whatever the last worker call, of any
 * kind, came back with.
 */
export function useWorkerBridge(log: Log) {
  const [status, setStatus] = useState<ProbeStatus>('idle');
  const [outcome, setOutcome] = useState<ProbeOutcome | null>(null);

  // Follow-up status checks still waiting; dropped when the page goes away.
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const checkStatus = useCallback(async () => {
    setStatus('testing');
    log('🐍 Testing Worker bridge connection...');
    try {
      const value = await invoke<WorkerBridgeStatus>('python_bridge_status');
      setStatus('success');
      setOutcome({ ok: true, value });
      log('✅ Worker bridge status retrieved successfully');
    } catch (err) {
      const error = describeError(err);
      setStatus('error');
      setOutcome({ ok: false, error });
      log(`❌ Worker bridge test failed: ${error}`);
    }
  }, [log]);

  const checkStatusLater = useCallback(
    (delayMs: number) => {
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        void checkStatus();
      }, delayMs);
      timers.current.add(timer);
    },
    [checkStatus],
  );

  /** Runs one worker command and logs it; resolves to whether it succeeded. */
  const run = useCallback(
    async (
      texts: { before: string; success: string; failure: string },
      call: () => Promise<unknown>,
    ): Promise<boolean> => {
      log(texts.before);
      try {
        const value = await call();
        setOutcome({ ok: true, value });
        log(texts.success);
        log(`Result: ${JSON.stringify(value)}`);
        return true;
      } catch (err) {
        const error = describeError(err);
        setOutcome({ ok: false, error });
        log(`${texts.failure}${error}`);
        return false;
      }
    },
    [log],
  );

  const start = useCallback(async () => {
    const started = await run(
      {
        before: '🚀 Attempting to start Worker bridge...',
        success: '✅ Worker bridge start command successful',
        failure: '❌ Failed to start Worker bridge: ',
      },
      () => invoke<string>('start_python_bridge'),
    );
    if (started) checkStatusLater(STATUS_AFTER_START_MS);
  }, [run, checkStatusLater]);

  const stop = useCallback(async () => {
    const stopped = await run(
      {
        before: '🛑 Stopping Worker bridge...',
        success: '✅ Worker bridge stopped',
        failure: '❌ Failed to stop Worker bridge: ',
      },
      () => invoke<string>('stop_python_bridge'),
    );
    if (stopped) checkStatusLater(STATUS_AFTER_STOP_MS);
  }, [run, checkStatusLater]);

  const ping = useCallback(async () => {
    await run(
      { before: '🏓 Sending ping to Worker bridge...', success: '✅ Ping successful', failure: '❌ Ping failed: ' },
      () => invoke<unknown>('call_python_bridge', { method: 'ping', params: {} }),
    );
  }, [run]);

  const sdkStatus = useCallback(async () => {
    await run(
      { before: '📊 Testing SDK status...', success: '✅ SDK status retrieved', failure: '❌ SDK status failed: ' },
      () => invoke<unknown>('call_python_bridge', { method: 'sdk_status', params: {} }),
    );
  }, [run]);

  return { status, outcome, checkStatus, start, stop, ping, sdkStatus };
}

export type WorkerBridge = ReturnType<typeof useWorkerBridge>;
