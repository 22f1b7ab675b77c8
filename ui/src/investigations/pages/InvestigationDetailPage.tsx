// "/investigations/:id": a stored investigation, continued from here. Every
// run ends with a reload from storage, so the view returns to what is stored.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { FRESH, answerFailure, commandApi, commandResult, freshRead } from '../../app/commandApi';
import { useAppDispatch } from '../../app/hooks';
import { useAuth } from '../../auth';
import { Button, CenteredSpinner } from '../../kit';
import { visibleText } from '../../lib/visibleText';
import { emit, errorText } from '../../platform';
import { REFRESH_EVENT } from '../../sidebar';
import { processConversationData, type InvestigationRecord } from '../conversation';
import { AiMessageContent } from '../messages/AiMessageContent';
import { formatDateTime } from '../messages/toolCallModel';
import { useToolCallDecisions } from '../messages/useToolCallDecisions';
import type { ChatMessage } from '../types';
import { attachedFromMetadata } from './attached';
import { ClampedText } from './DetailsPanel';
import { ExecutionsPanel, type PendingExecution } from './ExecutionsPanel';
import { useInvestigationContext } from './investigationContext';
import { InvestigatingCard, MessageImages, UserMessage, useFollowBottom } from './MessageParts';
import { useInvestigationChat } from './useInvestigationChat';

export const RESUME_AFTER_DECISION_MS = 300;
const HEADER_TEXT_MAX = 250;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** The answer of a command that may also be {error}; both failures reject with the text. */
async function answerOf(pending: { unwrap(): Promise<unknown> }): Promise<unknown> {
  const answer = await commandResult(pending);
  const failure = answerFailure(answer);
  if (failure !== null) throw new Error(failure);
  return answer;
}

function pendingExecutionsOf(record: InvestigationRecord | null): PendingExecution[] {
  const entries = record?.metadata?.pending_tool_executions;
  if (!Array.isArray(entries)) return [];
  return entries.filter(isObject).map((entry) => ({
    approval_id: String(entry.approval_id ?? ''),
    tool_name: String(entry.tool_name ?? 'unknown'),
    tool_args: typeof entry.tool_args === 'string' ? entry.tool_args : JSON.stringify(entry.tool_args ?? {}),
  }));
}

interface Group {
  key: string;
  header: ChatMessage | null;
  rest: ChatMessage[];
}

/** Messages grouped by their stored record, in order of first appearance; a message without one is its own group. */
export function groupMessages(messages: ChatMessage[]): Group[] {
  const groups: Group[] = [];
  const byRecord = new Map<number, Group>();
  for (const message of messages) {
    let group = message.explorer_chat_id !== undefined ? byRecord.get(message.explorer_chat_id) : undefined;
    if (!group) {
      group = { key: message.explorer_chat_id !== undefined ? `record_${message.explorer_chat_id}` : message.id, header: null, rest: [] };
      groups.push(group);
      if (message.explorer_chat_id !== undefined) byRecord.set(message.explorer_chat_id, group);
    }
    if (!group.header && message.sender === 'user') group.header = message;
    else group.rest.push(message);
  }
  return groups;
}

function QuestionHeader({ message }: { message: ChatMessage }) {
  // The question as typed, with nothing in it hidden or reordered.
  const content = visibleText(message.content);
  const lines = content.split('\n').length;
  const long = lines > 2 || (lines === 1 && content.length > HEADER_TEXT_MAX);
  return (
    <div className="sticky top-0 z-10 -mx-1 space-y-1 border-b bg-background px-1 py-3" data-testid="question-header" data-message-id={message.id}>
      <MessageImages message={message} />
      {long ? (
        <ClampedText text={content} lines={2} chars={HEADER_TEXT_MAX} className="text-base font-medium" />
      ) : (
        <p className="text-base font-medium whitespace-pre-wrap break-words">{content}</p>
      )}
      <p className="text-[11px] text-muted-foreground">{formatDateTime(new Date(message.timestamp))}</p>
    </div>
  );
}

