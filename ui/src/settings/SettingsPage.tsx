import { EyeIcon, EyeOffIcon, TriangleAlertIcon } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import { useAppDispatch, useAppSelector } from '../app/hooks';
import { Button, Card, CardContent, Input, Label } from '../kit';
import {
  LLM_PROVIDERS,
  canSave,
  draftFrom,
  draftWithProvider,
  hasUnsavedChanges,
  isLLMProvider,
  providerInfo,
  recordToSave,
  recordWithDebugMode,
  selectLLMSettings,
  updateLLMSettings,
  type SettingsDraft,
} from './llmSettingsSlice';

const SAVED_NOTICE_MS = 2000;

const selectClass =
  'flex h-10 w-full rounded-md border border-input bg-muted px-3 py-2 text-sm outline-none focus-visible:border-primary focus-visible:ring-[3px] focus-visible:ring-primary/40';

export function SettingsPage() {
  const dispatch = useAppDispatch();
  const stored = useAppSelector(selectLLMSettings);
  const [draft, setDraft] = useState<SettingsDraft>(() => draftFrom(stored));
  const [justSaved, setJustSaved] = useState(false);
  const [keyShown, setKeyShown] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const ids = { provider: useId(), model: useId(), key: useId(), debug: useId() };

  // Debug mode can also be switched from the debug log panel.
  useEffect(() => {
    setDraft((current) => (current.debugMode === stored.debugMode ? current : { ...current, debugMode: stored.debugMode }));
  }, [stored.debugMode]);

  useEffect(() => () => clearTimeout(savedTimer.current), []);

  const provider = providerInfo(draft.provider);
  const unsaved = hasUnsavedChanges(draft, stored);

  const save = () => {
    if (!canSave(draft, stored)) return;
    const record = recordToSave(draft, stored);
    dispatch(updateLLMSettings(record));
    setDraft(draftFrom(record));
    setJustSaved(true);
    clearTimeout(savedTimer.current);
    savedTimer.current = setTimeout(() => setJustSaved(false), SAVED_NOTICE_MS);
  };

  const switchDebugMode = (on: boolean) => {
    setDraft((current) => ({ ...current, debugMode: on }));
    dispatch(updateLLMSettings(recordWithDebugMode(stored, on)));
  };

  return (
    <div className="mx-auto flex w-full max-w-2xl flex-col gap-6 p-8">
      <header className="flex flex-col gap-1">
        <h1 className="text-2xl font-semibold">Settings</h1>
        <p className="text-sm text-muted-foreground">Configure API keys for AI models to power your investigations</p>
      </header>

      <Card>
        <CardContent className="flex flex-col gap-5">
          <div className="flex flex-col gap-2">
            <Label htmlFor={ids.provider}>Select Provider</Label>
            <select
              id={ids.provider}
              className={selectClass}
              value={draft.provider}
              onChange={(e) => {
                if (isLLMProvider(e.target.value)) setDraft(draftWithProvider(draft, stored, e.target.value));
              }}
            >
              {LLM_PROVIDERS.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.displayName}
                </option>
              ))}
            </select>
            <p className="text-xs text-muted-foreground" data-testid="default-model">
              Default Model: <span className="font-medium text-foreground">{provider.models[0].label}</span>
            </p>
          </div>

          <div className="flex flex-col gap-2">
            <Label htmlFor={ids.model}>Model</Label>
            <select
              id={ids.model}
              className={selectClass}
              value={provider.models.some((m) => m.id === draft.model) ? draft.model : ''}
              onChange={(e) => setDraft({ ...draft, model: e.target.value })}
            >
              <option value="">Select a model</option>
              {provider.models.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.label}
                </option>
              ))}
            </select>
          </div>

          <div className="flex flex-col gap-2">
            <Label htmlFor={ids.key}>API Key for {provider.displayName}</Label>
            <div className="relative">
              <Input
                id={ids.key}
                type={keyShown ? 'text' : 'password'}
                autoComplete="off"
                spellCheck={false}
                placeholder={provider.keyPlaceholder}
                value={draft.apiKey}
                onChange={(e) => setDraft({ ...draft, apiKey: e.target.value })}
                className="pr-11"
              />
              <Button
                variant="ghost"
                size="icon"
                className="absolute top-0 right-0"
                aria-label={keyShown ? 'Hide API key' : 'Show API key'}
                aria-pressed={keyShown}
                onClick={() => setKeyShown((shown) => !shown)}
              >
                {keyShown ? <EyeOffIcon className="size-4" /> : <EyeIcon className="size-4" />}
              </Button>
            </div>
            <p className="text-xs text-muted-foreground">
              The key is kept on this computer only, in the application's local storage, without encryption.
            </p>
          </div>

          <div className="flex items-center justify-between gap-4">
            <span
              role="status"
              className={unsaved ? 'text-sm text-warning' : 'text-sm text-muted-foreground'}
              data-testid="settings-status"
            >
              {unsaved ? 'Unsaved changes' : 'All changes saved'}
            </span>
            <Button variant="primary" disabled={!canSave(draft, stored)} onClick={save}>
              {justSaved ? 'Saved!' : 'Save API Key'}
            </Button>
          </div>
        </CardContent>
      </Card>

      <Card className="border-warning/40 bg-warning/5 dark:bg-warning/10">
        <CardContent className="flex flex-col gap-4">
          <p className="flex items-start gap-2 text-sm">
            <TriangleAlertIcon className="mt-0.5 size-4 shrink-0 text-warning" aria-hidden="true" />
            <span>
              <strong>Warning:</strong> When debug mode is enabled, you may see your private data from the tools in the
              logs. Be careful when sharing it with anyone.
            </span>
          </p>
          <div className="flex items-center gap-2">
            <input
              id={ids.debug}
              type="checkbox"
              className="size-4 accent-primary"
              checked={draft.debugMode}
              onChange={(e) => switchDebugMode(e.target.checked)}
            />
            <Label htmlFor={ids.debug}>Enable debug mode</Label>
          </div>
        </CardContent>
      </Card>
    </div>
  );
}
