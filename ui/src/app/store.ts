import { combineReducers, configureStore, isPlain } from '@reduxjs/toolkit';
import {
  FLUSH,
  PAUSE,
  PERSIST,
  PURGE,
  REGISTER,
  REHYDRATE,
  persistReducer,
  persistStore,
  type Storage,
} from 'redux-persist';
import { conversationsReducer } from '../chat';
import { integrationsReducer } from '../connectors';
import { toast } from '../kit/toast';
import { llmSettingsReducer } from '../settings';
import { terminalReducer } from '../terminal';
import { commandApi } from './commandApi';
import { httpApi } from './httpApi';
import { conversationDatesTransform, webStorage } from './persistence';

export interface StoreOptions {
  storage?: Storage;
  /** Called when a persisted slice could not be written. */
  onWriteFail?: (slice: string, err: unknown) => void;
}

/** Tells the user once per run that a slice is no longer being saved. */
function reportWriteFail(slice: string, err: unknown) {
  console.error(`Could not save ${slice} to local storage`, err);
  if (reported.has(slice)) return;
  reported.add(slice);
  toast({
    title: 'Could not save your data',
    description: `Changes to ${slice} are not being saved: ${err instanceof Error ? err.message : String(err)}`,
    variant: 'destructive',
  });
}
const reported = new Set<string>();

export function createAppStore({ storage = webStorage, onWriteFail = reportWriteFail }: StoreOptions = {}) {
  const rootReducer = combineReducers({
    [commandApi.reducerPath]: commandApi.reducer,
    [httpApi.reducerPath]: httpApi.reducer,
    conversations: persistReducer(
      {
        key: 'conversations',
        storage,
        transforms: [conversationDatesTransform],
        writeFailHandler: (err) => onWriteFail('conversations', err),
      },
      conversationsReducer,
    ),
    llmSettings: persistReducer(
      { key: 'llmSettings', storage, writeFailHandler: (err) => onWriteFail('llmSettings', err) },
      llmSettingsReducer,
    ),
    terminal: terminalReducer,
    integrations: integrationsReducer,
  });

  const store = configureStore({
    reducer: rootReducer,
    middleware: (getDefault) =>
      getDefault({
        serializableCheck: {
          ignoredActions: [FLUSH, REHYDRATE, PAUSE, PERSIST, PURGE, REGISTER],
          // Conversations hold real dates.
          isSerializable: (value: unknown) => isPlain(value) || value instanceof Date,
        },
      }).concat(commandApi.middleware, httpApi.middleware),
  });
  const persistor = persistStore(store);
  return { store, persistor };
}

export type AppStore = ReturnType<typeof createAppStore>['store'];
export type RootState = ReturnType<AppStore['getState']>;
export type AppDispatch = AppStore['dispatch'];
