import { DatabaseIcon, EyeIcon, InfoIcon, PencilIcon, PlusIcon, Trash2Icon } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { useAppDispatch } from '../../app/hooks';
import {
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  Input,
  Tooltip,
  TooltipContent,
  TooltipTrigger,
} from '../../kit';
import { deleteConnectorAssetsByType } from '../../database';
import type { AppDispatch } from '../../app/store';
import { indexStatsOf, logStepErrors, refreshedAssets, saveRefreshedAssets, type IndexStats } from '../assetRefresh';
import { IntegrationStatus, supportedConnectorIds, supportedConnectors, type ConnectorCategory } from '../catalog';
import { useConnectorListQuery } from '../connectorApi';
import { deleteEntry, readEntry, readIndexStats, rebuildIndex, refreshConnectorIndex } from '../connectorCommands';
import { failureText, fieldsOf, isConfigured, maskSecret, type CredentialEntry } from '../credentials';
import { connectorTypeById } from '../generated/connectorTypes';
import { connectorListLoaded } from '../integrationsSlice';
import { ellipsized, visibleText } from '../../lib/visibleText';
import { ConnectorLogo } from './shared';

/** The most of a display name a dialog shows; the whole name is its title. */
const SHOWN_NAME_LENGTH = 80;

export interface IntegrationRow {
  id: string;
  title: string;
  enum: string;
  desc: string;
  buttonText: string;
  status: string;
  tags: string[];
  notes: unknown;
  type: ConnectorCategory;
  created_by: unknown;
  created_at: unknown;
}

function rowOf(id: string, entry: CredentialEntry): IntegrationRow {
  const connector = supportedConnectors[id];
  return {
    id,
    title: visibleText(typeof entry.display_name === 'string' && entry.display_name !== '' ? entry.display_name : connector.name),
    enum: id.toUpperCase(),
    desc: connector.description,
    buttonText: 'Configured',
    status: IntegrationStatus.ACTIVE,
    tags: Array.isArray(entry.tags) ? entry.tags.map(String) : [],
    notes: entry.notes,
    type: connector.category,
    created_by: entry.created_by,
    created_at: entry.created_at,
  };
}

function createdOn(value: unknown): string {
  if (typeof value !== 'string' || value === '') return '-';
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? '-' : date.toLocaleDateString();
}

