// The connector pages' entries of the command query layer: the connection
// test and Kubernetes context commands, the "/connectors" page's cards, and
// the placeholder sources that answer locally where a hosted service once did.
import { commandApi, type CustomError } from '../app/commandApi';
import { errorText } from '../platform';
import type { IndexResult, RefreshResult } from './assetRefresh';
import { supportedConnectorIds } from './catalog';
import { failureText, isConfigured, parseEntry, type CredentialEntry } from './credentials';
import { invokeCommand } from './invokeCommand';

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

/**
 * A command as the "/connectors" page runs it: through its own wrapper, which
 * logs the call and words a failure by its cause; the failure's text becomes
 * the endpoint's error.
 */
async function viaPageBridge<T>(command: string, args: Record<string, unknown>): Promise<{ data: T } | { error: CustomError }> {
  try {
    return { data: await invokeCommand<T>(command, args) };
  } catch (err) {
    return { error: { status: 'CUSTOM_ERROR', error: errorText(err) } };
  }
}

/** The "/connectors" cards' kept credentials: the passing entry of each configured id. */
export type ConnectorCards = Record<string, CredentialEntry>;

/** Reads every card's entry in turn; an entry that cannot be read leaves its card unconfigured. */
async function readConnectorCards(): Promise<{ data: ConnectorCards }> {
  console.log('📥 Loading saved credentials...');
  const kept: ConnectorCards = {};
  for (const id of supportedConnectorIds) {
    try {
      const entry = parseEntry(await invokeCommand('get_connector_credentials', { connectorType: id }));
      if (isConfigured(id, entry)) kept[id] = entry;
    } catch (err) {
      console.log(`No saved credentials for ${id}:`, failureText(err, ''));
    }
  }
  console.log('✅ Credentials loaded');
  return { data: kept };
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

    // The asset index: refreshes answer the worker's result, a worker failure as {error}.
    refreshConnectorIndex: build.mutation<RefreshResult, string>({
      query: (source) => ({ command: 'refresh_connector_index', args: { source } }),
    }),
    refreshIndividualConnectorIndex: build.mutation<RefreshResult, string>({
      query: (connectorType) => ({ command: 'refresh_individual_connector_index', args: { connectorType } }),
    }),
    indexConnectorAssets: build.mutation<IndexResult, void>({
      query: () => ({ command: 'index_connector_assets', args: { clear_existing: true } }),
    }),
    indexStats: build.query<unknown, void>({
      query: () => ({ command: 'get_index_stats' }),
      keepUnusedDataFor: 0,
    }),

    // The "/connectors" page: its cards, read anew on every visit; a save
    // there marks the card at once and has every reader of that entry
    // (the cards included) read it again.
    connectorCards: build.query<ConnectorCards, void>({
      queryFn: readConnectorCards,
      providesTags: () => supportedConnectorIds.map((id) => ({ type: 'Connector' as const, id })),
      keepUnusedDataFor: 0,
    }),
    saveConnectorCard: build.mutation<unknown, { connectorType: string; credentials: Record<string, string> }>({
      // The card shows the saved values as soon as the save answers, before the cards are read again.
      async queryFn(args, { dispatch }) {
        const saved = await viaPageBridge('save_connector_credentials', args);
        if ('data' in saved) {
          dispatch(
            connectorApi.util.updateQueryData('connectorCards', undefined, (cards) => {
              cards[args.connectorType] = args.credentials;
            }),
          );
        }
        return saved;
      },
      invalidatesTags: (_result, error, { connectorType }) => (error ? [] : [{ type: 'Connector', id: connectorType }]),
    }),
    testConnectorCard: build.mutation<unknown, ConnectionTestArgs>({
      queryFn: (args) => viaPageBridge('test_connector_connection', { ...args }),
    }),
    refreshCardConnector: build.mutation<RefreshResult, string>({
      queryFn: (connectorType) => viaPageBridge<RefreshResult>('refresh_individual_connector_index', { connectorType }),
    }),
    refreshCardIndex: build.mutation<RefreshResult, string>({
      queryFn: (source) => viaPageBridge<RefreshResult>('refresh_connector_index', { source }),
    }),
    rebuildCardIndex: build.mutation<IndexResult, void>({
      queryFn: () => viaPageBridge<IndexResult>('index_connector_assets', { clear_existing: true }),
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
  useConnectorCardsQuery,
  useConnectorListQuery,
  useConnectorAssetsQuery,
  useUninstallConnectorMutation,
  useAgentTokensQuery,
} = connectorApi;
