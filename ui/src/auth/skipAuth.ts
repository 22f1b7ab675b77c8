export const SKIP_AUTH_KEY = 'skip_auth_preference';

export function skipAuthChosen(): boolean {
  return localStorage.getItem(SKIP_AUTH_KEY) === 'true';
}

export function chooseSkipAuth() {
  localStorage.setItem(SKIP_AUTH_KEY, 'true');
}

export function clearSkipAuth() {
  localStorage.removeItem(SKIP_AUTH_KEY);
}

/** Where the service's external sign-in flows return to: the page's own
 *  callback address (the window exposes no custom-scheme hand-over). */
export const AUTH_REDIRECT_URL = '/auth/callback';
