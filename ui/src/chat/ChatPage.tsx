import { Bot, Send, Square } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useAppDispatch, useAppSelector } from '../app/hooks';
import type { AppDispatch, RootState } from '../app/store';
import { MessageImageThumbnails } from '../images';
import { AiMessageContent, formatDateTime, useToolCallDecisions, type ChatMessage as ViewMessage } from '../investigations';
import { Button } from '../kit';
import { visibleText } from '../lib/visibleText';
import {
  addMessageToConversation,
  createNewConversation,
  chatConversationId,
  selectChatConversationId,
  selectConversations,
  type ChatMessage,
} from './conversationsSlice';
import { GREETING } from './directChat';
import { useDirectChat } from './useDirectChat';

export const INPUT_PLACEHOLDER = 'Ask me about your infrastructure, monitoring, or DevOps processes...';

const LINE_PX = 20;
const INPUT_PADDING_PX = 24;
const INPUT_MIN_PX = 44;
const INPUT_MAX_PX = 120;

/** The text box grows with its lines, within its bounds. */
export function inputHeight(text: string): number {
  const lines = text.split('\n').length;
  return Math.min(INPUT_MAX_PX, Math.max(INPUT_MIN_PX, lines * LINE_PX + INPUT_PADDING_PX));
}

/** Creates the first conversation when there is none at all. */
function ensureConversation() {
  return (dispatch: AppDispatch, getState: () => RootState) => {
    if (chatConversationId(getState().conversations) === null) dispatch(createNewConversation());
  };
}

/** Greets in the chat's conversation while it has no messages. */
function greetIfEmpty() {
  return (dispatch: AppDispatch, getState: () => RootState) => {
    const state = getState().conversations;
    const id = chatConversationId(state);
    const active = state.conversations.find((c) => c.id === id);
    if (!active || active.messages.length > 0) return;
    dispatch(
      addMessageToConversation({
        conversationId: active.id,
        message: {
          content: GREETING,
          sender: 'ai',
          timestamp: new Date(),
          toolCalls: [],
          toolOutputs: [],
          eventSequence: [],
        },
      }),
    );
  };
}

// Direct-chat messages carry no tool calls, so the view never offers these;
// they are handed over all the same, as to every user of the view.

function UserMessage({ message }: { message: ChatMessage }) {
  return (
    <div className="flex justify-end" data-testid="chat-message" data-sender="user">
      <div className="max-w-[75%] rounded-lg bg-primary px-4 py-2 text-primary-foreground">
        {message.images && message.images.length > 0 && (
          <MessageImageThumbnails paths={message.images} base64Data={message.imageBase64Data} />
        )}
        <div className="text-sm break-words whitespace-pre-wrap" data-testid="user-content">
          {visibleText(message.content)}
        </div>
        <div className="mt-1 text-right text-xs opacity-70">{formatDateTime(new Date(message.timestamp))}</div>
      </div>
    </div>
  );
}

function AssistantMessage({ message }: { message: ChatMessage }) {
  const decisions = useToolCallDecisions(null);
  return (
    <div className="flex gap-3" data-testid="chat-message" data-sender="ai" data-streaming={message.isStreaming ? 'true' : 'false'}>
      <div className="mt-1 flex size-8 shrink-0 items-center justify-center rounded-full bg-muted" aria-hidden="true">
        <Bot className="size-4" />
      </div>
      <div className="min-w-0 max-w-[85%] flex-1">
        {/* The message view draws its own cards and the footer with the time. */}
        <div data-testid="ai-content">
          <AiMessageContent
            message={message as unknown as ViewMessage}
            onApprove={decisions.approve}
            onReject={decisions.reject}
          />
        </div>
      </div>
    </div>
  );
}

/** The page at /chat: a plain conversation with the chosen model provider. */
export function ChatPage() {
  const dispatch = useAppDispatch();
  const conversations = useAppSelector(selectConversations);
  const activeId = useAppSelector(selectChatConversationId);
  const active = conversations.find((c) => c.id === activeId) ?? null;
  const { send, stop, sending, stopping } = useDirectChat(active?.id ?? null);
  const [input, setInput] = useState('');
  const endRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    dispatch(ensureConversation());
  }, [dispatch]);

  const messageCount = active?.messages.length ?? 0;
  useEffect(() => {
    if (active && messageCount === 0) dispatch(greetIfEmpty());
  }, [dispatch, active, messageCount]);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ behavior: 'smooth' });
  }, [active?.messages, sending]);

  const canSend = input.trim().length > 0 && !sending && !!active;

  function submit() {
    if (!canSend) return;
    const text = input;
    setInput('');
    void send(text);
  }

  function onKeyDown(event: KeyboardEvent<HTMLTextAreaElement>) {
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      submit();
    } else if (sending && event.ctrlKey && (event.key === 'c' || event.key === 'C')) {
      event.preventDefault();
      stop();
    }
  }

  return (
    <div className="flex h-full flex-col">
      <div className="min-h-0 flex-1 overflow-y-auto" data-testid="chat-messages">
        <div className="mx-auto flex max-w-4xl flex-col gap-4 p-6">
          {active ? (
            active.messages.map((message) =>
              message.sender === 'user' ? (
                <UserMessage key={message.id} message={message} />
              ) : (
                <AssistantMessage key={message.id} message={message} />
              ),
            )
          ) : (
            <div className="py-16 text-center">
              <h1 className="text-2xl font-semibold">Welcome to Agent Tavrisel</h1>
              <p className="mx-auto mt-2 max-w-md text-sm text-muted-foreground">
                Your AI-powered DevOps assistant. Start a new conversation to begin exploring your infrastructure and
                monitoring tools.
              </p>
            </div>
          )}
          <div ref={endRef} />
        </div>
      </div>

      <div className="shrink-0 border-t bg-background p-4">
        <div className="mx-auto flex max-w-4xl items-end gap-2">
          <textarea
            aria-label="Message"
            className="min-w-0 flex-1 resize-none rounded-md border bg-background px-3 py-3 text-sm leading-5 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 read-only:opacity-60"
            placeholder={INPUT_PLACEHOLDER}
            rows={1}
            style={{ height: inputHeight(input) }}
            value={input}
            // Read-only rather than disabled while sending: the box keeps the
            // focus, so Ctrl+C in it can stop the reply.
            readOnly={sending}
            aria-disabled={sending}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={onKeyDown}
          />
          {sending ? (
            <Button variant="outline" size="icon" aria-label="Stop response" title="Stop response" onClick={stop} disabled={stopping}>
              <Square className="size-4" />
            </Button>
          ) : (
            <Button
              variant="primary"
              size="icon"
              aria-label="Send message"
              title="Send message"
              onClick={submit}
              disabled={!canSend}
            >
              <Send className="size-4" />
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
