import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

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

/** The connector list's answer, as the integrations list page loads it. */
export interface ConnectorListAnswer {
  integrations?: { allAvailableConnectors?: unknown[] };
  vpcConnectors?: unknown;
  agentProxy?: unknown;
}

const integrationsSlice = createSlice({
  name: 'integrations',
  initialState,
  reducers: {
    connectorListLoaded(state, { payload }: PayloadAction<ConnectorListAnswer>) {
      state.allIntegrations = payload.integrations?.allAvailableConnectors ?? [];
      state.vpcConnectors = Array.isArray(payload.vpcConnectors) ? payload.vpcConnectors : [];
      state.agentProxy =
        typeof payload.agentProxy === 'object' && payload.agentProxy !== null ? (payload.agentProxy as Record<string, unknown>) : {};
    },
  },
});

export const { connectorListLoaded } = integrationsSlice.actions;
export const integrationsReducer = integrationsSlice.reducer;
