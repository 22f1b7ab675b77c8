import { createApi, fetchBaseQuery, type BaseQueryFn, type FetchArgs } from '@reduxjs/toolkit/query/react';
import { backendBaseUrl } from './runtimeSettings';
import { sessionToken } from './sessionTokens';
import type { CustomError } from './commandApi';

export const TOKEN_TEMPLATE_HEADER = 'X-Token-Template';
export const APP_VERSION = '0.1.2';

/** Sets the bearer token of the signed-in session and removes the template header. */
export async function prepareBackendHeaders(headers: Headers): Promise<Headers> {
  const template = headers.get(TOKEN_TEMPLATE_HEADER) === 'supabase' ? 'supabase' : undefined;
  const token = await sessionToken(template);
  if (token) headers.set('Authorization', `Bearer ${token}`);
  headers.delete(TOKEN_TEMPLATE_HEADER);
  return headers;
}

const backendBaseQuery: BaseQueryFn<string | FetchArgs, unknown, unknown> = (args, api, extra) => {
  const baseUrl = backendBaseUrl();
  if (!baseUrl) return { error: { status: 'CUSTOM_ERROR', error: 'No backend address is configured' } };
  return fetchBaseQuery({ baseUrl, prepareHeaders: prepareBackendHeaders })(args, api, extra);
};

export interface VersionCheck {
  needs_upgrade: boolean;
  latest_version: string;
}

function failedVersionCheck(response: { data?: unknown }): CustomError {
  const data = response.data as { error?: unknown; detail?: unknown } | undefined;
  const text =
    (typeof data?.error === 'string' && data.error) ||
    (typeof data?.detail === 'string' && data.detail) ||
    'Failed to check Mac app version';
  return { status: 'CUSTOM_ERROR', error: text, data: response.data };
}

/** The hosted backend query layer. */
export const httpApi = createApi({
  reducerPath: 'httpApi',
  baseQuery: backendBaseQuery,
  endpoints: (build) => ({
    checkMacAppVersion: build.query<VersionCheck, void>({
      query: () => ({
        url: '/api/check_mac_app_version',
        params: { current_version: APP_VERSION },
        headers: { [TOKEN_TEMPLATE_HEADER]: 'supabase' },
      }),
      transformErrorResponse: (response) => failedVersionCheck(response as { data?: unknown }),
    }),
  }),
});

export const { useCheckMacAppVersionQuery } = httpApi;
