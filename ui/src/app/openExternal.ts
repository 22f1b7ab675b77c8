import { invoke } from '../platform';

/** Opens an outside address in the user's browser; a failure is logged. */
export function openExternal(url: string) {
  invoke('plugin:shell|open', { path: url }).catch((err) => console.error(`Could not open ${url}:`, err));
}
