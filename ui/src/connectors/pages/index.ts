export { AddIntegrationPage } from './AddIntegrationPage';
export { ConnectorSetupPage } from './ConnectorSetupPage';
export { ConnectorsPage } from './ConnectorsPage';
export { IntegrationsPage } from './IntegrationsPage';
