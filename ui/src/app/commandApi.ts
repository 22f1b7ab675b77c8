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

/** Runs a command; a rejection becomes a CUSTOM_ERROR and never throws. */
export const commandBaseQuery: BaseQueryFn<CommandCall, unknown, CustomError> = async ({ command, args }) => {
  try {
    return { data: await invoke<unknown>(command, args ?? {}) };
  } catch (err) {
    return { error: { status: 'CUSTOM_ERROR', error: errorText(err) } };
  }
};

/** The command query layer; features add their endpoints with injectEndpoints. */
export const commandApi = createApi({
  reducerPath: 'api',
  baseQuery: commandBaseQuery,
  tagTypes: ['Connector', 'Terminal', 'Conversation'],
  endpoints: () => ({}),
});
