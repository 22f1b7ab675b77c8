import { useEffect, useState } from 'react';
import { Route, Routes } from 'react-router';
import { createFakeAdapter, createLocalAdapter, createServiceAdapter, AuthProvider, type AuthAdapter } from '../auth';
import { DatabaseProvider } from '../database';
import { DebugPage } from '../debug';
import { CenteredSpinner } from '../kit';
import { invoke } from '../platform';
import { Application } from './Application';
import { DatabaseGate } from './DatabaseGate';
import { fakeAuthRequested } from './runtimeSettings';
import type { AppStore } from './store';
import type { Persistor } from 'redux-persist';

interface SignInSetup {
  publishableKey?: string;
  localMode?: boolean;
}

function chooseAdapter(setup: SignInSetup): AuthAdapter {
  if (fakeAuthRequested()) return createFakeAdapter();
  if (setup.publishableKey && !setup.localMode) return createServiceAdapter(setup.publishableKey);
  return createLocalAdapter();
}

/** Start-up: sign-in client, database, then the application. */
function Frame({ store, persistor }: { store: AppStore; persistor: Persistor }) {
  const [adapter, setAdapter] = useState<AuthAdapter | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    invoke<SignInSetup>('plugin:clerk|initialize').then(
      (setup) => live && setAdapter(chooseAdapter(setup ?? {})),
      (err) => {
        console.error('Failed to initialize the sign-in client:', err);
        if (live) setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  if (failed) {
    return <div className="flex h-full items-center justify-center text-destructive">Failed to initialize Clerk</div>;
  }
  if (!adapter) return <CenteredSpinner text="Loading..." className="h-full" />;
  return (
    <AuthProvider adapter={adapter}>
      <DatabaseProvider>
        <DatabaseGate>
          <Application store={store} persistor={persistor} />
        </DatabaseGate>
      </DatabaseProvider>
    </AuthProvider>
  );
}

export function Root({ store, persistor }: { store: AppStore; persistor: Persistor }) {
  return (
    <Routes>
      {/* The developer page stands apart from the application: it starts nothing by itself. */}
      <Route path="/debug" element={<DebugPage />} />
      <Route path="*" element={<Frame store={store} persistor={persistor} />} />
    </Routes>
  );
}
