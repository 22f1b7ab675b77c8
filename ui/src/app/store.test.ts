import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Storage } from 'redux-persist';
import {
  addMessageToConversation,
  conversationsReducer,
  createNewConversation,
  deleteConversation,
  initialConversationsState,
  setActiveConversation,
  updateMessage,
  type ConversationsState,
} from '../chat';
import { invoke } from '../platform';
import { updateLLMSettings } from '../settings';
import { addTerminalSession, removeTerminalSession, terminalReducer } from '../terminal';
import { callsOf, fakeCommands, holdCommands } from '../test/fakeShell';
import { UNTRACKED, commandApi, commandBaseQuery, commandResult, freshRead, FRESH } from './commandApi';
import { prepareBackendHeaders } from './httpApi';
import { setTokenSource } from './sessionTokens';
import { createAppStore } from './store';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));

function memoryStorage(failWrites = false) {
  const items = new Map<string, string>();
  const storage: Storage = {
    getItem: async (key: string) => items.get(key) ?? null,
    setItem: async (key: string, value: string) => {
      if (failWrites) throw new Error('QuotaExceededError');
      items.set(key, value);
    },
    removeItem: async (key: string) => void items.delete(key),
  };
  return { items, storage };
}

async function started(storage: Storage, onWriteFail = vi.fn()) {
  const made = createAppStore({ storage, onWriteFail });
  await new Promise<void>((resolve) => {
    if (made.persistor.getState().bootstrapped) resolve();
    const stop = made.persistor.subscribe(() => {
      if (made.persistor.getState().bootstrapped) {
        stop();
        resolve();
      }
    });
  });
  return made;
}

function withConversation(id = 'c1'): ConversationsState {
  const when = new Date('2024-01-01T00:00:00Z');
  return {
    conversations: [{ id, title: 'New conversation', messages: [], createdAt: when, updatedAt: when }],
    activeConversationId: id,
  };
}

const add = (state: ConversationsState, sender: 'user' | 'ai', content: string, id?: string) =>
  conversationsReducer(
    state,
    addMessageToConversation({ conversationId: 'c1', message: { id, content, sender, timestamp: new Date() } }),
  );

describe('conversations', () => {
  it.each([
    { name: 'a short first user message becomes the title', messages: [['user', 'why is checkout slow?']], title: 'why is checkout slow?' },
    { name: 'exactly 50 characters stay whole', messages: [['user', 'x'.repeat(50)]], title: 'x'.repeat(50) },
    { name: '60 characters are cut to 50 and "..."', messages: [['user', 'a'.repeat(60)]], title: `${'a'.repeat(50)}...` },
    { name: 'an assistant message alone names nothing', messages: [['ai', 'Hello! How can I help?']], title: 'New conversation' },
    {
      name: 'the first user message names it even after an assistant greeting',
      messages: [['ai', 'Hello!'], ['user', 'pods keep restarting']],
      title: 'pods keep restarting',
    },
    { name: 'a second user message does not rename it', messages: [['user', 'first'], ['user', 'second']], title: 'first' },
  ] as const)('$name', ({ messages, title }) => {
    let state = withConversation();
    for (const [sender, content] of messages) state = add(state, sender, content);
    expect(state.conversations[0].title).toBe(title);
  });

  it('keeps the id a message comes with and makes one when it has none', () => {
    let state = add(withConversation(), 'user', 'a', 'given-id');
    state = add(state, 'ai', 'b');
    const [given, made] = state.conversations[0].messages;
    expect(given.id).toBe('given-id');
    expect(made.id).toMatch(/^\d{13}[0-9a-z]{9}$/);
    expect(state.conversations[0].updatedAt.getTime()).toBeGreaterThan(new Date('2024-01-01T00:00:00Z').getTime());
  });

  it('ignores messages and updates for unknown conversations or messages', () => {
    const state = withConversation();
    expect(
      conversationsReducer(state, addMessageToConversation({ conversationId: 'nope', message: { content: 'x', sender: 'user', timestamp: new Date() } })),
    ).toEqual(state);
    expect(conversationsReducer(state, updateMessage({ conversationId: 'c1', messageId: 'nope', updates: { content: 'y' } }))).toEqual(state);
  });

  it('puts a new conversation first and active; deleting the active one activates the next, then null', () => {
    vi.useFakeTimers();
    try {
      vi.setSystemTime(1000);
      let state = conversationsReducer(initialConversationsState, createNewConversation());
      vi.setSystemTime(2000);
      state = conversationsReducer(state, createNewConversation());
      expect(state.conversations.map((c) => c.id)).toEqual(['2000', '1000']);
      expect(state.activeConversationId).toBe('2000');

      state = conversationsReducer(state, deleteConversation('2000'));
      expect(state.activeConversationId).toBe('1000');
      state = conversationsReducer(state, setActiveConversation('1000'));
      state = conversationsReducer(state, deleteConversation('1000'));
      expect(state).toEqual({ conversations: [], activeConversationId: null });
    } finally {
      vi.useRealTimers();
    }
  });

  it('terminal sessions: the removed active session hands over to the first remaining one', () => {
    const session = (id: number) => ({ id, title: `Terminal ${id + 1}`, shell: '/bin/sh', cwd: '/', createdAt: new Date(0) });
    let state = terminalReducer(undefined, addTerminalSession(session(1)));
    state = terminalReducer(state, addTerminalSession(session(2)));
    expect(state.activeSessionId).toBe(2);
    state = terminalReducer(state, removeTerminalSession(2));
    expect(state.activeSessionId).toBe(1);
    expect(terminalReducer(state, removeTerminalSession(1)).activeSessionId).toBeNull();
  });
});

