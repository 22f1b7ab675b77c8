import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { listen } from '../platform';
import { createAppStore } from '../app/store';
import { initialLLMSettings, updateLLMSettings, type LLMSettings } from '../settings';
import { renderWithProviders } from '../test/render';
import { DebugLogPanel } from './DebugLogPanel';
import { appendEntry, entryFromEvent, logTime, type DebugLogEntry } from './debugLogEntries';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));

const listenMock = vi.mocked(listen);
let deliver: (payload: unknown) => void;
let unlisten: ReturnType<typeof vi.fn>;

beforeEach(() => {
  unlisten = vi.fn(async () => {});
  listenMock.mockImplementation(async (_event, cb) => {
    deliver = cb as (payload: unknown) => void;
    return unlisten as unknown as () => Promise<void>;
  });
});

function makeStore(settings: Partial<LLMSettings> = {}) {
  const { store } = createAppStore();
  store.dispatch(updateLLMSettings({ ...initialLLMSettings, debugMode: true, ...settings }));
  return store;
}

async function renderPanel(store = makeStore()) {
  const view = renderWithProviders(<DebugLogPanel />, { store });
  await act(async () => {});
  return view;
}

async function send(...payloads: unknown[]) {
  await act(async () => {
    for (const p of payloads) deliver(p);
  });
}

const lines = () => screen.queryAllByTestId('debug-log-line');
const lineTexts = () => lines().map((l) => l.lastChild!.textContent);

describe('debug log entries', () => {
  it('writes the arrival time in 24-hour form with milliseconds', () => {
    expect(logTime(new Date(2024, 0, 1, 14, 3, 27, 481))).toBe('14:03:27.481');
    expect(logTime(new Date(2024, 0, 1, 0, 0, 5, 7))).toBe('00:00:05.007');
  });

  it.each([
    { payload: { level: 'warn', source: 'bridge', message: 'slow' }, expected: { level: 'warn', source: 'bridge', message: 'slow' } },
    { payload: { source: 'system', message: 'started' }, expected: { level: 'info', source: 'system', message: 'started' } },
    { payload: { level: 'error', source: 'python', message: 'x' }, expected: null },
    { payload: { level: 'error', message: 'x' }, expected: null },
    { payload: 'bridge', expected: null },
    { payload: null, expected: null },
  ])('makes an entry of $payload', ({ payload, expected }) => {
    const entry = entryFromEvent(payload);
    if (expected === null) expect(entry).toBeNull();
    else expect(entry).toMatchObject(expected);
  });

  it('cuts a long message to 5,000 characters and keeps the newest 1,000 entries', () => {
    expect(entryFromEvent({ source: 'bridge', message: 'x'.repeat(6000) })!.message).toHaveLength(5000);

    let entries: DebugLogEntry[] = [];
    for (let i = 0; i <= 1000; i++) entries = appendEntry(entries, entryFromEvent({ source: 'bridge', message: `line ${i}` })!);
    expect(entries).toHaveLength(1000);
    expect(entries[0].message).toBe('line 1');
    expect(entries[999].message).toBe('line 1000');
    // Ids keep counting up for the life of the page.
    expect(entries[999].id - entries[0].id).toBe(999);
  });
});

describe('DebugLogPanel', () => {
  it('colours each line by its level, and ignores other sources', async () => {
    await renderPanel();
    expect(listenMock).toHaveBeenCalledWith('bridge-log', expect.any(Function));
    expect(screen.getByText('No logs yet. Worker bridge logs will appear here when debug mode is enabled.')).toBeTruthy();

    await send(
      { level: 'error', source: 'bridge', message: 'Traceback: boom' },
      { level: 'warn', source: 'bridge', message: 'WARNING slow query' },
      { level: 'info', source: 'system', message: 'Worker bridge started' },
      { level: 'debug', source: 'bridge', message: 'raw frame' },
      { level: 'trace', source: 'bridge', message: 'odd level' },
      { level: 'error', source: 'elsewhere', message: 'not ours' },
    );

    expect(lines().map((l) => [l.lastChild!.textContent, l.className.match(/\btext-(destructive|warning|muted-foreground|info)\b/)?.[1]])).toEqual([
      ['Traceback: boom', 'destructive'],
      ['WARNING slow query', 'warning'],
      ['Worker bridge started', 'muted-foreground'],
      ['raw frame', 'info'],
      ['odd level', 'muted-foreground'],
    ]);
    expect(screen.getByTestId('debug-log-count').textContent).toBe('5');
    expect(lines()[0].firstChild!.textContent).toMatch(/^\d\d:\d\d:\d\d\.\d{3}$/);
  });

  it('filters by message, level or time ignoring case, and copies what is shown', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await renderPanel();
    await send(
      { level: 'error', source: 'bridge', message: 'Connection refused' },
      { level: 'info', source: 'bridge', message: 'connected to cluster' },
      { level: 'warn', source: 'system', message: 'retrying' },
    );

    const box = screen.getByPlaceholderText('Search logs...');
    fireEvent.change(box, { target: { value: 'CONNECT' } });
    expect(lineTexts()).toEqual(['Connection refused', 'connected to cluster']);
    expect(screen.getByTestId('debug-log-count').textContent).toBe('2 / 3');

    fireEvent.change(box, { target: { value: 'Warn' } });
    expect(lineTexts()).toEqual(['retrying']);
    const time = lines()[0].firstChild!.textContent!;

    await act(async () => fireEvent.click(screen.getByRole('button', { name: /Copy/ })));
    expect(writeText).toHaveBeenCalledWith(`[${time}] [WARN] retrying`);

    fireEvent.change(box, { target: { value: 'nothing like it' } });
    expect(screen.getByText('No logs match "nothing like it"')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    expect(lines()).toHaveLength(3);
    expect(screen.getByTestId('debug-log-count').textContent).toBe('3');

    fireEvent.click(screen.getByRole('button', { name: 'Collapse' }));
    expect(screen.queryByPlaceholderText('Search logs...')).toBeNull();
    expect(lines()).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Expand' }));
    fireEvent.click(screen.getByRole('button', { name: 'Clear logs' }));
    expect(lines()).toHaveLength(0);
    expect(screen.getByTestId('debug-log-count').textContent).toBe('0');
  });

  it('switches debug mode off with the stored settings and their defaults, and stops listening', async () => {
    const { store, unmount } = await renderPanel(
      makeStore({ provider: 'anthropic', apiKey: 'k', model: 'claude', temperature: 0, maxTokens: 0 }),
    );
    fireEvent.click(screen.getByRole('checkbox', { name: 'Debug mode' }));
    expect(store.getState().llmSettings.settings).toEqual({
      provider: 'anthropic',
      apiKey: 'k',
      model: 'claude',
      temperature: 0.7,
      maxTokens: 4096,
      debugMode: false,
    });
    unmount();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});
