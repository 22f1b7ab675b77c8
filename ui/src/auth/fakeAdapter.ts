import { AuthStateHolder, SIGNED_OUT, type AuthAdapter, type AuthState } from './adapter';

/** Where the fake keeps its signed-in e-mail, so a reload stays signed in. */
export const FAKE_SESSION_KEY = 'morvane:fake-session';
/** The callback code the fake library refuses. */
export const FAKE_REJECTED_CODE = 'rejected';
export const FAKE_CALLBACK_EMAIL = 'callback.user@example.com';

function stateFor(email: string | null): AuthState {
  if (!email) return SIGNED_OUT;
  return { isLoaded: true, isSignedIn: true, user: { id: `fake_${email}`, email } };
}

/** The fake token for a template: readable, so tests can check what was sent. */
export function fakeToken(email: string, template?: string): string {
  return `fake.${template ?? 'session'}.${email}`;
}

export function createFakeAdapter(): AuthAdapter {
  const holder = new AuthStateHolder(stateFor(localStorage.getItem(FAKE_SESSION_KEY)));
  const signInAs = (email: string) => {
    localStorage.setItem(FAKE_SESSION_KEY, email);
    holder.set(stateFor(email));
  };
  const complete = async (email: string) => {
    const trimmed = email.trim();
    if (!trimmed.includes('@')) return { status: 'error', message: 'Enter a valid email address.' } as const;
    signInAs(trimmed);
    return { status: 'complete' } as const;
  };
  return {
    mode: 'fake',
    getState: holder.get,
    subscribe: holder.subscribe,
    getToken: async (template) => {
      const email = holder.get().user?.email;
      return email ? fakeToken(email, template) : null;
    },
    signIn: (email) => complete(email),
    signUp: (email) => complete(email),
    verifyCode: async () => ({ status: 'complete' }),
    signOut: async () => {
      localStorage.removeItem(FAKE_SESSION_KEY);
      holder.set(SIGNED_OUT);
    },
    // Any code but the rejected one completes the sign-in a moment later,
    // as the real library would after talking to the service.
    completeRedirect: async (params) => {
      const code = params.get('code');
      if (!code || code === FAKE_REJECTED_CODE) return;
      setTimeout(() => signInAs(FAKE_CALLBACK_EMAIL), 0);
    },
  };
}
