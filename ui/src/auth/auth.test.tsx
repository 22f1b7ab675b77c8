import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLocalAdapter, type AuthAdapter } from './adapter';
import { AuthProvider } from './AuthContext';
import { AuthCallbackPage } from './AuthCallbackPage';
import { AuthGuard } from './AuthGuard';
import { AuthPage } from './AuthPage';
import { FAKE_REJECTED_CODE, createFakeAdapter, fakeToken } from './fakeAdapter';
import { SKIP_AUTH_KEY } from './skipAuth';

function Where() {
  const location = useLocation();
  return <output data-testid="where">{location.pathname}</output>;
}

function renderAt(path: string, adapter: AuthAdapter) {
  return render(
    <AuthProvider adapter={adapter}>
      <MemoryRouter initialEntries={[path]}>
        <Where />
        <Routes>
          <Route path="/auth/callback" element={<AuthCallbackPage />} />
          <Route path="/sign-in/*" element={<p>sign-in page</p>} />
          <Route path="/sign-up/*" element={<AuthPage kind="sign-up" />} />
          <Route path="/login/*" element={<AuthPage kind="sign-in" />} />
          <Route path="*" element={<AuthGuard><p>inside</p></AuthGuard>} />
        </Routes>
      </MemoryRouter>
    </AuthProvider>,
  );
}

const where = () => screen.getByTestId('where').textContent;

describe('sign-in callback (fake library)', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows the error text of the address and goes to /sign-in three seconds later', async () => {
    renderAt('/auth/callback?error=access_denied', createFakeAdapter());
    expect(screen.getByText('access_denied')).toBeTruthy();
    expect(screen.getByText('Redirecting to sign in...')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(2999));
    expect(where()).toBe('/auth/callback');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(where()).toBe('/sign-in');
  });

  it('prefers error_description to the error', () => {
    renderAt('/auth/callback?error=x&error_description=The%20user%20cancelled', createFakeAdapter());
    expect(screen.getByText('The user cancelled')).toBeTruthy();
  });

  it('without parameters goes at once to /sign-in when signed out and to / when signed in', async () => {
    renderAt('/auth/callback', createFakeAdapter());
    expect(where()).toBe('/sign-in');
    screen.getByTestId('where').parentElement!.remove();

    const signedIn = createFakeAdapter();
    await signedIn.signIn('ops@example.com', '');
    localStorage.setItem(SKIP_AUTH_KEY, 'true');
    renderAt('/auth/callback', signedIn);
    expect(where()).toBe('/');
    expect(localStorage.getItem(SKIP_AUTH_KEY)).toBeNull();
  });

  it('an accepted code goes to / once signed in and never shows the failure later', async () => {
    localStorage.setItem(SKIP_AUTH_KEY, 'true');
    renderAt('/auth/callback?code=abc&state=xyz', createFakeAdapter());
    expect(screen.getByText('Completing authentication...')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(where()).toBe('/');
    expect(localStorage.getItem(SKIP_AUTH_KEY)).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(where()).toBe('/');
    expect(screen.queryByText(/Authentication failed/)).toBeNull();
  });

  it('a code the library never completes fails after twenty checks and leaves five seconds later', async () => {
    renderAt(`/auth/callback?code=${FAKE_REJECTED_CODE}`, createFakeAdapter());
    await act(() => vi.advanceTimersByTimeAsync(9_999));
    expect(screen.getByText('Completing authentication...')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText(/^Authentication failed\. Please check that the redirect URL/)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(4_999));
    expect(where()).toBe('/auth/callback');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(where()).toBe('/sign-in');
  });
});

describe('guard and sign-up page', () => {
  it('sends a fresh user to /sign-up; "Continue without signup" lets them in and is remembered', () => {
    const adapter = createLocalAdapter();
    const first = renderAt('/settings', adapter);
    expect(where()).toBe('/sign-up');
    expect(screen.getByText('Work Email Address')).toBeTruthy();
    expect(screen.getByPlaceholderText('Enter your work email address')).toBeTruthy();
    expect(screen.getByText('Already have an account?')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Continue without signup' }));
    expect(localStorage.getItem(SKIP_AUTH_KEY)).toBe('true');
    expect(where()).toBe('/');
    expect(screen.getByText('inside')).toBeTruthy();
    first.unmount();

    renderAt('/settings', createLocalAdapter());
    expect(where()).toBe('/settings');
  });

  it('signing in with the fake library drops the skip preference and hands out fake tokens', async () => {
    localStorage.setItem(SKIP_AUTH_KEY, 'true');
    const adapter = createFakeAdapter();
    renderAt('/login', adapter);
    expect(screen.getByText("Don't have an account?")).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Work Email Address'), { target: { value: 'sre@example.com' } });
    await act(async () => {
      fireEvent.submit(screen.getByRole('form', { name: 'Sign in' }));
    });
    expect(where()).toBe('/');
    expect(localStorage.getItem(SKIP_AUTH_KEY)).toBeNull();
    expect(await adapter.getToken('supabase')).toBe(fakeToken('sre@example.com', 'supabase'));
    // The session survives a reload of the page.
    expect(createFakeAdapter().getState().user?.email).toBe('sre@example.com');
  });

  it('the local mode cannot sign in and says so, but the user can still continue', async () => {
    renderAt('/login', createLocalAdapter());
    fireEvent.change(screen.getByLabelText('Work Email Address'), { target: { value: 'sre@example.com' } });
    await act(async () => {
      fireEvent.submit(screen.getByRole('form', { name: 'Sign in' }));
    });
    expect(screen.getByRole('alert').textContent).toMatch(/continue without signup/);
    expect(where()).toBe('/login');
  });
});
