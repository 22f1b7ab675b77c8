import { ArrowLeft } from 'lucide-react';
import { useEffect, useId, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { useAppDispatch } from '../../app/hooks';
import { Button, Card, CardContent, Input } from '../../kit';
import { ALL_TYPES, catalogFilterLabels, filterFromParameter, supportedConnectorIds, visibleCatalogEntries } from '../catalog';
import { readEntry } from '../connectorCommands';
import { isConfiguredInCatalog } from '../credentials';
import { ConnectorLogo, selectClass } from './shared';

/** The catalogue of connectors, route "/integrations/add". */
export function AddIntegrationPage() {
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const [search, setSearch] = useState('');
  const [connected, setConnected] = useState<ReadonlySet<string>>(new Set());
  const filterId = useId();
  const filter = filterFromParameter(params.get('type'));

  useEffect(() => {
    let live = true;
    void (async () => {
      const found = new Set<string>();
      for (const id of supportedConnectorIds) {
        try {
          if (isConfiguredInCatalog(id, await readEntry(dispatch, id))) found.add(id);
        } catch {
          console.log('No credentials found for ' + id);
        }
      }
      if (live) setConnected(found);
    })();
    return () => {
      live = false;
    };
  }, [dispatch]);

  const chooseFilter = (label: string) => {
    const next = new URLSearchParams(params);
    if (label === ALL_TYPES) next.delete('type');
    else next.set('type', label);
    setParams(next);
  };

  const entries = visibleCatalogEntries(filter, search);

  return (
    <div className="flex w-full flex-col gap-6 p-8">
      <div>
        <Button variant="outline" onClick={() => navigate('/integrations')}>
          <ArrowLeft className="size-4" />
          Back
        </Button>
      </div>
      <header className="flex flex-col gap-1">
        <h1 className="text-2xl font-semibold">Add Integration</h1>
        <p className="text-sm text-muted-foreground">
          Connect Morvane with your monitoring, communication, and incident management tools
        </p>
      </header>
      <div className="flex flex-wrap items-center gap-3">
        <label htmlFor={filterId} className="sr-only">
          Type
        </label>
        <select id={filterId} className={selectClass} value={filter} onChange={(e) => chooseFilter(e.target.value)}>
          {catalogFilterLabels.map((label) => (
            <option key={label} value={label}>
              {label}
            </option>
          ))}
        </select>
        <Input
          className="max-w-sm"
          placeholder="Search by name or type..."
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      </div>
      {search !== '' && entries.length === 0 ? (
        <p className="text-sm text-muted-foreground">No Integrations found. Try changing the search query or filter.</p>
      ) : (
        <ul className="grid grid-cols-1 gap-4 sm:grid-cols-2 xl:grid-cols-3" aria-label="Integrations">
          {entries.map((entry) => {
            const isConnected = connected.has(entry.id);
            return (
              <li key={`${entry.id}-${entry.name}`}>
                <Card className="h-full" data-testid="integration-card">
                  <CardContent className="flex h-full flex-col gap-3">
                    <div className="flex items-center gap-3">
                      <ConnectorLogo name={entry.id} src={entry.imgUrl} className="size-10" />
                      <h2 className="font-medium">{entry.name}</h2>
                    </div>
                    <p className="flex-1 text-sm text-muted-foreground">{entry.description}</p>
                    <div>
                      {isConnected ? (
                        <span className="rounded-full bg-success/15 px-2.5 py-1 text-xs font-medium text-success opacity-70">
                          Connected
                        </span>
                      ) : !entry.isSupported ? (
                        <span className="rounded-full bg-muted px-2.5 py-1 text-xs font-medium text-muted-foreground opacity-70">
                          Coming Soon
                        </span>
                      ) : (
                        <Button size="sm" variant="primary" onClick={() => navigate('/integrations/' + entry.id)}>
                          Connect
                        </Button>
                      )}
                    </div>
                  </CardContent>
                </Card>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
