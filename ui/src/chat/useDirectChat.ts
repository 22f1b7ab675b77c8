import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useAppDispatch, useAppSelector } from '../app/hooks';
import type { AppDispatch, RootState } from '../app/store';
import { invoke } from '../platform';
import { selectLLMSettings } from '../settings';
import { addMessageToConversation, updateMessage, type ChatMessage } from './conversationsSlice';
import {
  STOPPING_MS,
  chatCallArgs,
  chatErrorContent,
  investigationIdInReply,
  revealReply,
  sleep,
  stoppedContent,
} from './directChat';

interface Filling {
  conversationId: string;
  messageId: string;
}

/** Appends the stop note to a message still being filled, reading its current text. */
function markStopped({ conversationId, messageId }: Filling) {
  return (dispatch: AppDispatch, getState: () => RootState) => {
    const conversation = getState().conversations.conversations.find((c) => c.id === conversationId);
    const message = conversation?.messages.find((m) => m.id === messageId);
    if (!message) return;
    dispatch(
      updateMessage({
        conversationId,
        messageId,
        updates: { content: stoppedContent(message.content), isStreaming: false },
      }),
    );
  };
}

/**
 * One exchange at a time with the chosen provider through `chat_with_llm`:
 * the user message and an empty assistant message go into the conversation,
 * the reply is revealed word by word into the assistant message.
 */
export function useDirectChat(conversationId: string | null) {
  const dispatch = useAppDispatch();
  const settings = useAppSelector(selectLLMSettings);
  const navigate = useNavigate();
  const [sending, setSending] = useState(false);
  const [stopping, setStopping] = useState(false);
  // Refs as well as state: a second Enter in the same tick must see the first.
  const sendingRef = useRef(false);
  const filling = useRef<Filling | null>(null);
  const current = useRef<AbortController | null>(null);
  const stoppingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (stoppingTimer.current) clearTimeout(stoppingTimer.current);
    },
    [],
  );

  const setSendingBoth = (value: boolean) => {
    sendingRef.current = value;
    setSending(value);
  };

  /** Sends the text; resolves once the reply is shown, failed or stopped. Returns whether it was sent. */
  const send = useCallback(
    async (raw: string): Promise<boolean> => {
      const text = raw.trim();
      if (!text || !conversationId || sendingRef.current) return false;

      current.current?.abort();
      const controller = new AbortController();
      current.current = controller;
      setSendingBoth(true);

      dispatch(
        addMessageToConversation({ conversationId, message: { content: text, sender: 'user', timestamp: new Date() } }),
      );
      const messageId = `ai_${Date.now()}`;
      filling.current = { conversationId, messageId };
      const reply: ChatMessage = {
        id: messageId,
        content: '',
        sender: 'ai',
        timestamp: new Date(),
        isStreaming: true,
        toolCalls: [],
        toolOutputs: [],
        eventSequence: [],
      };
      dispatch(addMessageToConversation({ conversationId, message: reply }));
      const update = (updates: Partial<ChatMessage>) =>
        dispatch(updateMessage({ conversationId, messageId, updates }));

      try {
        const answer = await invoke<unknown>('chat_with_llm', chatCallArgs(text, settings));
        const replyText = typeof answer === 'string' ? answer : JSON.stringify(answer ?? '');
        await revealReply(replyText, {
          stopped: () => controller.signal.aborted,
          show: (content, streaming) => update({ content, isStreaming: streaming }),
          wait: sleep,
        });
        const investigationId = investigationIdInReply(replyText);
        if (investigationId) void navigate(`/investigations/${investigationId}`);
      } catch (err) {
        // A stopped reply keeps its stop note, whatever came back.
        if (!controller.signal.aborted) update({ content: chatErrorContent(err), isStreaming: false });
      } finally {
        // A stop already cleared these, and a newer exchange may own them now.
        if (current.current === controller) {
          current.current = null;
          filling.current = null;
          setSendingBoth(false);
        }
      }
      return true;
    },
    [conversationId, dispatch, navigate, settings],
  );

  const stop = useCallback(() => {
    setStopping(true);
    current.current?.abort();
    current.current = null;
    setSendingBoth(false);
    if (filling.current) dispatch(markStopped(filling.current));
    filling.current = null;
    if (stoppingTimer.current) clearTimeout(stoppingTimer.current);
    stoppingTimer.current = setTimeout(() => {
      stoppingTimer.current = null;
      setStopping(false);
    }, STOPPING_MS);
  }, [dispatch]);

  return { send, stop, sending, stopping };
}
