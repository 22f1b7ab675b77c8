// How the persisted slices are written to and read from local storage.
import { createTransform, type Storage } from 'redux-persist';
import type { ChatMessage, Conversation } from '../chat';

/** Local storage behind the promise interface the persistence layer wants. */
export const webStorage: Storage = {
  getItem: (key: string) => Promise.resolve().then(() => localStorage.getItem(key)),
  setItem: (key: string, value: string) => Promise.resolve().then(() => localStorage.setItem(key, value)),
  removeItem: (key: string) => Promise.resolve().then(() => localStorage.removeItem(key)),
};

type Stored<T> = { [K in keyof T]: T[K] extends Date ? string : T[K] };

function toText(value: unknown): unknown {
  return value instanceof Date ? value.toISOString() : value;
}

function toDate(value: unknown): unknown {
  return typeof value === 'string' ? new Date(value) : value;
}

/** Image entries worth keeping across restarts: stored paths, not inline data. */
function keptImages(images: string[] | undefined): string[] | undefined {
  if (!images) return images;
  return images.filter((image) => !image.startsWith('data:'));
}

function messageOut(message: ChatMessage): Stored<ChatMessage> {
  // Web storage has a small quota: inline image data never goes there, only
  // the stored image paths.
  const { imageBase64Data: _dropped, ...rest } = message;
  const out = { ...rest, timestamp: toText(message.timestamp) } as Stored<ChatMessage>;
  if (message.images) out.images = keptImages(message.images);
  return out;
}

function conversationOut(conversation: Conversation) {
  return {
    ...conversation,
    createdAt: toText(conversation.createdAt),
    updatedAt: toText(conversation.updatedAt),
    messages: conversation.messages.map(messageOut),
  };
}

function conversationIn(stored: Record<string, unknown>): Conversation {
  const messages = Array.isArray(stored.messages) ? stored.messages : [];
  return {
    ...(stored as unknown as Conversation),
    createdAt: toDate(stored.createdAt) as Date,
    updatedAt: toDate(stored.updatedAt) as Date,
    messages: messages.map((m: Record<string, unknown>) => ({ ...m, timestamp: toDate(m.timestamp) }) as ChatMessage),
  };
}

/** Dates become ISO texts on the way out and dates again on the way back. */
export const conversationDatesTransform = createTransform<unknown, unknown>(
  (inbound) => (Array.isArray(inbound) ? (inbound as Conversation[]).map(conversationOut) : inbound),
  (outbound) =>
    Array.isArray(outbound) ? (outbound as Record<string, unknown>[]).map(conversationIn) : outbound,
  { whitelist: ['conversations'] },
);
