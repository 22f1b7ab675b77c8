import { createSelector, createSlice, type PayloadAction } from '@reduxjs/toolkit';

export type LLMProvider = 'openai' | 'anthropic';

/** The language-model settings the interface keeps and hands to each call that needs them. */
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

export const DEFAULT_TEMPERATURE = 0.7;
export const DEFAULT_MAX_TOKENS = 4096;

export const initialLLMSettings: LLMSettings = {
  provider: 'openai',
  apiKey: '',
  model: 'gpt-4.1',
  temperature: DEFAULT_TEMPERATURE,
  maxTokens: DEFAULT_MAX_TOKENS,
  debugMode: false,
};

export interface LLMModelOption {
  id: string;
  label: string;
}

export interface LLMProviderInfo {
  id: LLMProvider;
  displayName: string;
  /** The first model is the provider's default. */
  models: LLMModelOption[];
  keyPlaceholder: string;
}

export const LLM_PROVIDERS: readonly LLMProviderInfo[] = [
  {
    id: 'openai',
    displayName: 'OpenAI (GPT)',
    models: [
      { id: 'gpt-4.1', label: 'GPT-4.1 (1M context)' },
      { id: 'gpt-5.2', label: 'GPT-5.2 (400K context)' },
      { id: 'gpt-5', label: 'GPT-5 (400K context)' },
      { id: 'gpt-4o', label: 'GPT-4o (128K context)' },
    ],
    keyPlaceholder: 'sk-...',
  },
  {
    id: 'anthropic',
    displayName: 'Anthropic (Claude)',
    models: [
      { id: 'claude-sonnet-4-5-20250929', label: 'Claude Sonnet 4.5 (200K context)' },
      { id: 'claude-sonnet-4-0-20250514', label: 'Claude Sonnet 4.0 (200K context)' },
      { id: 'claude-3-7-sonnet-latest', label: 'Claude 3.7 Sonnet (200K context)' },
    ],
    keyPlaceholder: 'sk-ant-...',
  },
];

export function isLLMProvider(value: unknown): value is LLMProvider {
  return LLM_PROVIDERS.some((p) => p.id === value);
}

export function providerInfo(provider: LLMProvider): LLMProviderInfo {
  return LLM_PROVIDERS.find((p) => p.id === provider) ?? LLM_PROVIDERS[0];
}

export function defaultModelFor(provider: LLMProvider): string {
  return providerInfo(provider).models[0].id;
}

/** The model a call should use: the chosen one, or the provider's default when none is chosen. */
export function effectiveModel(settings: Pick<LLMSettings, 'provider' | 'model'>): string {
  return settings.model || defaultModelFor(settings.provider);
}

const positiveOr = (value: unknown, fallback: number) =>
  typeof value === 'number' && Number.isFinite(value) && value !== 0 ? value : fallback;

/**
 * The stored record with every field present. Records written by earlier
 * versions may lack fields: a missing temperature or length limit (or zero)
 * takes its initial value, a missing debug flag is off, a missing provider is
 * "openai" and a missing model is none (the provider's default applies).
 */
export function normaliseLLMSettings(stored: unknown): LLMSettings {
  if (typeof stored !== 'object' || stored === null) return initialLLMSettings;
  const raw = stored as Record<string, unknown>;
  return {
    // Kept as stored even when the page does not offer it: direct chat knows more providers.
    provider: typeof raw.provider === 'string' && raw.provider ? (raw.provider as LLMProvider) : 'openai',
    apiKey: typeof raw.apiKey === 'string' ? raw.apiKey : '',
    model: typeof raw.model === 'string' ? raw.model : '',
    temperature: positiveOr(raw.temperature, DEFAULT_TEMPERATURE),
    maxTokens: positiveOr(raw.maxTokens, DEFAULT_MAX_TOKENS),
    debugMode: raw.debugMode === true,
  };
}

// ---------------------------------------------------------------------------
// The settings page's working copy and its save rules.

export interface SettingsDraft {
  provider: LLMProvider;
  model: string;
  apiKey: string;
  debugMode: boolean;
}

export function draftFrom(stored: LLMSettings): SettingsDraft {
  return {
    provider: isLLMProvider(stored.provider) ? stored.provider : 'openai',
    model: stored.model || '',
    apiKey: stored.apiKey || '',
    debugMode: stored.debugMode ?? false,
  };
}

/**
 * A provider chosen in the working copy. Another provider than the stored one
 * empties the key and selects its default model; going back to the stored
 * provider brings back its stored model but not its key.
 */
export function draftWithProvider(draft: SettingsDraft, stored: LLMSettings, provider: LLMProvider): SettingsDraft {
  if (provider === draft.provider) return draft;
  if (provider !== stored.provider) return { ...draft, provider, apiKey: '', model: defaultModelFor(provider) };
  return { ...draft, provider, model: stored.model || '' };
}

export function hasUnsavedChanges(draft: SettingsDraft, stored: LLMSettings): boolean {
  return (
    draft.apiKey !== (stored.apiKey || '') ||
    draft.provider !== stored.provider ||
    draft.model !== (stored.model || '') ||
    draft.debugMode !== (stored.debugMode ?? false)
  );
}

export function canSave(draft: SettingsDraft, stored: LLMSettings): boolean {
  return hasUnsavedChanges(draft, stored) && draft.apiKey.trim() !== '';
}

/** The whole record "Save API Key" stores. The key is stored without surrounding white space. */
export function recordToSave(draft: SettingsDraft, stored: LLMSettings): LLMSettings {
  return {
    provider: draft.provider,
    apiKey: draft.apiKey.trim(),
    model: draft.model || defaultModelFor(draft.provider),
    temperature: positiveOr(stored.temperature, DEFAULT_TEMPERATURE),
    maxTokens: positiveOr(stored.maxTokens, DEFAULT_MAX_TOKENS),
    debugMode: draft.debugMode,
  };
}

/** The record the debug check box stores at once: everything else as stored. */
export function recordWithDebugMode(stored: LLMSettings, debugMode: boolean): LLMSettings {
  return {
    provider: stored.provider,
    apiKey: stored.apiKey,
    model: stored.model,
    temperature: positiveOr(stored.temperature, DEFAULT_TEMPERATURE),
    maxTokens: positiveOr(stored.maxTokens, DEFAULT_MAX_TOKENS),
    debugMode,
  };
}

// ---------------------------------------------------------------------------

const llmSettingsSlice = createSlice({
  name: 'llmSettings',
  initialState: { settings: initialLLMSettings } as LLMSettingsState,
  reducers: {
    /** Merges a partial record into the stored one. */
    updateLLMSettings(state, action: PayloadAction<Partial<LLMSettings>>) {
      const current = typeof state.settings === 'object' && state.settings !== null ? state.settings : {};
      state.settings = { ...current, ...action.payload } as LLMSettings;
    },
  },
});

export const { updateLLMSettings } = llmSettingsSlice.actions;
export const llmSettingsReducer = llmSettingsSlice.reducer;

/** The stored record, complete even when it was written by an earlier version. */
export const selectLLMSettings = createSelector(
  [(state: { llmSettings: LLMSettingsState }) => state.llmSettings?.settings],
  (stored) => normaliseLLMSettings(stored),
);
