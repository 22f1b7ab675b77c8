// Settings read from the web view's local storage, so that one embedded build
// serves every use; each is read once, when the interface starts.
//
//   morvane:auth-mode         "fake" selects the fake sign-in (tests): any e-mail
//                             signs in and tokens are fake. Anything else: the
//                             real sign-in when a publishable key is configured,
//                             else the local mode (signed out).
//   morvane:backend-base-url  the hosted backend's base address, for example
//                             "https://api.example.com". Unset: no version check.

export const AUTH_MODE_KEY = 'morvane:auth-mode';
export const BACKEND_BASE_URL_KEY = 'morvane:backend-base-url';

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** The hosted backend's base address without a trailing slash, or null. */
export function backendBaseUrl(): string | null {
  const value = read(BACKEND_BASE_URL_KEY)?.trim();
  if (!value) return null;
  try {
    const url = new URL(value);
    if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
  } catch {
    return null;
  }
  return value.replace(/\/+$/, '');
}

export function fakeAuthRequested(): boolean {
  return read(AUTH_MODE_KEY) === 'fake';
}
