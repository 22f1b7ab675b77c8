import { useCallback, useState } from 'react';

export const MAX_LOG_LINES = 20;

/** The page's own log: newest line first, at most MAX_LOG_LINES kept. */
export function useDebugLog() {
  const [lines, setLines] = useState<string[]>([]);

  const log = useCallback((text: string) => {
    const line = `[${new Date().toLocaleTimeString()}] ${text}`;
    setLines((prev) => [line, ...prev].slice(0, MAX_LOG_LINES));
  }, []);

  const clear = useCallback(() => setLines([]), []);

  return { lines, log, clear };
}

/** Shell errors arrive as plain strings; anything else is shown as best we can. */
export { errorText as describeError } from '../platform';
