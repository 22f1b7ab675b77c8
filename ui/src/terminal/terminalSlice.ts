import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

/** What `spawn_shell` answers. */
export interface SpawnShellResponse {
  session_id: number;
  shell: string;
  cwd: string;
}

/** One tab of the terminal page, tied to one shell session. */
export interface TerminalSession {
  /** The shell's session id. */
  id: number;
  title: string;
  shell: string;
  cwd: string;
  createdAt: Date;
}

export interface TerminalState {
  sessions: TerminalSession[];
  activeSessionId: number | null;
}

const initialState: TerminalState = { sessions: [], activeSessionId: null };

/** The tab for a freshly spawned shell; session 0 is "Terminal 1". */
export function terminalSessionFrom(response: SpawnShellResponse, createdAt: Date): TerminalSession {
  return {
    id: response.session_id,
    title: `Terminal ${response.session_id + 1}`,
    shell: response.shell,
    cwd: response.cwd,
    createdAt,
  };
}

const terminalSlice = createSlice({
  name: 'terminal',
  initialState,
  reducers: {
    addTerminalSession(state, action: PayloadAction<TerminalSession>) {
      state.sessions.push(action.payload);
      state.activeSessionId = action.payload.id;
    },
    removeTerminalSession(state, action: PayloadAction<number>) {
      state.sessions = state.sessions.filter((s) => s.id !== action.payload);
      if (state.activeSessionId === action.payload) state.activeSessionId = state.sessions[0]?.id ?? null;
    },
    setActiveTerminalSession(state, action: PayloadAction<number>) {
      state.activeSessionId = action.payload;
    },
  },
});

export const { addTerminalSession, removeTerminalSession, setActiveTerminalSession } = terminalSlice.actions;
export const terminalReducer = terminalSlice.reducer;

export const selectTerminalSessions = (state: { terminal: TerminalState }) => state.terminal.sessions;
export const selectActiveTerminalSessionId = (state: { terminal: TerminalState }) => state.terminal.activeSessionId;
