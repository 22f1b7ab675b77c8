// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { attachedFromMetadata } from './pages/attached';
import { groupMessages } from './pages/InvestigationDetailPage';
import { parseStoredTime, processConversationData } from './conversation';

const kubectlCall = (id: string, command: string) => ({
  id,
  type: 'function',
  function: { name: 'kubectl_execute_local', arguments: JSON.stringify({ command }) },
});

describe('stored conversation to messages', () => {
  const record = {
    id: 12,
    created_at: '2026-03-04T05:06:07',
    metadata: {
      title: 'Pods',
      images: ['image_uploads/from-record.png'],
      pending_tool_calls: [
        { approval_id: 'ap-1', tool_call_id: 'call_del', tool_name: 'kubectl_execute_local', status: 'pending' },
        { approval_id: 'ap-0', tool_call_id: 'call_old', tool_name: 'kubectl_execute_local', status: 'pending' },
      ],
    },
    full_conversation: JSON.stringify([
      { role: 'user', content: 'Restart web-1' },
      { role: 'assistant', content: 'Looking.', tool_calls: [kubectlCall('call_old', 'delete pod web-0'), kubectlCall('call_get', 'get pods')] },
      { role: 'tool', tool_call_id: 'call_get', content: '{"success": true, "stdout": "ok"}' },
      {
        role: 'tool',
        tool_call_id: 'call_old',
        content: JSON.stringify([{ message: 'Tool execution was approved by user', morvane_show_error_badge: 'approved' }]),
      },
      { role: 'user', content: [{ type: 'text', text: 'Now delete it' }] },
      { role: 'assistant', content: '', tool_calls: [kubectlCall('call_get', 'get pods'), kubectlCall('call_del', 'delete pod web-1')] },
    ]),
  };

  it('rebuilds calls, outputs, approvals and the waiting call', () => {
    const messages = processConversationData([{ id: 11, created_at: '2026-03-04T05:00:00', full_conversation: '[]' }, record]);
    expect(messages.map((message) => [message.id, message.sender, message.content])).toEqual([
      ['loaded_0', 'user', 'Restart web-1'],
      ['loaded_1', 'ai', 'Looking.'],
      ['loaded_4', 'user', 'Now delete it'],
      ['loaded_5', 'ai', ''],
    ]);
    expect(messages.every((message) => message.explorer_chat_id === 12)).toBe(true);
    expect(messages.map((message) => message.isLastMessage)).toEqual([false, false, false, true]);
    // Each turn keeps the time of its own record.
    expect(messages.map((message) => message.timestamp.toISOString())).toEqual([
      '2026-03-04T05:00:00.000Z',
      '2026-03-04T05:00:00.000Z',
      '2026-03-04T05:06:07.000Z',
      '2026-03-04T05:06:07.000Z',
    ]);

    const [old, get] = messages[1].toolCalls!;
    expect(old).toMatchObject({ id: 'call_old', name: 'kubectl.execute_local', status: 'complete', approvalStatus: 'approved', requiresApproval: true });
    expect(get).toMatchObject({ id: 'call_get', status: 'complete' });
    expect(messages[1].toolOutputs!.map((output) => [output.id, output.toolCallId, output.toolName])).toEqual([
      ['output_2', 'call_get', 'kubectl.execute_local'],
      ['output_3', 'call_old', 'kubectl.execute_local'],
    ]);
    expect(messages[1].toolOutputs![0].result).toEqual({ success: true, stdout: 'ok' });

    // The repeated call id is dropped; the unanswered write waits with its approval.
    expect(messages[3].toolCalls).toEqual([
      {
        id: 'call_del',
        call_id: 'call_del',
        name: 'kubectl.execute_local',
        arguments: '{"command":"delete pod web-1"}',
        status: 'pending',
        requiresApproval: true,
        approvalId: 'ap-1',
        approvalStatus: 'pending',
      },
    ]);
    // Only the last user message takes the record's images.
    expect(messages[0].images).toEqual([]);
    expect(messages[2].images).toEqual(['image_uploads/from-record.png']);
  });

  it('a call held back by a waiting decision says so after a reload, until it is answered', () => {
    const turn = {
      role: 'assistant',
      content: '',
      tool_calls: [
        { id: 'call_w', type: 'function', function: { name: 'kubectl_execute_local', arguments: '{"command": "delete pod web-1"}' } },
        { id: 'call_r', type: 'function', function: { name: 'kubectl_execute_local', arguments: '{"command": "get pods"}' } },
      ],
    };
    const message = 'Not run yet: it waits for your decision on kubectl.execute_local in the same turn.';
    const paused = {
      id: 1,
      created_at: '2026-03-04T05:06:07',
      metadata: {
        pending_tool_calls: [
          { approval_id: 'ap-1', tool_call_id: 'call_w', tool_name: 'kubectl_execute_local', tool_args: '{}', status: 'pending', reason: 'a write' },
        ],
        held_tool_calls: [{ tool_call_id: 'call_r', tool_name: 'kubectl_execute_local', tool_args: '{"command": "get pods"}', message }],
      },
      full_conversation: [{ role: 'user', content: 'Delete web-1' }, turn],
    };
    const [write, read] = processConversationData([paused])[1].toolCalls!;
    expect(write).toMatchObject({ id: 'call_w', approvalStatus: 'pending', approvalReason: 'a write' });
    expect(write.waitsFor).toBeUndefined();
    expect(read).toMatchObject({ id: 'call_r', status: 'complete', waitsFor: message });

    // Approved, and waiting to be run (a Worker stopped before it ran it):
    // the card says so and asks no more.
    const approved = { ...paused, metadata: { ...paused.metadata, pending_tool_executions: [paused.metadata.pending_tool_calls[0]] } };
    expect(processConversationData([approved])[1].toolCalls![0]).toMatchObject({ id: 'call_w', approvalId: 'ap-1', approvalStatus: 'approved' });

    // Answered (run or told as not run): the result is what the card shows.
    const answered = { ...paused, full_conversation: [...paused.full_conversation, { role: 'tool', tool_call_id: 'call_r', content: '{"success": true}' }] };
    expect(processConversationData([answered])[1].toolCalls![1].waitsFor).toBeUndefined();
  });

  it('keeps a long result the worker cut as its head, to be fetched whole when its card opens', () => {
    const note = 'The result is 20.0 MB; only its first 16 KB are shown here. Open the tool call to load it whole.';
    const [message] = processConversationData([
      {
        investigation_id: 'inv-7',
        full_conversation: [
          { role: 'assistant', content: '', tool_calls: [kubectlCall('call_big', 'get pods -A')] },
          { role: 'tool', tool_call_id: 'call_big', content: '{"success": true, "stdout": "NAME', truncated: true, size: 20_971_520, note },
          { role: 'tool', tool_call_id: 'call_small', content: '{"success": true}' },
        ],
      },
    ]);
    expect(message.toolOutputs).toEqual([
      {
        id: 'output_1',
        toolCallId: 'call_big',
        result: '{"success": true, "stdout": "NAME',
        isError: false,
        toolName: 'kubectl.execute_local',
        cut: { size: 20_971_520, note, investigationId: 'inv-7' },
      },
    ]);
  });

  it.each([['not json'], [[{ full_conversation: '{oops' }]], [[{ full_conversation: { not: 'a list' } }]], [[]]])('gives no messages for %j', (records) => {
    expect(processConversationData(records)).toEqual([]);
  });

  it('shows a turn cut short by a stopped Worker with what had streamed, and each turn at its own time', () => {
    const messages = processConversationData([
      {
        id: 1,
        created_at: '2026-03-04T05:00:00',
        full_conversation: [
          { role: 'user', content: 'How is the disk?' },
          { role: 'assistant', content: 'The disk is filling', interrupted: 'The Worker stopped before this answer was finished.' },
        ],
      },
      {
        id: 2,
        created_at: '2026-03-04T05:10:00',
        full_conversation: [
          { role: 'user', content: 'How is the disk?' },
          { role: 'assistant', content: 'The disk is filling', interrupted: 'The Worker stopped before this answer was finished.' },
          { role: 'user', content: 'And now?' },
          { role: 'assistant', content: 'Fine.' },
        ],
      },
    ]);
    expect(messages.map((message) => [message.content, message.streamError, message.timestamp.toISOString()])).toEqual([
      ['How is the disk?', undefined, '2026-03-04T05:00:00.000Z'],
      ['The disk is filling', 'The Worker stopped before this answer was finished.', '2026-03-04T05:00:00.000Z'],
      ['And now?', undefined, '2026-03-04T05:10:00.000Z'],
      ['Fine.', undefined, '2026-03-04T05:10:00.000Z'],
    ]);
  });

  it('reads images from message metadata or image parts', () => {
    const [fromMetadata, fromParts] = processConversationData([
      {
        full_conversation: [
          { role: 'user', content: 'a', metadata: { images: ['image_uploads/a.png'], image_base64_data: [{ data: 'QUFB', mime_type: 'image/png' }, 'QkJC'] } },
          {
            role: 'user',
            content: [
              { type: 'text', text: 'b' },
              { type: 'image_url', image_url: { url: 'data:image/png;base64,Q0ND' } },
              { type: 'image_url', image_url: { url: 'image_uploads/b.jpg' } },
              { type: 'image_url', image_url: { url: 'https://example.com/c.png' } },
            ],
          },
        ],
      },
    ]);
    expect([fromMetadata.images, fromMetadata.imageBase64Data]).toEqual([['image_uploads/a.png'], ['QUFB', 'QkJC']]);
    expect([fromParts.content, fromParts.images, fromParts.imageBase64Data]).toEqual(['b', ['image_uploads/b.jpg'], ['Q0ND']]);
  });

  it.each([
    ['2026-03-04T05:06:07', '2026-03-04T05:06:07.000Z'],
    ['2026-03-04 05:06:07.5', '2026-03-04T05:06:07.500Z'],
    ['2026-03-04T05:06:07Z', '2026-03-04T05:06:07.000Z'],
    ['2026-03-04T05:06:07+02:00', '2026-03-04T03:06:07.000Z'],
    ['2026-03-04T05:06:07+0200', '2026-03-04T03:06:07.000Z'],
  ])('stored time %s', (text, iso) => {
    expect(parseStoredTime(text).toISOString()).toBe(iso);
  });
});