/** The configured connectors, route "/integrations". */
export function IntegrationsPage() {
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const { data: connectorList } = useConnectorListQuery();
  const [rows, setRows] = useState<IntegrationRow[] | null>(null);
  const [search, setSearch] = useState('');
  const [inspected, setInspected] = useState<IntegrationRow | null>(null);
  const [deleting, setDeleting] = useState<IntegrationRow | null>(null);

  useEffect(() => {
    if (connectorList) dispatch(connectorListLoaded(connectorList));
  }, [connectorList, dispatch]);

  useEffect(() => {
    let live = true;
    void (async () => {
      const found: IntegrationRow[] = [];
      for (const id of supportedConnectorIds) {
        try {
          const entry = await readEntry(dispatch, id);
          if (isConfigured(id, entry)) found.push(rowOf(id, entry));
        } catch (err) {
          console.log('No saved credentials for connector ' + id + ':', err);
        }
      }
      if (live) setRows(found);
    })();
    return () => {
      live = false;
    };
  }, [dispatch]);

  const needle = search.toLowerCase();
  const shown = (rows ?? []).filter((row) => row.title.toLowerCase().includes(needle) || row.enum.toLowerCase().includes(needle));
  const setupPath = (row: IntegrationRow) => `/integrations/${row.enum.toLowerCase()}/${row.id}`;
  const newIntegration = (
    <Button variant="primary" onClick={() => navigate('/integrations/add')}>
      <PlusIcon className="size-4" />
      New Integration
    </Button>
  );

  return (
    <div className="flex w-full flex-col gap-6 p-8">
      <header className="flex flex-col gap-1">
        <h1 className="text-2xl font-semibold">Integrations</h1>
        <p className="text-sm text-muted-foreground">
          These are the tools and services currently integrated with your on-call system.
        </p>
      </header>
      <div className="flex flex-wrap items-center gap-3">
        <Input className="max-w-sm" placeholder="Search by name or type..." value={search} onChange={(e) => setSearch(e.target.value)} />
        {newIntegration}
        <IndexAssets connectorIds={(rows ?? []).map((row) => row.id)} />
      </div>

      {rows === null ? (
        <div className="flex flex-col gap-2" aria-busy="true" aria-label="Loading integrations">
          {Array.from({ length: 7 }, (_, i) => (
            <div key={i} className="h-12 animate-pulse rounded-md bg-muted" />
          ))}
        </div>
      ) : shown.length === 0 ? (
        <div className="flex flex-col items-start gap-3">
          <p className="text-sm text-muted-foreground">No Integrations found. try changing the search keyword</p>
          {newIntegration}
        </div>
      ) : (
        <table className="w-full border-collapse text-sm">
          <thead>
            <tr className="border-b text-left text-muted-foreground">
              <th className="py-2 font-medium">Integration</th>
              <th className="py-2 font-medium">Tags</th>
              <th className="py-2 font-medium">Created By</th>
              <th className="py-2 font-medium">Created On</th>
              <th className="py-2 font-medium">Actions</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((row) => (
              <tr key={row.id} className="cursor-pointer border-b hover:bg-accent/50" onClick={() => navigate(setupPath(row))}>
                <td className="py-3">
                  <div className="flex items-center gap-3">
                    <ConnectorLogo name={row.enum} />
                    <div className="flex min-w-0 flex-col">
                      <Link
                        to={setupPath(row)}
                        title={row.title}
                        className="block max-w-xs truncate font-medium hover:underline"
                        onClick={(e) => e.stopPropagation()}
                      >
                        {row.title}
                      </Link>
                      <span className="text-xs text-muted-foreground">{row.enum}</span>
                    </div>
                  </div>
                </td>
                <td className="py-3">
                  {row.tags.length === 0 ? (
                    '-'
                  ) : (
                    <div className="flex flex-wrap gap-1">
                      {row.tags.map((tag) => (
                        <span key={tag} className="rounded-full bg-muted px-2 py-0.5 text-xs">
                          {tag}
                        </span>
                      ))}
                    </div>
                  )}
                </td>
                <td className="py-3">{typeof row.created_by === 'string' && row.created_by !== '' ? row.created_by : 'Credentials'}</td>
                <td className="py-3">{createdOn(row.created_at)}</td>
                <td className="py-3" onClick={(e) => e.stopPropagation()}>
                  <div className="flex gap-1">
                    <Button size="icon" variant="ghost" title="View connector keys info" onClick={() => setInspected(row)}>
                      <EyeIcon className="size-4" />
                    </Button>
                    <Button size="icon" variant="ghost" title="Edit connector keys" onClick={() => navigate(setupPath(row))}>
                      <PencilIcon className="size-4" />
                    </Button>
                    <Button size="icon" variant="ghost" title="Delete connector configuration" onClick={() => setDeleting(row)}>
                      <Trash2Icon className="size-4" />
                    </Button>
                  </div>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}

      {inspected && <KeysInfoDialog row={inspected} onClose={() => setInspected(null)} />}
      {deleting && (
        <DeleteDialog
          row={deleting}
          onClose={() => setDeleting(null)}
          onDeleted={(id) => setRows((current) => (current ?? []).filter((row) => row.id !== id))}
        />
      )}
    </div>
  );
}

interface KeyItem {
  key: string;
  label: string;
  shown: string;
}

/** One item per key: the form's keys the entry holds, in form order, then the entry's others in its order. */
export function keyItems(connectorId: string, entry: CredentialEntry): KeyItem[] {
  const fields = fieldsOf(connectorId);
  const formKeys = new Set(fields.map((field) => field.key));
  const show = (value: unknown, secret: boolean) => {
    if (value === undefined || value === null || value === '' || (Array.isArray(value) && value.length === 0)) return '(empty)';
    const text = Array.isArray(value) ? value.join(', ') : typeof value === 'string' ? value : JSON.stringify(value);
    // Names and values were chosen by someone: nothing in them is hidden or reordered.
    return visibleText(secret ? maskSecret(text) : text);
  };
  return [
    ...fields
      .filter((field) => Object.hasOwn(entry, field.key))
      .map((field) => ({ key: field.key, label: field.label, shown: show(entry[field.key], field.kind === 'password') })),
    ...Object.keys(entry)
      .filter((key) => !formKeys.has(key))
      .map((key) => ({ key, label: key, shown: show(entry[key], false) })),
  ];
}

function KeysInfoDialog({ row, onClose }: { row: IntegrationRow; onClose: () => void }) {
  const dispatch = useAppDispatch();
  const [items, setItems] = useState<KeyItem[] | null>(null);

  useEffect(() => {
    let live = true;
    readEntry(dispatch, row.id).then(
      (entry) => live && setItems(keyItems(row.id, entry)),
      () => live && setItems([]),
    );
    return () => {
      live = false;
    };
  }, [dispatch, row.id]);

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Connector Keys Info</DialogTitle>
          <DialogDescription>{`${ellipsized(row.title, SHOWN_NAME_LENGTH)} (${row.enum})`}</DialogDescription>
        </DialogHeader>
        {items === null ? (
          <p className="text-sm text-muted-foreground">Loading connector credentials...</p>
        ) : items.length === 0 ? (
          <p className="text-sm text-muted-foreground">No local connector credentials found for this integration.</p>
        ) : (
          <dl className="flex max-h-96 flex-col gap-3 overflow-y-auto">
            {items.map((item) => (
              <div key={item.key} className="flex flex-col gap-0.5">
                <dt className="text-xs font-medium text-muted-foreground">{item.label}</dt>
                <dd className="font-mono text-sm break-all">{item.shown}</dd>
              </div>
            ))}
          </dl>
        )}
        <DialogFooter>
          <Button onClick={onClose}>Close</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

/**
 * Removes a deleted connector's rows, then starts an index rebuild so that its
 * documents stop being found; failures are only logged.
 */
async function removeAssets(dispatch: AppDispatch, id: string) {
  const connectorType = connectorTypeById[id];
  if (!connectorType) {
    console.warn(`⚠️ Could not find connector type for key: ${id}`);
    return;
  }
  try {
    const count = await deleteConnectorAssetsByType(connectorType);
    console.log(`✅ Deleted ${count} assets for connector ${id}`);
  } catch (err) {
    console.error(`Failed to delete assets for connector ${id}:`, failureText(err, ''));
    return;
  }
  // The rebuild can take long; the dialog does not wait for it.
  void rebuildIndex(dispatch).then(
    (indexed) => !indexed?.success && console.warn('⚠️ Index rebuild after delete failed:', indexed?.error),
    (err) => console.warn('⚠️ Index rebuild after delete failed:', failureText(err, '')),
  );
}

type IndexProgress = { current: number; total: number; currentConnector: string; stage: 'refreshing' | 'indexing' };

/** Refreshes one connector, stores its rows and rebuilds the index; throws what failed. */
async function indexOne(dispatch: AppDispatch, id: string) {
  const result = await refreshConnectorIndex(dispatch, id);
  const assets = refreshedAssets(result);
  if (assets === null) {
    console.warn(`⚠️ Refresh of ${id} returned no assets:`, result);
    return false;
  }
  logStepErrors(id, result);
  const saved = await saveRefreshedAssets(assets, connectorTypeById[id] ?? 0);
  console.log(`✅ Saved ${saved} assets for ${id}`);
  return true;
}

/** The "Index Assets" button: every configured connector in turn, the index rebuilt after each; and the index status. */
function IndexAssets({ connectorIds }: { connectorIds: string[] }) {
  const dispatch = useAppDispatch();
  const [progress, setProgress] = useState<IndexProgress | null>(null);
  const [running, setRunning] = useState(false);
  const [stats, setStats] = useState<IndexStats | null>(null);

  const loadStats = useCallback(async () => {
    try {
      const kept = indexStatsOf(await readIndexStats(dispatch), new Date());
      if (kept) setStats(kept);
    } catch (err) {
      console.error('Failed to load index stats:', failureText(err, ''));
    }
  }, [dispatch]);

  useEffect(() => {
    void loadStats();
  }, [loadStats]);

  const run = async () => {
    if (connectorIds.length === 0) {
      window.alert('No configured connectors found. Please configure at least one connector first.');
      return;
    }
    setRunning(true);
    try {
      for (const [index, id] of connectorIds.entries()) {
        const at = { current: index + 1, total: connectorIds.length, currentConnector: id };
        setProgress({ ...at, stage: 'refreshing' });
        try {
          if (!(await indexOne(dispatch, id))) continue;
          setProgress({ ...at, stage: 'indexing' });
          const indexed = await rebuildIndex(dispatch);
          if (indexed?.success) console.log(`✅ Indexed ${String(indexed.indexed)} documents after ${id}`);
          else console.warn(`⚠️ Index rebuild after ${id} failed:`, indexed?.error);
        } catch (err) {
          console.error(`Failed to index assets of ${id}:`, failureText(err, ''));
        }
      }
      await loadStats();
      window.alert('Index refresh complete! All connectors processed.');
    } catch (err) {
      console.error('Failed to refresh index:', err);
      window.alert('Failed to refresh index. Check console for details.');
    } finally {
      setProgress(null);
      setRunning(false);
    }
  };

  const label = !running
    ? 'Index Assets'
    : progress?.stage === 'indexing'
      ? 'Indexing...'
      : progress
        ? `${progress.currentConnector} (${progress.current}/${progress.total})`
        : 'Index Assets';
  const platforms = stats ? Object.entries(stats.by_platform) : [];

  return (
    <div className="flex items-center gap-1">
      <Button variant="outline" disabled={running} onClick={() => void run()}>
        <DatabaseIcon className={running ? 'size-4 animate-pulse' : 'size-4'} />
        {label}
      </Button>
      <Tooltip>
        <TooltipTrigger asChild>
          <Button size="icon" variant="ghost" aria-label="Search Index Status">
            <InfoIcon className="size-4" />
          </Button>
        </TooltipTrigger>
        <TooltipContent>
          <p className="font-medium">Search Index Status</p>
          {stats ? (
            <div className="mt-1 flex flex-col gap-0.5">
              <p>Documents: {stats.total_documents}</p>
              {platforms.length > 0 && (
                <div>
                  <p>By platform:</p>
                  {platforms.map(([platform, count]) => (
                    <p key={platform} className="pl-2">{`${platform}: ${count}`}</p>
                  ))}
                </div>
              )}
              <p>Last updated: {stats.last_indexed}</p>
            </div>
          ) : (
            <p className="mt-1">No index data. Click "Index Assets" to build.</p>
          )}
        </TooltipContent>
      </Tooltip>
    </div>
  );
}

function DeleteDialog({ row, onClose, onDeleted }: { row: IntegrationRow; onClose: () => void; onDeleted: (id: string) => void }) {
  const dispatch = useAppDispatch();
  const [busy, setBusy] = useState(false);

  const remove = async () => {
    setBusy(true);
    try {
      await deleteEntry(dispatch, row.id.toLowerCase());
    } catch (err) {
      console.error('Failed to delete connector credentials:', err);
      window.alert('Failed to delete connector credentials. See console for details.');
      setBusy(false);
      return;
    }
    await removeAssets(dispatch, row.id.toLowerCase());
    onDeleted(row.id);
    onClose();
  };

  return (
    <Dialog open onOpenChange={(open) => !open && !busy && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Delete Connector Configuration</DialogTitle>
          <DialogDescription>
            Are you sure you want to delete the stored credentials for <strong title={row.title}>{ellipsized(row.title, SHOWN_NAME_LENGTH)}</strong>? This will remove the connector
            configuration from local storage.
          </DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={onClose} disabled={busy}>
            Cancel
          </Button>
          <Button variant="primary" className="bg-destructive hover:bg-destructive/90" onClick={remove} disabled={busy}>
            {busy ? 'Deleting...' : 'Delete'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
