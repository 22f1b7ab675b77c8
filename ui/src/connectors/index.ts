export * from './generated/connectorTypes';
export * from './integrationsSlice';
