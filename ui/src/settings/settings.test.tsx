import { act, fireEvent, render, screen } from '@testing-library/react';
import { Provider } from 'react-redux';
import type { Storage } from 'redux-persist';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAppStore, type AppStore } from '../app/store';
import {
  canSave,
  draftFrom,
  draftWithProvider,
  hasUnsavedChanges,
  initialLLMSettings,
  llmSettingsReducer,
  recordToSave,
  recordWithDebugMode,
  selectLLMSettings,
  updateLLMSettings,
  type LLMSettings,
} from './llmSettingsSlice';
import { SettingsPage } from './SettingsPage';

const stored = (over: Partial<LLMSettings> = {}): LLMSettings => ({ ...initialLLMSettings, apiKey: 'sk-old', ...over });

describe('save rules', () => {
  it('another provider empties the key and takes its default model; the stored one again keeps the field empty', () => {
    const record = stored({ model: 'gpt-5' });
    const anthropic = draftWithProvider(draftFrom(record), record, 'anthropic');
    expect(anthropic).toEqual({ provider: 'anthropic', apiKey: '', model: 'claude-sonnet-4-5-20250929', debugMode: false });
    expect(hasUnsavedChanges(anthropic, record)).toBe(true);

    const back = draftWithProvider({ ...anthropic, apiKey: 'typed' }, record, 'openai');
    expect(back).toEqual({ provider: 'openai', apiKey: 'typed', model: 'gpt-5', debugMode: false });
  });

  it.each([
    { name: 'nothing changed', draft: {}, unsaved: false, saveable: false },
    { name: 'a new key', draft: { apiKey: 'sk-new' }, unsaved: true, saveable: true },
    { name: 'a key of spaces only', draft: { apiKey: '   ' }, unsaved: true, saveable: false },
    { name: 'an empty key with another model', draft: { apiKey: '', model: 'gpt-4o' }, unsaved: true, saveable: false },
    { name: 'another model', draft: { model: 'gpt-4o' }, unsaved: true, saveable: true },
    { name: 'debug mode on', draft: { debugMode: true }, unsaved: true, saveable: true },
  ])('$name: unsaved $unsaved, saveable $saveable', ({ draft, unsaved, saveable }) => {
    const record = stored();
    const working = { ...draftFrom(record), ...draft };
    expect(hasUnsavedChanges(working, record)).toBe(unsaved);
    expect(canSave(working, record)).toBe(saveable);
  });

  it('a stored record without a debug flag counts as debug mode off', () => {
    const { debugMode: _, ...withoutFlag } = stored();
    const record = withoutFlag as LLMSettings;
    expect(hasUnsavedChanges({ ...draftFrom(stored()), debugMode: false }, record)).toBe(false);
  });

  it('saving fills the default model, the initial temperature and length for zero or missing ones, and trims the key', () => {
    const record = { ...stored({ temperature: 0 }), maxTokens: undefined } as unknown as LLMSettings;
    const saved = recordToSave({ provider: 'anthropic', model: '', apiKey: '  sk-ant-1 \n', debugMode: true }, record);
    expect(saved).toEqual({
      provider: 'anthropic',
      apiKey: 'sk-ant-1',
      model: 'claude-sonnet-4-5-20250929',
      temperature: 0.7,
      maxTokens: 4096,
      debugMode: true,
    });
    expect(recordToSave(draftFrom(stored({ temperature: 0.2, maxTokens: 100 })), stored({ temperature: 0.2, maxTokens: 100 }))).toMatchObject({
      temperature: 0.2,
      maxTokens: 100,
    });
  });

  it('the debug switch keeps everything else as stored', () => {
    expect(recordWithDebugMode(stored({ provider: 'anthropic', model: 'm', maxTokens: 0 }), true)).toEqual({
      provider: 'anthropic',
      apiKey: 'sk-old',
      model: 'm',
      temperature: 0.7,
      maxTokens: 4096,
      debugMode: true,
    });
  });

  it('updateLLMSettings merges into the stored record', () => {
    const state = llmSettingsReducer(undefined, updateLLMSettings({ apiKey: 'k', debugMode: true }));
    expect(state.settings).toEqual({ ...initialLLMSettings, apiKey: 'k', debugMode: true });
  });
});

