import { act, fireEvent, screen } from '@testing-library/react';
import { Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '../platform';
import { createAppStore, type AppStore } from '../app/store';
import { initialLLMSettings, updateLLMSettings, type LLMSettings } from '../settings';
import { renderWithProviders } from '../test/render';
import { ChatPage, inputHeight } from './ChatPage';
import {
  addMessageToConversation,
  chatConversationId,
  createNewConversation,
  setActiveConversation,
  type Conversation,
} from './conversationsSlice';
import { GREETING, REVEAL_STEP_MS, STOPPED_NOTE, chatCallArgs, investigationIdInReply } from './directChat';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));

const invokeMock = vi.mocked(invoke);
const UUID = '3f6c2a1e-8b4d-4c7a-9e21-5d0b7f3a9c44';

describe('investigation ids in replies', () => {
  it.each([
    { reply: `Created it. Investigation ID: ${UUID}`, id: UUID },
    { reply: `see investigation_id ${UUID}.`, id: UUID },
    { reply: `INVESTIGATIONID::${UUID.toUpperCase()}`, id: UUID.toUpperCase() },
    { reply: `investigation id:\n ${UUID}`, id: UUID },
    // Not shaped like a UUID: no navigation.
    { reply: 'Investigation ID: 4f2a-9c', id: null },
    { reply: `Investigation ID: ${UUID}-more`, id: null },
    { reply: 'Investigation ID: ../../settings', id: null },
    { reply: `the investigation of ${UUID}`, id: null },
  ])('$reply gives $id', ({ reply, id }) => {
    expect(investigationIdInReply(reply)).toBe(id);
  });
});

describe("the chat page's conversation", () => {
  const conversation = (id: string): Conversation => ({
    id,
    title: 'New conversation',
    messages: [],
    createdAt: new Date(0),
    updatedAt: new Date(0),
  });
  // Newest first, as conversations are created.
  const two = [conversation('200'), conversation('100')];
  it.each([
    { case: 'the active conversation', conversations: two, active: '100', id: '100' },
    { case: 'the newest, when an investigation is active', conversations: two, active: UUID, id: '200' },
    { case: 'the newest, when none is active', conversations: two, active: null, id: '200' },
    { case: 'none, when there is none', conversations: [], active: UUID, id: null },
  ])('is $case', ({ conversations, active, id }) => {
    expect(chatConversationId({ conversations, activeConversationId: active })).toBe(id);
  });
});

describe('chat_with_llm arguments', () => {
  it('sends the settings in snake case, with Anthropic when no provider is set', () => {
    const settings = { ...initialLLMSettings, provider: '' as LLMSettings['provider'], apiKey: 'k', model: 'm', temperature: 0.7, maxTokens: 99 };
    expect(chatCallArgs('hi', settings)).toEqual({
      message: 'hi',
      provider: 'anthropic',
      settings: { api_key: 'k', model: 'm', temperature: 0.7, max_tokens: 99 },
    });
    expect(chatCallArgs('hi', { ...settings, provider: 'openai' }).provider).toBe('openai');
  });

  it.each([
    ['', 44],
    ['one line', 44],
    ['a\nb', 64],
    ['a\nb\nc\nd', 104],
    ['a\nb\nc\nd\ne\nf', 120],
  ])('the text box for %j is %i px high', (text, px) => {
    expect(inputHeight(text)).toBe(px);
  });
});

// ---------------------------------------------------------------------------

function makeStore(settings: Partial<LLMSettings> = {}) {
  const { store } = createAppStore();
  store.dispatch(updateLLMSettings({ ...initialLLMSettings, ...settings }));
  return store;
}
type TestStore = AppStore;

function renderChat(store: TestStore = makeStore()) {
  renderWithProviders(
    <Routes>
      <Route path="/chat" element={<ChatPage />} />
      <Route path="/investigations/:id" element={<p>investigation page</p>} />
    </Routes>,
    { store, path: '/chat' },
  );
  return store;
}

function messages(store: TestStore) {
  const state = store.getState().conversations;
  return state.conversations.find((c) => c.id === chatConversationId(state))?.messages ?? [];
}
const lastMessage = (store: TestStore) => messages(store).at(-1)!;

const box = () => screen.getByPlaceholderText('Ask me about your infrastructure, monitoring, or DevOps processes...');

async function type(text: string) {
  fireEvent.change(box(), { target: { value: text } });
}

