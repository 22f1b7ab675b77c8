import { createContext, useContext, useEffect, useSyncExternalStore, type ReactNode } from 'react';
import { setTokenSource } from '../app/sessionTokens';
import type { AuthAdapter, AuthState } from './adapter';

const AuthContext = createContext<AuthAdapter | null>(null);

export function AuthProvider({ adapter, children }: { adapter: AuthAdapter; children: ReactNode }) {
  const state = useSyncExternalStore(adapter.subscribe, adapter.getState);

  // The backend query layer asks the signed-in session for its tokens.
  useEffect(() => {
    setTokenSource(state.isSignedIn ? (template) => adapter.getToken(template) : null);
    return () => setTokenSource(null);
  }, [adapter, state.isSignedIn]);

  return <AuthContext.Provider value={adapter}>{children}</AuthContext.Provider>;
}

export function useAuthAdapter(): AuthAdapter {
  const adapter = useContext(AuthContext);
  if (!adapter) throw new Error('useAuthAdapter outside AuthProvider');
  return adapter;
}

/** The signed-in state: loaded, signed in, and the user. */
export function useAuth(): AuthState {
  const adapter = useAuthAdapter();
  return useSyncExternalStore(adapter.subscribe, adapter.getState);
}
