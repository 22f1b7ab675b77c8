import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '../../platform';
import { callsOf, fakeCommands, holdCommands } from '../../test/fakeShell';
import type { ChatMessage, SequenceEntry, ToolCall, ToolOutput } from '../types';
import { AiMessageContent } from './AiMessageContent';
import { ToolCallDisplay } from './ToolCallDisplay';
import { visibleText } from '../../lib/visibleText';
import { answerText, formatTokens, prettyArguments, shortArguments } from './toolCallModel';

vi.mock('../../platform', async (original) => (await import('../../test/fakeShell')).fakePlatform(original));

// The output views are used as they are, except that a result marked
// `explode` makes them fail, to show how the card contains a failing view.
vi.mock('../outputs', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../outputs')>();
  const failing =
    <P extends { output?: ToolOutput }>(View: (props: P) => React.ReactNode) =>
    (props: P) => {
      const result = props.output?.result as { explode?: string } | undefined;
      if (result && typeof result === 'object' && 'explode' in result) throw new Error(result.explode);
      return View(props);
    };
  return { ...actual, SummaryView: failing(actual.SummaryView), JsonView: failing(actual.JsonView) };
});

afterEach(() => vi.useRealTimers());

const call = (extra: Partial<ToolCall> = {}): ToolCall => ({
  id: 'fc_kubectl.execute_local_1',
  call_id: 'call_1',
  name: 'kubectl.execute_local',
  arguments: '{"command": "get pods"}',
  status: 'complete',
  ...extra,
});
const output = (result: unknown, extra: Partial<ToolOutput> = {}): ToolOutput => ({
  id: 'output_call_1_1',
  toolCallId: 'call_1',
  result,
  isError: false,
  toolName: 'kubectl.execute_local',
  ...extra,
});

const REJECTED = [{ error: 'Tool execution was rejected by user', morvane_show_error_badge: 'rejected' }];
const TIMED_OUT = [{ error: 'Tool execution timed out waiting for user approval', morvane_show_error_badge: 'timeout' }];

const HELD = 'Not run yet: it waits for your decision on kubectl.execute_local in the same turn. It runs once that is approved, and is not run otherwise.';
const STOPPED_SEARCH = {
  success: true,
  search_stopped: "search stopped: the pattern spent this call's budget of 100000000 steps at line 7 of 20003",
  tool_name: 'run_command',
  tool_call_id: 'c1',
  total_lines: 20003,
  match_count: 0,
  matches_with_context: [],
};