export function InvestigationDetailPage({ id }: { id: string }) {
  const navigate = useNavigate();
  const dispatch = useAppDispatch();
  const { user } = useAuth();
  const { setInvestigationData } = useInvestigationContext();
  const [record, setRecord] = useState<InvestigationRecord | null>(null);
  const [executions, setExecutions] = useState<PendingExecution[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loadingPage, setLoadingPage] = useState(true);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const loadRecord = useCallback(async () => {
    const found = (await answerOf(dispatch(commandApi.endpoints.investigation.initiate(freshRead({ investigationId: id }), FRESH)))) as InvestigationRecord | null;
    if (!found || !isObject(found)) throw new Error('Investigation not found');
    if (!mounted.current) return;
    setRecord(found);
    setExecutions(pendingExecutionsOf(found));
  }, [dispatch, id]);

  const loadConversation = useCallback(
    async () => processConversationData(await answerOf(dispatch(commandApi.endpoints.investigationConversation.initiate(freshRead({ investigationId: id }), FRESH)))),
    [dispatch, id],
  );

  const chatRef = useRef<ReturnType<typeof useInvestigationChat> | null>(null);

  const reloadAfterRun = useCallback(async () => {
    emit(REFRESH_EVENT).catch((err) => console.error('Could not refresh the investigation history:', err));
    try {
      const loaded = await loadConversation();
      if (!mounted.current || loaded.length === 0) return;
      chatRef.current?.setMessages(loaded);
      await loadRecord();
    } catch (err) {
      console.error('Failed to reload the investigation:', errorText(err));
    }
  }, [loadConversation, loadRecord]);
  // The reload reports its own failures.
  const onStreamComplete = useCallback(() => void reloadAfterRun(), [reloadAfterRun]);

  const chat = useInvestigationChat({ investigationId: id, onStreamComplete });
  chatRef.current = chat;
  const { messages, setMessages, isLoading, loadingRef, send } = chat;

  useEffect(() => {
    let cancelled = false;
    setLoadingPage(true);
    setLoadError(null);
    // Every failure ends in the page's error state.
    void (async () => {
      try {
        await loadRecord();
        const loaded = await loadConversation();
        if (!cancelled) setMessages(loaded);
      } catch (err) {
        if (!cancelled) setLoadError(errorText(err) || 'Failed to load investigation');
      } finally {
        if (!cancelled) setLoadingPage(false);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [loadRecord, loadConversation, setMessages]);

  useEffect(() => {
    setInvestigationData({ investigation: record, isLoading: loadingPage, error: loadError, ...attachedFromMetadata(record?.metadata) });
  }, [record, loadingPage, loadError, setInvestigationData]);

  const decisions = useToolCallDecisions(user?.email ?? null);
  const resumeLater = useCallback(() => {
    if (loadingRef.current) return;
    setTimeout(() => send(''), RESUME_AFTER_DECISION_MS);
  }, [loadingRef, send]);

  const markCalls = useCallback(
    (approvalId: string, change: Partial<NonNullable<ChatMessage['toolCalls']>[number]>) =>
      setMessages((current) =>
        current.map((message) =>
          message.toolCalls?.some((call) => call.approvalId === approvalId)
            ? {
                ...message,
                toolCalls: message.toolCalls.map((call) => (call.approvalId === approvalId ? { ...call, ...change } : call)),
                eventSequence: message.eventSequence?.map((entry) =>
                  entry.type === 'function_call' && entry.data.toolCall.approvalId === approvalId
                    ? { ...entry, data: { toolCall: { ...entry.data.toolCall, ...change } } }
                    : entry,
                ),
              }
            : message,
        ),
      ),
    [setMessages],
  );

  const onApprove = useCallback(
    async (approvalId: string, resume = true) => {
      try {
        await decisions.approve(approvalId);
      } catch (err) {
        console.error('Failed to approve tool call:', errorText(err));
        throw err;
      }
      markCalls(approvalId, resume ? { approvalStatus: 'approved', status: 'complete' } : { approvalStatus: 'approved' });
      if (resume) resumeLater();
    },
    [decisions, markCalls, resumeLater],
  );

  const onReject = useCallback(
    async (approvalId: string) => {
      try {
        await decisions.reject(approvalId);
      } catch (err) {
        console.error('Failed to reject tool call:', errorText(err));
        throw err;
      }
      markCalls(approvalId, { approvalStatus: 'rejected', status: 'complete' });
      resumeLater();
    },
    [decisions, markCalls, resumeLater],
  );

  const groups = useMemo(() => groupMessages(messages), [messages]);
  const { view, onScroll } = useFollowBottom([messages, isLoading]);
  const streaming = messages.some((message) => message.sender === 'ai' && message.isStreaming);

  if (loadingPage) return <CenteredSpinner text="Loading investigation..." />;
  if (loadError) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-4 text-center">
        <p className="text-sm text-destructive">{loadError}</p>
        <Button variant="outline" onClick={() => navigate('/investigations')}>
          Back to Investigations
        </Button>
      </div>
    );
  }

  return (
    <div ref={view} onScroll={onScroll} className="h-full overflow-y-auto pb-6" data-testid="messages">
      {messages.length === 0 ? (
        <div className="flex h-full flex-col items-center justify-center gap-2 text-center">
          <span className="text-4xl" aria-hidden="true">
            🔍
          </span>
          <h1 className="text-lg font-semibold">{`Investigation ${id}`}</h1>
          <p className="text-sm text-muted-foreground">No messages yet. Start the conversation below.</p>
        </div>
      ) : (
        groups.map((group, index) => (
          <section key={group.key} className={index < groups.length - 1 ? 'pb-10' : undefined}>
            {group.header && <QuestionHeader message={group.header} />}
            <div className="flex flex-col gap-4 pt-4">
              {group.rest.map((message) =>
                message.sender === 'user' ? (
                  <UserMessage key={message.id} message={message} />
                ) : (
                  <AiMessageContent key={message.id} message={message} onApprove={onApprove} onReject={onReject} investigationId={id} />
                ),
              )}
            </div>
          </section>
        ))
      )}
      <div className="flex flex-col gap-4 pt-4 empty:hidden">
        {isLoading && !streaming && <InvestigatingCard />}
        <ExecutionsPanel
          executions={executions}
          onExecute={() => {
            setExecutions([]);
            if (!loadingRef.current) send('');
          }}
        />
      </div>
    </div>
  );
}
