import { createApi, type BaseQueryFn } from '@reduxjs/toolkit/query/react';
import { errorText, invoke } from '../platform';

/** One endpoint call: a shell command and its argument object. */
export interface CommandCall {
  command: string;
  args?: Record<string, unknown>;
}

export interface CustomError {
  status: 'CUSTOM_ERROR';
  error: string;
  data?: unknown;
}

export function isCustomError(value: unknown): value is CustomError {
  return typeof value === 'object' && value !== null && (value as { status?: unknown }).status === 'CUSTOM_ERROR';
}

/** Runs a command; a rejection becomes a CUSTOM_ERROR and never throws. */
export const commandBaseQuery: BaseQueryFn<CommandCall, unknown, CustomError> = async ({ command, args }) => {
  try {
    return { data: await invoke<unknown>(command, args ?? {}) };
  } catch (err) {
    return { error: { status: 'CUSTOM_ERROR', error: errorText(err) } };
  }
};

/**
 * The failure that a worker-backed command reports inside a successful answer
 * ({error: …}), as text; null when the answer carries none.
 */
export function answerFailure(answer: unknown): string | null {
  if (typeof answer === 'object' && answer !== null && !Array.isArray(answer)) {
    const error = (answer as Record<string, unknown>).error;
    if (error !== undefined && error !== null && error !== false) return typeof error === 'string' ? error : JSON.stringify(error);
  }
  return null;
}

/**
 * The result of one dispatched endpoint call. A failure rejects with the
 * command's own error text, as the shell's call itself does, so that callers
 * show the same words whichever way the call went.
 */
export async function commandResult<T>(pending: { unwrap(): Promise<T> }): Promise<T> {
  try {
    return await pending.unwrap();
  } catch (err) {
    throw isCustomError(err) ? err.error : err;
  }
}

/**
 * Options for a query run once from an event handler or an effect: it always
 * asks the shell again and keeps no subscription on the cache.
 */
export const FRESH = { subscribe: false, forceRefetch: true } as const;

/** Options for a mutation whose result nobody reads from the store: its arguments (image bytes, a whole history) are not kept there. */
export const UNTRACKED = { track: false } as const;

const LIST = 'LIST';

/**
 * A read that must see what the shell holds now. Equal arguments would join a
 * read that is still running, whose answer may predate a change (a refresh
 * while the first page loads); each fresh read gets its own cache entry, which
 * is dropped as soon as it has answered.
 */
export interface FreshRead {
  read?: number;
}

let reads = 0;
export function freshRead<Args extends object>(args: Args): Args & FreshRead {
  reads += 1;
  return { ...args, read: reads };
}

export interface HistoryPageArgs extends FreshRead {
  limit: number;
  offset: number;
}

export interface InvestigationArgs extends FreshRead {
  investigationId: string;
}

export interface ApprovalDecisionArgs {
  approvalId: string;
  actorId: string | null;
}

export interface AgentStreamArgs {
  message: string;
  metadata: Record<string, unknown>;
  investigationId: string | null;
  model: string | null;
  apiKey: string;
  provider: string;
  history: unknown[];
}

export interface ConnectorCredentialsArgs {
  connectorType: string;
  credentials: Record<string, unknown>;
}

/**
 * The command query layer. Investigations are the conversations of the
 * agent: their history, records, stored conversations and approvals carry the
 * "Conversation" tag; credentials carry "Connector" keyed by connector id.
 */
export const commandApi = createApi({
  reducerPath: 'api',
  baseQuery: commandBaseQuery,
  tagTypes: ['Connector', 'Terminal', 'Conversation'],
  endpoints: (build) => ({
    workerStatus: build.query<{ running?: unknown } | null, void>({
      query: () => ({ command: 'python_bridge_status' }),
    }),

    investigationHistory: build.query<unknown, HistoryPageArgs>({
      query: ({ limit, offset }) => ({ command: 'get_investigation_history', args: { accountId: null, limit, offset } }),
      providesTags: [{ type: 'Conversation', id: LIST }],
      keepUnusedDataFor: 0,
    }),
    investigation: build.query<unknown, InvestigationArgs>({
      query: ({ investigationId }) => ({ command: 'get_investigation', args: { investigationId } }),
      providesTags: (_result, _error, { investigationId }) => [{ type: 'Conversation', id: investigationId }],
      keepUnusedDataFor: 0,
    }),
    investigationConversation: build.query<unknown, InvestigationArgs>({
      query: ({ investigationId }) => ({ command: 'get_investigation_conversation', args: { investigationId } }),
      providesTags: (_result, _error, { investigationId }) => [{ type: 'Conversation', id: investigationId }],
      keepUnusedDataFor: 0,
    }),
    deleteInvestigation: build.mutation<unknown, string>({
      query: (investigationId) => ({ command: 'delete_investigation', args: { investigationId } }),
      invalidatesTags: (_result, _error, id) => [
        { type: 'Conversation', id: LIST },
        { type: 'Conversation', id },
      ],
    }),
    investigationAgentStream: build.mutation<unknown, AgentStreamArgs>({
      query: (args) => ({ command: 'investigation_agent_stream', args: { ...args } }),
      invalidatesTags: (_result, _error, { investigationId }) => [
        { type: 'Conversation', id: LIST },
        ...(investigationId ? [{ type: 'Conversation' as const, id: investigationId }] : []),
      ],
    }),
    approveToolCall: build.mutation<unknown, ApprovalDecisionArgs>({
      query: ({ approvalId, actorId }) => ({ command: 'approve_tool_call', args: { approvalId, accountId: null, actorId } }),
      invalidatesTags: ['Conversation'],
    }),
    rejectToolCall: build.mutation<unknown, ApprovalDecisionArgs>({
      query: ({ approvalId, actorId }) => ({ command: 'reject_tool_call', args: { approvalId, accountId: null, actorId } }),
      invalidatesTags: ['Conversation'],
    }),

    saveImageFile: build.mutation<string, { path: string; data: number[] }>({
      query: ({ path, data }) => ({ command: 'save_image_file', args: { path, data } }),
    }),
    readImageFile: build.query<string, string>({
      query: (path) => ({ command: 'read_image_file', args: { path } }),
      // The images feature keeps its own bounded cache of these.
      keepUnusedDataFor: 0,
    }),
    deleteImageFile: build.mutation<string, string>({
      query: (path) => ({ command: 'delete_image_file', args: { path } }),
    }),

    connectorCredentials: build.query<string, string>({
      query: (connectorType) => ({ command: 'get_connector_credentials', args: { connectorType } }),
      providesTags: (_result, _error, id) => [{ type: 'Connector', id }],
    }),
    saveConnectorCredentials: build.mutation<string, ConnectorCredentialsArgs>({
      query: ({ connectorType, credentials }) => ({ command: 'save_connector_credentials', args: { connectorType, credentials } }),
      invalidatesTags: (_result, _error, { connectorType }) => [{ type: 'Connector', id: connectorType }],
    }),
    deleteConnectorCredentials: build.mutation<string, string>({
      query: (connectorType) => ({ command: 'delete_connector_credentials', args: { connectorType } }),
      invalidatesTags: (_result, _error, id) => [{ type: 'Connector', id }],
    }),
  }),
});
