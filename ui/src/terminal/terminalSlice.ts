import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

/** One terminal session; the terminal page fills in the rest of its fields. */
export interface TerminalSession {
  id: number;
  [field: string]: unknown;
}

export interface TerminalState {
  sessions: TerminalSession[];
  activeSessionId: number | null;
}

const initialState: TerminalState = { sessions: [], activeSessionId: null };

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
    setActiveTerminalSession(state, action: PayloadAction<number | null>) {
      state.activeSessionId = action.payload;
    },
  },
});

export const { addTerminalSession, removeTerminalSession, setActiveTerminalSession } = terminalSlice.actions;
export const terminalReducer = terminalSlice.reducer;