// ---------------------------------------------------------------------------

function memoryStorage(seed: Record<string, string> = {}) {
  const items = new Map(Object.entries(seed));
  const storage: Storage = {
    getItem: async (key: string) => items.get(key) ?? null,
    setItem: async (key: string, value: string) => void items.set(key, value),
    removeItem: async (key: string) => void items.delete(key),
  };
  return { items, storage };
}

async function startedStore(storage: Storage) {
  const made = createAppStore({ storage, onWriteFail: vi.fn() });
  await new Promise<void>((resolve) => {
    const check = () => made.persistor.getState().bootstrapped && resolve();
    made.persistor.subscribe(check);
    check();
  });
  return made;
}

/** The text the persistence layer writes for a slice holding `settings`. */
const persisted = (settings: unknown) =>
  JSON.stringify({ settings: JSON.stringify(settings), _persist: JSON.stringify({ version: -1, rehydrated: true }) });

describe('stored settings from earlier versions', () => {
  it.each([
    {
      name: 'a record with provider, key and model only',
      record: { provider: 'anthropic', apiKey: 'sk-ant-x', model: 'claude-3-7-sonnet-latest' },
      expected: { provider: 'anthropic', apiKey: 'sk-ant-x', model: 'claude-3-7-sonnet-latest', temperature: 0.7, maxTokens: 4096, debugMode: false },
    },
    {
      name: 'a whole record with zero temperature and length',
      record: { ...initialLLMSettings, apiKey: 'k', temperature: 0, maxTokens: 0, debugMode: true },
      expected: { ...initialLLMSettings, apiKey: 'k', debugMode: true },
    },
    { name: 'a record that is not an object', record: 'garbage', expected: initialLLMSettings },
  ])('$name loads complete', async ({ record, expected }) => {
    const { storage } = memoryStorage({ 'persist:llmSettings': persisted(record) });
    const { store } = await startedStore(storage);
    expect(selectLLMSettings(store.getState())).toEqual(expected);
  });

  it('a saved change is written back under the same key and read again after a restart', async () => {
    const { items, storage } = memoryStorage({ 'persist:llmSettings': persisted({ provider: 'openai', apiKey: 'a', model: 'gpt-4o' }) });
    const first = await startedStore(storage);
    first.store.dispatch(updateLLMSettings({ debugMode: true }));
    await first.persistor.flush();
    expect(JSON.parse(JSON.parse(items.get('persist:llmSettings')!).settings)).toEqual({
      provider: 'openai',
      apiKey: 'a',
      model: 'gpt-4o',
      debugMode: true,
    });
    const second = await startedStore(storage);
    expect(selectLLMSettings(second.store.getState())).toMatchObject({ model: 'gpt-4o', debugMode: true, temperature: 0.7 });
  });
});

// ---------------------------------------------------------------------------

async function renderPage(seed: Record<string, string> = {}) {
  const { storage } = memoryStorage(seed);
  const { store } = await startedStore(storage);
  render(
    <Provider store={store}>
      <SettingsPage />
    </Provider>,
  );
  return store;
}

const providerSelect = () => screen.getByLabelText('Select Provider') as HTMLSelectElement;
const modelSelect = () => screen.getByLabelText('Model') as HTMLSelectElement;
const keyField = () => screen.getByLabelText(/^API Key for/) as HTMLInputElement;
const saveButton = () => screen.getByRole('button', { name: /Save API Key|Saved!/ });
const selectedText = (select: HTMLSelectElement) => select.selectedOptions[0]?.textContent;
const settingsOf = (store: AppStore) => selectLLMSettings(store.getState());

