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
import { ChatPage } from '../chat/ChatPage';
import { InvestigationPage } from '../investigations/InvestigationPage';
import { SecurityPage } from '../plans/SecurityPage';
import { UpgradePage } from '../plans/UpgradePage';
import { SettingsPage } from '../settings/SettingsPage';
import { TerminalPage } from '../terminal/TerminalPage';

// Pages with a module of their own.
const PAGE_ELEMENTS: Array<[path: string, element: React.ReactElement]> = [
  ['/chat', <ChatPage />],
  ['/settings', <SettingsPage />],
  ['/upgrade', <UpgradePage />],
  ['/security', <SecurityPage />],
  ['/terminal', <TerminalPage />],
  ['/investigations', <InvestigationPage />],
  ['/investigations/:id', <InvestigationPage />],
];

const PAGES: Array<[path: string, title: string]> = [
  ['/connectors', 'Connectors'],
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
        {PAGE_ELEMENTS.map(([path, element]) => (
          <Route key={path} path={path} element={element} />
        ))}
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
