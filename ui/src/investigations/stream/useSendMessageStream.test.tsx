import { act, screen, within } from '@testing-library/react';
import { useRef, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeEvents, holdCommands, type HeldCall } from '../../test/fakeShell';
import { renderWithProviders } from '../../test/render';
import { frames, moveBefore } from '../__fixtures__/frames';
import { AiMessageContent } from '../messages/AiMessageContent';
import type { ChatMessage } from '../types';
import {
  API_KEY_REQUIRED,
  imageMimeType,
  PROVIDER_REQUIRED,
  useSendMessageStream,
  type StreamLLMSettings,
} from './useSendMessageStream';

vi.mock('../../platform', async (original) => (await import('../../test/fakeShell')).fakePlatform(original));

type ChunkHandler = (payload: { chunk?: unknown; investigation_id?: unknown }) => void;

/** The shell side: chunk listeners and the pending command calls. */
let events: ReturnType<typeof fakeEvents>;
let calls: HeldCall[];
const chunkHandlers = () => events.listeners('investigation-chunk') as ChunkHandler[];

beforeEach(() => {
  events = fakeEvents();
  calls = holdCommands();
});

afterEach(() => {
  vi.useRealTimers();
  window.__pendingImages = null;
});

const OPENAI: StreamLLMSettings = { provider: 'openai', apiKey: 'sk-test', model: 'gpt-4.1' };

interface Harness {
  send(text?: string): Promise<void>;
  stop(): void;
  messages(): ChatMessage[];
  loading(): boolean;
  completed: string[];
}

function renderHarness({
  settings = OPENAI,
  investigationId = null,
  initial = [],
}: { settings?: StreamLLMSettings; investigationId?: string | null; initial?: ChatMessage[] } = {}): Harness {
  const harness = { completed: [] as string[] } as Harness;
  function Page() {
    const [messages, setMessages] = useState<ChatMessage[]>(initial);
    const [isLoading, setIsLoading] = useState(false);
    const [inputValue, setInputValue] = useState('typed text');
    const abortControllerRef = useRef<AbortController | null>(null);
    const activeStreamingMessageIdRef = useRef<string | null>(null);
    const { handleSendMessage } = useSendMessageStream({
      inputValue,
      setInputValue,
      messages,
      setMessages,
      isLoading,
      setIsLoading,
      investigationId,
      llmSettings: settings,
      onStreamComplete: (id) => harness.completed.push(id),
      abortControllerRef,
      activeStreamingMessageIdRef,
    });
    harness.send = handleSendMessage;
    harness.stop = () => {
      abortControllerRef.current?.abort();
      abortControllerRef.current = null;
      activeStreamingMessageIdRef.current = null;
      setIsLoading(false);
    };
    harness.messages = () => messages;
    harness.loading = () => isLoading;
    return (
      <div>
        {messages.map((message) =>
          message.sender === 'ai' ? (
            <AiMessageContent key={message.id} message={message} onApprove={async () => {}} onReject={async () => {}} />
          ) : (
            <p key={message.id}>{message.content}</p>
          ),
        )}
      </div>
    );
  }
  renderWithProviders(<Page />);
  return harness;
}

/** Starts a send and waits until its command call is out. */
async function startSend(harness: Harness, text?: string) {
  let done!: Promise<void>;
  const before = calls.length;
  await act(async () => {
    done = harness.send(text);
  });
  expect(calls.length).toBe(before + 1);
  // Wrapped, so that awaiting this function does not wait for the send.
  return { done };
}

function deliver(list: string[], handler = chunkHandlers().at(-1)!) {
  act(() => {
    for (const chunk of list) handler({ chunk, investigation_id: null });
  });
}

const lastAi = (harness: Harness) => harness.messages().filter((message) => message.sender === 'ai').at(-1)!;

