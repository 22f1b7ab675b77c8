import { XIcon } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useDatabase } from '../database';

export const PROGRESS_STEP_MS = 100;
export const PROGRESS_FRAME_MS = 16;

/** One easing step of the shown progress towards the target. */
export function easeTowards(shown: number, target: number): number {
  const remaining = target - shown;
  if (Math.abs(remaining) < 0.5) return target;
  return shown + Math.max(0.5, remaining / 10);
}

function ProductIcon() {
  const [src, setSrc] = useState('/Icon.svg');
  return (
    <img
      src={src}
      alt=""
      className="size-16 animate-pulse"
      onError={() => setSrc((current) => (current === '/Icon.png' ? current : '/Icon.png'))}
    />
  );
}

function ProgressScreen({ shown }: { shown: number }) {
  const width = Math.min(100, Math.max(0, shown));
  return (
    <div className="flex h-full flex-col items-center justify-center gap-4 bg-background p-6 text-center">
      <ProductIcon />
      <h1 className="text-xl font-semibold">Setting up the database</h1>
      <p className="text-sm text-muted-foreground">Please wait while we initialize your workspace...</p>
      <div
        className="h-2 w-64 overflow-hidden rounded-full bg-muted"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(width)}
      >
        <div className="h-full rounded-full bg-primary" style={{ width: `${width}%` }} data-testid="database-progress-bar" />
      </div>
      {shown > 0 && shown < 100 && <p className="text-sm text-muted-foreground">{Math.round(shown)}%</p>}
    </div>
  );
}

function DatabaseWarning({ error, onDismiss }: { error: Error; onDismiss: () => void }) {
  return (
    <div role="alert" className="flex items-start gap-3 border-b border-warning/40 bg-warning/10 px-4 py-3 text-sm text-warning">
      <div className="min-w-0 flex-1 break-words">
        <strong>Database Warning:</strong> {error.message}
        {error.message.includes('migration') && (
          <p className="mt-1">
            The database may still be functional. If you encounter issues, you may need to reset the database.
          </p>
        )}
      </div>
      <button type="button" aria-label="Dismiss warning" onClick={onDismiss} className="rounded-sm p-0.5 hover:bg-warning/10">
        <XIcon className="size-4" aria-hidden="true" />
      </button>
    </div>
  );
}

/** Shows the progress screen until the database is ready, then the application. */
export function DatabaseGate({ children }: { children: ReactNode }) {
  const { isReady, isLoading, error } = useDatabase();
  const [target, setTarget] = useState(0);
  const [shown, setShown] = useState(0);
  const [dismissed, setDismissed] = useState(false);
  const opened = useRef(false);
  if (isReady) opened.current = true;

  useEffect(() => {
    if (isReady) {
      setTarget(100);
      return;
    }
    if (!isLoading) return;
    const timer = setInterval(() => setTarget((t) => Math.min(90, t + 10)), PROGRESS_STEP_MS);
    return () => clearInterval(timer);
  }, [isReady, isLoading]);

  useEffect(() => {
    if (opened.current || shown === target) return;
    const timer = setTimeout(() => setShown((s) => easeTowards(s, target)), PROGRESS_FRAME_MS);
    return () => clearTimeout(timer);
  }, [shown, target]);

  if (!opened.current) return <ProgressScreen shown={shown} />;
  return (
    <div className="flex h-full flex-col">
      {error && !dismissed && <DatabaseWarning error={error} onDismiss={() => setDismissed(true)} />}
      <div className="min-h-0 flex-1">{children}</div>
    </div>
  );
}
