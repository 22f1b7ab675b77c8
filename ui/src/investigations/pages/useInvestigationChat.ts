// What both investigation pages share: the message list, the run state handed
// to the stream hook, sending with images, stop and the keys of the input.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useAppSelector } from '../../app/hooks';
import type { ImageUploadItem } from '../../images';
import { toast } from '../../kit';
import { selectLLMSettings } from '../../settings';
import { useSendMessageStream } from '../stream/useSendMessageStream';
import type { ChatMessage } from '../types';
import { useInvestigationContext } from './investigationContext';

const PENDING_IMAGES_KEPT_MS = 200;

/** The stored path of an uploaded image, or a fresh one under image_uploads/. */
export function imagePath(item: ImageUploadItem): string {
  if (item.localPath) return item.localPath;
  const match = item.file?.name.match(/\.([^.]+)$/);
  const extension = match ? match[1] : 'jpg';
  return `image_uploads/${Date.now()}-${Math.random().toString(36).slice(2, 8)}.${extension}`;
}

/** Reports a send that could not start (the settings checks) to the user. */
function reportSendFailure(err: unknown) {
  const description = err instanceof Error ? err.message : String(err);
  console.error('Could not start the investigation:', description);
  toast({ title: 'Cannot start the investigation', description, variant: 'destructive' });
}

export interface InvestigationChatOptions {
  investigationId: string | null;
  onStreamComplete: (investigationId: string) => void;
}

export function useInvestigationChat({ investigationId, onStreamComplete }: InvestigationChatOptions) {
  const context = useInvestigationContext();
  const { inputValue, setInputValue, imageItems, clearImages, setInputHandlers } = context;
  const llmSettings = useAppSelector(selectLLMSettings);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const abortControllerRef = useRef<AbortController | null>(null);
  const activeStreamingMessageIdRef = useRef<string | null>(null);
  const loadingRef = useRef(false);
  loadingRef.current = isLoading;

  const { handleSendMessage } = useSendMessageStream({
    inputValue,
    setInputValue,
    messages,
    setMessages,
    isLoading,
    setIsLoading,
    investigationId,
    llmSettings,
    onStreamComplete,
    abortControllerRef,
    activeStreamingMessageIdRef,
  });

  /** Sends (text, or the input when none), a resume for the empty text; failures to start are shown. */
  const send = useCallback(
    (text?: string) => {
      handleSendMessage(text).catch(reportSendFailure);
    },
    [handleSendMessage],
  );

  const imageBusy = imageItems.some((item) => item.uploadStatus === 'pending' || item.uploadStatus === 'uploading');
  const readyImages = imageItems.filter((item) => item.uploadStatus === 'success');

  const sendWithImages = useCallback(() => {
    if (readyImages.length > 0) {
      const base64 = readyImages.map((item) => item.base64Data).filter((data): data is string => Boolean(data));
      window.__pendingImages = { imageUrls: readyImages.map(imagePath), ...(base64.length ? { imageBase64Data: base64 } : {}) };
    }
    send();
    if (readyImages.length > 0) {
      // The hook takes the images as it starts; the slot is emptied a little later.
      setTimeout(() => {
        window.__pendingImages = null;
      }, PENDING_IMAGES_KEPT_MS);
      clearImages();
    }
  }, [readyImages, send, clearImages]);

  const stop = useCallback(() => {
    abortControllerRef.current?.abort();
    abortControllerRef.current = null;
    activeStreamingMessageIdRef.current = null;
    setIsLoading(false);
  }, []);

  const canSend = (inputValue.trim() !== '' || readyImages.length > 0) && !isLoading && !imageBusy;

  const onKeyDown = useCallback(
    (event: KeyboardEvent<HTMLTextAreaElement>) => {
      if (event.key === 'Enter' && !event.shiftKey) {
        event.preventDefault();
        if (canSend) sendWithImages();
        return;
      }
      if (event.key === 'c' && event.ctrlKey && loadingRef.current) {
        event.preventDefault();
        stop();
      }
    },
    [canSend, sendWithImages, stop],
  );

  useEffect(() => {
    setInputHandlers({
      onKeyDown,
      onSend: () => {
        if (canSend) sendWithImages();
      },
      onStop: stop,
      isLoading,
      isStopping: false,
    });
  });

  return { messages, setMessages, isLoading, loadingRef, send, stop, abortControllerRef, activeStreamingMessageIdRef };
}
