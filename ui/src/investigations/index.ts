// Investigations: the agent's pages, and the message view and approval calls
// that the direct chat shares with them.
export { InvestigationPage } from './InvestigationPage';
export { AiMessageContent } from './messages/AiMessageContent';
export { formatDateTime } from './messages/toolCallModel';
export { useToolCallDecisions, type ToolCallDecisions } from './messages/useToolCallDecisions';
export type { ApprovalStatus, ChatMessage, PendingImages, SequenceEntry, ToolCall, ToolOutput } from './types';
