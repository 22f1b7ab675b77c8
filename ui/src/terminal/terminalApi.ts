// The terminal's shell commands on the command query layer: opening and
// closing a shell session, its size and its typed input. The tabs themselves
// are the terminal slice's: the page adds one when a spawn answers and
// removes it when its close has been asked.
import { commandApi, commandResult, UNTRACKED } from '../app/commandApi';
import type { AppDispatch } from '../app/store';
import type { SpawnShellResponse } from './terminalSlice';

export interface PtySize {
  cols: number;
  rows: number;
}

export const terminalApi = commandApi.injectEndpoints({
  endpoints: (build) => ({
    spawnShell: build.mutation<SpawnShellResponse, PtySize>({
      query: (config) => ({ command: 'spawn_shell', args: { config } }),
    }),
    killPty: build.mutation<unknown, number>({
      query: (sessionId) => ({ command: 'kill_pty', args: { sessionId } }),
    }),
    resizePty: build.mutation<unknown, PtySize & { sessionId: number }>({
      query: ({ sessionId, cols, rows }) => ({ command: 'resize_pty', args: { sessionId, cols, rows } }),
    }),
    writeToPty: build.mutation<unknown, { sessionId: number; data: string }>({
      query: ({ sessionId, data }) => ({ command: 'write_to_pty', args: { sessionId, data } }),
    }),
  }),
});

// Each call answers its caller only; nothing reads these results from the store.
export const spawnShell = (dispatch: AppDispatch, size: PtySize) =>
  commandResult(dispatch(terminalApi.endpoints.spawnShell.initiate(size, UNTRACKED)));
export const killPty = (dispatch: AppDispatch, sessionId: number) =>
  commandResult(dispatch(terminalApi.endpoints.killPty.initiate(sessionId, UNTRACKED)));
export const resizePty = (dispatch: AppDispatch, sessionId: number, cols: number, rows: number) =>
  commandResult(dispatch(terminalApi.endpoints.resizePty.initiate({ sessionId, cols, rows }, UNTRACKED)));
export const writeToPty = (dispatch: AppDispatch, sessionId: number, data: string) =>
  commandResult(dispatch(terminalApi.endpoints.writeToPty.initiate({ sessionId, data }, UNTRACKED)));
