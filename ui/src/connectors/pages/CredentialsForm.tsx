import { InfoIcon } from 'lucide-react';
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { useAppDispatch } from '../../app/hooks';
import type { AppDispatch } from '../../app/store';
import type { ConnectionTestArgs } from '../connectorApi';
import { useAuth } from '../../auth';
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, Input, Label } from '../../kit';
import { authorOf, readEntry, saveConnector, testConnection } from '../connectorCommands';
import { cleanedErrorText, failureText, fieldsOf, fieldValues, maskSecret, type CredentialField } from '../credentials';
import { KubernetesContextSelector } from './KubernetesContextSelector';
import { pageReload, RequiredMark, textAreaClass } from './shared';
import { ellipsized, visibleText } from '../../lib/visibleText';

export interface ConnectorRecord {
  id: string;
  enum: string;
  title: string;
  display_name: string;
  tags: string[];
  notes: string;
  credentials: Record<string, unknown>;
  is_active: boolean;
}

type Outcome = { ok: true; title?: string; text: string } | { ok: false; title: string; text: string };

/** The session key under which a save leaves word for the reloaded page. */
const SAVED_KEY = 'morvane.connectorSaved';

/** A connection test's outcome as the form shows it; never rejects. */
async function connectionOutcome(dispatch: AppDispatch, args: ConnectionTestArgs): Promise<Outcome> {
  try {
    return { ok: true, text: (await testConnection(dispatch, args)) || 'Connection test successful!' };
  } catch (err) {
    return { ok: false, title: 'Connection Failed', text: cleanedErrorText(failureText(err, '')) || 'Connection test failed' };
  }
}

export function OutcomeBox({ outcome }: { outcome: Outcome | null }) {
  const box = useRef<HTMLDivElement>(null);
  // Below a long form the outcome would otherwise appear out of sight.
  useEffect(() => {
    if (outcome) box.current?.scrollIntoView?.({ block: 'nearest' });
  }, [outcome]);
  if (!outcome) return null;
  const title = outcome.ok ? (outcome.title ?? 'Connection Successful') : outcome.title;
  return (
    <div
      ref={box}
      role={outcome.ok ? 'status' : 'alert'}
      className={
        outcome.ok
          ? 'rounded-md border border-success/40 bg-success/10 p-3 text-sm'
          : 'rounded-md border border-destructive/40 bg-destructive/10 p-3 text-sm'
      }
    >
      <p className="font-medium">{title}</p>
      <p className="mt-1 break-words text-muted-foreground">{outcome.text}</p>
    </div>
  );
}

function CredentialInput({
  field,
  value,
  onChange,
  disabled,
  masked,
}: {
  field: CredentialField;
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
  masked?: boolean;
}) {
  const id = useId();
  const shown = masked && field.kind === 'password' && value !== '' ? maskSecret(value) : value;
  return (
    <div className="flex flex-col gap-2">
      <Label htmlFor={id}>
        {field.label}
        <RequiredMark />
      </Label>
      <Input
        id={id}
        type={field.kind === 'password' && !masked ? 'password' : 'text'}
        autoComplete="off"
        placeholder={'Enter ' + field.label.toLowerCase()}
        value={shown}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
      />
    </div>
  );
}

function TagsInput({ tags, onChange }: { tags: string[]; onChange: (tags: string[]) => void }) {
  const id = useId();
  const [draft, setDraft] = useState('');
  return (
    <div className="flex flex-col gap-2">
      <Label htmlFor={id}>Tags</Label>
      {tags.length > 0 && (
        <div className="flex flex-wrap gap-1">
          {tags.map((tag) => (
            <span key={tag} className="flex items-center gap-1 rounded-full bg-muted px-2 py-0.5 text-xs">
              {tag}
              <button type="button" aria-label={`Remove tag ${tag}`} onClick={() => onChange(tags.filter((t) => t !== tag))}>
                ×
              </button>
            </span>
          ))}
        </div>
      )}
      <Input
        id={id}
        placeholder="Add tag..."
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== 'Enter') return;
          e.preventDefault();
          const tag = draft.trim();
          if (tag !== '' && !tags.includes(tag)) onChange([...tags, tag]);
          setDraft('');
        }}
      />
    </div>
  );
}

function InfoBox({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="flex gap-3 rounded-md border border-info/30 bg-info/5 p-3 text-sm">
      <InfoIcon className="mt-0.5 size-4 shrink-0 text-info" />
      <div>
        <p className="font-medium">{title}</p>
        <div className="mt-1 text-muted-foreground">{children}</div>
      </div>
    </div>
  );
}

/** Spelled names are cut to this many characters, as other shown names are. */
export const SPELLED_NAME_LENGTH = 120;

/** The field shows the name as typed; what it holds that cannot be seen is
 * spelled out under it, cut like any shown name, the whole text a click away. */
