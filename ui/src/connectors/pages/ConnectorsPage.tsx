import { InfoIcon, PlusIcon } from 'lucide-react';
import { useEffect, useId, useState } from 'react';
import { Button, Card, CardContent, Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle, Input, Label } from '../../kit';
import { cn } from '../../lib/cn';
import { categoryLabels, supportedConnectorIds, supportedConnectors } from '../catalog';
import { failureText, fieldsOf, fieldValues, isConfigured, parseEntry, type CredentialField } from '../credentials';
import { invokeCommand } from '../invokeCommand';
import { ConnectorLogo, RequiredMark } from './shared';

type TestResult = { ok: boolean; text: string };

interface CardState {
  credentials: Record<string, unknown> | null;
  result: TestResult | null;
  testing: boolean;
}

const isRequired = (connectorId: string, field: CredentialField) => connectorId !== 'kubernetes' && field.key !== 'kibanaHost';

/** Cards of the configurable connectors with a configuration dialog, route "/connectors". */
export function ConnectorsPage() {
  const [cards, setCards] = useState<Record<string, CardState>>(() =>
    Object.fromEntries(supportedConnectorIds.map((id) => [id, { credentials: null, result: null, testing: false }])),
  );
  const [editing, setEditing] = useState<string | null>(null);

  const update = (id: string, change: Partial<CardState>) => setCards((current) => ({ ...current, [id]: { ...current[id], ...change } }));

  useEffect(() => {
    let live = true;
    void (async () => {
      console.log('📥 Loading saved credentials...');
      const kept: Record<string, Record<string, unknown>> = {};
      for (const id of supportedConnectorIds) {
        try {
          const entry = parseEntry(await invokeCommand('get_connector_credentials', { connectorType: id }));
          if (isConfigured(id, entry)) kept[id] = entry;
        } catch (err) {
          console.log(`No saved credentials for ${id}:`, failureText(err, ''));
        }
      }
      if (!live) return;
      setCards((current) =>
        Object.fromEntries(Object.entries(current).map(([id, card]) => [id, { ...card, credentials: kept[id] ?? null }])),
      );
      console.log('✅ Credentials loaded');
    })();
    return () => {
      live = false;
    };
  }, []);

  const test = async (id: string) => {
    const card = cards[id];
    if (!card.credentials || card.testing) return;
    update(id, { testing: true });
    try {
      const text = await invokeCommand<string>('test_connector_connection', {
        connectorType: id,
        connectorName: supportedConnectors[id].name,
        credentials: card.credentials,
      });
      update(id, { testing: false, result: { ok: true, text: String(text) } });
    } catch (err) {
      update(id, { testing: false, result: { ok: false, text: failureText(err, 'Connection test failed') } });
    }
  };

  const save = async (id: string, values: Record<string, string>) => {
    try {
      await invokeCommand('save_connector_credentials', { connectorType: id, credentials: values });
    } catch (err) {
      window.alert('Failed to save credentials: ' + failureText(err, ''));
      return;
    }
    update(id, { credentials: values });
    setEditing(null);
    // The connector's assets are refreshed here once the asset flows are in place.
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
          {/* The index refresh button takes its place here. */}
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
