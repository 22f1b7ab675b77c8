// The connector pages' entries of the command query layer: the connection
// test and Kubernetes context commands, and the placeholder sources that
// answer locally where a hosted service once did.
import { commandApi } from '../app/commandApi';

export interface ConnectionTestArgs {
  connectorType: string;
  connectorName: string;
  credentials: Record<string, unknown>;
}

export interface KubernetesContexts {
  success?: boolean;
  contexts?: string[];
  current_context?: string | null;
  error?: string | null;
}

export interface ContextSwitch {
  success?: boolean;
  context?: string | null;
  error?: string | null;
}

export const EMPTY_CONNECTOR_LIST = {
  integrations: { allAvailableConnectors: [], Recommended: [], All: [] },
  vpcConnectors: {},
  agentProxy: {},
  connectedConnectors: [],
};

export interface ConnectorAssetsArgs {
  connector_type: string;
  connector_id: string;
}

/** The sample answers of the connector asset source: Slack channels, one GitHub repository, else nothing. */
export function placeholderConnectorAssets({ connector_type }: ConnectorAssetsArgs): unknown[] {
  if (connector_type === 'SLACK') {
    return [
      {
        slack: {
          channels: [
            { channel_id: 'C0000000001', channel_name: 'general', is_dm: false },
            { channel_id: 'C0000000002', channel_name: 'alerts', is_dm: false },
          ],
        },
      },
    ];
  }
  if (connector_type === 'GITHUB') {
    return [{ github: { repositories: [{ name: 'sample-repository', full_name: 'sample-org/sample-repository' }] } }];
  }
  return [];
}

export const connectorApi = commandApi.injectEndpoints({
  endpoints: (build) => ({
    testConnectorConnection: build.mutation<string, ConnectionTestArgs>({
      query: ({ connectorType, connectorName, credentials }) => ({
        command: 'test_connector_connection',
        args: { connectorType, connectorName, credentials },
      }),
    }),
    currentKubernetesContext: build.query<ContextSwitch, void>({
      query: () => ({ command: 'get_kubernetes_context' }),
      keepUnusedDataFor: 0,
    }),
    kubernetesContexts: build.query<KubernetesContexts, void>({
      query: () => ({ command: 'get_all_kubernetes_contexts' }),
      keepUnusedDataFor: 0,
    }),
    switchKubernetesContext: build.mutation<ContextSwitch, string>({
      query: (context) => ({ command: 'switch_kubernetes_context', args: { context } }),
    }),

    connectorList: build.query<typeof EMPTY_CONNECTOR_LIST, void>({
      queryFn: () => ({ data: EMPTY_CONNECTOR_LIST }),
      providesTags: ['Connector'],
    }),
    connectorAssets: build.query<unknown[], ConnectorAssetsArgs>({
      queryFn: (args) => ({ data: placeholderConnectorAssets(args) }),
      providesTags: ['Connector'],
    }),
    uninstallConnector: build.mutation<{ success: boolean; message: { title: string } }, string>({
      queryFn: () => ({ data: { success: true, message: { title: 'Uninstalled successfully' } } }),
      invalidatesTags: ['Connector'],
    }),
    agentTokens: build.query<unknown[], void>({
      queryFn: () => ({ data: [] }),
      providesTags: ['Connector'],
    }),
  }),
});

export const {
  useConnectorListQuery,
  useConnectorAssetsQuery,
  useUninstallConnectorMutation,
  useAgentTokensQuery,
} = connectorApi;
