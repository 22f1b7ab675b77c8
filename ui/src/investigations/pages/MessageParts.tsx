import { Bot } from 'lucide-react';
import { useCallback, useEffect, useRef } from 'react';
import { MessageImageThumbnails } from '../../images';
import { visibleText } from '../../lib/visibleText';
import { formatDateTime } from '../messages/toolCallModel';
import type { ChatMessage } from '../types';

const NEAR_BOTTOM_PX = 100;

/**
 * Keeps a scrolling view at its end while content arrives, as long as the
 * user was within 100 px of the end before the change.
 */
export function useFollowBottom(deps: unknown[]) {
  const view = useRef<HTMLDivElement>(null);
  const nearBottom = useRef(true);
  const lastTop = useRef(0);
  const onScroll = useCallback(() => {
    const element = view.current;
    if (!element) return;
    // Only the user scrolls up; a smooth scroll to the end in progress keeps following.
    if (element.scrollHeight - element.scrollTop - element.clientHeight <= NEAR_BOTTOM_PX) nearBottom.current = true;
    else if (element.scrollTop < lastTop.current) nearBottom.current = false;
    lastTop.current = element.scrollTop;
  }, []);
  useEffect(() => {
    const element = view.current;
    if (element && nearBottom.current) element.scrollTo?.({ top: element.scrollHeight, behavior: 'smooth' });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return { view, onScroll };
}

export function MessageImages({ message }: { message: ChatMessage }) {
  if (!message.images?.length && !message.imageBase64Data?.length) return null;
  return <MessageImageThumbnails paths={message.images ?? []} base64Data={message.imageBase64Data} />;
}

/** A user message: a right-aligned box with its images above it and its time;
 * what cannot be seen in its text is shown escaped. */
export function UserMessage({ message }: { message: ChatMessage }) {
  return (
    <div className="flex flex-col items-end gap-1" data-testid="user-message" data-message-id={message.id}>
      <MessageImages message={message} />
      <div className="max-w-[85%] rounded-lg bg-violet-pale px-4 py-2.5 text-sm whitespace-pre-wrap break-words">{visibleText(message.content)}</div>
      <span className="text-[11px] text-muted-foreground">{formatDateTime(new Date(message.timestamp))}</span>
    </div>
  );
}

export function StartState() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 px-6 text-center">
      <Bot className="size-12 text-violet" aria-hidden="true" />
      <h1 className="text-xl font-semibold">Start a New Investigation</h1>
      <p className="max-w-md text-sm text-muted-foreground">
        Ask Agent Tavrisel to investigate alerts, explore services, or execute runbooks. Type a message below to begin.
      </p>
    </div>
  );
}

export function InvestigatingCard() {
  return (
    <div className="flex items-center gap-2 rounded-lg border bg-card px-4 py-2.5 text-sm text-muted-foreground shadow-xs">
      <span className="flex gap-1">
        {[0, 150, 300].map((delay) => (
          <span key={delay} className="size-1.5 animate-pulse rounded-full bg-violet" style={{ animationDelay: `${delay}ms` }} />
        ))}
      </span>
      Investigating...
    </div>
  );
}
