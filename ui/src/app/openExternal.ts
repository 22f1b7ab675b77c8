import { invoke, isBrowserHost } from '../platform';

/** Whether an address may be opened outside: http and https only. */
export function isWebAddress(href: string | undefined | null): href is string {
  if (!href) return false;
  try {
    const url = new URL(href);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

/**
 * Opens an outside address in the user's browser; a failure is logged.
 *
 * In the desktop window the shell's opener starts the browser. Served to a
 * browser, the shell may run on another machine than the one the user sits
 * at, so the page opens web addresses itself, in a new tab that cannot reach
 * back into this one.
 */
export function openExternal(url: string) {
  if (isBrowserHost()) {
    if (isWebAddress(url)) window.open(url, '_blank', 'noopener,noreferrer');
    else console.warn(`Not opening ${url}: only http and https addresses open in a new tab`);
    return;
  }
  invoke('plugin:shell|open', { path: url }).catch((err) => console.error(`Could not open ${url}:`, err));
}
