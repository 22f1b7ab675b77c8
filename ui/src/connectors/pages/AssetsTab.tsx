import { ChevronRightIcon } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { queryConnectorAssets, type ConnectorAssetRow } from '../../database';
import { visibleText } from '../../lib/visibleText';
import { errorText } from '../../platform';
import { connectorTypeById } from '../generated/connectorTypes';
import { metadataTitle, modelTypeDisplayName } from '../modelTypes';

export const ASSETS_HINT =
  'Assets are the named resources Morvane imports from your connected tools—Kubernetes objects, dashboards, indexes, tables, hosts, and more. Anything that appears as a distinct item in its source (and that you might want to inspect, query, or act on) shows up here as an asset.';

/** A stored metadata text as a value; text that does not parse stays text. */
function parsedMetadata(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function nonEmpty(value: unknown): string | null {
  if (typeof value === 'string' && value !== '') return value;
  if (typeof value === 'number') return String(value);
  return null;
}

/** A row's title: the metadata's title (a dashboard's or a rule's), then its
 * name, id, uid or model_uid, the row's model_uid, else "Asset <position>". */
export function assetTitle(row: Pick<ConnectorAssetRow, 'model_uid'>, metadata: unknown, position: number): string {
  const fields = typeof metadata === 'object' && metadata !== null ? (metadata as Record<string, unknown>) : {};
  for (const value of [metadataTitle(metadata), fields.name, fields.id, fields.uid, fields.model_uid, row.model_uid]) {
    const text = nonEmpty(value);
    if (text !== null) return text;
  }
  return `Asset ${position}`;
}

/** A button that opens and closes the part below it. */
function Toggle({ open, onToggle, children }: { open: boolean; onToggle: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-expanded={open}
      className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm hover:bg-accent/50"
      onClick={onToggle}
    >
      <ChevronRightIcon className={open ? 'size-4 rotate-90 transition-transform' : 'size-4 transition-transform'} />
      {children}
    </button>
  );
}

function AssetRow({ row, position }: { row: ConnectorAssetRow; position: number }) {
  const [open, setOpen] = useState(false);
  const metadata = parsedMetadata(row.metadata);
  return (
    <li className="rounded-md border">
      <Toggle open={open} onToggle={() => setOpen((current) => !current)}>
        <span className="font-medium break-all">{visibleText(assetTitle(row, metadata, position))}</span>
        <span data-testid="asset-kind" className="shrink-0 rounded bg-muted px-1.5 py-0.5 text-xs text-muted-foreground">
          {modelTypeDisplayName(row.model_type)}
        </span>
        <span className="ml-auto shrink-0 text-xs text-muted-foreground">(Click for details)</span>
      </Toggle>
      {open && (
        <div className="flex flex-col gap-2 border-t px-3 py-2 text-sm">
          <p className="break-all">Model UID: {visibleText(row.model_uid)}</p>
          <pre className="max-h-96 overflow-auto rounded-md bg-muted p-2 text-xs whitespace-pre-wrap break-all">
            {visibleText(JSON.stringify(metadata, null, 2))}
          </pre>
        </div>
      )}
    </li>
  );
}

/** The stored, active assets of one connector, newest update first. */
export function AssetsTab({ connectorId, enumName }: { connectorId: string; enumName: string }) {
  const [rows, setRows] = useState<ConnectorAssetRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState(true);

  useEffect(() => {
    let live = true;
    const connectorType = connectorTypeById[connectorId];
    if (!connectorType) {
      console.warn(`Unknown connector type: ${connectorId}`);
      setRows([]);
      return;
    }
    queryConnectorAssets({ connector_type: connectorType, is_active: true }).then(
      (found) => live && setRows(found),
      (err) => {
        if (!live) return;
        setError(errorText(err) || 'Failed to load assets');
      },
    );
    return () => {
      live = false;
    };
  }, [connectorId]);

  return (
    <div className="flex flex-col gap-4">
      <p className="text-sm text-muted-foreground">{ASSETS_HINT}</p>
      {error !== null ? (
        <p role="alert" className="text-sm text-destructive">{`There was an error: ${error}`}</p>
      ) : rows === null ? (
        <div className="flex flex-col gap-2" aria-busy="true" aria-label="Loading assets">
          {Array.from({ length: 3 }, (_, i) => (
            <div key={i} className="h-10 animate-pulse rounded-md bg-muted" />
          ))}
        </div>
      ) : rows.length === 0 ? (
        <p className="text-sm text-muted-foreground">No assets found</p>
      ) : (
        <section className="rounded-md border">
          <Toggle open={open} onToggle={() => setOpen((current) => !current)}>
            <span className="font-medium">{`${enumName} Assets (${rows.length})`}</span>
          </Toggle>
          {open && (
            <ul className="flex flex-col gap-2 border-t p-3" aria-label={`${enumName} assets`}>
              {rows.map((row, index) => (
                <AssetRow key={row.id} row={row} position={index + 1} />
              ))}
            </ul>
          )}
        </section>
      )}
    </div>
  );
}
