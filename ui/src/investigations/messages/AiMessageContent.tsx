// An AI message: the model's text and one card per tool call, in the order
// the run produced them, then the footer with time, tokens and copy.
import { Check, Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import type { ChatMessage } from '../types';
import { MarkdownText } from './MarkdownText';
import { ToolCallDisplay, type ApproveAction, type RejectAction } from './ToolCallDisplay';
import { answerText, formatDateTime, formatTokens, messageBlocks, outputOf, type MessageBlock } from './toolCallModel';

export const COPIED_FOR_MS = 2000;

export interface AiMessageContentProps {
  message: ChatMessage;
  /** Approves a call (approval id, whether to resume the run); may fail. */
  onApprove?: ApproveAction;
  /** Rejects a call (approval id); may fail. */
  onReject?: RejectAction;
  investigationId?: string | null;
}

function CopyButton({ text }: { text: () => string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return (
    <button
      type="button"
      className="inline-flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-accent hover:text-foreground"
      onClick={async () => {
        try {
          await navigator.clipboard.writeText(text());
        } catch (err) {
          console.error('Could not copy the answer:', err);
          return;
        }
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_FOR_MS);
      }}
    >
      {copied ? <Check className="size-3" /> : <Copy className="size-3" />}
      {copied ? 'Copied!' : 'Copy as markdown'}
    </button>
  );
}

function Footer({ message }: { message: ChatMessage }) {
  const tokens = message.metadata?.tokens_consumed;
  return (
    <div className="mt-1.5 flex flex-wrap items-center gap-2 text-[11px] text-muted-foreground" data-testid="message-footer">
      <span>{formatDateTime(new Date(message.timestamp))}</span>
      {typeof tokens === 'number' && tokens > 0 && <span>{`• ${formatTokens(tokens)} tokens`}</span>}
      <CopyButton text={() => answerText(message)} />
    </div>
  );
}

function TextCard({ text, cursor, footer }: { text: string; cursor: boolean; footer: React.ReactNode }) {
  return (
    <div className="min-w-0 rounded-lg border bg-card px-4 py-2.5 text-card-foreground shadow-xs" data-testid="text-block">
      <MarkdownText text={text} />
      {cursor && <span aria-hidden="true" className="ml-0.5 inline-block h-4 w-1.5 animate-pulse bg-foreground/60 align-middle" />}
      {footer}
    </div>
  );
}

export function AiMessageContent({ message, onApprove, onReject }: AiMessageContentProps) {
  const streaming = Boolean(message.isStreaming);
  const footer = streaming ? null : <Footer message={message} />;
  const error = message.streamError ? (
    <div role="alert" className="rounded-lg border border-destructive/30 bg-destructive/10 px-4 py-2.5 text-sm text-destructive">
      <span className="font-semibold">Error: </span>
      <span className="break-words">{message.streamError}</span>
    </div>
  ) : null;

  const sequenced = (message.eventSequence?.length ?? 0) > 0;
  let blocks: MessageBlock[];
  if (sequenced) {
    blocks = messageBlocks(message);
  } else {
    blocks = message.content.trim() !== '' ? [{ kind: 'text', text: message.content }] : [];
    for (const call of message.toolCalls ?? []) blocks.push({ kind: 'call', call });
  }
  let lastText = -1;
  blocks.forEach((block, index) => {
    if (block.kind === 'text') lastText = index;
  });

  return (
    <div className="flex min-w-0 flex-col gap-2" data-testid="ai-message" data-message-id={message.id}>
      {blocks.map((block, index) =>
        block.kind === 'text' ? (
          <TextCard
            key={`text-${index}`}
            text={block.text}
            cursor={streaming && index === blocks.length - 1}
            footer={index === lastText ? footer : null}
          />
        ) : (
          <ToolCallDisplay
            key={`call-${block.call.id}`}
            toolCall={block.call}
            toolOutput={
              sequenced
                ? outputOf(block.call, message.toolOutputs)
                : message.toolOutputs?.find((output) => output.toolCallId === block.call.id)
            }
            onApprove={onApprove}
            onReject={onReject}
          />
        ),
      )}
      {streaming && blocks.length === 0 && (
        <div className="rounded-lg border bg-card px-4 py-2.5 shadow-xs">
          <span aria-hidden="true" className="inline-block h-4 w-1.5 animate-pulse bg-foreground/60 align-middle" />
        </div>
      )}
      {error}
      {lastText < 0 && footer}
    </div>
  );
}
