// The interface's handle on the local database "sqlite:assets.db", loaded
// once through the shell's SQL plugin (which applies the migrations).
import { errorText, invoke } from '../platform';

export const ASSETS_DB = 'sqlite:assets.db';

export interface AssetsDatabase {
  path: string;
  execute(query: string, values?: unknown[]): Promise<unknown>;
  select<T = Record<string, unknown>>(query: string, values?: unknown[]): Promise<T[]>;
}

let ready: AssetsDatabase | null = null;
let pending: Promise<AssetsDatabase> | null = null;

function handle(path: string): AssetsDatabase {
  return {
    path,
    execute: (query, values = []) => invoke('plugin:sql|execute', { db: path, query, values }),
    select: <T,>(query: string, values: unknown[] = []) => invoke<T[]>('plugin:sql|select', { db: path, query, values }),
  };
}

/** The loaded database; one load at a time, and a failed load is tried again on the next call. */
export function getAssetsDatabase(): Promise<AssetsDatabase> {
  if (ready) return Promise.resolve(ready);
  if (pending) return pending;
  pending = invoke<string>('plugin:sql|load', { db: ASSETS_DB }).then(
    (path) => {
      ready = handle(typeof path === 'string' && path ? path : ASSETS_DB);
      pending = null;
      return ready;
    },
    (err) => {
      ready = null;
      pending = null;
      throw err instanceof Error ? err : new Error(errorText(err));
    },
  );
  return pending;
}

export function isAssetsDatabaseReady(): boolean {
  return ready !== null;
}
