import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { openExternal } from '../app/openExternal';
import { Button, Input, Label } from '../kit';
import { useAuthAdapter } from './AuthContext';
import type { AuthResult } from './adapter';
import { OnboardingPanel } from './OnboardingPanel';
import { chooseSkipAuth } from './skipAuth';

const PRIVACY_URL = 'https://morvane.dev/privacy';
const TERMS_URL = 'https://morvane.dev/terms';

type Kind = 'sign-in' | 'sign-up';

function AuthForm({ kind }: { kind: Kind }) {
  const adapter = useAuthAdapter();
  const navigate = useNavigate();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [needsCode, setNeedsCode] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    let result: AuthResult;
    if (needsCode) result = await adapter.verifyCode(code);
    else result = kind === 'sign-in' ? await adapter.signIn(email, password) : await adapter.signUp(email, password);
    setBusy(false);
    if (result.status === 'complete') void navigate('/', { replace: true });
    else if (result.status === 'needs_code') setNeedsCode(result.message);
    else setError(result.message);
  }

  return (
    <form onSubmit={submit} className="flex flex-col gap-4" aria-label={kind === 'sign-in' ? 'Sign in' : 'Sign up'}>
      <div className="flex flex-col gap-2">
        <Label htmlFor="auth-email">Work Email Address</Label>
        <Input
          id="auth-email"
          type="email"
          autoComplete="email"
          placeholder="Enter your work email address"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
          disabled={needsCode !== null}
          required
        />
      </div>
      <div className="flex flex-col gap-2">
        <Label htmlFor="auth-password">Password</Label>
        <Input
          id="auth-password"
          type="password"
          autoComplete={kind === 'sign-in' ? 'current-password' : 'new-password'}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          disabled={needsCode !== null}
        />
      </div>
      {needsCode && (
        <div className="flex flex-col gap-2">
          <p className="text-sm text-muted-foreground">{needsCode}</p>
          <Label htmlFor="auth-code">Verification code</Label>
          <Input id="auth-code" inputMode="numeric" value={code} onChange={(e) => setCode(e.target.value)} required />
        </div>
      )}
      {error && (
        <p role="alert" className="text-sm text-destructive">
          {error}
        </p>
      )}
      <Button type="submit" variant="primary" disabled={busy}>
        {needsCode ? 'Verify' : kind === 'sign-in' ? 'Sign in' : 'Sign up'}
      </Button>
    </form>
  );
}

/** The sign-in and sign-up pages: onboarding panel on the left, the form on the right. */
export function AuthPage({ kind }: { kind: Kind }) {
  const navigate = useNavigate();
  const other = kind === 'sign-in' ? { line: "Don't have an account?", text: 'Sign up', to: '/sign-up' } : { line: 'Already have an account?', text: 'Sign in', to: '/sign-in' };

  function continueWithout() {
    chooseSkipAuth();
    void navigate('/', { replace: true });
  }

  return (
    <div className="grid h-screen grid-cols-1 lg:grid-cols-2">
      <div className="hidden min-h-0 lg:block">
        <OnboardingPanel />
      </div>
      <div className="flex min-h-0 items-center justify-center overflow-y-auto p-8">
        <div className="w-full max-w-sm">
          <h2 className="mb-6 text-2xl font-semibold">{kind === 'sign-in' ? 'Sign in to Morvane' : 'Create your account'}</h2>
          <AuthForm key={kind} kind={kind} />
          <p className="mt-4 text-center text-sm text-muted-foreground">
            {other.line}{' '}
            <Link to={other.to} className="font-medium text-violet hover:underline">
              {other.text}
            </Link>
          </p>
          <div className="my-5 flex items-center gap-3 text-xs text-muted-foreground">
            <span className="h-px flex-1 bg-border" />
            Or
            <span className="h-px flex-1 bg-border" />
          </div>
          <Button className="w-full" onClick={continueWithout}>
            Continue without signup
          </Button>
          <p className="mt-6 text-center text-xs text-muted-foreground">
            By signing up, you accept our{' '}
            <a
              href={PRIVACY_URL}
              target="_blank"
              rel="noreferrer"
              className="underline"
              onClick={(e) => {
                e.preventDefault();
                openExternal(PRIVACY_URL);
              }}
            >
              Privacy Policy
            </a>{' '}
            and{' '}
            <a
              href={TERMS_URL}
              target="_blank"
              rel="noreferrer"
              className="underline"
              onClick={(e) => {
                e.preventDefault();
                openExternal(TERMS_URL);
              }}
            >
              Terms of Service
            </a>
          </p>
          <p className="mt-2 text-center text-xs text-muted-foreground">
            Please use your work email to sign up. Personal email addresses (e.g., Gmail, Yahoo, Outlook) are not
            accepted.
          </p>
        </div>
      </div>
    </div>
  );
}
