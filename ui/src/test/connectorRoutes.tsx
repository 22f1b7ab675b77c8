// The connector setup page under both of its routes, as the application mounts it.
import { Route, Routes } from 'react-router';
import { ConnectorSetupPage } from '../connectors/pages/ConnectorSetupPage';
import { renderWithProviders } from './render';

export function renderSetupPage(path: string) {
  return renderWithProviders(
    <Routes>
      <Route path="/integrations/:connectorEnum/:id" element={<ConnectorSetupPage />} />
      <Route path="/integrations/:connectorEnum" element={<ConnectorSetupPage />} />
    </Routes>,
    { path },
  );
}
