import { useCallback, useEffect, useRef, useState } from 'react';
import { FRESH, UNTRACKED, answerFailure, commandApi, commandResult, freshRead } from '../app/commandApi';
import { useAppDispatch } from '../app/hooks';
import type { AppDispatch } from '../app/store';
import { errorText, listen } from '../platform';
import {
  HISTORY_PAGE_SIZE,
  entryPreview,
  normaliseHistory,
  type ListedEntry,
  type ToPlainText,
} from './historyModel';

export const WORKER_WAIT_POLLS = 10;
export const WORKER_WAIT_MS = 500;
export const HISTORY_RETRY_MS = 2000;
export const CATCH_UP_DELAY_MS = 1000;
export const CATCH_UP_EVERY_MS = 500;
export const CATCH_UP_MAX_POLLS = 20;
export const REFRESH_EVENT = 'refresh-investigation-history';

interface LoadOptions {
  offset: number;
  append: boolean;
  retry: boolean;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The Markdown reader is large and the pages that show answers load it too,
// so the list fetches it with the first page instead of with the frame.
let plainTextReader: Promise<ToPlainText> | null = null;

export function loadPlainTextReader(): Promise<ToPlainText> {
  plainTextReader ??= import('./plainText').then(
    (module) => module.markdownToPlainText,
    (err: unknown) => {
      console.warn('Could not load the Markdown reader for history previews:', errorText(err));
      plainTextReader = null;
      return (markdown: string) => markdown.replace(/\s+/g, ' ').trim();
    },
  );
  return plainTextReader;
}

async function workerRunning(dispatch: AppDispatch): Promise<boolean> {
  try {
    const status = await commandResult(dispatch(commandApi.endpoints.workerStatus.initiate(undefined, FRESH)));
    return status?.running === true;
  } catch {
    return false;
  }
}

export interface InvestigationHistory {
  items: ListedEntry[];
  hasMore: boolean;
  loading: boolean;
  loadedOnce: boolean;
  refresh(): void;
  loadMore(): void;
  /** Deletes on the worker; resolves to the failure text, or null once the entry is gone. */
  remove(id: string): Promise<string | null>;
}

/** The sidebar's paged view of the worker's investigation history. */
export function useInvestigationHistory(): InvestigationHistory {
  const dispatch = useAppDispatch();
  const [items, setItems] = useState<ListedEntry[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [offset, setOffset] = useState(0);
  const [loading, setLoading] = useState(false);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const sequence = useRef(0);
  const mounted = useRef(true);
  const loadingRef = useRef(false);
  const loadedOnceRef = useRef(false);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  loadingRef.current = loading;
  loadedOnceRef.current = loadedOnce;

  const load = useCallback(async ({ offset: from, append, retry }: LoadOptions) => {
    // Every load is numbered; only the newest one may set the list.
    const mine = ++sequence.current;
    const current = () => mounted.current && mine === sequence.current;
    const firstPage = from === 0 && !append && !retry;
    loadingRef.current = true;
    setLoading(true);
    const reader = loadPlainTextReader();
    try {
      if (firstPage) {
        for (let poll = 0; poll < WORKER_WAIT_POLLS; poll += 1) {
          if (await workerRunning(dispatch)) break;
          if (poll < WORKER_WAIT_POLLS - 1) await sleep(WORKER_WAIT_MS);
        }
      }
      const answer = await commandResult(
        dispatch(commandApi.endpoints.investigationHistory.initiate(freshRead({ limit: HISTORY_PAGE_SIZE, offset: from }), FRESH)),
      );
      const failure = answerFailure(answer);
      if (failure !== null) throw new Error(failure);
      const toPlainText = await reader;
      if (!current()) return;
      const page = normaliseHistory(answer, from);
      const listed = page.investigations.map((entry) => ({ ...entry, preview: entryPreview(entry, toPlainText) }));
      setItems((previous) => (append ? [...previous, ...listed] : listed));
      setHasMore(page.hasMore);
      setOffset(page.offset);
      loadedOnceRef.current = true;
      setLoadedOnce(true);
    } catch (err) {
      if (!current()) return;
      console.error('Failed to load investigation history:', errorText(err));
      if (firstPage) {
        retryTimer.current = setTimeout(() => {
          retryTimer.current = null;
          void load({ offset: 0, append: false, retry: true });
        }, HISTORY_RETRY_MS);
        return;
      }
      setItems([]);
      setHasMore(false);
    } finally {
      if (current()) {
        loadingRef.current = false;
        setLoading(false);
      }
    }
  }, [dispatch]);

  useEffect(() => {
    mounted.current = true;
    void load({ offset: 0, append: false, retry: false });
    let unlisten: (() => Promise<void>) | null = null;
    let disposed = false;
    listen(REFRESH_EVENT, () => void load({ offset: 0, append: false, retry: false })).then(
      (stop) => {
        if (disposed) void stop().catch(() => {});
        else unlisten = stop;
      },
      (err) => console.error(`Could not listen to ${REFRESH_EVENT}:`, err),
    );
    return () => {
      disposed = true;
      mounted.current = false;
      if (retryTimer.current) clearTimeout(retryTimer.current);
      if (unlisten) void unlisten().catch(() => {});
    };
  }, [load]);

  // Catch-up: while the list is empty, watch for the worker and load once it
  // runs. The poll budget is shared until a load succeeds, so a worker whose
  // history keeps failing is not asked forever.
  const empty = items.length === 0;
  const catchUpPolls = useRef(0);
  if (loadedOnce) catchUpPolls.current = 0;
  useEffect(() => {
    if (!empty || loading) return;
    let every: ReturnType<typeof setInterval> | undefined;
    const start = setTimeout(() => {
      every = setInterval(async () => {
        catchUpPolls.current += 1;
        if (catchUpPolls.current > CATCH_UP_MAX_POLLS) {
          clearInterval(every);
          return;
        }
        const running = await workerRunning(dispatch);
        if (running && !loadedOnceRef.current && !loadingRef.current && mounted.current) {
          clearInterval(every);
          void load({ offset: 0, append: false, retry: true });
        }
      }, CATCH_UP_EVERY_MS);
    }, CATCH_UP_DELAY_MS);
    return () => {
      clearTimeout(start);
      if (every) clearInterval(every);
    };
  }, [empty, loading, loadedOnce, load, dispatch]);

  const refresh = useCallback(() => {
    setOffset(0);
    loadedOnceRef.current = false;
    setLoadedOnce(false);
    void load({ offset: 0, append: false, retry: false });
  }, [load]);

  const loadMore = useCallback(() => {
    void load({ offset: offset + HISTORY_PAGE_SIZE, append: true, retry: false });
  }, [load, offset]);

  const remove = useCallback(async (id: string) => {
    try {
      const answer = await commandResult(dispatch(commandApi.endpoints.deleteInvestigation.initiate(id, UNTRACKED)));
      const failure = answerFailure(answer);
      if (failure !== null) throw new Error(failure);
    } catch (err) {
      const reason = errorText(err);
      console.error(`Failed to delete investigation ${id}:`, reason);
      return reason;
    }
    setItems((previous) => previous.filter((entry) => entry.investigation_id !== id));
    return null;
  }, [dispatch]);

  return { items, hasMore, loading, loadedOnce, refresh, loadMore, remove };
}