describe('persistence', () => {
  afterEach(() => vi.useRealTimers());

  it('writes both slices under their keys and brings dates back as dates after a restart', async () => {
    const { items, storage } = memoryStorage();
    const first = await started(storage);
    first.store.dispatch(createNewConversation());
    const id = first.store.getState().conversations.activeConversationId!;
    first.store.dispatch(
      addMessageToConversation({
        conversationId: id,
        message: {
          content: 'see screenshot',
          sender: 'user',
          timestamp: new Date('2024-05-06T07:08:09.010Z'),
          images: ['image_uploads/a.png', 'data:image/png;base64,AAAA'],
          imageBase64Data: ['AAAA'],
        },
      }),
    );
    first.store.dispatch(updateLLMSettings({ apiKey: 'sk-test', provider: 'anthropic' }));
    await first.persistor.flush();

    expect([...items.keys()].sort()).toEqual(['persist:conversations', 'persist:llmSettings']);
    const raw = items.get('persist:conversations')!;
    expect(raw).toContain('2024-05-06T07:08:09.010Z');
    expect(raw).not.toContain('AAAA');
    // The settings record is stored as it is, the key included.
    expect(JSON.parse(JSON.parse(items.get('persist:llmSettings')!).settings)).toMatchObject({ apiKey: 'sk-test', provider: 'anthropic', model: 'gpt-4.1' });

    const second = await started(storage);
    const [conversation] = second.store.getState().conversations.conversations;
    expect(conversation.createdAt).toBeInstanceOf(Date);
    expect(conversation.updatedAt).toBeInstanceOf(Date);
    expect(conversation.messages[0].timestamp).toEqual(new Date('2024-05-06T07:08:09.010Z'));
    expect(conversation.messages[0].images).toEqual(['image_uploads/a.png']);
    expect(conversation.messages[0].imageBase64Data).toBeUndefined();
    expect(conversation.title).toBe('see screenshot');
    expect(second.store.getState().llmSettings.settings).toEqual(first.store.getState().llmSettings.settings);
  });

  it('starts a slice from its initial value when its stored text cannot be read', async () => {
    const { items, storage } = memoryStorage();
    items.set('persist:conversations', '{not json');
    const { store } = await started(storage);
    expect(store.getState().conversations).toMatchObject({ conversations: [], activeConversationId: null });
  });

  it('reports a write that fails instead of dropping it silently', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { storage } = memoryStorage(true);
    const onWriteFail = vi.fn();
    const { store, persistor } = await started(storage, onWriteFail);
    store.dispatch(createNewConversation());
    await persistor.flush();
    expect(onWriteFail).toHaveBeenCalledWith('conversations', expect.any(Error));
  });
});