describe('sending', () => {
  it('streams a recorded answer, closes it on response.done and reports the id once', async () => {
    const harness = renderHarness({
      initial: [
        { id: 'u0', content: 'earlier', sender: 'user', timestamp: new Date() },
        { id: 'a0', content: '', sender: 'ai', timestamp: new Date(), streamError: 'boom' },
      ],
    });
    const { done } = await startSend(harness);
    expect(calls[0].args).toEqual({
      message: 'typed text',
      metadata: {},
      investigationId: null,
      model: 'gpt-4.1',
      apiKey: 'sk-test',
      provider: 'openai',
      history: [
        { role: 'user', content: 'earlier' },
        { role: 'assistant', content: 'Error: boom' },
      ],
    });
    expect(harness.messages().map((message) => [message.sender, message.content, message.isStreaming])).toEqual([
      ['user', 'earlier', undefined],
      ['ai', '', undefined],
      ['user', 'typed text', undefined],
      ['ai', '', true],
    ]);
    expect(harness.loading()).toBe(true);

    deliver(frames.plainAnswer);
    expect(lastAi(harness)).toMatchObject({ content: 'The disk is **fine** ✅', isStreaming: false });
    expect(harness.loading()).toBe(false);
    expect(screen.getByText('fine').tagName).toBe('STRONG');

    await act(async () => {
      calls[0].resolve({ chunks: frames.plainAnswer, investigation_id: null });
      await done;
    });
    await vi.waitFor(() => expect(harness.completed).toEqual([frames.plainAnswer[0].match(/"investigation_id": "([^"]+)"/)![1]]));
  });

  it('a resume sends the empty message and adds only the AI message; an empty send without id does nothing', async () => {
    const fresh = renderHarness();
    await act(async () => fresh.send('   '));
    expect(calls).toHaveLength(0);
    expect(fresh.messages()).toEqual([]);

    const harness = renderHarness({ investigationId: 'inv-7' });
    await startSend(harness, '');
    expect(calls[0].args).toMatchObject({ message: '', investigationId: 'inv-7' });
    expect(harness.messages().map((message) => message.sender)).toEqual(['ai']);
  });

  it.each([
    [{ provider: 'gemini', apiKey: 'k' }, PROVIDER_REQUIRED],
    [{ provider: 'anthropic', apiKey: '' }, API_KEY_REQUIRED],
  ])('settings %j fail before anything is shown', async (settings, text) => {
    const harness = renderHarness({ settings });
    await act(async () => {
      await expect(harness.send('question')).rejects.toThrow(text);
    });
    expect(harness.messages()).toEqual([]);
    expect(calls).toHaveLength(0);
  });

  it('sends the pending images with MIME types taken from their paths', async () => {
    window.__pendingImages = { imageUrls: ['image_uploads/a.PNG', 'image_uploads/b'], imageBase64Data: ['AAA', 'BBB'] };
    const harness = renderHarness();
    await startSend(harness, 'look');
    expect(calls[0].args.metadata).toEqual({
      images: ['image_uploads/a.PNG', 'image_uploads/b'],
      image_base64_data: [
        { data: 'AAA', mime_type: 'image/png' },
        { data: 'BBB', mime_type: 'image/jpeg' },
      ],
    });
    expect(harness.messages()[0]).toMatchObject({ images: ['image_uploads/a.PNG', 'image_uploads/b'], imageBase64Data: ['AAA', 'BBB'] });
    expect([imageMimeType('x.tif'), imageMimeType('x.svg'), imageMimeType('x.ico'), imageMimeType(undefined)]).toEqual([
      'image/tiff',
      'image/svg+xml',
      'image/x-icon',
      'image/jpeg',
    ]);
  });
});

describe('live view of recorded runs', () => {
  it.each([
    ['after', frames.approvalPause],
    ['before', moveBefore(frames.approvalPause, 'approval_required', 'response.output_item.added')],
  ])('an approval pause shows a pending card with the buttons (request %s the announcement)', async (_when, list) => {
    const harness = renderHarness();
    await startSend(harness, 'delete it');
    deliver(list);
    const card = screen.getByTestId('tool-call');
    expect(card.dataset.edge).toBe('#facc15');
    expect(within(card).getByTestId('approval-chip').textContent).toBe('PENDING');
    expect(within(card).getByText('This tool call requires approval before execution.')).toBeTruthy();
    expect(within(card).getByRole('button', { name: 'Approve and Execute' })).toBeTruthy();
    expect(within(card).getByText('command: delete pod web-1')).toBeTruthy();
    // A run that paused without text says so.
    expect(lastAi(harness).content).toBe('No response received from the investigation agent.');
  });

  it('an error event is shown with its text', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const harness = renderHarness();
    const { done } = await startSend(harness, 'anything wrong?');
    deliver(frames.providerError);
    expect(screen.getByRole('alert').textContent).toMatch(/^Error: OpenAI API error 401/);
    await act(async () => {
      calls[0].resolve({ chunks: frames.providerError, investigation_id: null });
      await done;
    });
    expect(lastAi(harness)).toMatchObject({ isStreaming: false, streamError: expect.stringMatching(/401/) });
    expect(screen.getByRole('alert').textContent).toMatch(/Incorrect API key/);
    expect(screen.queryByText('No response received from the investigation agent.')).toBeNull();
  });

  const ADVICE = "\n\nPlease check your API key in Settings and ensure you're using OpenAI or Anthropic as the provider.";
  it.each([
    ["Missing 'api_key' parameter", ADVICE],
    // The Worker itself failed: no setting is to blame.
    ['Worker is not running', ''],
    ['The Worker stopped (killed by signal 9, SIGKILL). The next request starts it again.', ''],
    ['Worker bridge response channel closed', ''],
  ])('a failed command "%s" closes the message with its text, and the advice only where settings may be the cause', async (error, advice) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const harness = renderHarness();
    const { done } = await startSend(harness, 'q');
    await act(async () => {
      calls[0].resolve({ error });
      await done;
    });
    expect(lastAi(harness).content).toBe(`Error: ${error}${advice}`);
    expect(harness.loading()).toBe(false);
    expect(harness.completed).toEqual([]);
  });

  it('a command that fails after the run started its investigation keeps the text and reports the id', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'requestAnimationFrame'] });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const harness = renderHarness();
    const { done } = await startSend(harness, 'q');
    const event = (value: object) => `data: ${JSON.stringify(value)}\n\n`;
    deliver([event({ type: 'investigation.started', investigation_id: 'inv-cut' }), event({ type: 'response.text.delta', delta: 'The disk is ' })]);
    await act(async () => {
      calls[0].resolve({ error: 'The Worker stopped (killed by signal 9, SIGKILL). The next request starts it again.' });
      await done;
    });
    expect(lastAi(harness).content).toMatch(/^Error: The Worker stopped/);
    expect(screen.getByText(/The disk is/)).toBeTruthy();
    act(() => vi.runAllTimers());
    // The page moves to the investigation, where a follow-up joins it.
    expect(harness.completed).toEqual(['inv-cut']);
  });

  it("a resume cut before its run announced itself still reports the page's investigation", async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'requestAnimationFrame'] });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const harness = renderHarness({ investigationId: 'inv-7' });
    const { done } = await startSend(harness, '');
    await act(async () => {
      calls[0].resolve({ error: 'The Worker stopped (killed by signal 9, SIGKILL). The next request starts it again.' });
      await done;
    });
    act(() => vi.runAllTimers());
    // The page reloads what the store kept of the cut run.
    expect(harness.completed).toEqual(['inv-7']);
  });
});

