import { act, fireEvent, screen, within } from '@testing-library/react';
import { Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createAppStore } from '../../app/store';
import { resetToasts } from '../../kit/toast';
import { emit, listen } from '../../platform';
import { callsOf, fakeCommands, type CommandHandler } from '../../test/fakeShell';
import { renderWithProviders } from '../../test/render';
import { updateLLMSettings } from '../../settings';
import { frames } from '../__fixtures__/frames';
import { InvestigationPage } from '../InvestigationPage';
import { cutInMiddle } from './DetailsPanel';

vi.mock('../../platform', async (original) => (await import('../../test/fakeShell')).fakePlatform(original));

let chunkListeners: Array<(payload: unknown) => void>;

function renderAt(path: string, apiKey = 'sk-test') {
  const { store } = createAppStore();
  store.dispatch(updateLLMSettings({ provider: 'openai', apiKey }));
  renderWithProviders(
    <Routes>
      <Route path="/investigations" element={<InvestigationPage />} />
      <Route path="/investigations/:id" element={<InvestigationPage />} />
    </Routes>,
    { store, path },
  );
}

/** Lets pending promises and the timers due within `ms` run. */
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

const PAUSED_RECORD = {
  id: 3,
  investigation_id: 'inv-1',
  created_at: '2026-03-04T05:06:07',
  user_message: 'Delete web-1',
  metadata: {
    alert_ids: ['CHK-4312-web-1'],
    pending_tool_calls: [{ approval_id: 'ap-1', tool_call_id: 'call_del', tool_name: 'kubectl_execute_local', tool_args: '{}', status: 'pending' }],
  },
  full_conversation: [
    { role: 'user', content: 'Delete web-1' },
    {
      role: 'assistant',
      content: '',
      tool_calls: [{ id: 'call_del', type: 'function', function: { name: 'kubectl_execute_local', arguments: '{"command": "delete pod web-1"}' } }],
    },
  ],
};

