export type { AuthAdapter, AuthState, AuthUser } from './adapter';
export { createLocalAdapter } from './adapter';
export { createFakeAdapter, FAKE_SESSION_KEY, fakeToken } from './fakeAdapter';
export { createServiceAdapter } from './serviceAdapter';
export { AuthProvider, useAuth, useAuthAdapter } from './AuthContext';
export { AuthGuard } from './AuthGuard';
export { AuthPage } from './AuthPage';
export { AuthCallbackPage } from './AuthCallbackPage';
export { SKIP_AUTH_KEY } from './skipAuth';
