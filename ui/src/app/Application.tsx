import { Provider } from 'react-redux';
import { Navigate, Route, Routes } from 'react-router';
import { PersistGate } from 'redux-persist/integration/react';
import { AuthCallbackPage, AuthGuard, AuthPage } from '../auth';
import { DebugPage } from '../debug';
import { Toaster, TooltipProvider } from '../kit';
import { Layout } from './Layout';
import { PlaceholderPage } from './PlaceholderPage';
import type { AppStore } from './store';
import type { Persistor } from 'redux-persist';
import { useWorkerAutostart } from './useWorkerAutostart';

const PAGES: Array<[path: string, title: string]> = [
  ['/chat', 'Chat'],
  ['/connectors', 'Connectors'],
  ['/settings', 'Settings'],
  ['/upgrade', 'Upgrade'],
  ['/security', 'Security & Data Privacy'],
  ['/terminal', 'Terminal'],
  ['/investigations', 'New Investigation'],
  ['/investigations/:id', 'Investigation'],
  ['/integrations', 'Integrations'],
  ['/integrations/add', 'Add Integration'],
  ['/integrations/:connectorEnum/:id', 'Integration'],
  ['/integrations/:connectorEnum', 'Integration'],
  ['/manage-memory', 'Memory'],
];

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/sign-in/*" element={<AuthPage kind="sign-in" />} />
      <Route path="/sign-up/*" element={<AuthPage kind="sign-up" />} />
      <Route path="/auth/callback" element={<AuthCallbackPage />} />
      <Route
        element={
          <AuthGuard>
            <Layout />
          </AuthGuard>
        }
      >
        <Route path="/" element={<Navigate to="/investigations" replace />} />
        <Route path="/debug-testing" element={<DebugPage />} />
        {PAGES.map(([path, title]) => (
          <Route key={path} path={path} element={<PlaceholderPage title={title} />} />
        ))}
        <Route path="*" element={<Navigate to="/investigations" replace />} />
      </Route>
    </Routes>
  );
}

/** The application inside the database gate: store, toasts, routes, and the worker start. */
export function Application({ store, persistor }: { store: AppStore; persistor: Persistor }) {
  useWorkerAutostart();
  return (
    <Provider store={store}>
      <PersistGate loading={null} persistor={persistor}>
        <TooltipProvider delayDuration={200}>
          <Toaster />
          <AppRoutes />
        </TooltipProvider>
      </PersistGate>
    </Provider>
  );
}