describe('settings page', () => {
  afterEach(() => vi.useRealTimers());

  it('a fresh installation shows OpenAI, GPT-4.1 and an empty key; saving waits for a key that is not blank', async () => {
    await renderPage();
    expect(screen.getByRole('heading', { name: 'Settings' })).toBeTruthy();
    expect(screen.getByText('Configure API keys for AI models to power your investigations')).toBeTruthy();
    expect(selectedText(providerSelect())).toBe('OpenAI (GPT)');
    expect(selectedText(modelSelect())).toBe('GPT-4.1 (1M context)');
    expect(screen.getByTestId('default-model').textContent).toBe('Default Model: GPT-4.1 (1M context)');
    expect(keyField().value).toBe('');
    expect(keyField().type).toBe('password');
    expect(screen.getByText('API Key for OpenAI (GPT)')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('All changes saved');
    expect(saveButton().hasAttribute('disabled')).toBe(true);

    fireEvent.change(keyField(), { target: { value: '   ' } });
    expect(screen.getByRole('status').textContent).toBe('Unsaved changes');
    expect(saveButton().hasAttribute('disabled')).toBe(true);
    fireEvent.change(keyField(), { target: { value: 'sk-live' } });
    expect(saveButton().hasAttribute('disabled')).toBe(false);
  });

  it('switching to Anthropic empties the key and selects Claude Sonnet 4.5', async () => {
    await renderPage({ 'persist:llmSettings': persisted({ ...initialLLMSettings, apiKey: 'sk-openai' }) });
    expect(keyField().value).toBe('sk-openai');
    expect(screen.getByRole('status').textContent).toBe('All changes saved');

    fireEvent.change(providerSelect(), { target: { value: 'anthropic' } });
    expect(keyField().value).toBe('');
    expect(keyField().placeholder).toBe('sk-ant-...');
    expect(selectedText(modelSelect())).toBe('Claude Sonnet 4.5 (200K context)');
    expect([...modelSelect().options].map((o) => o.textContent)).toEqual([
      'Select a model',
      'Claude Sonnet 4.5 (200K context)',
      'Claude Sonnet 4.0 (200K context)',
      'Claude 3.7 Sonnet (200K context)',
    ]);
    expect(screen.getByText('API Key for Anthropic (Claude)')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('Unsaved changes');

    // Back to the stored provider: the stored key does not come back.
    fireEvent.change(providerSelect(), { target: { value: 'openai' } });
    expect(keyField().value).toBe('');
  });

  it('saving with "Select a model" stores the default model and shows "Saved!" for two seconds', async () => {
    const store = await renderPage();
    vi.useFakeTimers();
    fireEvent.change(providerSelect(), { target: { value: 'anthropic' } });
    fireEvent.change(modelSelect(), { target: { value: '' } });
    fireEvent.change(keyField(), { target: { value: ' sk-ant-123 ' } });
    fireEvent.click(saveButton());

    expect(settingsOf(store)).toEqual({
      provider: 'anthropic',
      apiKey: 'sk-ant-123',
      model: 'claude-sonnet-4-5-20250929',
      temperature: 0.7,
      maxTokens: 4096,
      debugMode: false,
    });
    expect(saveButton().textContent).toBe('Saved!');
    expect(screen.getByRole('status').textContent).toBe('All changes saved');
    act(() => vi.advanceTimersByTime(1999));
    expect(saveButton().textContent).toBe('Saved!');
    act(() => vi.advanceTimersByTime(1));
    expect(saveButton().textContent).toBe('Save API Key');
  });

  it('the debug check box stores at once, leaving unsaved edits unsaved, and follows changes made elsewhere', async () => {
    const store = await renderPage({ 'persist:llmSettings': persisted({ ...initialLLMSettings, apiKey: 'sk-1' }) });
    fireEvent.change(keyField(), { target: { value: 'sk-2' } });
    const box = screen.getByLabelText('Enable debug mode') as HTMLInputElement;
    fireEvent.click(box);
    expect(settingsOf(store)).toMatchObject({ debugMode: true, apiKey: 'sk-1' });
    expect(screen.getByRole('status').textContent).toBe('Unsaved changes');

    act(() => void store.dispatch(updateLLMSettings({ debugMode: false })));
    expect(box.checked).toBe(false);
    expect(screen.getByText('Warning:')).toBeTruthy();
    expect(screen.getByText(/When debug mode is enabled, you may see your private data from the tools in the logs\./)).toBeTruthy();
  });

  it('the eye button shows and hides the key', async () => {
    await renderPage();
    fireEvent.click(screen.getByRole('button', { name: 'Show API key' }));
    expect(keyField().type).toBe('text');
    fireEvent.click(screen.getByRole('button', { name: 'Hide API key' }));
    expect(keyField().type).toBe('password');
  });
});
