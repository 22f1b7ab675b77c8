// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { eventOf, frames, moveBefore, rewrite } from '../__fixtures__/frames';
import { applyChunk, closingContent, createStreamState, mergeOutputChunk, NO_RESPONSE_TEXT, type StreamState } from './streamModel';

function replay(list: string[], state: StreamState = createStreamState()) {
  const results = list.map((frame, index) => applyChunk(state, frame, 1000 + index));
  return { state, results };
}

describe('replaying recorded runs', () => {
  it('builds a plain answer and takes the id from the start event', () => {
    const { state, results } = replay(frames.plainAnswer);
    expect(state.text).toBe('The disk is **fine** ✅');
    expect(state.investigationId).toBe(eventOf(frames.plainAnswer[0]).investigation_id);
    expect(state.toolCalls).toEqual([]);
    expect(state.sequence.map((entry) => entry.type)).toEqual(['text', 'text', 'text']);
    expect(state.sequence.map((entry) => entry.type === 'text' && entry.data.accumulatedLength)).toEqual([9, 20, 22]);
    expect(results.at(-1)).toEqual({ update: 'none', done: true });
  });

  it('builds a tool loop: one call for both announcements, its output and the text around it', () => {
    const { state } = replay(frames.toolLoop);
    expect(state.toolCalls).toHaveLength(1);
    expect(state.toolCalls[0]).toMatchObject({
      id: 'fc_kubectl.execute_local_1',
      call_id: 'call_get',
      name: 'kubectl.execute_local',
      arguments: '{\n  "command": "get pods"\n}',
      status: 'complete',
    });
    expect(state.toolOutputs).toHaveLength(1);
    expect(state.toolOutputs[0]).toMatchObject({ toolCallId: 'call_get', toolName: 'kubectl.execute_local', isError: false });
    expect(state.toolOutputs[0].result).toMatchObject({ success: true, stdout: 'ok\n' });
    expect(state.sequence.map((entry) => entry.type)).toEqual([
      'text',
      'function_call',
      'function_call',
      'tool_output',
      'text',
      'text',
    ]);
    expect(state.text).toBe('Checking the pods.All pods are running.');
  });

  it('the resume of an approved call builds its output without an "added" event', () => {
    const { state } = replay(frames.approvedResume);
    expect(state.toolCalls).toMatchObject([{ id: 'fc_kubectl.execute_local_approved_1', call_id: 'call_del', status: 'complete' }]);
    expect(state.toolOutputs).toHaveLength(1);
    expect(state.toolOutputs[0].result).toMatchObject({ success: true });
    expect(state.sequence.filter((entry) => entry.type === 'tool_output')).toEqual([]);
    expect(state.text).toBe('Deleted web-1.');
  });
});

describe('approval matching', () => {
  const approval = eventOf(frames.approvalPause.find((frame) => eventOf(frame).type === 'approval_required')!);
  const pendingCall = { id: 'fc_kubectl.execute_local_1', requiresApproval: true, approvalId: approval.approval_id, approvalStatus: 'pending' };

  it.each([
    ['after the announcement (as recorded)', frames.approvalPause],
    ['before the announcement, by call id', moveBefore(frames.approvalPause, 'approval_required', 'response.output_item.added')],
    [
      'before the announcement, by name and arguments',
      rewrite(moveBefore(frames.approvalPause, 'approval_required', 'response.output_item.added'), 'approval_required', (event) => {
        const { tool_call_id: _dropped, ...rest } = event;
        return rest;
      }),
    ],
    [
      'after the announcement, by name (after the last dot) and arguments',
      rewrite(frames.approvalPause, 'approval_required', (event) => ({ ...event, tool_call_id: 'other', tool_name: 'k8s.execute_local' })),
    ],
  ])('%s', (_name, list) => {
    const { state } = replay(list);
    expect(state.toolCalls).toMatchObject([pendingCall]);
    expect(state.unmatchedApprovals).toEqual([]);
  });

  it.each([
    ['matched at once', frames.approvalPause],
    ['matched when the call is announced', moveBefore(frames.approvalPause, 'approval_required', 'response.output_item.added')],
  ])('the reason the gate gave reaches the call (%s)', (_name, list) => {
    const reason = 'the sandbox for unasked commands cannot start here: no bwrap';
    const { state } = replay(rewrite(list, 'approval_required', (event) => ({ ...event, reason })));
    expect(state.toolCalls).toMatchObject([{ ...pendingCall, approvalReason: reason }]);
  });

  it('a call held back with the one that asks says what it waits for', () => {
    const held = {
      type: 'tool_call_waiting',
      tool_call_id: 'call_read',
      tool_name: 'kubectl.execute_local',
      waits_for: [{ approval_id: approval.approval_id, tool_call_id: 'call_del', tool_name: 'kubectl.execute_local' }],
      message: 'Not run yet: it waits for your decision on kubectl.execute_local in the same turn.',
    };
    const announce = [
      `data: ${JSON.stringify({ type: 'response.output_item.added', output_index: 2, item: { type: 'function_call', id: 'fc_read_2', call_id: 'call_read', name: 'kubectl.execute_local', arguments: '' } })}\n\n`,
      `data: ${JSON.stringify(held)}\n\n`,
      `data: ${JSON.stringify({ ...held, tool_call_id: 'call_unknown' })}\n\n`,
    ];
    const { state } = replay([...frames.approvalPause.slice(0, -1), ...announce, frames.approvalPause.at(-1)!]);
    expect(state.toolCalls.find((call) => call.call_id === 'call_read')).toMatchObject({ status: 'complete', waitsFor: held.message });
    expect(state.toolCalls.filter((call) => call.waitsFor !== undefined)).toHaveLength(1);
  });

  it('a request for other arguments stays unmatched, and a follow-up request with no announcement waits', () => {
    const other = rewrite(frames.approvalPause, 'approval_required', (event) => ({
      ...event,
      tool_call_id: 'other',
      tool_args: '{"command": "delete pod web-9"}',
    }));
    expect(replay(other).state.toolCalls[0].requiresApproval).toBeUndefined();

    // A later turn that asks announces its call first: the call gets its own
    // card beside the earlier turn's, and the request finds it.
    const { state } = replay(frames.followUpApproval);
    expect(state.toolCalls.map((call) => [call.call_id, call.requiresApproval])).toEqual([
      ['call_look', undefined],
      ['call_late', true],
    ]);
    expect(state.unmatchedApprovals).toEqual([]);

    // Without the announcement, the request waits for its call.
    const unannounced = frames.followUpApproval.filter((frame) => {
      const event = eventOf(frame);
      const item = event.item as { call_id?: string } | undefined;
      return item?.call_id !== 'call_late' && !String(event.item_id ?? '').includes('_t2_');
    });
    const waiting = replay(unannounced).state;
    expect(waiting.toolCalls.map((call) => call.requiresApproval)).toEqual([undefined]);
    expect(waiting.unmatchedApprovals).toMatchObject([{ tool_call_id: 'call_late', tool_name: 'kubectl.execute_local' }]);
  });
});

