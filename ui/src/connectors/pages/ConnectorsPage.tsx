import { InfoIcon, PlusIcon, RefreshCwIcon } from 'lucide-react';
import { useId, useState } from 'react';
import { commandResult, UNTRACKED } from '../../app/commandApi';
import { useAppDispatch } from '../../app/hooks';
import type { AppDispatch } from '../../app/store';
import { Button, Card, CardContent, Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle, Input, Label } from '../../kit';
import { cn } from '../../lib/cn';
import { logStepErrors, queueIndexRebuild, refreshedAssets, saveRefreshedAssets } from '../assetRefresh';
import { categoryLabels, supportedConnectorIds, supportedConnectors } from '../catalog';
import { connectorApi, useConnectorCardsQuery } from '../connectorApi';
import { failureText, fieldsOf, fieldValues, type CredentialField } from '../credentials';
import { connectorTypeById } from '../generated/connectorTypes';
import { ConnectorLogo, RequiredMark } from './shared';

type TestResult = { ok: boolean; text: string };

interface CardState {
  credentials: Record<string, unknown> | null;
  result: TestResult | null;
  testing: boolean;
}

type CardTest = Omit<CardState, 'credentials'>;

const NO_TEST: CardTest = { result: null, testing: false };

const rebuildIndex = (dispatch: AppDispatch) =>
  queueIndexRebuild(() => commandResult(dispatch(connectorApi.endpoints.rebuildCardIndex.initiate(undefined, UNTRACKED))));

/** After a save: fetch the connector's assets, store them and rebuild the index; failures are only logged. */
async function autoRefresh(dispatch: AppDispatch, id: string) {
  try {
    console.log(`🔄 Auto-refreshing assets for ${id}...`);
    const result = await commandResult(dispatch(connectorApi.endpoints.refreshCardConnector.initiate(id, UNTRACKED)));
    const assets = refreshedAssets(result);
    if (assets === null) {
      console.warn(`⚠️ Auto-refresh failed for ${id}:`, result);
      return;
    }
    logStepErrors(id, result);
    const saved = await saveRefreshedAssets(assets, connectorTypeById[id] ?? 0);
    console.log(`✅ Saved ${saved} assets for ${id}`);
    const indexed = await rebuildIndex(dispatch);
    if (indexed?.success) console.log(`✅ Indexed ${String(indexed.indexed)} documents`);
  } catch (err) {
    console.warn(`⚠️ Auto-refresh failed for ${id}:`, failureText(err, ''));
  }
}

interface RefreshOutcome {
  connector: string;
  success: boolean;
  totalSaved: number;
  error?: string;
}

/** Refreshes every given connector at once, saves what each returned, then rebuilds the index once. */
async function refreshConnected(dispatch: AppDispatch, ids: string[]): Promise<RefreshOutcome[]> {
  const outcomes = await Promise.all(
    ids.map(async (id): Promise<RefreshOutcome> => {
      try {
        const result = await commandResult(dispatch(connectorApi.endpoints.refreshCardIndex.initiate(id, UNTRACKED)));
        const assets = refreshedAssets(result);
        if (assets === null) return { connector: id, success: false, totalSaved: 0 };
        logStepErrors(id, result);
        return { connector: id, success: true, totalSaved: await saveRefreshedAssets(assets, connectorTypeById[id] ?? 0) };
      } catch (err) {
        const error = failureText(err, '');
        console.error(`Failed to refresh index for ${id}:`, error);
        return { connector: id, success: false, totalSaved: 0, error };
      }
    }),
  );
  console.log('Index refresh results:', outcomes);
  const indexed = await rebuildIndex(dispatch);
  if (indexed?.success) {
    console.log(`✅ Indexed ${String(indexed.indexed)} documents of ${String(indexed.total_assets)} assets`);
  } else {
    console.warn('⚠️ Index rebuild failed:', indexed?.error);
  }
  return outcomes;
}

const isRequired = (connectorId: string, field: CredentialField) => connectorId !== 'kubernetes' && field.key !== 'kibanaHost';

