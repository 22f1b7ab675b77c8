// Sends a user turn (or a resume) to the investigation agent and builds the
// AI message live from the "investigation-chunk" events of the run.
import { useCallback, useRef, type Dispatch, type MutableRefObject, type SetStateAction } from 'react';
import { UNTRACKED, answerFailure, commandApi, commandResult } from '../../app/commandApi';
import { useAppDispatch } from '../../app/hooks';
import { mimeTypeForPath } from '../../images';
import { errorText, isWorkerFailure, listen } from '../../platform';
import type { ChatMessage, PendingImages } from '../types';
import { applyChunk, closingContent, createStreamState, type StreamState } from './streamModel';

export const CHUNK_EVENT = 'investigation-chunk';
export const UPDATE_EVERY_MS = 30;
export const UNSUBSCRIBE_AFTER_MS = 2000;
export const PROVIDER_REQUIRED = 'Investigation agent requires OpenAI or Anthropic provider. Please update Settings.';
export const API_KEY_REQUIRED = 'API key is required. Please set it in Settings.';
export const STOPPED_SUFFIX = '\n\n*Response stopped by user*';
const COMMAND_FAILED_ADVICE =
  "Please check your API key in Settings and ensure you're using OpenAI or Anthropic as the provider.";

declare global {
  interface Window {
    __pendingImages?: PendingImages | null;
  }
}

export interface StreamLLMSettings {
  provider: string;
  apiKey: string;
  model?: string | null;
}

export interface SendMessageStreamOptions {
  inputValue: string;
  setInputValue: (value: string) => void;
  messages: ChatMessage[];
  setMessages: Dispatch<SetStateAction<ChatMessage[]>>;
  isLoading: boolean;
  setIsLoading: (loading: boolean) => void;
  investigationId?: string | null;
  llmSettings: StreamLLMSettings;
  onStreamComplete?: (investigationId: string) => void;
  abortControllerRef: MutableRefObject<AbortController | null>;
  activeStreamingMessageIdRef: MutableRefObject<string | null>;
}

/** The MIME type an image path's extension names; JPEG when unknown. */
export const imageMimeType = mimeTypeForPath;

/** The `metadata` of a send: image paths and base64 contents, each only when there are some. */
export function imageMetadata(pending: PendingImages | null | undefined): Record<string, unknown> {
  const metadata: Record<string, unknown> = {};
  if (pending?.imageUrls?.length) metadata.images = pending.imageUrls;
  if (pending?.imageBase64Data?.length) {
    metadata.image_base64_data = pending.imageBase64Data.map((data, index) => ({
      data,
      mime_type: imageMimeType(pending.imageUrls?.[index]),
    }));
  }
  return metadata;
}

/** What the model is told an earlier AI message said. */
export function historyContent(message: ChatMessage): string {
  if (message.content) return message.content;
  return message.streamError ? `Error: ${message.streamError}` : '';
}

