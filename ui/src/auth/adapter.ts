// One interface to the sign-in service, whatever serves it:
//  - local: no publishable key, or the service cannot be reached. Nobody is
//    signed in; the user continues without an account.
//  - fake: selected at run time for tests (see app/runtimeSettings). Any
//    e-mail signs in, tokens are fake, the session survives a reload.
//  - the service's own browser library, when a publishable key is configured
//    (loaded on demand from the bundle, never from a CDN).

export interface AuthUser {
  id: string;
  email: string | null;
}

export interface AuthState {
  isLoaded: boolean;
  isSignedIn: boolean;
  user: AuthUser | null;
}

export type AuthResult =
  | { status: 'complete' }
  | { status: 'needs_code'; message: string }
  | { status: 'error'; message: string };

export type AuthMode = 'local' | 'fake' | 'service';

export interface AuthAdapter {
  readonly mode: AuthMode;
  getState(): AuthState;
  subscribe(listener: () => void): () => void;
  /** A token of the given template (or the default one), or null. */
  getToken(template?: string): Promise<string | null>;
  signIn(email: string, password: string): Promise<AuthResult>;
  signUp(email: string, password: string): Promise<AuthResult>;
  /** Second step of a sign-up that asked for an e-mail code. */
  verifyCode(code: string): Promise<AuthResult>;
  signOut(): Promise<void>;
  /** Lets the library finish an external sign-in that returned to the callback address. */
  completeRedirect(params: URLSearchParams): Promise<void>;
}

/** A small observable state holder the adapters share. */
export class AuthStateHolder {
  private state: AuthState;
  private readonly listeners = new Set<() => void>();

  constructor(initial: AuthState) {
    this.state = initial;
  }

  get = (): AuthState => this.state;

  set(next: AuthState) {
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export const SIGNED_OUT: AuthState = { isLoaded: true, isSignedIn: false, user: null };

export const NOT_AVAILABLE = 'Signing in is not available right now. You can continue without signup.';

/** Signed out for good: no key, or the service could not be reached. */
export function createLocalAdapter(): AuthAdapter {
  const holder = new AuthStateHolder(SIGNED_OUT);
  const unavailable = async (): Promise<AuthResult> => ({ status: 'error', message: NOT_AVAILABLE });
  return {
    mode: 'local',
    getState: holder.get,
    subscribe: holder.subscribe,
    getToken: async () => null,
    signIn: unavailable,
    signUp: unavailable,
    verifyCode: unavailable,
    signOut: async () => {},
    completeRedirect: async () => {},
  };
}