/** Cards of the configurable connectors with a configuration dialog, route "/connectors". */
export function ConnectorsPage() {
  const dispatch = useAppDispatch();
  // Every visit reads the credentials file again; a save refreshes the cards.
  const { data: kept } = useConnectorCardsQuery(undefined, { refetchOnMountOrArgChange: true });
  // Test results live only while the page is shown.
  const [tests, setTests] = useState<Record<string, CardTest>>({});
  const [editing, setEditing] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);

  const cards: Record<string, CardState> = Object.fromEntries(
    supportedConnectorIds.map((id) => [id, { credentials: kept?.[id] ?? null, ...(tests[id] ?? NO_TEST) }]),
  );
  const update = (id: string, change: Partial<CardTest>) =>
    setTests((current) => ({ ...current, [id]: { ...(current[id] ?? NO_TEST), ...change } }));

  const test = async (id: string) => {
    const card = cards[id];
    if (!card.credentials || card.testing) return;
    update(id, { testing: true });
    try {
      const text = await commandResult(
        dispatch(
          connectorApi.endpoints.testConnectorCard.initiate(
            { connectorType: id, connectorName: supportedConnectors[id].name, credentials: card.credentials },
            UNTRACKED,
          ),
        ),
      );
      update(id, { testing: false, result: { ok: true, text: String(text) } });
    } catch (err) {
      update(id, { testing: false, result: { ok: false, text: failureText(err, 'Connection test failed') } });
    }
  };

  const save = async (id: string, values: Record<string, string>) => {
    try {
      await commandResult(dispatch(connectorApi.endpoints.saveConnectorCard.initiate({ connectorType: id, credentials: values }, UNTRACKED)));
    } catch (err) {
      window.alert('Failed to save credentials: ' + failureText(err, ''));
      return;
    }
    setEditing(null);
    void autoRefresh(dispatch, id);
  };

  const refreshIndex = async () => {
    const ids = supportedConnectorIds.filter((id) => cards[id].result?.ok);
    if (ids.length === 0) {
      console.log('No connected connectors to refresh. Test connections first.');
      return;
    }
    setRefreshing(true);
    try {
      await refreshConnected(dispatch, ids);
    } catch (err) {
      console.error('Failed to refresh index:', failureText(err, ''));
    } finally {
      setRefreshing(false);
    }
  };

  const connected = Object.values(cards).filter((card) => card.result?.ok).length;
  const configured = Object.values(cards).filter((card) => card.credentials !== null).length;

  return (
    <div className="flex w-full flex-col gap-6 p-8">
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div className="flex flex-col gap-1">
          <h1 className="text-2xl font-semibold">Connectors</h1>
          <p className="text-sm text-muted-foreground">Connect to your monitoring tools and infrastructure services</p>
        </div>
        <div className="flex gap-2">
          <Button variant="outline" disabled={refreshing} onClick={() => void refreshIndex()}>
            <RefreshCwIcon className={cn('size-4', refreshing && 'animate-spin')} />
            {refreshing ? 'Refreshing...' : 'Refresh Index'}
          </Button>
          <Button variant="primary">
            <PlusIcon className="size-4" />
            Add Connector
          </Button>
        </div>
      </header>
      <dl className="grid grid-cols-3 gap-4">
        {(
          [
            ['Connected', connected],
            ['Configured', configured],
            ['Total', supportedConnectorIds.length],
          ] as const
        ).map(([label, count]) => (
          <Card key={label}>
            <CardContent className="flex flex-col gap-1">
              <dt className="text-sm text-muted-foreground">{label}</dt>
              <dd className="text-2xl font-semibold" data-testid={`count-${label.toLowerCase()}`}>
                {count}
              </dd>
            </CardContent>
          </Card>
        ))}
      </dl>
      <ul className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3" aria-label="Connectors">
        {supportedConnectorIds.map((id) => {
          const connector = supportedConnectors[id];
          const card = cards[id];
          const status = card.result ? (card.result.ok ? 'Connected' : 'Failed') : card.credentials ? 'Configured' : 'Not Configured';
          return (
            <li key={id}>
              <Card className="h-full" data-testid={`connector-${id}`}>
                <CardContent className="flex h-full flex-col gap-3">
                  <div className="flex items-center gap-3">
                    <ConnectorLogo name={id} className="size-10" />
                    <div className="flex flex-col">
                      <h2 className="font-medium">{connector.name}</h2>
                      <span className="text-xs tracking-wide text-muted-foreground">
                        {categoryLabels[connector.category].toUpperCase()}
                      </span>
                    </div>
                    <span className="ml-auto flex shrink-0 items-center gap-1.5 text-xs whitespace-nowrap">
                      <span
                        className={cn(
                          'size-2 rounded-full',
                          status === 'Connected' ? 'bg-success' : status === 'Failed' ? 'bg-destructive' : status === 'Configured' ? 'bg-info' : 'bg-muted-foreground',
                        )}
                      />
                      {status}
                    </span>
                  </div>
                  <p className="flex-1 text-sm text-muted-foreground">{connector.description}</p>
                  {id === 'kubernetes' && (
                    <span className="self-start rounded-full bg-info/10 px-2 py-0.5 text-xs text-info">Uses ~/.kube/config</span>
                  )}
                  {card.result && (
                    <div
                      role={card.result.ok ? 'status' : 'alert'}
                      className={cn('rounded-md p-2 text-xs', card.result.ok ? 'bg-success/10' : 'bg-destructive/10')}
                    >
                      <p className="font-medium">{card.result.ok ? 'Connection Successful' : 'Connection Failed'}</p>
                      <p className="break-words text-muted-foreground">{card.result.text}</p>
                    </div>
                  )}
                  <div className="flex gap-2">
                    <Button size="sm" variant="outline" onClick={() => setEditing(id)}>
                      {card.credentials ? 'Edit' : 'Configure'}
                    </Button>
                    {card.credentials && (
                      <Button size="sm" variant="primary" disabled={card.testing} onClick={() => void test(id)}>
                        {card.testing ? 'Testing...' : 'Test Connection'}
                      </Button>
                    )}
                  </div>
                </CardContent>
              </Card>
            </li>
          );
        })}
      </ul>
      {editing && (
        <ConfigureDialog
          connectorId={editing}
          kept={cards[editing].credentials}
          onClose={() => setEditing(null)}
          onSave={(values) => save(editing, values)}
        />
      )}
    </div>
  );
}

