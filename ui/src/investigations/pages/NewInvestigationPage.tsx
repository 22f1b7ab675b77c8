// "/investigations": starts a new investigation and moves to its own route
// once the first run reports the investigation's id.
import { useCallback, useEffect, useRef } from 'react';
import { useNavigate } from 'react-router';
import { emit, listen } from '../../platform';
import { REFRESH_EVENT } from '../../sidebar';
import { AiMessageContent } from '../messages/AiMessageContent';
import { useInvestigationContext } from './investigationContext';
import { StartState, UserMessage, useFollowBottom } from './MessageParts';
import { useInvestigationChat } from './useInvestigationChat';

export const NEW_INVESTIGATION_EVENT = 'new-investigation';

export function NewInvestigationPage() {
  const navigate = useNavigate();
  const { setInputValue, setInvestigationData } = useInvestigationContext();
  const idRef = useRef<string | null>(null);

  const onStreamComplete = useCallback(
    (id: string) => {
      if (idRef.current) return;
      idRef.current = id;
      void navigate(`/investigations/${id}`);
      emit(REFRESH_EVENT).catch((err) => console.error('Could not refresh the investigation history:', err));
    },
    [navigate],
  );

  const { messages, setMessages, isLoading } = useInvestigationChat({ investigationId: null, onStreamComplete });

  useEffect(() => {
    setInvestigationData({ investigation: null, isLoading: false, error: null });
  }, [setInvestigationData]);

  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let disposed = false;
    listen(NEW_INVESTIGATION_EVENT, () => {
      idRef.current = null;
      setMessages([]);
      setInputValue('');
    }).then(
      (unlisten) => {
        if (disposed) void unlisten().catch(() => {});
        else stop = unlisten;
      },
      (err) => console.error(`Could not listen to ${NEW_INVESTIGATION_EVENT}:`, err),
    );
    return () => {
      disposed = true;
      if (stop) void stop().catch(() => {});
    };
  }, [setMessages, setInputValue]);

  const { view, onScroll } = useFollowBottom([messages, isLoading]);

  if (messages.length === 0) return <StartState />;
  return (
    <div ref={view} onScroll={onScroll} className="h-full overflow-y-auto py-6" data-testid="messages">
      <div className="flex flex-col gap-4">
        {messages.map((message) =>
          message.sender === 'user' ? <UserMessage key={message.id} message={message} /> : <AiMessageContent key={message.id} message={message} />,
        )}
      </div>
    </div>
  );
}
