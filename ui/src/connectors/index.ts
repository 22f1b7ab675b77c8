export * from './integrationsSlice';