describe('tool-call card', () => {
  it.each([
    { name: 'pending approval', call: call({ status: 'pending', approvalStatus: 'pending', requiresApproval: true, approvalId: 'a1' }), out: undefined, edge: '#facc15', chip: 'PENDING', badge: null, icon: null },
    { name: 'completed', call: call(), out: output({ success: true, stdout: 'ok' }), edge: '#22c55e', chip: null, badge: null, icon: 'Succeeded' },
    { name: 'rejected output', call: call(), out: output(REJECTED), edge: '#ef4444', chip: null, badge: 'REJECTED', icon: 'Failed' },
    { name: 'timed-out output', call: call(), out: output(TIMED_OUT), edge: '#ef4444', chip: null, badge: 'TIMEOUT', icon: 'Failed' },
    { name: 'timed-out approval', call: call({ approvalStatus: 'timeout' }), out: undefined, edge: '#ef4444', chip: 'TIMED OUT', badge: null, icon: 'Failed' },
    { name: 'approved, output to come', call: call({ approvalStatus: 'approved' }), out: undefined, edge: '#6b7280', chip: 'APPROVED', badge: null, icon: null },
    { name: 'tool error', call: call(), out: output({ error: 'kubectl failed' }), edge: '#ef4444', chip: null, badge: null, icon: 'Failed' },
    { name: 'running', call: call({ status: 'pending' }), out: undefined, edge: '#3b82f6', chip: null, badge: null, icon: 'Running' },
    { name: 'started, result to come', call: call(), out: output(undefined, { running: true }), edge: '#3b82f6', chip: null, badge: null, icon: 'Running' },
    { name: 'approved and started', call: call({ approvalStatus: 'approved' }), out: output(undefined, { running: true }), edge: '#3b82f6', chip: 'APPROVED', badge: null, icon: 'Running' },
    { name: 'approved command that failed', call: call({ approvalStatus: 'approved' }), out: output({ success: false, exit_code: 1, stdout: '', stderr: 'connection refused' }), edge: '#ef4444', chip: 'APPROVED', badge: null, icon: 'Failed' },
    { name: 'non-zero exit in a list', call: call(), out: output([{ exit_code: 2, stdout: '' }]), edge: '#ef4444', chip: null, badge: null, icon: 'Failed' },
    { name: 'rejected call: one chip', call: call({ approvalStatus: 'rejected' }), out: output(REJECTED), edge: '#ef4444', chip: 'REJECTED', badge: null, icon: 'Failed' },
    { name: 'held back: waits for the decision of its turn', call: call({ waitsFor: HELD }), out: undefined, edge: '#facc15', chip: null, badge: null, icon: null },
    { name: 'held back, then answered: the answer shows', call: call({ waitsFor: HELD }), out: output({ success: true, stdout: 'ok' }), edge: '#22c55e', chip: null, badge: null, icon: 'Succeeded' },
    { name: 'search stopped at its budget: no success', call: call(), out: output(STOPPED_SEARCH), edge: '#facc15', chip: null, badge: null, icon: null },
  ])('$name', ({ call: toolCall, out, edge, chip, badge, icon }) => {
    render(<ToolCallDisplay toolCall={toolCall} toolOutput={out} onApprove={vi.fn()} onReject={vi.fn()} />);
    const card = screen.getByTestId('tool-call');
    expect(card.dataset.edge).toBe(edge);
    expect(within(card).queryByTestId('approval-chip')?.textContent ?? null).toBe(chip);
    expect(within(card).queryByTestId('badge')?.textContent ?? null).toBe(badge);
    for (const label of ['Succeeded', 'Failed', 'Running']) {
      expect(within(card).queryByLabelText(label) !== null).toBe(label === icon);
    }
    expect(within(card).getByText('🛠 kubectl.execute_local')).toBeTruthy();
  });

  it('an approved command that failed reads failed collapsed and expanded', () => {
    render(
      <ToolCallDisplay
        toolCall={call({ approvalStatus: 'approved' })}
        toolOutput={output({ success: false, exit_code: 1, stdout: '', stderr: 'connection refused', command: 'kubectl delete pod x' })}
      />,
    );
    const card = screen.getByTestId('tool-call');
    const readsFailed = () => {
      expect(within(card).getByTestId('failed-chip').textContent).toBe('FAILED');
      expect(within(card).queryByLabelText('Succeeded')).toBeNull();
      expect(card.dataset.edge).toBe('#ef4444');
    };
    readsFailed();
    fireEvent.click(within(card).getByRole('button', { name: 'Expand tool' }));
    readsFailed();
    expect(within(card).getByText(/connection refused/)).toBeTruthy();
  });

  it('an approved write its Worker stopped in says its outcome is unknown, never failed nor asking', () => {
    const unknown = 'The Worker stopped while this ran; its outcome is unknown.';
    render(
      <ToolCallDisplay
        toolCall={call({ approvalStatus: 'approved', approvalId: 'ap-1' })}
        toolOutput={output({ success: false, error: unknown, outcome_unknown: true })}
        onApprove={vi.fn()}
        onReject={vi.fn()}
      />,
    );
    const card = screen.getByTestId('tool-call');
    expect(within(card).getByTestId('unknown-chip').textContent).toBe('OUTCOME UNKNOWN');
    expect(within(card).queryByTestId('failed-chip')).toBeNull();
    expect(within(card).queryByRole('button', { name: 'Approve and Execute' })).toBeNull();
    fireEvent.click(within(card).getByRole('button', { name: 'Expand tool' }));
    expect(within(card).getByTestId('unknown-note').textContent).toBe(unknown);
  });

  it('a tool name the model wrote with a hidden character shows it escaped', () => {
    render(<ToolCallDisplay toolCall={call({ name: 'kubectl.execute_local\uFE0F\u202E' })} toolOutput={output({ success: true })} />);
    expect(screen.getByText('🛠 kubectl.execute_local\\uFE0F\\u202E')).toBeTruthy();
  });

  it('a held call says what it waits for, open, with no spinner', () => {
    render(<ToolCallDisplay toolCall={call({ waitsFor: HELD })} />);
    const card = screen.getByTestId('tool-call');
    expect(within(card).getByTestId('held-chip').textContent).toBe('WAITING');
    expect(within(card).getByTestId('held-note').textContent).toBe(HELD);
    expect(within(card).queryByText('Waiting for tool to complete...')).toBeNull();
    expect(within(card).queryByRole('button', { name: 'Expand tool' })).toBeNull();
  });

  it('a search that stopped says so in its header and, first, in its body', () => {
    render(<ToolCallDisplay toolCall={call({ name: 'get_previous_tool_data' })} toolOutput={output(STOPPED_SEARCH)} />);
    const card = screen.getByTestId('tool-call');
    expect(within(card).getByTestId('stopped-chip').textContent).toBe('STOPPED');
    fireEvent.click(within(card).getByRole('button', { name: 'Expand tool' }));
    expect(within(card).getByTestId('stopped-note').textContent).toBe(
      `Stopped before it was done; what it found is partial: ${STOPPED_SEARCH.search_stopped}`,
    );
    expect(within(card).queryByLabelText('Succeeded')).toBeNull();
  });

  it('a result sent as its head alone is loaded whole when the card is opened', async () => {
    fakeCommands({ get_tool_output: () => ({ tool_call_id: 'call_1', result: { success: true, stdout: 'the whole of it' } }) });
    const cut = { size: 22_000_000, note: 'The result is 21.0 MB; only its first 16 KB are shown here.', investigationId: 'inv-1' };
    render(<ToolCallDisplay toolCall={call()} toolOutput={output('{\n  "success": true,\n  "stdout": "the wh', { cut })} />);
    expect(callsOf('get_tool_output')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Expand tool' }));
    expect(await screen.findByText(/the whole of it/)).toBeTruthy();
    expect(callsOf('get_tool_output')).toEqual([{ investigationId: 'inv-1', toolCallId: 'call_1' }]);
    expect(screen.queryByTestId('output-note')).toBeNull();
  });

  it('a whole result that cannot be loaded keeps the head and says why', async () => {
    fakeCommands({ get_tool_output: () => ({ error: 'No output found for tool call: call_1' }) });
    const cut = { size: 22_000_000, note: 'The result is 21.0 MB.', investigationId: 'inv-1' };
    render(<ToolCallDisplay toolCall={call()} toolOutput={output('{"head": 1', { cut })} />);
    fireEvent.click(screen.getByRole('button', { name: 'Expand tool' }));
    expect((await screen.findByTestId('output-note')).textContent).toMatch(/Loading it failed: No output found for tool call: call_1/);
    expect(screen.getByText('{"head": 1')).toBeTruthy();
  });

  it('a load cut by a stopped worker is tried again on "Try again" and when the card is opened again', async () => {
    const answers: Array<() => unknown> = [
      () => Promise.reject('The Worker stopped (killed by signal 9, SIGKILL)'),
      () => Promise.reject('The Worker stopped (killed by signal 9, SIGKILL)'),
      () => ({ tool_call_id: 'call_1', result: { success: true, stdout: 'the whole of it' } }),
    ];
    fakeCommands({ get_tool_output: () => answers[callsOf('get_tool_output').length - 1]() });
    const cut = { size: 22_000_000, note: 'The result is 22.0 MB.', investigationId: 'inv-1' };
    render(<ToolCallDisplay toolCall={call()} toolOutput={output('{"head": 1', { cut })} />);
    fireEvent.click(screen.getByRole('button', { name: 'Expand tool' }));
    await screen.findByRole('button', { name: 'Try again' });
    expect(screen.getByTestId('output-note').textContent).toBe(
      'The result is 22.0 MB. Loading it failed: The Worker stopped (killed by signal 9, SIGKILL)Try again',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
    await screen.findByRole('button', { name: 'Try again' });
    expect(callsOf('get_tool_output')).toHaveLength(2);

    // Closed and opened again: asked again, and the whole result replaces the head.
    fireEvent.click(screen.getByRole('button', { name: 'Collapse tool' }));
    fireEvent.click(screen.getByRole('button', { name: 'Expand tool' }));
    expect(await screen.findByText(/the whole of it/)).toBeTruthy();
    expect(callsOf('get_tool_output')).toHaveLength(3);
    // A loaded result is kept.
    fireEvent.click(screen.getByRole('button', { name: 'Collapse tool' }));
    fireEvent.click(screen.getByRole('button', { name: 'Expand tool' }));
    expect(screen.getByText(/the whole of it/)).toBeTruthy();
    expect(callsOf('get_tool_output')).toHaveLength(3);
  });

  it('a long whole-result load shows its size and the seconds it has taken', async () => {
    vi.useFakeTimers();
    const held = holdCommands();
    const cut = { size: 22_000_000, note: 'The result is 22.0 MB.', investigationId: 'inv-1' };
    render(<ToolCallDisplay toolCall={call()} toolOutput={output('{"head": 1', { cut })} />);
    fireEvent.click(screen.getByRole('button', { name: 'Expand tool' }));
    expect(screen.getByTestId('output-loading').textContent).toBe('Loading the whole result (22.0 MB)... 0 s');
    await act(() => vi.advanceTimersByTimeAsync(12_000));
    expect(screen.getByTestId('output-loading').textContent).toBe('Loading the whole result (22.0 MB)... 12 s');
    await act(async () => held[0].resolve({ tool_call_id: 'call_1', result: { success: true, stdout: 'the whole of it' } }));
    expect(screen.queryByTestId('output-loading')).toBeNull();
    expect(screen.getByText(/the whole of it/)).toBeTruthy();
  });

  it('a card whose output is a chart or a table opens by itself; other outputs stay collapsed', () => {
    const series = {
      success: true,
      data: {
        type: 'TIMESERIES',
        timeseries: { metric_name: 'up', labeled_metric_timeseries: [{ metric_label_values: [], datapoints: [{ timestamp: 1, value: 1 }] }] },
      },
    };
    const { unmount } = render(<ToolCallDisplay toolCall={call({ name: 'grafana.promql_query' })} toolOutput={output(series)} />);
    expect(screen.getByRole('button', { name: 'Collapse tool' })).toBeTruthy();
    unmount();
    render(<ToolCallDisplay toolCall={call()} toolOutput={output({ success: true, stdout: 'pod-a Running' })} />);
    expect(screen.getByRole('button', { name: 'Expand tool' })).toBeTruthy();
  });

  it('a rejected call shows REJECTED once', () => {
    render(<ToolCallDisplay toolCall={call({ approvalStatus: 'rejected' })} toolOutput={output(REJECTED)} />);
    expect(screen.getAllByText('REJECTED')).toHaveLength(1);
  });

  it('badge colours: approved success, timeout warning, others destructive', () => {
    const { rerender } = render(<ToolCallDisplay toolCall={call()} toolOutput={output([{ message: 'ok', morvane_show_error_badge: 'approved' }])} />);
    expect(screen.getByTestId('badge').className).toMatch(/\btext-success\b/);
    rerender(<ToolCallDisplay toolCall={call()} toolOutput={output(TIMED_OUT)} />);
    expect(screen.getByTestId('badge').className).toMatch(/\btext-warning\b/);
    rerender(<ToolCallDisplay toolCall={call()} toolOutput={output(REJECTED)} />);
    expect(screen.getByTestId('badge').className).toMatch(/\btext-destructive\b/);
  });

  it('a completed card is collapsed at first; its header toggles it, the output shows in AUTO', () => {
    render(<ToolCallDisplay toolCall={call()} toolOutput={output({ success: true, stdout: 'pod-a Running' })} />);
    expect(screen.queryByText(/pod-a Running/)).toBeNull();
    fireEvent.click(screen.getByText('🛠 kubectl.execute_local'));
    expect(screen.getByText(/pod-a Running/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'AUTO' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.queryByRole('button', { name: 'TABLE' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Collapse tool' }));
    expect(screen.queryByText(/pod-a Running/)).toBeNull();
  });

  it('a plain list result opens in JSON mode and offers TABLE', () => {
    render(<ToolCallDisplay toolCall={call()} toolOutput={output([{ name: 'a' }, { name: 'b' }])} />);
    fireEvent.click(screen.getByRole('button', { name: 'Expand tool' }));
    expect(screen.getByRole('button', { name: 'JSON' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: 'TABLE' })).toBeTruthy();
  });

  it('a pending approval cannot collapse and shows the note and buttons only with both actions', () => {
    const pending = call({ status: 'pending', approvalStatus: 'pending', requiresApproval: true, approvalId: 'a1' });
    const { rerender } = render(<ToolCallDisplay toolCall={pending} />);
    expect(screen.getByText('This tool call requires approval before execution.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Approve and Execute' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Expand tool' })).toBeNull();
    rerender(<ToolCallDisplay toolCall={pending} onApprove={vi.fn()} onReject={vi.fn()} />);
    expect(screen.getByRole('button', { name: 'Approve and Execute' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Reject' })).toBeTruthy();
    expect(screen.queryByTestId('approval-reason')).toBeNull();
    // The gate's reason, when it gave one, says why the call asks.
    rerender(<ToolCallDisplay toolCall={{ ...pending, approvalReason: 'not a known read' }} />);
    expect(screen.getByTestId('approval-reason').textContent).toBe('Why it asks: not a known read');
  });

  it('approve and reject: busy while running, a failure stays in the card', async () => {
    const pending = call({ status: 'pending', approvalStatus: 'pending', requiresApproval: true, approvalId: 'a1' });
    let finish!: () => void;
    const onApprove = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const onReject = vi.fn(async () => {
      throw new Error('Approval a1 not found or already inactive');
    });
    render(<ToolCallDisplay toolCall={pending} onApprove={onApprove} onReject={onReject} />);

    fireEvent.click(screen.getByRole('button', { name: 'Approve and Execute' }));
    expect(onApprove).toHaveBeenCalledWith('a1', true);
    const [approve, reject] = screen.getAllByRole('button').filter((button) => button.hasAttribute('disabled'));
    expect(approve.textContent).toBe('...');
    fireEvent.click(reject);
    expect(onReject).not.toHaveBeenCalled();
    await act(async () => finish());

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Reject' })));
    expect(onReject).toHaveBeenCalledWith('a1');
    expect(screen.getByRole('alert').textContent).toBe('Failed to reject: Approval a1 not found or already inactive');
    expect(screen.getByTestId('approval-chip').textContent).toBe('PENDING');
  });

  it.each([
    ['', '...'],
    ['   ', '...'],
    ['{"command": "get pods"}', 'command: get pods'],
    ['{"command": "get pods --all-namespaces -o wide", "namespace": "prod"}', 'command: get pods --all-names, namespace: prod'],
    ['{"a": 1, "b": 2, "c": 3}', '3 parameters'],
    ['not json at all', 'not json at all'],
    ['x'.repeat(60), `${'x'.repeat(50)}...`],
  ])('short arguments of %j', (args, expected) => {
    expect(shortArguments(args)).toBe(expected);
  });

  it('the arguments panel shows indented JSON and closes', () => {
    render(<ToolCallDisplay toolCall={call()} />);
    fireEvent.click(screen.getByText('(click to view)'));
    const panel = screen.getByRole('dialog', { name: 'Tool Arguments' });
    expect(within(panel).getByText('{ "command": "get pods" }', { normalizer: (text) => text.replace(/\s+/g, ' ') })).toBeTruthy();
    fireEvent.click(within(panel).getByRole('button', { name: 'Close arguments' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  // What cannot be shown as itself is written as its escape, so the panel
  // shows what the tool receives: read as JSON, the text shown is the call's
  // arguments exactly.
  it.each([
    ['right-to-left override and pop', 'api \u202Etneilc=nur-yrd--\u202C', 'api \\u202Etneilc=nur-yrd--\\u202C'],
    ['marks and isolates', 'a\u200Eb\u200Fc\u2066d\u2069\u061C', 'a\\u200Eb\\u200Fc\\u2066d\\u2069\\u061C'],
    ['embeddings', '\u202A\u202B\u202D', '\\u202A\\u202B\\u202D'],
    ['zero-width and format characters', 'a\u200Bb\u200Dc\u2060d\uFEFFe\u00ADf', 'a\\u200Bb\\u200Dc\\u2060d\\uFEFFe\\u00ADf'],
    ['controls', 'a\u0000b\u001Bc\u007Fd\u0085e\rf', 'a\\u0000b\\u001Bc\\u007Fd\\u0085e\\u000Df'],
    ['spaces other than the blank and separators', 'a\u00A0b\u3000c\u2028d', 'a\\u00A0b\\u3000c\\u2028d'],
    ['blank-looking letters', 'a\u3164b\u2800c', 'a\\u3164b\\u2800c'],
    ['characters past U+FFFF and lone surrogates', 'a\u{E0041}b\uD800c', 'a\\uDB40\\uDC41b\\uD800c'],
    ['ordinary text stays', 'get pods \t\n caf\u00E9 \u65E5\u672C \u{1F642} \\u202E', 'get pods \t\n caf\u00E9 \u65E5\u672C \u{1F642} \\u202E'],
  ])('visible text: %s', (_what, text, expected) => {
    expect(visibleText(text)).toBe(expected);
  });

  it('the panel and the short form show hidden characters escaped, and the panel reads back as the arguments', () => {
    const args = JSON.stringify({ command: 'delete deployment api \u202Etneilc=nur-yrd--\u202C', note: 'x\u200By' });
    const shown = prettyArguments(args);
    expect(shown).toContain('delete deployment api \\u202Etneilc=nur-yrd--\\u202C');
    expect(shown).not.toMatch(/[\u200B\u202C\u202E]/u);
    expect(JSON.parse(shown)).toEqual(JSON.parse(args));
    expect(prettyArguments('not json \u2066')).toBe('not json \\u2066');
    expect(shortArguments(JSON.stringify({ command: 'get \u202Eab', note: 'x\u200By' }))).toBe('command: get \\u202Eab, note: x\\u200By');

    render(<ToolCallDisplay toolCall={call({ arguments: args, status: 'pending', approvalStatus: 'pending', requiresApproval: true, approvalId: 'a1' })} onApprove={vi.fn()} onReject={vi.fn()} />);
    expect(screen.getByText('command: delete deployment ap, note: x\\u200By')).toBeTruthy();
    fireEvent.click(screen.getByText('(click to view)'));
    const panel = screen.getByRole('dialog', { name: 'Tool Arguments' });
    expect(panel.querySelector('pre')?.textContent).toBe(shown);
  });

  it('a failing output view is caught; a failing mode offers the way back to AUTO', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<ToolCallDisplay toolCall={call()} toolOutput={output({ explode: 'bad value' })} />);
    fireEvent.click(screen.getByRole('button', { name: 'Expand tool' }));
    expect(screen.getByRole('alert').textContent).toBe('Error rendering tool outputbad valueTry again');

    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    fireEvent.click(screen.getByRole('button', { name: 'JSON' }));
    expect(screen.getByRole('alert').textContent).toBe('Error rendering json viewbad valueSwitch to AUTO view');
    fireEvent.click(screen.getByRole('button', { name: 'Switch to AUTO view' }));
    expect(screen.getByRole('alert').textContent).toContain('Error rendering tool output');
  });
});

// ---------------------------------------------------------------------------

const text = (delta: string, timestamp: number): SequenceEntry => ({
  type: 'text',
  id: `text_${timestamp}`,
  timestamp,
  data: { delta, accumulatedLength: 0 },
});
const callEntry = (toolCall: ToolCall, timestamp: number): SequenceEntry => ({
  type: 'function_call',
  id: toolCall.id,
  timestamp,
  data: { toolCall },
});

function aiMessage(extra: Partial<ChatMessage>): ChatMessage {
  return { id: 'ai_1', content: '', sender: 'ai', timestamp: new Date(2026, 0, 2, 3, 4, 5), ...extra };
}

describe('message view', () => {
  const first = call();
  const second = call({ id: 'fc_kubectl.execute_local_2', call_id: 'call_2', arguments: '{"command": "describe pod web-1"}' });
  const sequence = [
    text('Looking ', 1),
    text('around.', 1),
    callEntry(first, 2),
    callEntry(first, 3),
    text('  ', 4),
    callEntry(second, 5),
    text(' Done.', 7),
    text('All **good**.', 6),
  ];

  it('interleaves text and cards by event time, one card per call, footer after the last text', () => {
    render(
      <AiMessageContent
        message={aiMessage({ content: 'Looking around.All good.', toolCalls: [first, second], toolOutputs: [output({ success: true })], eventSequence: sequence })}
      />,
    );
    const blocks = screen.getByTestId('ai-message').children;
    expect([...blocks].map((block) => block.getAttribute('data-testid'))).toEqual(['text-block', 'tool-call', 'tool-call', 'text-block']);
    expect(blocks[0].textContent).toContain('Looking around.');
    expect(blocks[3].querySelector('p')?.textContent).toBe('All good. Done.');
    expect(within(blocks[1] as HTMLElement).getByLabelText('Succeeded')).toBeTruthy();
    expect(within(blocks[2] as HTMLElement).queryByLabelText('Succeeded')).toBeNull();
    expect(screen.getAllByTestId('message-footer')).toHaveLength(1);
    expect(blocks[3].contains(screen.getByTestId('message-footer'))).toBe(true);
  });

  it('copies the answer after the last call, else all text', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(<AiMessageContent message={aiMessage({ eventSequence: sequence, toolCalls: [first, second] })} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy as markdown' })));
    expect(writeText).toHaveBeenCalledWith('All **good**. Done.');
    expect(screen.getByRole('button', { name: 'Copied!' })).toBeTruthy();

    expect(answerText(aiMessage({ eventSequence: [text('Before', 1), callEntry(first, 2), text(' ', 3)] }))).toBe('Before');
    expect(answerText(aiMessage({ content: '  stored answer \n' }))).toBe('stored answer');
  });

  it('a loaded message shows its content, then its calls with outputs matched by call id', () => {
    const loaded = call({ id: 'call_9', call_id: 'call_9', approvalStatus: 'approved', requiresApproval: true });
    render(
      <AiMessageContent
        message={aiMessage({
          content: 'Stored answer',
          toolCalls: [loaded],
          toolOutputs: [output([{ message: 'Tool execution was approved by user', morvane_show_error_badge: 'approved' }], { toolCallId: 'call_9' })],
          metadata: { tokens_consumed: 1_250_000 },
        })}
      />,
    );
    expect(screen.getByTestId('approval-chip').textContent).toBe('APPROVED');
    // The badge that repeats the decision is not shown a second time.
    expect(screen.queryByTestId('badge')).toBeNull();
    expect(screen.getByTestId('message-footer').textContent).toContain('• 1.3M tokens');
  });

  it.each([
    [950, '950'],
    [1_499, '1k'],
    [35_600, '36k'],
    [1_000_000, '1M'],
    [2_450_000, '2.5M'],
  ])('token count %d reads %s', (count, expected) => {
    expect(formatTokens(count)).toBe(expected);
  });

  it('renders markdown without raw HTML and opens only web links', () => {
    // The tests run as the page served to a browser, which opens links itself.
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    render(
      <AiMessageContent
        message={aiMessage({
          content:
            '# Title\n\n<img src=x onerror="alert(1)"><script>alert(2)</script>\n\n| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n- [x] done\n\n[site](https://example.com/x) [bad](javascript:alert(3)) ![pic](https://example.com/p.png)',
        })}
      />,
    );
    const markdown = screen.getByTestId('markdown');
    expect(markdown.querySelector('img, script')).toBeNull();
    expect(markdown.querySelector('h1')?.textContent).toBe('Title');
    expect(markdown.querySelector('table del')?.textContent).toBe('2');
    expect(markdown.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(screen.getByText('[pic]')).toBeTruthy();

    fireEvent.click(screen.getByText('site'));
    expect(open.mock.calls).toEqual([['https://example.com/x', '_blank', 'noopener,noreferrer']]);
    const bad = screen.getByText('bad');
    expect(bad.getAttribute('href')).toBeNull();
    fireEvent.click(bad);
    expect(open).toHaveBeenCalledTimes(1);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('while streaming: a cursor, no footer', () => {
    const { container } = render(<AiMessageContent message={aiMessage({ isStreaming: true, eventSequence: [text('So far', 1)] })} />);
    expect(screen.queryByTestId('message-footer')).toBeNull();
    expect(container.querySelector('.animate-pulse')).not.toBeNull();
  });
});
