import { createSlice } from '@reduxjs/toolkit';

/** The connector catalogue and the connector being edited. */
export interface IntegrationsState {
  allIntegrations: unknown[];
  currentConnector: { keys: unknown[]; name: string; type: string };
  keyOptions: unknown[];
  vpcConnectors: unknown[];
  agentProxy: Record<string, unknown>;
  testData: Record<string, unknown>;
  activeCategory: string;
}

const initialState: IntegrationsState = {
  allIntegrations: [],
  currentConnector: { keys: [], name: '', type: '' },
  keyOptions: [],
  vpcConnectors: [],
  agentProxy: {},
  testData: {},
  activeCategory: '',
};

const integrationsSlice = createSlice({ name: 'integrations', initialState, reducers: {} });

export const integrationsReducer = integrationsSlice.reducer;