export function useSendMessageStream(options: SendMessageStreamOptions) {
  const dispatch = useAppDispatch();
  // The latest options, so that a send started from an older render still
  // sees the current settings and callbacks.
  const latest = useRef(options);
  latest.current = options;

  const handleSendMessage = useCallback(async (text?: string) => {
    const {
      inputValue,
      setInputValue,
      messages,
      setMessages,
      isLoading,
      setIsLoading,
      investigationId,
      llmSettings,
      abortControllerRef,
      activeStreamingMessageIdRef,
    } = latest.current;

    const toSend = text ?? inputValue;
    const isResume = Boolean(investigationId) && text === '';
    if (!isResume && toSend.trim() === '') return;
    if (isLoading) return;

    abortControllerRef.current?.abort();
    const controller = new AbortController();
    abortControllerRef.current = controller;

    if (llmSettings.provider !== 'openai' && llmSettings.provider !== 'anthropic') throw new Error(PROVIDER_REQUIRED);
    if (!llmSettings.apiKey) throw new Error(API_KEY_REQUIRED);

    const pending = window.__pendingImages ?? null;
    if (!isResume) setInputValue('');
    setIsLoading(true);

    const now = Date.now();
    const added: ChatMessage[] = [];
    if (toSend !== '') {
      added.push({
        id: `user_${now}`,
        content: toSend.trim(),
        sender: 'user',
        timestamp: new Date(now),
        images: pending?.imageUrls ?? [],
        imageBase64Data: pending?.imageBase64Data ?? [],
      });
    }
    const aiId = `ai_${now}`;
    added.push({
      id: aiId,
      content: '',
      sender: 'ai',
      timestamp: new Date(now),
      isStreaming: true,
      toolCalls: [],
      toolOutputs: [],
      eventSequence: [],
    });
    setMessages((previous) => [...previous, ...added]);
    activeStreamingMessageIdRef.current = aiId;

    const state: StreamState = createStreamState();
    // The page's investigation is the run's: a run cut before it announced
    // itself (a Worker stopped while a decided call ran) still ends in a
    // reload of what the store kept.
    if (investigationId) state.investigationId = investigationId;
    let lastUpdate = 0;
    let stopped = false;
    let completionSent = false;
    const history = messages
      .filter((message) => !message.isStreaming)
      .map((message) => ({ role: message.sender === 'user' ? 'user' : 'assistant', content: historyContent(message) }));

    const patchMessage = (patch: (message: ChatMessage) => Partial<ChatMessage>) =>
      setMessages((previous) => previous.map((message) => (message.id === aiId ? { ...message, ...patch(message) } : message)));

    const snapshot = () => ({
      toolCalls: [...state.toolCalls],
      toolOutputs: [...state.toolOutputs],
      eventSequence: [...state.sequence],
      ...(state.error !== null ? { streamError: state.error } : {}),
    });

    // An update skipped to keep redraws apart is drawn when the interval ends:
    // the last text before the stream goes quiet (a slow tool, a stopped
    // Worker) must not wait for a chunk that may never come.
    let trailing: ReturnType<typeof setTimeout> | null = null;
    const update = (force: boolean) => {
      const at = Date.now();
      if (!force && at - lastUpdate <= UPDATE_EVERY_MS) {
        trailing ??= setTimeout(() => {
          trailing = null;
          if (ours()) update(true);
        }, UPDATE_EVERY_MS + 1 - (at - lastUpdate));
        return;
      }
      if (trailing !== null) {
        clearTimeout(trailing);
        trailing = null;
      }
      lastUpdate = at;
      patchMessage(() => ({ content: state.text, isStreaming: true, ...snapshot() }));
    };

    const close = () => {
      if (trailing !== null) clearTimeout(trailing);
      trailing = null;
      patchMessage((message) => ({ content: closingContent(state, message.content), isStreaming: false, ...snapshot() }));
    };

    const complete = (delay: number, viaFrame: boolean) => {
      const id = state.investigationId;
      const onStreamComplete = latest.current.onStreamComplete;
      if (!id || !onStreamComplete || completionSent) return;
      completionSent = true;
      const fire = () => setTimeout(() => onStreamComplete(id), delay);
      if (viaFrame) requestAnimationFrame(fire);
      else fire();
    };

    const ours = () => !stopped && activeStreamingMessageIdRef.current === aiId;

    // The view draws a message from its sequence, so closing texts go there too.
    const appendText = (delta: string) => {
      const at = Date.now();
      state.sequence.push({ type: 'text', id: `text_${at}_${Math.random()}`, timestamp: at, data: { delta, accumulatedLength: state.text.length + delta.length } });
    };

    const onAbort = () => {
      if (stopped) return;
      stopped = true;
      appendText(STOPPED_SUFFIX);
      patchMessage(() => ({ content: state.text + STOPPED_SUFFIX, isStreaming: false, ...snapshot() }));
      setIsLoading(false);
    };
    controller.signal.addEventListener('abort', onAbort);

    let unlisten: (() => Promise<void>) | null = null;
    const release = () => {
      const stop = unlisten;
      unlisten = null;
      if (stop) setTimeout(() => void stop().catch(() => {}), UNSUBSCRIBE_AFTER_MS);
    };

    try {
      unlisten = await listen<{ chunk?: unknown }>(CHUNK_EVENT, (payload) => {
        if (!payload || typeof payload.chunk !== 'string' || !ours()) return;
        const result = applyChunk(state, payload.chunk);
        if (result.done) {
          close();
          latest.current.setIsLoading(false);
          complete(100, false);
          return;
        }
        if (result.update !== 'none') update(result.update === 'now');
      });

      const answer = (await commandResult(
        dispatch(
          commandApi.endpoints.investigationAgentStream.initiate(
            {
              message: toSend,
              metadata: imageMetadata(pending),
              investigationId: investigationId ?? null,
              model: llmSettings.model || null,
              apiKey: llmSettings.apiKey,
              provider: llmSettings.provider,
              history,
            },
            UNTRACKED,
          ),
        ),
      )) as { chunks?: unknown; investigation_id?: unknown } | null;
      const failure = answerFailure(answer);
      if (failure !== null) throw failure;
      release();
      if (stopped) return;
      if (state.investigationId === null && typeof answer?.investigation_id === 'string') {
        state.investigationId = answer.investigation_id;
      }
      close();
      complete(200, true);
    } catch (err) {
      release();
      if (stopped) return;
      console.error('Investigation agent stream failed:', errorText(err));
      // The settings are named only when they may be the cause: never when
      // the Worker itself stopped or could not be reached.
      const cause = errorText(err);
      const failure = isWorkerFailure(cause) ? `Error: ${cause}` : `Error: ${cause}\n\n${COMMAND_FAILED_ADVICE}`;
      if (state.sequence.length > 0) appendText(`\n\n${failure}`);
      patchMessage(() => ({
        content: failure,
        isStreaming: false,
        ...snapshot(),
      }));
      // The run had started its investigation (a Worker that stopped mid-run,
      // say): the page moves to it as after an answer, so that the stored turn
      // shows and a follow-up joins it instead of starting another.
      complete(200, true);
    } finally {
      controller.signal.removeEventListener('abort', onAbort);
      // A newer send owns the references and the loading state by now.
      const superseded = abortControllerRef.current !== null && abortControllerRef.current !== controller;
      if (!superseded) {
        setIsLoading(false);
        abortControllerRef.current = null;
      }
      setMessages((previous) =>
        previous.some((message) => message.id === aiId && message.isStreaming)
          ? previous.map((message) => (message.id === aiId ? { ...message, isStreaming: false } : message))
          : previous,
      );
      if (activeStreamingMessageIdRef.current === aiId) activeStreamingMessageIdRef.current = null;
    }
  }, [dispatch]);

  return { handleSendMessage };
}