function ConfigureDialog({
  connectorId,
  kept,
  onClose,
  onSave,
}: {
  connectorId: string;
  kept: Record<string, unknown> | null;
  onClose: () => void;
  onSave: (values: Record<string, string>) => Promise<void>;
}) {
  const fields = fieldsOf(connectorId);
  const [values, setValues] = useState(() => fieldValues(connectorId, kept ?? {}));
  const [saving, setSaving] = useState(false);
  const baseId = useId();
  const complete = fields.every((field) => !isRequired(connectorId, field) || values[field.key].trim() !== '');

  return (
    <Dialog open onOpenChange={(open) => !open && !saving && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{`Configure ${supportedConnectors[connectorId].name} Credentials`}</DialogTitle>
        </DialogHeader>
        {connectorId === 'kubernetes' && (
          <div className="flex gap-3 rounded-md border border-info/30 bg-info/5 p-3 text-sm">
            <InfoIcon className="mt-0.5 size-4 shrink-0 text-info" />
            <div>
              <p className="font-medium">Uses Local Kubeconfig</p>
              <p className="mt-1 text-muted-foreground">
                Kubernetes connector uses your local <code>~/.kube/config</code> file. No credentials needed - just click Save to
                enable, then Test Connection.
              </p>
              <p className="mt-1 text-muted-foreground">
                Make sure <code>kubectl</code> is installed and configured.
              </p>
            </div>
          </div>
        )}
        <form
          className="flex flex-col gap-4"
          onSubmit={async (e) => {
            e.preventDefault();
            if (!complete) return;
            setSaving(true);
            await onSave(values);
            setSaving(false);
          }}
        >
          {fields.map((field) => (
            <div key={field.key} className="flex flex-col gap-2">
              <Label htmlFor={`${baseId}-${field.key}`}>
                {field.label}
                {isRequired(connectorId, field) && <RequiredMark />}
              </Label>
              <Input
                id={`${baseId}-${field.key}`}
                type={field.kind}
                autoComplete="off"
                required={isRequired(connectorId, field)}
                placeholder={field.placeholder}
                value={values[field.key]}
                onChange={(e) => setValues((current) => ({ ...current, [field.key]: e.target.value }))}
              />
            </div>
          ))}
          <DialogFooter>
            <Button type="button" variant="outline" disabled={saving} onClick={onClose}>
              Cancel
            </Button>
            <Button type="submit" variant="primary" disabled={saving || !complete}>
              Save Credentials
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
