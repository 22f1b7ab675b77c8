import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

export type LLMProvider = 'openai' | 'anthropic';

export interface LLMSettings {
  provider: LLMProvider;
  apiKey: string;
  model: string;
  temperature: number;
  maxTokens: number;
  debugMode: boolean;
}

export interface LLMSettingsState {
  settings: LLMSettings;
}

export const initialLLMSettings: LLMSettings = {
  provider: 'openai',
  apiKey: '',
  model: 'gpt-4.1',
  temperature: 0.7,
  maxTokens: 4096,
  debugMode: false,
};

const llmSettingsSlice = createSlice({
  name: 'llmSettings',
  initialState: { settings: initialLLMSettings } as LLMSettingsState,
  reducers: {
    updateLLMSettings(state, action: PayloadAction<Partial<LLMSettings>>) {
      state.settings = { ...state.settings, ...action.payload };
    },
  },
});

export const { updateLLMSettings } = llmSettingsSlice.actions;
export const llmSettingsReducer = llmSettingsSlice.reducer;
export const selectLLMSettings = (state: { llmSettings: LLMSettingsState }) => state.llmSettings.settings;