describe('query layers', () => {
  afterEach(() => setTokenSource(null));

  it('turns a command rejection into a CUSTOM_ERROR and passes results through', async () => {
    const invokeMock = vi.mocked(invoke);
    invokeMock.mockRejectedValueOnce('boom');
    const api = {} as Parameters<typeof commandBaseQuery>[1];
    expect(await commandBaseQuery({ command: 'x' }, api, {})).toEqual({ error: { status: 'CUSTOM_ERROR', error: 'boom' } });
    invokeMock.mockResolvedValueOnce({ ok: 1 });
    expect(await commandBaseQuery({ command: 'y', args: { a: 1 } }, api, {})).toEqual({ data: { ok: 1 } });
    expect(invokeMock).toHaveBeenLastCalledWith('y', { a: 1 });
  });

  it('hands a failed endpoint call back as the shell\'s own text', async () => {
    fakeCommands({ delete_connector_credentials: () => Promise.reject('Credentials file does not exist') });
    const { store } = createAppStore();
    const pending = store.dispatch(commandApi.endpoints.deleteConnectorCredentials.initiate('grafana', UNTRACKED));
    await expect(commandResult(pending)).rejects.toBe('Credentials file does not exist');
    expect(callsOf('delete_connector_credentials')).toEqual([{ connectorType: 'grafana' }]);
  });

  it('refetches a connector\'s credentials once they are saved, and only that connector\'s', async () => {
    const saved: Record<string, string> = { grafana: '{}', sentry: '{}' };
    fakeCommands({
      get_connector_credentials: ({ connectorType }) => saved[String(connectorType)],
      save_connector_credentials: ({ connectorType, credentials }) => {
        saved[String(connectorType)] = JSON.stringify(credentials);
        return 'saved';
      },
    });
    const { store } = createAppStore();
    const grafana = store.dispatch(commandApi.endpoints.connectorCredentials.initiate('grafana'));
    const sentry = store.dispatch(commandApi.endpoints.connectorCredentials.initiate('sentry'));
    await Promise.all([grafana, sentry]);
    await commandResult(
      store.dispatch(commandApi.endpoints.saveConnectorCredentials.initiate({ connectorType: 'grafana', credentials: { apiKey: 'k' } })),
    );
    await vi.waitFor(() => expect(commandApi.endpoints.connectorCredentials.select('grafana')(store.getState()).data).toBe('{"apiKey":"k"}'));
    expect(callsOf('get_connector_credentials')).toEqual([{ connectorType: 'grafana' }, { connectorType: 'sentry' }, { connectorType: 'grafana' }]);
    grafana.unsubscribe();
    sentry.unsubscribe();
  });

  it('a fresh read never joins one still running with the same arguments', async () => {
    const held = holdCommands();
    const { store } = createAppStore();
    const read = () =>
      commandResult(store.dispatch(commandApi.endpoints.investigation.initiate(freshRead({ investigationId: 'inv-1' }), FRESH)));
    const first = read();
    const second = read();
    await vi.waitFor(() => expect(held).toHaveLength(2));
    expect(held.map(({ cmd, args }) => [cmd, args])).toEqual([
      ['get_investigation', { investigationId: 'inv-1' }],
      ['get_investigation', { investigationId: 'inv-1' }],
    ]);
    held[1].resolve({ status: 'completed' });
    held[0].resolve({ status: 'in_progress' });
    expect(await second).toEqual({ status: 'completed' });
    expect(await first).toEqual({ status: 'in_progress' });
  });

  it.each([
    { name: 'template header asks for the supabase token', header: 'supabase', expected: 'Bearer tok-supabase' },
    { name: 'no header asks for the default token', header: null, expected: 'Bearer tok-default' },
    { name: 'another template value asks for the default token', header: 'other', expected: 'Bearer tok-default' },
  ])('$name and always drops the template header', async ({ header, expected }) => {
    setTokenSource(async (template) => `tok-${template ?? 'default'}`);
    const headers = new Headers(header ? { 'X-Token-Template': header } : {});
    await prepareBackendHeaders(headers);
    expect(headers.get('Authorization')).toBe(expected);
    expect(headers.has('X-Token-Template')).toBe(false);
  });

  it.each([
    { name: 'nobody signed in', source: null },
    { name: 'the token source fails', source: async () => Promise.reject(new Error('offline')) },
    { name: 'no token comes back', source: async () => null },
  ])('sends no authorisation when $name', async ({ source }) => {
    setTokenSource(source);
    const headers = new Headers({ 'X-Token-Template': 'supabase' });
    await prepareBackendHeaders(headers);
    expect(headers.has('Authorization')).toBe(false);
    expect(headers.has('X-Token-Template')).toBe(false);
  });
});
