import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

export type Sender = 'user' | 'ai';

/** One message of a conversation; tool fields are filled by the investigation pages. */
export interface ChatMessage {
  id: string;
  content: string;
  sender: Sender;
  timestamp: Date;
  isStreaming?: boolean;
  /** Stored image paths ("image_uploads/<file>") or preview addresses. */
  images?: string[];
  imageBase64Data?: string[];
  toolCalls?: unknown[];
  toolOutputs?: unknown[];
  eventSequence?: unknown[];
}

export interface Conversation {
  id: string;
  title: string;
  messages: ChatMessage[];
  createdAt: Date;
  updatedAt: Date;
  investigationId?: string;
}

export interface ConversationsState {
  conversations: Conversation[];
  activeConversationId: string | null;
}

export const NEW_CONVERSATION_TITLE = 'New conversation';
const TITLE_LENGTH = 50;

export const initialConversationsState: ConversationsState = { conversations: [], activeConversationId: null };

/** A message id: the current time in milliseconds and nine random base-36 characters. */
export function newMessageId(now = Date.now()): string {
  let suffix = '';
  while (suffix.length < 9) suffix += Math.random().toString(36).slice(2);
  return `${now}${suffix.slice(0, 9)}`;
}

/** The title a first user message gives a conversation. */
export function titleFromMessage(content: string): string {
  return content.length > TITLE_LENGTH ? `${content.slice(0, TITLE_LENGTH)}...` : content;
}

type NewMessage = Omit<ChatMessage, 'id'> & { id?: string };

const conversationsSlice = createSlice({
  name: 'conversations',
  initialState: initialConversationsState,
  reducers: {
    createNewConversation(state) {
      const now = new Date();
      state.conversations.unshift({
        id: String(now.getTime()),
        title: NEW_CONVERSATION_TITLE,
        messages: [],
        createdAt: now,
        updatedAt: now,
      });
      state.activeConversationId = String(now.getTime());
    },
    setActiveConversation(state, action: PayloadAction<string | null>) {
      state.activeConversationId = action.payload;
    },
    addMessageToConversation(state, action: PayloadAction<{ conversationId: string; message: NewMessage }>) {
      const conversation = state.conversations.find((c) => c.id === action.payload.conversationId);
      if (!conversation) return;
      const message = action.payload.message;
      conversation.messages.push({ ...message, id: message.id || newMessageId() });
      conversation.updatedAt = new Date();
      // The title comes from the first user message, even after an assistant
      // greeting: only the first user message of the conversation names it.
      const userMessages = conversation.messages.filter((m) => m.sender === 'user');
      if (conversation.title === NEW_CONVERSATION_TITLE && message.sender === 'user' && userMessages.length === 1) {
        conversation.title = titleFromMessage(message.content);
      }
    },
    updateMessage(
      state,
      action: PayloadAction<{ conversationId: string; messageId: string; updates: Partial<ChatMessage> }>,
    ) {
      const conversation = state.conversations.find((c) => c.id === action.payload.conversationId);
      const message = conversation?.messages.find((m) => m.id === action.payload.messageId);
      if (!conversation || !message) return;
      Object.assign(message, action.payload.updates);
      conversation.updatedAt = new Date();
    },
    updateConversationTitle(state, action: PayloadAction<{ conversationId: string; title: string }>) {
      const conversation = state.conversations.find((c) => c.id === action.payload.conversationId);
      if (conversation) conversation.title = action.payload.title;
    },
    updateConversationInvestigationId(
      state,
      action: PayloadAction<{ conversationId: string; investigationId: string }>,
    ) {
      const conversation = state.conversations.find((c) => c.id === action.payload.conversationId);
      if (conversation) conversation.investigationId = action.payload.investigationId;
    },
    deleteConversation(state, action: PayloadAction<string>) {
      state.conversations = state.conversations.filter((c) => c.id !== action.payload);
      if (state.activeConversationId === action.payload) {
        state.activeConversationId = state.conversations[0]?.id ?? null;
      }
    },
  },
});

export const {
  createNewConversation,
  setActiveConversation,
  addMessageToConversation,
  updateMessage,
  updateConversationTitle,
  updateConversationInvestigationId,
  deleteConversation,
} = conversationsSlice.actions;

export const conversationsReducer = conversationsSlice.reducer;

export const selectConversations = (state: { conversations: ConversationsState }) => state.conversations.conversations;
/**
 * The conversation the chat page shows: the active one when it is a
 * conversation, else the newest. Opening an investigation makes its id the
 * active one, which names no conversation; the chat page keeps its own.
 */
export function chatConversationId(state: ConversationsState): string | null {
  const { conversations, activeConversationId } = state;
  if (activeConversationId && conversations.some((c) => c.id === activeConversationId)) return activeConversationId;
  return conversations[0]?.id ?? null;
}

export const selectChatConversationId = (state: { conversations: ConversationsState }) =>
  chatConversationId(state.conversations);

export const selectActiveConversationId = (state: { conversations: ConversationsState }) =>
  state.conversations.activeConversationId;