describe('chunk handling', () => {
  it('an error event records its text, later lines of the chunk still count', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { state, results } = replay(frames.providerError);
    expect(state.error).toMatch(/^OpenAI API error 401/);
    expect(results.at(-1)?.update).toBe('now');
    expect(closingContent(state, '')).toBe('');
    expect(error).toHaveBeenCalledWith('Failed to parse chunk:', expect.any(Error));

    const bare = createStreamState();
    applyChunk(bare, 'data: {"type": "error"}\n\ndata: {"type": "response.text.delta", "delta": "after"}\n\n');
    expect(bare.error).toBe('Unknown error from investigation agent');
    expect(bare.text).toBe('after');
  });

  it('a line that is not JSON ends its chunk; blank and other lines are skipped', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const state = createStreamState();
    applyChunk(state, ': comment\n\ndata: {"type": "heartbeat"}\n\ndata: {"type": "response.text.delta", "delta": "a"}\n\ndata: {oops\n\ndata: {"type": "response.text.delta", "delta": "b"}\n\n');
    expect(state.text).toBe('a');
  });

  it('response.done ends the chunk and supplies a missing id', () => {
    const state = createStreamState();
    const result = applyChunk(state, 'data: {"type": "response.done", "investigation_id": "inv-1"}\n\ndata: {"type": "response.text.delta", "delta": "late"}\n\n');
    expect(result.done).toBe(true);
    expect(state.investigationId).toBe('inv-1');
    expect(state.text).toBe('');
    expect(closingContent(state, '')).toBe(NO_RESPONSE_TEXT);
    expect(closingContent(state, 'kept')).toBe('kept');
  });

  it.each([
    [undefined, '{"a": 1}', { a: 1 }],
    [{ a: 1, b: 2 }, '{"b": 3, "c": 4}', { a: 1, b: 3, c: 4 }],
    [undefined, '{"error": "boom"}', { error: 'boom' }],
    [undefined, 'plain text', 'plain text'],
    ['so far', ' and more', 'so far and more'],
    [{ a: 1 }, ' tail', '{"a":1} tail'],
  ])('output chunk %j + %j', (result, chunk, expected) => {
    expect(mergeOutputChunk(result, chunk)).toEqual(expected);
  });

  it('a started tool runs until its result comes', () => {
    const state = createStreamState();
    applyChunk(state, 'data: {"type": "response.tool_output.added", "tool_call_id": "c1", "tool_name": "kubectl"}\n\n');
    expect(state.toolOutputs[0]).toMatchObject({ running: true, result: undefined });
    applyChunk(state, 'data: {"type": "response.tool_output.chunk", "tool_call_id": "c1", "chunk": "{\\"ok\\": true}"}\n\n');
    expect(state.toolOutputs[0]).toMatchObject({ running: false, result: { ok: true } });
    // An announcement that carries the result (a resumed call's) is no run to wait for.
    applyChunk(state, 'data: {"type": "response.tool_output.added", "tool_call_id": "c2", "output": {"ok": true}}\n\n');
    expect(state.toolOutputs[1]).toMatchObject({ running: false });
  });

  it('two output chunks of one call merge into one result object', () => {
    const state = createStreamState();
    applyChunk(state, 'data: {"type": "response.tool_output.chunk", "tool_call_id": "c1", "chunk": "{\\"rows\\": 1}"}\n\n');
    applyChunk(state, 'data: {"type": "response.tool_output.chunk", "tool_call_id": "c1", "chunk": "{\\"more\\": true}"}\n\n');
    expect(state.toolOutputs).toHaveLength(1);
    expect(state.toolOutputs[0]).toMatchObject({ toolName: 'unknown', result: { rows: 1, more: true } });
  });

  it('a chunk that carries only the head of a long result keeps it as text with what was cut', () => {
    const state = createStreamState();
    applyChunk(state, 'data: {"type": "investigation.started", "investigation_id": "inv-7"}\n\n');
    applyChunk(
      state,
      'data: {"type": "response.tool_output.chunk", "tool_call_id": "c1", "chunk": "{\\n  \\"rows\\": [", "truncated": true, "size": 22000000, "note": "The result is 21.0 MB."}\n\n',
    );
    expect(state.toolOutputs[0]).toMatchObject({
      result: '{\n  "rows": [',
      cut: { size: 22000000, note: 'The result is 21.0 MB.', investigationId: 'inv-7' },
    });
  });
});
