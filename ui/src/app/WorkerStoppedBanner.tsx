// A line at the top of every page while the worker is down: the shell tells
// when it stopped by itself ("worker-stopped") and when one runs again
// ("worker-started"). Once the shell no longer starts it by itself, the line
// offers the start the user can make here.
import { useEffect, useState } from 'react';
import { errorText, invoke, listen } from '../platform';

export const WORKER_STOPPED_EVENT = 'worker-stopped';
export const WORKER_STARTED_EVENT = 'worker-started';

interface StoppedPayload {
  message?: unknown;
  restarts?: unknown;
}

export function WorkerStoppedBanner() {
  const [stopped, setStopped] = useState<{ message: string; restarts: boolean } | null>(null);
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);

  useEffect(() => {
    const stops: Array<() => Promise<void>> = [];
    let disposed = false;
    const keep = (unlisten: () => Promise<void>) => {
      if (disposed) void unlisten().catch(() => {});
      else stops.push(unlisten);
    };
    const failed = (event: string) => (err: unknown) => console.error(`Could not listen to ${event}:`, err);
    listen<StoppedPayload>(WORKER_STOPPED_EVENT, (payload) => {
      const message = typeof payload?.message === 'string' ? payload.message : 'The Worker stopped.';
      setStopped({ message, restarts: payload?.restarts === true });
      setStartError(null);
    }).then(keep, failed(WORKER_STOPPED_EVENT));
    listen(WORKER_STARTED_EVENT, () => {
      setStopped(null);
      setStartError(null);
    }).then(keep, failed(WORKER_STARTED_EVENT));
    return () => {
      disposed = true;
      for (const unlisten of stops) void unlisten().catch(() => {});
    };
  }, []);

  if (!stopped) return null;

  // The shell's "worker-started" clears the line; a worker started meanwhile
  // elsewhere (another page) is as good.
  const start = async () => {
    setStarting(true);
    setStartError(null);
    try {
      await invoke('start_python_bridge');
      setStopped(null);
    } catch (err) {
      const text = errorText(err);
      if (/already running/i.test(text)) setStopped(null);
      else setStartError(text);
    } finally {
      setStarting(false);
    }
  };
  return (
    <div
      role="alert"
      data-testid="worker-stopped"
      className={
        stopped.restarts
          ? 'flex items-center gap-2 border-b bg-amber-50 px-4 py-2 text-sm text-amber-900'
          : 'flex items-center gap-2 border-b bg-destructive/10 px-4 py-2 text-sm text-destructive'
      }
    >
      <span className="min-w-0 flex-1 break-words">
        {stopped.message}
        {startError && <span data-testid="worker-start-error" className="block">{`Starting it failed: ${startError}`}</span>}
      </span>
      {!stopped.restarts && (
        <button
          type="button"
          disabled={starting}
          className="shrink-0 rounded border border-destructive/40 px-2 py-0.5 text-xs font-medium disabled:opacity-60"
          onClick={() => void start()}
        >
          {starting ? 'Starting...' : 'Start the Worker'}
        </button>
      )}
      <button type="button" className="shrink-0 text-xs underline" onClick={() => setStopped(null)}>
        Dismiss
      </button>
    </div>
  );
}
