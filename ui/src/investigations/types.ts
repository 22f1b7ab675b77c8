// The records a live or loaded investigation is shown from. The stream hook
// builds them from the agent's stream events; the message view, the tool-call
// card and the output views render them.

export type ApprovalStatus = 'pending' | 'approved' | 'rejected' | 'timeout';

export interface ToolCall {
  /** The stream item's id, else the model's call id. */
  id: string;
  call_id: string;
  name: string;
  /** JSON text of the arguments, grown from deltas. */
  arguments: string;
  status: 'pending' | 'complete';
  requiresApproval?: boolean;
  approvalId?: string;
  approvalStatus?: ApprovalStatus;
  /** Why the gate asks, when it said so (a command that is not a known
   * read, walls that cannot start). */
  approvalReason?: string;
  /** Set when the call was not run because another call of its turn waits
   * for the user's decision: what its card tells. */
  waitsFor?: string;
}

export interface ToolOutput {
  id: string;
  toolCallId: string;
  /** The parsed tool result: object, list or text; undefined until known. */
  result?: unknown;
  isError: boolean;
  error?: string;
  toolName: string;
  toolConfig?: unknown;
  /** Set when the stream sent only the head of a long result: the whole
   * result is fetched (get_tool_output) when the user opens the card. */
  cut?: { size: number; note: string; investigationId?: string };
  /** Set while the tool runs: the stream announced it, its result has not come. */
  running?: boolean;
}

export type SequenceEntry =
  | { type: 'function_call'; id: string; timestamp: number; data: { toolCall: ToolCall } }
  | { type: 'text'; id: string; timestamp: number; data: { delta?: string; content?: string; accumulatedLength?: number } }
  | { type: 'tool_output'; id: string; timestamp: number; data: { toolOutput: ToolOutput } };

export interface ChatMessage {
  id: string;
  content: string;
  sender: 'user' | 'ai';
  timestamp: Date;
  isStreaming?: boolean;
  images?: string[];
  imageBase64Data?: string[];
  toolCalls?: ToolCall[];
  toolOutputs?: ToolOutput[];
  eventSequence?: SequenceEntry[];
  /** Text of an "error" event of the message's run, shown with the message. */
  streamError?: string;
  explorer_chat_id?: number;
  isLastMessage?: boolean;
  metadata?: Record<string, unknown>;
}

/** Images the page hands to the next send, read by the stream hook. */
export interface PendingImages {
  imageUrls: string[];
  imageBase64Data?: string[];
}
