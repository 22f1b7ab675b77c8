export * from './generated/connectorTypes';
export * from './integrationsSlice';
export * from './catalog';
export * from './credentials';
