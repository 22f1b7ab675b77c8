// A line at the top of every page while the worker is down: the shell tells
// when it stopped by itself ("worker-stopped") and when one runs again
// ("worker-started").
import { useEffect, useState } from 'react';
import { listen } from '../platform';

export const WORKER_STOPPED_EVENT = 'worker-stopped';
export const WORKER_STARTED_EVENT = 'worker-started';

interface StoppedPayload {
  message?: unknown;
  restarts?: unknown;
}

export function WorkerStoppedBanner() {
  const [stopped, setStopped] = useState<{ message: string; restarts: boolean } | null>(null);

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
    }).then(keep, failed(WORKER_STOPPED_EVENT));
    listen(WORKER_STARTED_EVENT, () => setStopped(null)).then(keep, failed(WORKER_STARTED_EVENT));
    return () => {
      disposed = true;
      for (const unlisten of stops) void unlisten().catch(() => {});
    };
  }, []);

  if (!stopped) return null;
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
      <span className="min-w-0 flex-1 break-words">{stopped.message}</span>
      <button type="button" className="shrink-0 text-xs underline" onClick={() => setStopped(null)}>
        Dismiss
      </button>
    </div>
  );
}
