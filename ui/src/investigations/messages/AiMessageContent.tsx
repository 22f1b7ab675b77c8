// Stand-in for the message view: the message's text only, until the view
// with its tool-call cards is in place.
import type { ChatMessage } from '../types';

export interface AiMessageContentProps {
  message: ChatMessage;
  onApprove?: (approvalId: string) => void | Promise<void>;
  onReject?: (approvalId: string) => void | Promise<void>;
  investigationId?: string | null;
}

export function AiMessageContent({ message }: AiMessageContentProps) {
  return <div className="whitespace-pre-wrap text-sm">{message.content}</div>;
}