beforeEach(() => {
  vi.useFakeTimers();
  chunkListeners = [];
  vi.mocked(listen).mockImplementation(async (event, callback) => {
    if (event === 'investigation-chunk') chunkListeners.push(callback as (payload: unknown) => void);
    return async () => {};
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  act(() => resetToasts());
  vi.useRealTimers();
});

describe('a chip cut in the middle', () => {
  it.each([
    ['fits whole', 'Alert CHK-4312', 20, 'Alert CHK-4312'],
    ['keeps both ends', 'Alert CHK-4312-web-1-disk-full', 16, 'Alert CH…sk-full'],
    ['counts characters, not code units', '🔔 abcdefghij', 7, '🔔 a…hij'],
  ])('%s', (_name, text, max, shown) => {
    expect(cutInMiddle(text, max)).toBe(shown);
    expect(Array.from(cutInMiddle(text, max)).length).toBeLessThanOrEqual(max);
  });
});

describe('investigation page', () => {
  function pausedShell(decision: CommandHandler) {
    fakeCommands({
      get_investigation: () => PAUSED_RECORD,
      get_investigation_conversation: () => [PAUSED_RECORD],
      approve_tool_call: decision,
      reject_tool_call: decision,
      investigation_agent_stream: () => new Promise(() => {}),
    });
  }

  it.each([
    ['Approve and Execute', 'approve_tool_call', 'APPROVED'],
    ['Reject', 'reject_tool_call', 'REJECTED'],
  ])('"%s" decides through %s, marks the call %s and resumes 300 ms later', async (button, cmd, chip) => {
    pausedShell(() => ({ success: true }));
    renderAt('/investigations/inv-1');
    await settle();
    const card = screen.getByTestId('tool-call');
    expect(within(card).getByTestId('approval-chip').textContent).toBe('PENDING');
    // The chip names its alert by its whole id.
    const alertChip = within(screen.getByTestId('attached-alerts')).getByText('🔔 Alert CHK-4312-web-1');
    expect(alertChip.getAttribute('title')).toBe('Alert CHK-4312-web-1');

    fireEvent.click(within(card).getByRole('button', { name: button }));
    await settle();
    expect(callsOf(cmd)).toEqual([{ approvalId: 'ap-1', accountId: null, actorId: null }]);
    expect(within(screen.getByTestId('tool-call')).getByTestId('approval-chip').textContent).toBe(chip);
    await settle(299);
    expect(callsOf('investigation_agent_stream')).toEqual([]);
    await settle(1);
    expect(callsOf('investigation_agent_stream')).toMatchObject([{ message: '', investigationId: 'inv-1', history: expect.any(Array) }]);
  });

  it.each([
    ['a failed call', () => Promise.reject('Worker is not running')],
    ['an error answer', () => ({ error: 'Approval ap-1 not found or already inactive' })],
  ])('%s leaves the call pending, shows the failure in the card and does not resume', async (_name, decision) => {
    pausedShell(decision);
    renderAt('/investigations/inv-1');
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Approve and Execute' }));
    await settle(1000);
    expect(screen.getByRole('alert').textContent).toMatch(/^Failed to approve: (Worker is not running|Approval ap-1 not found or already inactive)$/);
    expect(screen.getByTestId('approval-chip').textContent).toBe('PENDING');
    expect(callsOf('investigation_agent_stream')).toEqual([]);
  });

  it('"Execute" in the executions panel clears it and resumes at once', async () => {
    const record = {
      ...PAUSED_RECORD,
      metadata: { pending_tool_executions: [{ approval_id: 'ap-1', tool_name: 'kubectl_execute_local', tool_args: '{"command": "delete pod web-1"}' }] },
      full_conversation: [{ role: 'user', content: 'Delete web-1' }],
    };
    fakeCommands({
      get_investigation: () => record,
      get_investigation_conversation: () => [record],
      investigation_agent_stream: () => new Promise(() => {}),
    });
    renderAt('/investigations/inv-1');
    await settle();
    const panel = screen.getByTestId('executions-panel');
    expect(within(panel).getByText('command: delete pod web-1')).toBeTruthy();
    fireEvent.click(within(panel).getByRole('button', { name: 'Execute' }));
    await settle();
    expect(screen.queryByTestId('executions-panel')).toBeNull();
    expect(callsOf('investigation_agent_stream')).toMatchObject([{ message: '', investigationId: 'inv-1' }]);
  });

  it('an id the store does not hold shows the error and the way back', async () => {
    fakeCommands({ get_investigation: () => null });
    renderAt('/investigations/missing');
    await settle();
    expect(screen.getByText('Investigation not found')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Back to Investigations' }));
    await settle();
    expect(screen.getByTestId('where').textContent).toBe('/investigations');
    expect(screen.getByText('Start a New Investigation')).toBeTruthy();
  });
});

describe('new investigation page', () => {
  it.each([
    {
      name: 'a file that is no image',
      file: () => new File(['%PDF'], 'report.pdf', { type: 'application/pdf' }),
      text: 'report.pdf: This file type is not allowed. Only image files are accepted.',
    },
    {
      name: 'a 12 MiB PNG',
      file: () => {
        const file = new File(['png'], 'huge.png', { type: 'image/png' });
        Object.defineProperty(file, 'size', { value: 12 * 1024 * 1024 });
        return file;
      },
      text: 'huge.png: File size 12.00MB exceeds the maximum allowed size of 10.00MB',
    },
  ])('refuses $name with a toast that says why', async ({ file, text }) => {
    fakeCommands({});
    renderAt('/investigations');
    fireEvent.change(screen.getByTestId('image-file-input'), { target: { files: [file()] } });
    await settle();
    expect(screen.getByText('Image Upload Failed')).toBeTruthy();
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByTestId('upload-preview-row')).toBeNull();
    expect(callsOf('save_image_file')).toEqual([]);
  });

  it('sends, streams, and moves to the new investigation when the run ends', async () => {
    let finish!: (value: unknown) => void;
    fakeCommands({
      investigation_agent_stream: () => new Promise((resolve) => (finish = resolve)),
      get_investigation: () => PAUSED_RECORD,
      get_investigation_conversation: () => [PAUSED_RECORD],
    });
    renderAt('/investigations');
    const input = screen.getByLabelText('Message');
    fireEvent.change(input, { target: { value: 'How is the disk?' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await settle();
    expect((input as HTMLTextAreaElement).value).toBe('');
    expect(screen.getByTestId('user-message').textContent).toContain('How is the disk?');
    expect(screen.getByRole('button', { name: 'Stop investigation' })).toBeTruthy();

    act(() => {
      for (const chunk of frames.plainAnswer) chunkListeners[0]({ chunk, investigation_id: null });
    });
    expect(screen.getByText('fine')).toBeTruthy();
    await settle(100);
    const id = JSON.parse(frames.plainAnswer[0].slice(6)).investigation_id;
    expect(screen.getByTestId('where').textContent).toBe(`/investigations/${id}`);
    expect(vi.mocked(emit)).toHaveBeenCalledWith('refresh-investigation-history');
    finish({ chunks: frames.plainAnswer, investigation_id: null });
    await settle(1000);
    expect(vi.mocked(emit).mock.calls.filter((call) => call[0] === 'refresh-investigation-history')).toHaveLength(1);
  });

  it('a missing API key is told to the user and nothing is sent', async () => {
    fakeCommands({});
    renderAt('/investigations', '');
    const input = screen.getByLabelText('Message');
    fireEvent.change(input, { target: { value: 'hello' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await settle();
    expect(screen.getByText('API key is required. Please set it in Settings.')).toBeTruthy();
    expect(screen.queryByTestId('user-message')).toBeNull();
    expect(callsOf('investigation_agent_stream')).toEqual([]);
  });

  it('Ctrl+C stops a run: the message keeps its text and says it was stopped', async () => {
    fakeCommands({ investigation_agent_stream: () => new Promise(() => {}) });
    renderAt('/investigations');
    const input = screen.getByLabelText('Message');
    fireEvent.change(input, { target: { value: 'Go' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await settle();
    act(() => chunkListeners[0]({ chunk: frames.plainAnswer[2], investigation_id: null }));
    fireEvent.keyDown(input, { key: 'c', ctrlKey: true });
    await settle();
    expect(screen.getByTestId('ai-message').textContent).toContain('The disk');
    expect(screen.getByText('Response stopped by user')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Send' })).toBeTruthy();
  });
});
