import { ChevronDown, ChevronUp, Copy, Search, Trash2, X } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useAppDispatch, useAppSelector } from '../app/hooks';
import { toast } from '../kit';
import { cn } from '../lib/cn';
import { listen } from '../platform';
import { selectLLMSettings, updateLLMSettings } from '../settings';
import {
  appendEntry,
  entriesAsText,
  entryFromEvent,
  filterEntries,
  levelClass,
  type DebugLogEntry,
} from './debugLogEntries';

const BRIDGE_LOG_EVENT = 'bridge-log';

/** Collects "bridge-log" events for as long as the caller is mounted. */
function useBridgeLog() {
  const [entries, setEntries] = useState<DebugLogEntry[]>([]);

  useEffect(() => {
    let disposed = false;
    let unlisten: (() => Promise<void>) | null = null;
    listen<unknown>(BRIDGE_LOG_EVENT, (payload) => {
      const entry = entryFromEvent(payload);
      if (entry) setEntries((prev) => appendEntry(prev, entry));
    }).then(
      (stop) => {
        if (disposed) void stop().catch(() => {});
        else unlisten = stop;
      },
      (err) => console.error(`Could not listen to ${BRIDGE_LOG_EVENT}`, err),
    );
    return () => {
      disposed = true;
      if (unlisten) void unlisten().catch(() => {});
    };
  }, []);

  return { entries, clear: () => setEntries([]) };
}

const iconButton =
  'inline-flex size-7 items-center justify-center rounded hover:bg-accent hover:text-accent-foreground [&_svg]:size-3.5';

/**
 * The worker's log lines at the bottom of the main area. The layout shows it
 * only while debug mode is on, so it listens, and holds lines, only then.
 */
export function DebugLogPanel() {
  const dispatch = useAppDispatch();
  const settings = useAppSelector(selectLLMSettings);
  const { entries, clear } = useBridgeLog();
  const [minimized, setMinimized] = useState(false);
  const [autoScroll, setAutoScroll] = useState(true);
  const [search, setSearch] = useState('');
  const listRef = useRef<HTMLDivElement>(null);

  const searching = search.trim() !== '';
  const shown = useMemo(() => filterEntries(entries, search), [entries, search]);

  useEffect(() => {
    if (!autoScroll || minimized) return;
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [entries, autoScroll, minimized]);

  function setDebugMode(on: boolean) {
    dispatch(
      updateLLMSettings({
        provider: settings.provider,
        apiKey: settings.apiKey,
        model: settings.model,
        temperature: settings.temperature || 0.7,
        maxTokens: settings.maxTokens || 4096,
        debugMode: on,
      }),
    );
  }

  async function copyAll() {
    try {
      await navigator.clipboard.writeText(entriesAsText(shown));
    } catch (err) {
      toast({
        title: 'Could not copy the logs',
        description: err instanceof Error ? err.message : String(err),
        variant: 'destructive',
      });
    }
  }

  return (
    <section
      className={cn('flex shrink-0 flex-col border-t bg-muted text-xs', minimized ? 'h-auto' : 'h-64')}
      aria-label="Debug Logs"
      data-testid="debug-log-panel"
    >
      <header className="flex flex-wrap items-center gap-x-3 gap-y-1 border-b px-3 py-1.5">
        <span className="font-semibold">Debug Logs</span>
        <span className="text-muted-foreground" data-testid="debug-log-count">
          {shown.length}
          {searching && ` / ${entries.length}`}
        </span>
        <label className="ml-auto flex items-center gap-1">
          <input type="checkbox" checked={autoScroll} onChange={(e) => setAutoScroll(e.target.checked)} />
          Auto-scroll
        </label>
        <label className="flex items-center gap-1">
          <input type="checkbox" checked={settings.debugMode} onChange={(e) => setDebugMode(e.target.checked)} />
          Debug mode
        </label>
        <button type="button" className={cn(iconButton, 'w-auto gap-1 px-2')} title="Copy all logs" onClick={copyAll}>
          <Copy aria-hidden="true" />
          Copy
        </button>
        <button type="button" className={iconButton} title="Clear logs" aria-label="Clear logs" onClick={clear}>
          <Trash2 aria-hidden="true" />
        </button>
        <button
          type="button"
          className={iconButton}
          title={minimized ? 'Expand' : 'Collapse'}
          aria-label={minimized ? 'Expand' : 'Collapse'}
          onClick={() => setMinimized((m) => !m)}
        >
          {minimized ? <ChevronUp aria-hidden="true" /> : <ChevronDown aria-hidden="true" />}
        </button>
      </header>

      {!minimized && (
        <>
          <div className="relative border-b px-3 py-1.5">
            <Search className="pointer-events-none absolute top-1/2 left-5 size-3.5 -translate-y-1/2 text-muted-foreground" aria-hidden="true" />
            <input
              type="text"
              className="h-7 w-full rounded border bg-background pr-8 pl-7 outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
              placeholder="Search logs..."
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            {search && (
              <button
                type="button"
                className="absolute top-1/2 right-4 inline-flex size-5 -translate-y-1/2 items-center justify-center rounded hover:bg-accent"
                title="Clear search"
                aria-label="Clear search"
                onClick={() => setSearch('')}
              >
                <X className="size-3" aria-hidden="true" />
              </button>
            )}
          </div>
          <div ref={listRef} className="min-h-0 flex-1 overflow-y-auto px-3 py-1 font-mono" data-testid="debug-log-list">
            {entries.length === 0 ? (
              <p className="py-2 text-muted-foreground">
                No logs yet. Worker bridge logs will appear here when debug mode is enabled.
              </p>
            ) : shown.length === 0 ? (
              <p className="py-2 text-muted-foreground">No logs match "{search}"</p>
            ) : (
              shown.map((entry) => (
                <div
                  key={entry.id}
                  className={cn('flex gap-2 py-px whitespace-pre-wrap break-words', levelClass(entry.level))}
                  data-testid="debug-log-line"
                  data-level={entry.level}
                >
                  <span className="shrink-0 opacity-70">{entry.timestamp}</span>
                  <span className="min-w-0">{entry.message}</span>
                </div>
              ))
            )}
          </div>
        </>
      )}
    </section>
  );
}
