import { act, fireEvent, screen, within } from '@testing-library/react';
import { Route, Routes } from 'react-router';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetToasts } from '../kit/toast';
import { emit, invoke, listen } from '../platform';
import { callsOf, fakeCommands } from '../test/fakeShell';
import { renderWithProviders } from '../test/render';
import { entryCounters, entryPreview, entryTitle, normaliseHistory, PREVIEW_MAX_CHARS, type HistoryEntry } from './historyModel';
import { markdownToPlainText } from './plainText';
import { Sidebar } from './Sidebar';
import { loadPlainTextReader } from './useInvestigationHistory';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));

const entry = (id: string, extra: Partial<HistoryEntry> = {}): HistoryEntry => ({ investigation_id: id, user_message: `question ${id}`, ...extra });

describe('history entries', () => {
  it.each([
    { answer: [entry('a'), { user_message: 'no id' }], expected: { ids: ['a'], hasMore: false, offset: 7 } },
    { answer: Array.from({ length: 50 }, (_, i) => entry(`e${i}`)), expected: { ids: 50, hasMore: true, offset: 7 } },
    { answer: { investigations: [entry('b')], hasMore: true, offset: 50, limit: 50 }, expected: { ids: ['b'], hasMore: true, offset: 50 } },
    { answer: { investigations: null }, expected: { ids: [], hasMore: false, offset: 7 } },
    { answer: 'garbage', expected: { ids: [], hasMore: false, offset: 7 } },
  ])('normalises $answer', ({ answer, expected }) => {
    const page = normaliseHistory(answer, 7);
    const ids = page.investigations.map((e) => e.investigation_id);
    expect(typeof expected.ids === 'number' ? ids.length : ids).toEqual(expected.ids);
    expect(page.hasMore).toBe(expected.hasMore);
    expect(page.offset).toBe(expected.offset);
  });

  it.each([
    ['## Findings\n\n- **web-2** ran out of memory\n- see [the runbook](https://example.com/rb)', 'Findings web-2 ran out of memory see the runbook'],
    ['`kubectl get pods` shows *three* restarts', 'kubectl get pods shows three restarts'],
    ['```\nexit code 137\n```\nOOMKilled', 'exit code 137 OOMKilled'],
    ['| pod | state |\n|---|---|\n| web-2 | ~~Running~~ CrashLoop |', 'pod state web-2 Running CrashLoop'],
    ['> quoted <b>bold</b> ![graph](https://example.com/g.png)', 'quoted bold graph'],
    ['plain   words\nover lines', 'plain words over lines'],
  ])('previews %j as plain text', (content, expected) => {
    expect(entryPreview({ investigation_id: 'x', full_conversation: [{ sender: 'ai', content }] }, markdownToPlainText)).toBe(expected);
  });

  it('previews only the start of a very long answer', () => {
    const content = `**start** ${'word '.repeat(100_000)}`;
    const preview = entryPreview({ investigation_id: 'x', full_conversation: [{ sender: 'ai', content }] }, markdownToPlainText)!;
    expect(preview.startsWith('start word word')).toBe(true);
    expect(preview.length).toBeLessThanOrEqual(PREVIEW_MAX_CHARS);
  });

  it('titles, previews and counters', () => {
    expect(entryTitle({ investigation_id: 'x', metadata: { title: 'from metadata' }, title: 'top' })).toBe('from metadata');
    expect(entryTitle({ investigation_id: 'x', title: 'top' })).toBe('top');
    expect(entryTitle({ investigation_id: 'x' })).toBe('Investigation');

    const conversation = [
      { sender: 'user', content: 'q' },
      { sender: 'ai', content: 'first answer' },
      { sender: 'ai', content: 'last answer' },
      { sender: 'user', content: 'thanks' },
    ];
    expect(entryPreview({ investigation_id: 'x', full_conversation: conversation }, markdownToPlainText)).toBe('last answer');
    expect(entryPreview({ investigation_id: 'x', full_conversation: JSON.stringify([{ sender: 'user', content: 'only' }]) }, markdownToPlainText)).toBe('only');
    expect(entryPreview({ investigation_id: 'x', full_conversation: '{not json' }, markdownToPlainText)).toBeNull();
    expect(entryPreview({ investigation_id: 'x', full_conversation: [] }, markdownToPlainText)).toBeNull();
    // The worker's entries carry the preview's text instead of the conversation.
    expect(entryPreview({ investigation_id: 'x', preview: '**Root cause**: a full disk' }, markdownToPlainText)).toBe('Root cause: a full disk');
    expect(entryPreview({ investigation_id: 'x', preview: null }, markdownToPlainText)).toBeNull();

    expect(entryCounters({ investigation_id: 'x', metadata: { alert_ids: [1, 2, 3] } })).toEqual(['🔔 3']);
    expect(
      entryCounters({ investigation_id: 'x', metadata: { service_ids: [], issue_ids: ['i'] }, alert_ids: ['a'], runbook_ids: ['r', 's'] }),
    ).toEqual(['🔔 1', '📖 2', '🎯 1']);
    // A list the worker cut is counted by the length it sends beside it.
    expect(entryCounters({ investigation_id: 'x', metadata: { alert_ids: ['a', 'b'], alert_ids_total: 40 } })).toEqual(['🔔 40']);
  });
});

