// The "/connectors" page's way to call a shell command: the bridge is loaded
// on demand, and a failure says whether the bridge was missing or the call
// itself failed.
import { errorText } from '../platform';

type Args = Record<string, unknown>;
type Invoke = (cmd: string, args?: Args) => Promise<unknown>;

export const BRIDGE_MISSING = 'Command bridge module not found: ';
export const DESKTOP_CONTEXT_MISSING =
  'Desktop context not available. This app must run inside the Morvane desktop shell (or its served interface).';
export const BRIDGE_CALL_FAILED = 'Command bridge call failed: ';

// Commands whose arguments and results may be logged; any other command's
// may carry credentials, so only its name is.
const LOGGABLE = new Set([
  'get_all_kubernetes_contexts',
  'get_kubernetes_context',
  'switch_kubernetes_context',
  'get_index_stats',
  'refresh_connector_index',
  'refresh_individual_connector_index',
  'index_connector_assets',
]);

function loggable(cmd: string, value: unknown): unknown {
  return LOGGABLE.has(cmd) ? value : '(not logged)';
}

function logEnvironment() {
  const hasWindow = typeof window !== 'undefined';
  const handlers = hasWindow ? window.webkit?.messageHandlers : undefined;
  console.error('Command environment:', {
    hasWindow,
    hasDesktopBridge: handlers?.morvane !== undefined,
    desktopBridgeKeys: handlers ? Object.keys(handlers) : [],
    userAgent: typeof navigator !== 'undefined' ? navigator.userAgent : 'unknown',
  });
}

/** Loads the command bridge; the loader is a parameter so that a missing module can be shown. */
export async function invokeCommand<T = unknown>(
  cmd: string,
  args: Args = {},
  loadBridge: () => Promise<{ invoke?: Invoke }> = () => import('../platform'),
): Promise<T> {
  let bridge: { invoke?: Invoke };
  try {
    bridge = await loadBridge();
  } catch (err) {
    logEnvironment();
    throw new Error(BRIDGE_MISSING + errorText(err), { cause: err });
  }
  if (typeof bridge.invoke !== 'function') {
    logEnvironment();
    throw new Error(DESKTOP_CONTEXT_MISSING);
  }
  console.log(`Invoking ${cmd}`, loggable(cmd, args));
  try {
    const result = await bridge.invoke(cmd, args);
    console.log(`${cmd} answered`, loggable(cmd, result));
    return result as T;
  } catch (err) {
    logEnvironment();
    throw new Error(BRIDGE_CALL_FAILED + errorText(err), { cause: err });
  }
}
