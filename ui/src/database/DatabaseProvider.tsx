import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { errorText } from '../platform';
import { getAssetsDatabase, isAssetsDatabaseReady, type AssetsDatabase } from './assetsDatabase';

export interface DatabaseContextValue {
  database: AssetsDatabase | null;
  isReady: boolean;
  isLoading: boolean;
  error: Error | null;
}

const initial: DatabaseContextValue = { database: null, isReady: false, isLoading: true, error: null };

export const DatabaseContext = createContext<DatabaseContextValue>(initial);

export function useDatabase(): DatabaseContextValue {
  return useContext(DatabaseContext);
}

function asError(err: unknown): Error {
  return err instanceof Error ? err : new Error(errorText(err));
}

/** Loads the database once when it mounts; ready with or without an error afterwards. */
export function DatabaseProvider({ children }: { children: ReactNode }) {
  const [value, setValue] = useState<DatabaseContextValue>(initial);

  useEffect(() => {
    let live = true;
    const alreadyReady = isAssetsDatabaseReady();
    if (!alreadyReady) setValue({ database: null, isReady: false, isLoading: true, error: null });
    getAssetsDatabase().then(
      (database) => {
        if (!live) return;
        if (!alreadyReady) console.log('✅ Database context initialized');
        setValue({ database, isReady: true, isLoading: false, error: null });
      },
      (err) => {
        if (!live) return;
        console.error(
          alreadyReady ? '❌ Failed to get already-initialized database:' : '❌ Failed to initialize database:',
          err,
        );
        setValue({ database: null, isReady: true, isLoading: false, error: asError(err) });
      },
    );
    return () => {
      live = false;
    };
  }, []);

  return <DatabaseContext.Provider value={value}>{children}</DatabaseContext.Provider>;
}
