// The hosted sign-in service through its own browser library. The library is
// bundled and imported on demand, only when a publishable key is configured.
// If it cannot load (no network), the adapter falls back to signed out.
import { errorText } from '../platform';
import { AuthStateHolder, NOT_AVAILABLE, SIGNED_OUT, type AuthAdapter, type AuthResult, type AuthState } from './adapter';

const LOAD_TIMEOUT_MS = 15_000;

/** The few library calls used here, typed loosely: the library's own types are much wider. */
interface Attempt {
  status: string | null;
  createdSessionId: string | null;
  prepareEmailAddressVerification?(args: { strategy: 'email_code' }): Promise<Attempt>;
  attemptEmailAddressVerification?(args: { code: string }): Promise<Attempt>;
}

interface ServiceClient {
  load(options?: Record<string, unknown>): Promise<void>;
  addListener(listener: (resources: { user?: unknown; session?: unknown }) => void): () => void;
  user: { id: string; primaryEmailAddress?: { emailAddress: string } | null } | null | undefined;
  session: { getToken(options?: { template?: string }): Promise<string | null> } | null | undefined;
  client: { signIn: { create(args: Record<string, unknown>): Promise<Attempt> }; signUp: { create(args: Record<string, unknown>): Promise<Attempt> } } | undefined;
  setActive(args: { session: string | null }): Promise<void>;
  signOut(): Promise<void>;
  handleRedirectCallback(params: Record<string, unknown>): Promise<unknown>;
}

function messageOf(err: unknown): string {
  const errors = (err as { errors?: Array<{ longMessage?: string; message?: string }> })?.errors;
  return errors?.[0]?.longMessage ?? errors?.[0]?.message ?? errorText(err);
}

export function createServiceAdapter(publishableKey: string): AuthAdapter {
  const holder = new AuthStateHolder({ isLoaded: false, isSignedIn: false, user: null });
  let service: ServiceClient | null = null;
  let pendingSignUp: Attempt | null = null;

  const refresh = () => {
    const user = service?.user;
    const next: AuthState = user
      ? { isLoaded: true, isSignedIn: true, user: { id: user.id, email: user.primaryEmailAddress?.emailAddress ?? null } }
      : SIGNED_OUT;
    holder.set(next);
  };

  void (async () => {
    try {
      const { Clerk } = await import('@clerk/clerk-js');
      const instance = new Clerk(publishableKey) as unknown as ServiceClient;
      await Promise.race([
        instance.load({ signInFallbackRedirectUrl: '/', signUpFallbackRedirectUrl: '/' }),
        new Promise((_, reject) => setTimeout(() => reject(new Error('timed out')), LOAD_TIMEOUT_MS)),
      ]);
      service = instance;
      instance.addListener(refresh);
      refresh();
    } catch (err) {
      console.warn('Sign-in service unavailable, continuing signed out:', err);
      holder.set(SIGNED_OUT);
    }
  })();

  const finish = async (attempt: Attempt): Promise<AuthResult> => {
    if (attempt.status === 'complete' && service) {
      await service.setActive({ session: attempt.createdSessionId });
      return { status: 'complete' };
    }
    return { status: 'error', message: 'This sign-in needs a step this window does not support.' };
  };

  return {
    mode: 'service',
    getState: holder.get,
    subscribe: holder.subscribe,
    getToken: async (template) => (await service?.session?.getToken(template ? { template } : undefined)) ?? null,
    signIn: async (email, password) => {
      if (!service?.client) return { status: 'error', message: NOT_AVAILABLE };
      try {
        return await finish(await service.client.signIn.create({ identifier: email, password }));
      } catch (err) {
        return { status: 'error', message: messageOf(err) };
      }
    },
    signUp: async (email, password) => {
      if (!service?.client) return { status: 'error', message: NOT_AVAILABLE };
      try {
        const attempt = await service.client.signUp.create({ emailAddress: email, password });
        if (attempt.status === 'complete') return finish(attempt);
        pendingSignUp = (await attempt.prepareEmailAddressVerification?.({ strategy: 'email_code' })) ?? attempt;
        return { status: 'needs_code', message: `We sent a code to ${email}.` };
      } catch (err) {
        return { status: 'error', message: messageOf(err) };
      }
    },
    verifyCode: async (code) => {
      if (!pendingSignUp?.attemptEmailAddressVerification) return { status: 'error', message: NOT_AVAILABLE };
      try {
        return await finish(await pendingSignUp.attemptEmailAddressVerification({ code }));
      } catch (err) {
        return { status: 'error', message: messageOf(err) };
      }
    },
    signOut: async () => {
      await service?.signOut();
      refresh();
    },
    completeRedirect: async () => {
      await service?.handleRedirectCallback({ signInFallbackRedirectUrl: '/', signUpFallbackRedirectUrl: '/' });
    },
  };
}