describe('throttling, stop and stale runs', () => {
  it('applies text updates at most once per 30 ms, structural ones at once', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    const harness = renderHarness();
    await startSend(harness, 'q');
    const delta = (text: string) => `data: ${JSON.stringify({ type: 'response.text.delta', delta: text })}\n\n`;

    deliver([delta('one ')]);
    expect(lastAi(harness).content).toBe('one ');
    deliver([delta('two ')]);
    vi.advanceTimersByTime(30);
    deliver([delta('three ')]);
    expect(lastAi(harness).content).toBe('one ');
    // A call announcement is drawn at once and carries the text so far.
    deliver([frames.toolLoop[3]]);
    expect(lastAi(harness).content).toBe('one two three ');
    expect(lastAi(harness).toolCalls).toHaveLength(1);
    deliver([delta('four')]);
    expect(lastAi(harness).content).toBe('one two three ');
    // A skipped update is drawn when its interval ends, with no chunk after
    // it: the stream may stay quiet (a slow tool, a stopped Worker).
    act(() => vi.advanceTimersByTime(31));
    expect(lastAi(harness).content).toBe('one two three four');
    deliver([delta('!')]);
    expect(lastAi(harness).content).toBe('one two three four');
    act(() => vi.advanceTimersByTime(31));
    expect(lastAi(harness).content).toBe('one two three four!');
    expect(lastAi(harness).isStreaming).toBe(true);
  });

  it('stop closes the message with the text so far; the late reply changes nothing', async () => {
    const harness = renderHarness();
    const { done } = await startSend(harness, 'q');
    deliver(frames.toolLoop.slice(0, 3));
    act(() => harness.stop());
    const stopped = lastAi(harness);
    expect(stopped).toMatchObject({ content: 'Checking the pods.\n\n*Response stopped by user*', isStreaming: false });
    expect(harness.loading()).toBe(false);

    deliver(frames.toolLoop.slice(3));
    await act(async () => {
      calls[0].resolve({ chunks: frames.toolLoop, investigation_id: null });
      await done;
    });
    expect(lastAi(harness)).toEqual(stopped);
    expect(harness.completed).toEqual([]);
  });

  it('chunks of an earlier run are ignored after a new send', async () => {
    const harness = renderHarness();
    const { done: first } = await startSend(harness, 'first');
    const firstHandler = chunkHandlers()[0];
    act(() => harness.stop());
    await startSend(harness, 'second');
    deliver(frames.plainAnswer.slice(0, 3), firstHandler);
    const ai = harness.messages().filter((message) => message.sender === 'ai');
    expect(ai.map((message) => message.content)).toEqual(['\n\n*Response stopped by user*', '']);
    deliver(frames.rejectedResume);
    expect(lastAi(harness).content).toBe('Understood, web-2 stays.');
    await act(async () => {
      calls[0].resolve({ chunks: [], investigation_id: null });
      await first;
    });
    expect(harness.loading()).toBe(false);
  });
});
