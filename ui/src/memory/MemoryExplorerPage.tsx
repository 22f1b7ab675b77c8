import {
  ArrowLeftIcon,
  BookOpenIcon,
  BoxesIcon,
  ChevronRightIcon,
  FileIcon,
  FolderIcon,
  LayoutDashboardIcon,
  MessageSquareIcon,
  ServerIcon,
  ActivityIcon,
  type LucideIcon,
} from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { openExternal } from '../app/openExternal';
import { Button, Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '../kit';
import { cn } from '../lib/cn';
import { visibleText } from '../lib/visibleText';
import { errorText } from '../platform';
import { fetchMemoryStructure, folderDisplayName, type MemoryDocument, type MemoryNode } from './memoryStructure';

export const MEMORY_DOCS_URL = 'https://morvane.dev/docs/memory';
const PAGE = 20;

const kindLooks: Record<string, { icon: LucideIcon; colour: string }> = {
  dashboard: { icon: LayoutDashboardIcon, colour: 'text-info' },
  service: { icon: BoxesIcon, colour: 'text-success' },
  infra_component: { icon: ServerIcon, colour: 'text-violet' },
  runbook: { icon: BookOpenIcon, colour: 'text-warning' },
  communication: { icon: MessageSquareIcon, colour: 'text-chart-4' },
  apm_service: { icon: ActivityIcon, colour: 'text-chart-2' },
};

function KindIcon({ kind, folder, className }: { kind: string | undefined; folder?: boolean; className?: string }) {
  const look = kind !== undefined && Object.hasOwn(kindLooks, kind) ? kindLooks[kind] : null;
  const Icon = folder ? FolderIcon : (look?.icon ?? FileIcon);
  return <Icon className={cn('size-4 shrink-0', look?.colour ?? 'text-muted-foreground', className)} aria-hidden="true" />;
}

/** "Memory Explorer", route "/manage-memory": the stored assets as folders by kind. */
export function MemoryExplorerPage() {
  const navigate = useNavigate();
  const [total, setTotal] = useState<number | null>(null);
  const [path, setPath] = useState<string[]>([]);
  const [node, setNode] = useState<MemoryNode | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<MemoryDocument | null>(null);
  // Only the latest load may show its answer.
  const latest = useRef(0);

  const load = useCallback(async (target: string[], offset = 0) => {
    const ticket = ++latest.current;
    setLoading(true);
    setError(null);
    try {
      const answer = await fetchMemoryStructure(target, offset, PAGE);
      if (ticket !== latest.current) return;
      setPath(target);
      setNode((current) =>
        offset > 0 && current ? { ...answer, children: [...(current.children ?? []), ...(answer.children ?? [])] } : answer,
      );
      if (target.length === 0) setTotal(answer.count ?? 0);
    } catch (err) {
      if (ticket !== latest.current) return;
      console.error('Error fetching structure:', err);
      setError(errorText(err) || 'Failed to load memory structure');
    } finally {
      if (ticket === latest.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load([]);
  }, [load]);

  const children = node?.children ?? [];
  const shownUpTo = (node?.offset ?? 0) + (node?.limit ?? PAGE);

  if (total === null && loading && error === null) {
    return <p className="p-8 text-sm text-muted-foreground">Loading agent memory...</p>;
  }
  if (total === null && node === null && error !== null && !loading) {
    return (
      <div className="flex w-full flex-col items-center gap-3 p-8 text-center">
        <h1 className="text-xl font-semibold">No Memory Records Found</h1>
        <p className="text-sm text-muted-foreground">
          Your memory database is empty. Connect integrations and refresh the index to start storing memory records.
        </p>
        <p role="alert" className="text-sm text-destructive">{error}</p>
        <div className="flex gap-2">
          <Button variant="outline" onClick={() => void load(path)}>
            Retry
          </Button>
          <Button variant="primary" onClick={() => navigate('/integrations')}>
            Go to Integrations
          </Button>
        </div>
      </div>
    );
  }

  return (
    <div className="flex w-full flex-col gap-4 p-8">
      <header className="flex flex-col gap-1">
        <h1 className="text-2xl font-semibold">Memory Explorer</h1>
        <p className="text-sm text-muted-foreground">
          <span>{`${total ?? 0} total records`}</span> • <span>{`${children.length} items`}</span>
        </p>
      </header>

      <nav aria-label="Breadcrumb" className="flex flex-wrap items-center gap-1 text-sm">
        {path.length > 0 && (
          <Button size="sm" variant="ghost" aria-label="Back" onClick={() => void load(path.slice(0, -1))}>
            <ArrowLeftIcon className="size-4" />
          </Button>
        )}
        <button type="button" className="hover:underline" onClick={() => void load([])}>
          memory
        </button>
        {path.map((element, index) => (
          <span key={index} className="flex items-center gap-1">
            <span className="text-muted-foreground">/</span>
            <button type="button" className="hover:underline" onClick={() => void load(path.slice(0, index + 1))}>
              {folderDisplayName(element)}
            </button>
          </span>
        ))}
      </nav>

      {error !== null ? (
        <div role="alert" className="flex flex-col items-start gap-2 rounded-md border border-destructive/40 bg-destructive/10 p-4 text-sm">
          <p className="font-medium">Error Loading Memory</p>
          <p>{error}</p>
          <Button variant="outline" size="sm" onClick={() => void load(path)}>
            Retry
          </Button>
        </div>
      ) : children.length === 0 ? (
        loading ? (
          <p className="text-sm text-muted-foreground">Loading items...</p>
        ) : path.length === 0 ? (
          <div className="flex flex-col gap-1 text-sm">
            <p className="font-medium">No document types found</p>
            <p className="text-muted-foreground">Connect integrations and refresh the index to populate memory.</p>
          </div>
        ) : (
          <div className="flex flex-col gap-1 text-sm">
            <p className="font-medium">No items in this folder</p>
            <p className="text-muted-foreground">{`This ${path[0]} folder is empty.`}</p>
          </div>
        )
      ) : (
        <ul className="flex flex-col divide-y rounded-md border" aria-label="Memory items">
          {children.map((child) => (
            <li key={child.path.join('/')}>
              <button
                type="button"
                className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm hover:bg-accent/50"
                onClick={() => {
                  if (child.type === 'folder') void load([...path, child.doc_type ?? child.name]);
                  else if (child.document) setSelected(child.document);
                }}
              >
                <KindIcon kind={child.doc_type} folder={child.type === 'folder'} />
                <span className="font-medium break-all">{visibleText(child.name)}</span>
                {child.type === 'folder' ? (
                  <>
                    <span className="text-muted-foreground">/</span>
                    <span className="ml-auto text-xs text-muted-foreground">{child.count}</span>
                    <ChevronRightIcon className="size-4 text-muted-foreground" />
                  </>
                ) : (
                  child.document?.description && (
                    <span className="truncate text-muted-foreground">{`- ${visibleText(child.document.description)}`}</span>
                  )
                )}
              </button>
            </li>
          ))}
        </ul>
      )}

      {node?.hasMore && !loading && error === null && (
        <Button variant="outline" className="self-center" onClick={() => void load(path, (node.offset ?? 0) + PAGE)}>
          {`Load more (${shownUpTo} / ${node.count ?? 0})`}
        </Button>
      )}

      <footer className="mt-4 flex flex-col gap-1 rounded-md border p-3 text-sm text-muted-foreground">
        <p>
          <span className="font-medium text-foreground">💡 Tip:</span> Use @ mentions in MorvaneAgent to reference resources. Type{' '}
          <code>@</code> + resource name.
        </p>
        <button type="button" className="self-start text-primary hover:underline" onClick={() => openExternal(MEMORY_DOCS_URL)}>
          Read more about how memory generation and retrieval works
        </button>
      </footer>

      {selected && <DocumentDialog document={selected} onClose={() => setSelected(null)} />}
    </div>
  );
}

function DocumentDialog({ document, onClose }: { document: MemoryDocument; onClose: () => void }) {
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="max-w-3xl">
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <KindIcon kind={document.doc_type} />
            <span className="break-all">{visibleText(document.name)}</span>
            <span className="rounded-full bg-muted px-2 py-0.5 text-xs font-normal">{document.doc_type}</span>
          </DialogTitle>
          <DialogDescription className="sr-only">The stored record of this asset</DialogDescription>
        </DialogHeader>
        <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
          <dt className="text-muted-foreground">Name</dt>
          <dd className="break-all">{visibleText(document.name)}</dd>
          <dt className="text-muted-foreground">Type</dt>
          <dd>{document.doc_type}</dd>
          {document.description && (
            <>
              <dt className="text-muted-foreground">Description</dt>
              <dd className="break-words">{visibleText(document.description)}</dd>
            </>
          )}
        </dl>
        <p className="text-sm font-medium">Full Record JSON</p>
        <pre className="max-h-96 overflow-auto rounded-md bg-muted p-3 text-xs whitespace-pre-wrap break-all" data-testid="memory-record">
          {visibleText(JSON.stringify(document, null, 2))}
        </pre>
      </DialogContent>
    </Dialog>
  );
}