describe('page data', () => {
  it('builds attached lists from metadata', () => {
    expect(attachedFromMetadata({ alert_ids: ['a1'], service_ids: ['api'], runbook_ids: [7], issue_ids: ['i-1'], resource_names: ['db', 'q'], resource_types: ['postgres'] })).toEqual({
      attachedAlerts: [{ raw_alert_id: 'a1', text: 'Alert a1', title: 'Alert a1' }],
      attachedServices: [{ id: 'api', name: 'api', service_name: 'api' }],
      attachedRunbooks: [{ id: 7, name: 'Runbook 7' }],
      attachedIssues: [{ id: 'i-1', title: 'Issue i-1', status: 'open' }],
      attachedResources: [
        { doc_type: 'postgres', name: 'db' },
        { doc_type: 'resource', name: 'q' },
      ],
    });
    expect(attachedFromMetadata({ resources: [{ name: 'x' }, { doc_type: 'k8s', name: 'y' }, { doc_type: 'none' }], resource_names: ['ignored'] }).attachedResources).toEqual([
      { doc_type: 'resource', name: 'x' },
      { doc_type: 'k8s', name: 'y' },
    ]);
    expect(attachedFromMetadata(null).attachedAlerts).toEqual([]);
  });

  it('groups messages by stored record in order of first appearance', () => {
    const at = new Date();
    const groups = groupMessages([
      { id: 'u1', sender: 'user', content: 'q1', timestamp: at, explorer_chat_id: 1 },
      { id: 'a1', sender: 'ai', content: 'r1', timestamp: at, explorer_chat_id: 1 },
      { id: 'u2', sender: 'user', content: 'q2', timestamp: at },
      { id: 'u3', sender: 'user', content: 'q3', timestamp: at, explorer_chat_id: 1 },
      { id: 'a2', sender: 'ai', content: 'r2', timestamp: at },
    ]);
    expect(groups.map((group) => [group.header?.id ?? null, group.rest.map((message) => message.id)])).toEqual([
      ['u1', ['a1', 'u3']],
      ['u2', []],
      [null, ['a2']],
    ]);
  });
});