function SpelledName({ name }: { name: string }) {
  const [whole, setWhole] = useState(false);
  const spelled = visibleText(name);
  if (spelled === name) return null;
  const long = Array.from(spelled).length > SPELLED_NAME_LENGTH;
  return (
    <p role="note" data-testid="display-name-escaped" className="break-all text-xs text-amber-700">
      {`Hidden or reordering characters, shown escaped: ${whole ? spelled : ellipsized(spelled, SPELLED_NAME_LENGTH)}`}
      {long && (
        <button type="button" className="ml-1 text-violet hover:underline" onClick={() => setWhole((value) => !value)}>
          {whole ? 'Show less' : 'Show all'}
        </button>
      )}
    </p>
  );
}

/** The credentials of one connector: entered, tested, and saved only after a successful test. */
export function CredentialsForm({
  record,
  existing,
  refreshAssets,
}: {
  record: ConnectorRecord;
  existing: boolean;
  /** The page's quiet asset refresh, run after every save. */
  refreshAssets?: () => Promise<void>;
}) {
  const dispatch = useAppDispatch();
  const { user } = useAuth();
  const connectorId = record.enum.toLowerCase();
  const fields = fieldsOf(connectorId);
  const [values, setValues] = useState<Record<string, string>>(() => fieldValues(connectorId, {}));
  const [displayName, setDisplayName] = useState('');
  const [tags, setTags] = useState<string[]>([]);
  const [notes, setNotes] = useState('');
  const [context, setContext] = useState('');
  const [busy, setBusy] = useState<'test' | 'save' | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [updating, setUpdating] = useState(false);
  // A save reloads the page; the reloaded form says that it was saved.
  useEffect(() => {
    if (sessionStorage.getItem(SAVED_KEY) !== connectorId) return;
    sessionStorage.removeItem(SAVED_KEY);
    setOutcome({ ok: true, title: 'Credentials Saved', text: `${ellipsized(visibleText(record.display_name), 120)} is configured.` });
  }, [connectorId, record.display_name]);
  const nameId = useId();
  const notesId = useId();
  // What the user typed before the saved entry arrived stays as typed.
  const edited = useRef(new Set<string>());
  const edit = <T,>(key: string, set: (value: T) => void) => (value: T) => {
    edited.current.add(key);
    set(value);
  };

  useEffect(() => {
    let live = true;
    void readEntry(dispatch, connectorId)
      .catch(() => ({}) as Record<string, unknown>)
      .then((entry) => {
        if (!live) return;
        const kept = edited.current;
        setValues((current) => {
          const loaded = fieldValues(connectorId, entry);
          for (const key of Object.keys(current)) if (kept.has(`field:${key}`)) loaded[key] = current[key];
          return loaded;
        });
        if (!kept.has('display_name')) {
          setDisplayName(typeof entry.display_name === 'string' && entry.display_name !== '' ? entry.display_name : record.display_name);
        }
        if (!kept.has('tags')) setTags(Array.isArray(entry.tags) ? entry.tags.map(String) : []);
        if (!kept.has('notes')) setNotes(typeof entry.notes === 'string' ? entry.notes : '');
      });
    return () => {
      live = false;
    };
  }, [dispatch, connectorId, record.display_name]);

  const connectorName = displayName || record.enum;

  const test = async () => {
    setBusy('test');
    setOutcome(null);
    // Kubernetes: the context shown in the selector is the one tested (the
    // user's current context is not switched for a test).
    const credentials = connectorId === 'kubernetes' && context ? { ...values, context } : values;
    setOutcome(await connectionOutcome(dispatch, { connectorType: connectorId, connectorName, credentials }));
    setBusy(null);
  };

  const save = useCallback(
    async (dialogValues?: Record<string, string>) => {
      await saveConnector(dispatch, {
        connectorId,
        connectorName,
        values: dialogValues ?? values,
        fromDialog: dialogValues !== undefined,
        displayName,
        tags,
        notes,
        context: connectorId === 'kubernetes' ? context : undefined,
        author: authorOf(user),
      });
      try {
        await refreshAssets?.();
      } catch (err) {
        console.warn('⚠️ Asset refresh failed, but credentials were saved:', failureText(err, ''));
      }
    },
    [dispatch, connectorId, connectorName, values, displayName, tags, notes, context, user, refreshAssets],
  );

  const saveForm = async () => {
    setBusy('save');
    setOutcome(null);
    try {
      await save();
      sessionStorage.setItem(SAVED_KEY, connectorId);
      pageReload.reload();
    } catch (err) {
      const fallback = existing ? 'Failed to update connector' : 'Failed to save credentials';
      setOutcome({ ok: false, title: 'Failed to Save', text: failureText(err, '') || fallback });
    } finally {
      setBusy(null);
    }
  };

  const credentialInputs = fields.map((field) => (
    <CredentialInput
      key={field.key}
      field={field}
      value={values[field.key] ?? ''}
      disabled={existing}
      masked={existing}
      onChange={edit(`field:${field.key}`, (value: string) => setValues((current) => ({ ...current, [field.key]: value })))}
    />
  ));
  const tagsAndNotes = (
    <>
      <TagsInput tags={tags} onChange={edit('tags', setTags)} />
      <div className="flex flex-col gap-2">
        <Label htmlFor={notesId}>Notes</Label>
        <textarea id={notesId} className={textAreaClass} placeholder="Enter notes..." value={notes} onChange={(e) => edit('notes', setNotes)(e.target.value)} />
      </div>
    </>
  );

  return (
    <div className="flex max-w-2xl flex-col gap-5">
      {connectorId === 'kubernetes' && (
        <>
          <InfoBox title="Uses Local Kubeconfig">
            Kubernetes connector uses your local <code>~/.kube/config</code> file. Select a context below and click Save to enable.
          </InfoBox>
          <KubernetesContextSelector selected={context} onSelect={setContext} />
        </>
      )}
      {connectorId === 'github' && (
        <InfoBox title="GitHub Integration Capabilities">
          The coding agent, repository context preparation and business-context generation of the cloud version are not available
          locally. This integration can view commits and repository information.
        </InfoBox>
      )}
      <div className="flex flex-col gap-2">
        <Label htmlFor={nameId}>Display Name</Label>
        <Input id={nameId} placeholder="Enter display name" value={displayName} onChange={(e) => edit('display_name', setDisplayName)(e.target.value)} />
        <SpelledName name={displayName} />
      </div>
      {existing ? (
        <>
          {tagsAndNotes}
          {credentialInputs}
        </>
      ) : (
        <>
          {credentialInputs}
          {tagsAndNotes}
        </>
      )}
      <div className="flex flex-wrap gap-2">
        {existing ? (
          <>
            <Button variant="primary" disabled={busy !== null} onClick={saveForm}>
              {busy === 'save' ? 'Testing & Updating...' : 'Update'}
            </Button>
            <Button variant="outline" disabled={busy !== null} onClick={() => setUpdating(true)}>
              Update Credentials
            </Button>
          </>
        ) : (
          <Button variant="primary" disabled={busy !== null} onClick={saveForm}>
            {busy === 'save' ? 'Testing & Saving...' : 'Save Credentials'}
          </Button>
        )}
        <Button variant="outline" disabled={busy !== null} onClick={test}>
          {busy === 'test' ? 'Testing...' : 'Test Connection'}
        </Button>
      </div>
      <OutcomeBox outcome={outcome} />
      {updating && (
        <UpdateCredentialsDialog
          connectorId={connectorId}
          connectorEnum={record.enum}
          onClose={() => setUpdating(false)}
          onSave={async (dialogValues) => {
            await save(dialogValues);
            sessionStorage.setItem(SAVED_KEY, connectorId);
            pageReload.reload();
          }}
        />
      )}
    </div>
  );
}

