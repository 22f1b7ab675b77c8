import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { CenteredSpinner } from '../kit';
import { useAuth, useAuthAdapter } from './AuthContext';
import { clearSkipAuth } from './skipAuth';

export const CALLBACK_POLL_MS = 500;
export const CALLBACK_MAX_POLLS = 20;
export const CALLBACK_ERROR_REDIRECT_MS = 3000;
export const CALLBACK_TIMEOUT_REDIRECT_MS = 5000;

const NOT_COMPLETED =
  'Authentication failed. Please check that the redirect URL is configured correctly in Clerk dashboard.';

/** Completes an external sign-in that returned to "/auth/callback". */
export function AuthCallbackPage() {
  const { isLoaded, isSignedIn } = useAuth();
  const adapter = useAuthAdapter();
  const navigate = useNavigate();
  const location = useLocation();
  const handled = useRef(false);
  const started = useRef(false);
  const [failure, setFailure] = useState<string | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  // A signed-in user has arrived: done.
  useEffect(() => {
    if (!isSignedIn || handled.current) return;
    clearSkipAuth();
    handled.current = true;
    void navigate('/', { replace: true });
  }, [isSignedIn, navigate]);

  useEffect(() => {
    if (!isLoaded || started.current || handled.current) return;
    started.current = true;
    const later = (fn: () => void, ms: number) => timers.current.push(setTimeout(fn, ms));
    const fail = (message: string, redirectAfter: number) => {
      setFailure(message);
      handled.current = true;
      later(() => void navigate('/sign-in', { replace: true }), redirectAfter);
    };

    try {
      const params = new URLSearchParams(location.search);
      const error = params.get('error');
      if (error !== null) {
        fail(params.get('error_description') || error || 'Authentication failed', CALLBACK_ERROR_REDIRECT_MS);
        return;
      }
      if (!params.has('code') && !params.has('state')) {
        handled.current = true;
        void navigate(isSignedIn ? '/' : '/sign-in', { replace: true });
        return;
      }
      adapter.completeRedirect(params).catch((err) => {
        if (handled.current) return;
        console.error('Completing the sign-in failed:', err);
        fail('An error occurred during authentication', CALLBACK_ERROR_REDIRECT_MS);
      });
      let polls = 0;
      const poll = () => {
        if (handled.current) return;
        polls += 1;
        if (polls >= CALLBACK_MAX_POLLS) {
          fail(NOT_COMPLETED, CALLBACK_TIMEOUT_REDIRECT_MS);
          return;
        }
        later(poll, CALLBACK_POLL_MS);
      };
      later(poll, CALLBACK_POLL_MS);
    } catch (err) {
      console.error('Sign-in callback failed:', err);
      fail('An error occurred during authentication', CALLBACK_ERROR_REDIRECT_MS);
    }
  }, [isLoaded, isSignedIn, adapter, location.search, navigate]);

  if (failure) {
    return (
      <div className="flex h-screen flex-col items-center justify-center gap-2 p-6 text-center">
        <div className="text-3xl" aria-hidden="true">
          ⚠️
        </div>
        <p className="font-medium text-destructive">{failure}</p>
        <p className="text-sm text-muted-foreground">Redirecting to sign in...</p>
      </div>
    );
  }
  return <CenteredSpinner text="Completing authentication..." className="h-screen" />;
}