// ---------------------------------------------------------------------------

function renderSidebar(path = '/settings') {
  return renderWithProviders(
    <Routes>
      <Route path="*" element={<Sidebar />} />
    </Routes>,
    { path },
  ).store;
}

/** Advances in small steps so that effects scheduled by each render get their timers. */
async function advance(ms: number) {
  for (let done = 0; done < ms; done += 100) await act(() => vi.advanceTimersByTimeAsync(Math.min(100, ms - done)));
}

const historyCalls = () => callsOf('get_investigation_history');
const items = () => screen.queryAllByTestId('history-item').map((li) => li.querySelector('span')!.textContent);
const running = () => ({ running: true });

describe('sidebar', () => {
  // The list loads its Markdown reader on demand; have it ready, so that a
  // page of history shows as soon as its answer is in.
  beforeAll(async () => {
    await loadPlainTextReader();
  });
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    act(() => resetToasts());
    vi.useRealTimers();
  });

  it('pages: 50 entries show "Load More", which asks for offset 50 and appends', async () => {
    fakeCommands({
      python_bridge_status: running,
      get_investigation_history: ({ offset }) =>
        offset === 0
          ? { investigations: Array.from({ length: 50 }, (_, i) => entry(`a${i}`)), hasMore: true, offset: 0, limit: 50 }
          : { investigations: [entry('b0'), entry('b1'), entry('b2')], hasMore: false, offset: 50, limit: 50 },
    });
    renderSidebar();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(items()).toHaveLength(50);
    fireEvent.click(screen.getByRole('button', { name: 'Load More' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(items()).toHaveLength(53);
    expect(items().slice(-1)).toEqual(['question b2']);
    expect(screen.queryByRole('button', { name: 'Load More' })).toBeNull();
    expect(historyCalls()).toEqual([
      { accountId: null, limit: 50, offset: 0 },
      { accountId: null, limit: 50, offset: 50 },
    ]);
  });

  it('shows an answer in Markdown as its plain words', async () => {
    const full_conversation = [{ sender: 'ai', content: '## Findings\n- **web-2** ran out of memory' }];
    fakeCommands({ python_bridge_status: running, get_investigation_history: () => [entry('m', { full_conversation })] });
    renderSidebar();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(items()).toHaveLength(1);
    expect(screen.getByTestId('history-item').textContent).toContain('Findings web-2 ran out of memory');
    expect(screen.getByTestId('history-item').textContent).not.toContain('**');
  });

  it('shows a title or preview with reordering characters escaped', async () => {
    const disguised = entry('d', { user_message: 'restart api \u202Etneilc=nur-yrd--\u202C', preview: 'done\u200B' });
    fakeCommands({ python_bridge_status: running, get_investigation_history: () => [disguised] });
    renderSidebar();
    await act(() => vi.advanceTimersByTimeAsync(0));
    const shown = screen.getByTestId('history-item').textContent ?? '';
    expect(shown).toContain('restart api \\u202Etneilc=nur-yrd--\\u202C');
    expect(shown).toContain('done\\u200B');
    expect(shown).not.toMatch(/[\u202E\u200B]/);
  });

  it('a worker that is not running: waits, fails, retries once after 2 s and shows the empty state', async () => {
    const calls = fakeCommands({
      python_bridge_status: () => ({ running: false }),
      get_investigation_history: () => {
        throw 'Worker bridge is not running. Call start_python_bridge first.';
      },
    });
    renderSidebar();
    expect(screen.getByText('Loading investigation history...')).toBeTruthy();
    await advance(4500); // ten status polls, 500 ms apart
    expect(calls.mock.calls.filter((c) => c[0] === 'python_bridge_status')).toHaveLength(10);
    expect(historyCalls()).toHaveLength(1);
    await advance(2000);
    expect(historyCalls()).toHaveLength(2);
    expect(screen.getByText('No investigation history found')).toBeTruthy();
    expect(screen.getByText('Start a new investigation to see it here!')).toBeTruthy();
    // The catch-up poll gives up after twenty polls; nothing more is loaded.
    await advance(60_000);
    expect(historyCalls()).toHaveLength(2);
  });

  it('a worker that comes up after 3 s is waited for; the history appears without a retry', async () => {
    let up = false;
    setTimeout(() => (up = true), 3000);
    fakeCommands({
      python_bridge_status: () => ({ running: up }),
      get_investigation_history: () => (up ? [entry('late')] : Promise.reject('not running')),
    });
    renderSidebar();
    await advance(3600);
    expect(items()).toEqual(['question late']);
    expect(historyCalls()).toHaveLength(1);
  });

  it('an {"error": …} answer is a failure, never an empty success', async () => {
    fakeCommands({ python_bridge_status: running, get_investigation_history: () => ({ error: 'database is locked' }) });
    renderSidebar();
    await advance(60_000);
    expect(screen.getByText('No investigation history found')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('Failed to load investigation history:', 'database is locked');
    // Failing loads are retried, but not forever: the catch-up budget is not renewed by failures.
    const tried = historyCalls().length;
    expect(tried).toBeGreaterThan(1);
    await advance(60_000);
    expect(historyCalls()).toHaveLength(tried);
  });

  it('a stale answer never overwrites a newer list', async () => {
    const answers: Array<(value: unknown) => void> = [];
    fakeCommands({
      python_bridge_status: running,
      get_investigation_history: () => new Promise((resolve) => answers.push(resolve)),
    });
    renderSidebar();
    await act(() => vi.advanceTimersByTimeAsync(0));
    // An event-driven reload overlaps the first load.
    const onRefresh = vi.mocked(listen).mock.calls[0][1];
    await act(async () => onRefresh(null));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(answers).toHaveLength(2);
    await act(async () => answers[1]([entry('new')]));
    await act(async () => answers[0]([entry('old')]));
    expect(items()).toEqual(['question new']);
  });

  it('deletes after confirmation; a failed delete keeps the entry and says why', async () => {
    let deletions = 0;
    fakeCommands({
      python_bridge_status: running,
      get_investigation_history: () => [entry('keep'), entry('open-one')],
      delete_investigation: () => (++deletions === 1 ? { error: 'Investigation not found' } : { success: true }),
    });
    renderSidebar('/investigations/open-one');
    await act(() => vi.advanceTimersByTimeAsync(0));
    const target = screen.getAllByTestId('history-item')[1];

    const askDelete = () => {
      fireEvent.mouseEnter(target);
      fireEvent.click(within(target).getByRole('button', { name: 'Delete investigation' }));
      expect(screen.getByRole('dialog')).toBeTruthy();
      expect(screen.getByText('Delete Investigation')).toBeTruthy();
    };

    askDelete();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(vi.mocked(invoke).mock.calls.some((c) => c[0] === 'delete_investigation')).toBe(false);

    askDelete();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Delete' })));
    expect(items()).toEqual(['question keep', 'question open-one']);
    expect(screen.getByText('Investigation not found')).toBeTruthy();
    expect(screen.getByTestId('where').textContent).toBe('/investigations/open-one');

    askDelete();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Delete' })));
    expect(items()).toEqual(['question keep']);
    expect(screen.getByTestId('where').textContent).toBe('/investigations');
  });

  it('opening an entry activates it; "New chat" navigates, or only emits on /investigations', async () => {
    fakeCommands({ python_bridge_status: running, get_investigation_history: () => [entry('i1')] });
    const store = renderSidebar('/investigations/i1');
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByText('question i1'));
    expect(store.getState().conversations.activeConversationId).toBe('i1');

    fireEvent.click(screen.getByRole('button', { name: 'New chat' }));
    expect(screen.getByTestId('where').textContent).toBe('/investigations');
    expect(emit).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'New chat' }));
    expect(emit).toHaveBeenCalledWith('new-investigation');
    expect(screen.getByTestId('where').textContent).toBe('/investigations');
  });

  it('reloads on the refresh event and collapses to icons', async () => {
    fakeCommands({ python_bridge_status: running, get_investigation_history: () => [entry('r1')] });
    renderSidebar();
    await act(() => vi.advanceTimersByTimeAsync(0));
    const [[event, onRefresh]] = vi.mocked(listen).mock.calls;
    expect(event).toBe('refresh-investigation-history');
    await act(async () => onRefresh(null));
    expect(historyCalls()).toHaveLength(2);

    fireEvent.click(screen.getByRole('button', { name: 'Collapse sidebar' }));
    expect(screen.queryByTestId('history-list')).toBeNull();
    expect(screen.getByRole('link', { name: 'Settings' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Expand sidebar' })).toBeTruthy();
  });
});