function UpdateCredentialsDialog({
  connectorId,
  connectorEnum,
  onClose,
  onSave,
}: {
  connectorId: string;
  connectorEnum: string;
  onClose: () => void;
  onSave: (values: Record<string, string>) => Promise<void>;
}) {
  const dispatch = useAppDispatch();
  const fields = fieldsOf(connectorId);
  const [values, setValues] = useState<Record<string, string>>(() => fieldValues(connectorId, {}));
  const [busy, setBusy] = useState<'test' | 'save' | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  const test = async () => {
    if (!Object.values(values).some((value) => value !== '')) {
      window.alert('Please enter credentials before testing the connection.');
      return;
    }
    setBusy('test');
    setOutcome(null);
    setOutcome(await connectionOutcome(dispatch, { connectorType: connectorId, connectorName: connectorEnum, credentials: values }));
    setBusy(null);
  };

  const update = async () => {
    setBusy('save');
    setOutcome(null);
    try {
      await onSave(values);
      onClose();
    } catch (err) {
      setOutcome({ ok: false, title: 'Failed to Update Credentials', text: failureText(err, '') || 'Failed to update connector' });
      setBusy(null);
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && busy === null && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Update Credentials</DialogTitle>
          <DialogDescription>Enter new credentials for this integration</DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-4">
          {fields.map((field) => (
            <CredentialInput
              key={field.key}
              field={field}
              value={values[field.key] ?? ''}
              onChange={(value) => setValues((current) => ({ ...current, [field.key]: value }))}
            />
          ))}
        </div>
        <OutcomeBox outcome={outcome} />
        <DialogFooter>
          <Button variant="outline" disabled={busy !== null} onClick={onClose}>
            Cancel
          </Button>
          <Button variant="outline" disabled={busy !== null} onClick={test}>
            {busy === 'test' ? 'Testing...' : 'Test Connection'}
          </Button>
          <Button variant="primary" disabled={busy !== null} onClick={update}>
            {busy === 'save' ? 'Testing & Updating...' : 'Update'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