async function pressEnter(init: Partial<KeyboardEventInit> = {}) {
  await act(async () => {
    fireEvent.keyDown(box(), { key: 'Enter', ...init });
  });
}

/** A pending chat call the test settles by hand. */
function pendingReply() {
  const call: { resolve: (v: string) => void; reject: (e: unknown) => void } = { resolve: () => {}, reject: () => {} };
  invokeMock.mockImplementation(
    () =>
      new Promise((resolve, reject) => {
        call.resolve = resolve as (v: string) => void;
        call.reject = reject;
      }),
  );
  return call;
}

beforeEach(() => {
  vi.useFakeTimers();
  invokeMock.mockReset();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('ChatPage', () => {
  it('starts a conversation with the greeting', () => {
    const store = renderChat();
    expect(messages(store)).toHaveLength(1);
    expect(messages(store)[0]).toMatchObject({ sender: 'ai', content: GREETING });
    expect(screen.getByText(GREETING)).toBeTruthy();
    expect(screen.queryByText('Welcome to Agent Tavrisel')).toBeNull();
  });

  it('keeps its own conversation, and sends, after an investigation was opened', async () => {
    invokeMock.mockResolvedValue('fine');
    const store = makeStore();
    store.dispatch(createNewConversation());
    const own = store.getState().conversations.activeConversationId!;
    store.dispatch(
      addMessageToConversation({ conversationId: own, message: { content: 'earlier question', sender: 'user', timestamp: new Date() } }),
    );
    // Opening an investigation from the history makes its id the active one.
    store.dispatch(setActiveConversation(UUID));
    renderChat(store);

    expect(screen.getByText('earlier question')).toBeTruthy();
    await type('and now?');
    expect((screen.getByRole('button', { name: 'Send message' }) as HTMLButtonElement).disabled).toBe(false);
    await pressEnter();
    expect(invokeMock).toHaveBeenCalledWith('chat_with_llm', expect.objectContaining({ message: 'and now?' }));
    const stored = store.getState().conversations;
    expect(stored.conversations).toHaveLength(1);
    expect(stored.conversations[0].messages.map((m) => m.content).slice(0, 2)).toEqual(['earlier question', 'and now?']);
  });

  it('starts a conversation when an investigation is active and there is none', async () => {
    const store = makeStore();
    store.dispatch(setActiveConversation(UUID));
    renderChat(store);
    expect(store.getState().conversations.conversations).toHaveLength(1);
    expect(screen.getByText(GREETING)).toBeTruthy();
    await type('hello');
    expect((screen.getByRole('button', { name: 'Send message' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('greets once in a new empty conversation', () => {
    const store = renderChat();
    act(() => {
      store.dispatch(createNewConversation());
    });
    expect(messages(store).map((m) => m.content)).toEqual([GREETING]);
  });

  it('reveals a five-word reply in five steps, then ends streaming', async () => {
    const call = pendingReply();
    const store = renderChat(makeStore({ provider: 'openai', apiKey: 'sk-test', model: 'gpt-4.1' }));
    await type('  how are the pods?  ');
    await pressEnter();

    expect(invokeMock).toHaveBeenCalledWith('chat_with_llm', {
      message: 'how are the pods?',
      provider: 'openai',
      settings: { api_key: 'sk-test', model: 'gpt-4.1', temperature: 0.7, max_tokens: 4096 },
    });
    expect((box() as HTMLTextAreaElement).value).toBe('');
    expect(messages(store).slice(1).map((m) => [m.sender, m.content, m.isStreaming])).toEqual([
      ['user', 'how are the pods?', undefined],
      ['ai', '', true],
    ]);
    expect(lastMessage(store).id).toMatch(/^ai_\d+$/);
    expect(screen.getByRole('button', { name: 'Stop response' })).toBeTruthy();

    await act(async () => call.resolve('All five pods are healthy.'));
    const seen: Array<[string, boolean | undefined]> = [[lastMessage(store).content, lastMessage(store).isStreaming]];
    for (let i = 0; i < 5; i++) {
      await act(() => vi.advanceTimersByTimeAsync(REVEAL_STEP_MS));
      seen.push([lastMessage(store).content, lastMessage(store).isStreaming]);
    }
    expect(seen).toEqual([
      ['All', true],
      ['All five', true],
      ['All five pods', true],
      ['All five pods are', true],
      ['All five pods are healthy.', false],
      ['All five pods are healthy.', false],
    ]);
    expect(screen.getByRole('button', { name: 'Send message' })).toBeTruthy();
    expect(screen.getByTestId('where').textContent).toBe('/chat');
  });

  it('stops on request and keeps the stop note when the reply arrives later', async () => {
    const call = pendingReply();
    const store = renderChat();
    await type('check the database');
    await pressEnter();

    const stopButton = screen.getByRole('button', { name: 'Stop response' });
    await act(async () => fireEvent.click(stopButton));
    expect(lastMessage(store)).toMatchObject({ content: `\n\n${STOPPED_NOTE}`, isStreaming: false });
    expect(screen.getByRole('button', { name: 'Send message' })).toBeTruthy();

    // The reply arrives after the stop: the message stays as it is, but a
    // named investigation is still opened.
    await act(async () => call.resolve(`Done. Investigation ID: ${UUID}`));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(lastMessage(store)).toMatchObject({ content: `\n\n${STOPPED_NOTE}`, isStreaming: false });
    expect(screen.getByTestId('where').textContent).toBe(`/investigations/${UUID}`);
  });

  it('stops halfway through the reveal with Ctrl+C in the text box', async () => {
    const call = pendingReply();
    const store = renderChat();
    await type('status');
    await pressEnter();
    await act(async () => call.resolve('one two three four'));
    await act(() => vi.advanceTimersByTimeAsync(REVEAL_STEP_MS));
    expect(lastMessage(store).content).toBe('one two');

    await act(async () => fireEvent.keyDown(box(), { key: 'c', ctrlKey: true }));
    await act(() => vi.advanceTimersByTimeAsync(10 * REVEAL_STEP_MS));
    expect(lastMessage(store)).toMatchObject({ content: `one two\n\n${STOPPED_NOTE}`, isStreaming: false });
  });

  it.each([
    {
      name: 'a missing Claude key',
      settings: { provider: 'anthropic' as const, apiKey: '' },
      error: 'API key is required. Please set your Claude API key in Settings.',
      provider: 'anthropic',
    },
    {
      name: 'a refused OpenAI key',
      settings: { provider: 'openai' as const, apiKey: 'sk-bad' },
      error: 'API request failed with status 401 Unauthorized: {"error":{"message":"Incorrect API key provided"}}',
      provider: 'openai',
    },
  ])('shows the error text and the settings hint for $name', async ({ settings, error, provider }) => {
    invokeMock.mockRejectedValue(error);
    const store = renderChat(makeStore(settings));
    await type('hello');
    await pressEnter();
    await act(() => vi.advanceTimersByTimeAsync(0));

    expect(invokeMock.mock.calls[0][1]).toMatchObject({ provider });
    expect(lastMessage(store)).toMatchObject({
      content: `Error: ${error}\n\nPlease check your API key in Settings.`,
      isStreaming: false,
    });
    expect(screen.getByRole('button', { name: 'Send message' })).toBeTruthy();
  });

  it('a stopped Worker is told without the settings hint', async () => {
    const error = 'The Worker stopped (killed by signal 9, SIGKILL). The next request starts it again.';
    invokeMock.mockRejectedValue(error);
    const store = renderChat(makeStore({ provider: 'openai' as const, apiKey: 'sk-good' }));
    await type('hello');
    await pressEnter();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(lastMessage(store)).toMatchObject({ content: `Error: ${error}`, isStreaming: false });
  });

  it.each([
    { reply: `Opened Investigation ID: ${UUID}`, where: `/investigations/${UUID}` },
    { reply: 'Investigation ID: 4f2a-9c', where: '/chat' },
  ])('after the reply "$reply" the page is $where', async ({ reply, where }) => {
    invokeMock.mockResolvedValue(reply);
    renderChat();
    await type('open it');
    await pressEnter();
    await act(() => vi.advanceTimersByTimeAsync(10 * REVEAL_STEP_MS));
    expect(screen.getByTestId('where').textContent).toBe(where);
  });

  it('sends nothing for blank text, Shift+Enter, or while a reply is pending', async () => {
    pendingReply();
    const store = renderChat();
    await type('   ');
    await pressEnter();
    expect((screen.getByRole('button', { name: 'Send message' }) as HTMLButtonElement).disabled).toBe(true);

    await type('line one');
    await pressEnter({ shiftKey: true });
    expect(invokeMock).not.toHaveBeenCalled();

    await pressEnter();
    await type('second question');
    await pressEnter();
    expect(invokeMock).toHaveBeenCalledTimes(1);
    expect(messages(store).filter((m) => m.sender === 'user').map((m) => m.content)).toEqual(['line one']);
  });
});
