import { lazy, Suspense } from 'react';
import { Provider } from 'react-redux';
import { Navigate, Route, Routes } from 'react-router';
import { PersistGate } from 'redux-persist/integration/react';
import { AuthCallbackPage, AuthGuard, AuthPage } from '../auth';
import { DebugPage } from '../debug';
import { CenteredSpinner, Toaster, TooltipProvider } from '../kit';
import { Layout } from './Layout';
import { PlaceholderPage } from './PlaceholderPage';
import type { AppStore } from './store';
import type { Persistor } from 'redux-persist';
import { useWorkerAutostart } from './useWorkerAutostart';

// Pages with a module of their own, each loaded when it is first opened, so
// that the first load carries only the frame.
const ChatPage = lazy(() => import('../chat/ChatPage').then((m) => ({ default: m.ChatPage })));
const InvestigationPage = lazy(() =>
  import('../investigations/InvestigationPage').then((m) => ({ default: m.InvestigationPage })),
);
const SecurityPage = lazy(() => import('../plans/SecurityPage').then((m) => ({ default: m.SecurityPage })));
const UpgradePage = lazy(() => import('../plans/UpgradePage').then((m) => ({ default: m.UpgradePage })));
const SettingsPage = lazy(() => import('../settings/SettingsPage').then((m) => ({ default: m.SettingsPage })));
const IntegrationsPage = lazy(() => import('../connectors/pages').then((m) => ({ default: m.IntegrationsPage })));
const AddIntegrationPage = lazy(() => import('../connectors/pages').then((m) => ({ default: m.AddIntegrationPage })));
const ConnectorSetupPage = lazy(() => import('../connectors/pages').then((m) => ({ default: m.ConnectorSetupPage })));
const ConnectorsPage = lazy(() => import('../connectors/pages').then((m) => ({ default: m.ConnectorsPage })));
const TerminalPage = lazy(() => import('../terminal/TerminalPage').then((m) => ({ default: m.TerminalPage })));

const page = (element: React.ReactElement) => (
  <Suspense fallback={<CenteredSpinner text="Loading..." />}>{element}</Suspense>
);

const PAGE_ELEMENTS: Array<[path: string, element: React.ReactElement]> = [
  ['/chat', page(<ChatPage />)],
  ['/settings', page(<SettingsPage />)],
  ['/upgrade', page(<UpgradePage />)],
  ['/security', page(<SecurityPage />)],
  ['/terminal', page(<TerminalPage />)],
  ['/investigations', page(<InvestigationPage />)],
  ['/investigations/:id', page(<InvestigationPage />)],
  ['/connectors', page(<ConnectorsPage />)],
  ['/integrations', page(<IntegrationsPage />)],
  ['/integrations/add', page(<AddIntegrationPage />)],
  ['/integrations/:connectorEnum/:id', page(<ConnectorSetupPage />)],
  ['/integrations/:connectorEnum', page(<ConnectorSetupPage />)],
];

const PAGES: Array<[path: string, title: string]> = [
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
