import { useEffect } from 'react';
import { errorText, invoke } from '../platform';

export const WORKER_START_DELAY_MS = 1000;
export const WORKER_RECHECK_MS = 2000;

/** Starts the worker once, a second after the application mounts; failures are only logged. */
export function useWorkerAutostart() {
  useEffect(() => {
    let cancelled = false;
    let recheck: ReturnType<typeof setTimeout> | undefined;
    const start = setTimeout(async () => {
      try {
        console.log('Worker bridge status:', await invoke('python_bridge_status'));
      } catch (err) {
        console.log('Worker bridge status check failed:', errorText(err));
      }
      if (cancelled) return;
      try {
        console.log('Worker bridge start:', await invoke('start_python_bridge'));
      } catch (err) {
        const text = errorText(err);
        // A page load while the worker runs (every reload) is no failure.
        if (/already running/i.test(text)) {
          console.log('Worker bridge already running');
          return;
        }
        console.error('❌ Failed to start Worker bridge:', text);
        console.error('💡 Please go to Settings to manually start the bridge or check for errors');
        return;
      }
      if (cancelled) return;
      recheck = setTimeout(async () => {
        try {
          console.log('Worker bridge status after start:', await invoke('python_bridge_status'));
        } catch (err) {
          console.warn('Worker bridge status check after start failed:', errorText(err));
        }
      }, WORKER_RECHECK_MS);
    }, WORKER_START_DELAY_MS);
    return () => {
      cancelled = true;
      clearTimeout(start);
      if (recheck) clearTimeout(recheck);
    };
  }, []);
}
