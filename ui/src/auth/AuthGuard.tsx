import { useEffect, type ReactNode } from 'react';
import { Navigate } from 'react-router';
import { CenteredSpinner } from '../kit';
import { useAuth } from './AuthContext';
import { clearSkipAuth, skipAuthChosen } from './skipAuth';

/** Shows signed-in pages to a signed-in user or to one who chose to continue without an account. */
export function AuthGuard({ children }: { children: ReactNode }) {
  const { isLoaded, isSignedIn } = useAuth();

  useEffect(() => {
    if (isLoaded && isSignedIn) clearSkipAuth();
  }, [isLoaded, isSignedIn]);

  if (!isLoaded) return <CenteredSpinner text="Loading..." className="h-screen" />;
  if (!isSignedIn && !skipAuthChosen()) return <Navigate to="/sign-up" replace />;
  return <>{children}</>;
}
