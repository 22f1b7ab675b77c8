// Builds an AI message's live state from the agent's stream frames. Each
// frame is "data: " + one JSON event + two line feeds; a chunk may hold
// several. The functions here are pure apart from the state they are given,
// so recorded frames can be replayed through them.
import type { SequenceEntry, ToolCall, ToolOutput } from '../types';

export const NO_RESPONSE_TEXT = 'No response received from the investigation agent.';
export const UNKNOWN_AGENT_ERROR = 'Unknown error from investigation agent';
/** What a held call's card says when its record carries no text of its own. */
export const HELD_CALL_TEXT = 'Not run yet: it waits for your decision on another call of the same turn.';

interface ApprovalRequest {
  approval_id: string;
  tool_call_id?: string;
  tool_name: string;
  tool_args: unknown;
  reason?: string;
}

interface AnnouncedItem {
  id?: string;
  call_id?: string;
  name?: string;
  arguments: string;
}

export interface StreamState {
  text: string;
  toolCalls: ToolCall[];
  toolOutputs: ToolOutput[];
  sequence: SequenceEntry[];
  itemsByIndex: Map<number, AnnouncedItem>;
  unmatchedApprovals: ApprovalRequest[];
  investigationId: string | null;
  /** Text of the latest "error" event of the run, shown with the message. */
  error: string | null;
}

export function createStreamState(): StreamState {
  return {
    text: '',
    toolCalls: [],
    toolOutputs: [],
    sequence: [],
    itemsByIndex: new Map(),
    unmatchedApprovals: [],
    investigationId: null,
    error: null,
  };
}

/** How urgently a handled chunk wants the message redrawn. */
export type UpdateKind = 'none' | 'due' | 'now';

export interface ChunkResult {
  update: UpdateKind;
  /** A "response.done" was handled; the rest of its chunk was not. */
  done: boolean;
}

type Event = Record<string, unknown>;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const str = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

/** JSON text of the parsed value, or null when the text is not JSON. */
function canonicalJson(value: unknown): string | null {
  if (typeof value !== 'string') {
    try {
      return JSON.stringify(value) ?? null;
    } catch {
      return null;
    }
  }
  try {
    return JSON.stringify(JSON.parse(value));
  } catch {
    return null;
  }
}

const afterLastDot = (name: string) => name.slice(name.lastIndexOf('.') + 1);

/** Tool names match in full, or after their last dot when they differ in full. */
export function sameToolName(a: string, b: string): boolean {
  return a === b || afterLastDot(a) === afterLastDot(b);
}

/** Arguments compared as JSON; texts that are not JSON match when equal or when one holds the other. */
export function sameArguments(callArguments: string, requested: unknown, lenient: boolean): boolean {
  const left = canonicalJson(callArguments);
  const right = canonicalJson(requested);
  if (left !== null && right !== null) return left === right;
  if (!lenient) return false;
  const requestedText = typeof requested === 'string' ? requested : (canonicalJson(requested) ?? '');
  return callArguments === requestedText || callArguments.includes(requestedText) || requestedText.includes(callArguments);
}

function replaceCall(state: StreamState, id: string, change: (call: ToolCall) => ToolCall) {
  state.toolCalls = state.toolCalls.map((call) => (call.id === id ? change(call) : call));
}

const callFor = (state: StreamState, id: string | undefined) =>
  id === undefined ? undefined : state.toolCalls.find((call) => call.id === id || call.call_id === id);

function withApproval(call: ToolCall, approvalId: string, reason?: string): ToolCall {
  return { ...call, requiresApproval: true, approvalId, approvalStatus: 'pending', ...(reason ? { approvalReason: reason } : {}) };
}

/**
 * Attaches a waiting approval request to `call` when one fits: by call id, or
 * by tool name and equal arguments. Answers whether one was attached.
 */
function matchWaitingApproval(state: StreamState, call: ToolCall): boolean {
  if (call.requiresApproval) return false;
  const index = state.unmatchedApprovals.findIndex(
    (request) =>
      (request.tool_call_id !== undefined && (request.tool_call_id === call.id || request.tool_call_id === call.call_id)) ||
      (sameToolName(request.tool_name, call.name) && sameArguments(call.arguments, request.tool_args, false)),
  );
  if (index < 0) return false;
  const [request] = state.unmatchedApprovals.splice(index, 1);
  replaceCall(state, call.id, (current) => withApproval(current, request.approval_id, request.reason));
  return true;
}

function outputFor(state: StreamState, toolCallId: string) {
  return state.toolOutputs.find((output) => output.toolCallId === toolCallId);
}

function replaceOutput(state: StreamState, id: string, change: (output: ToolOutput) => ToolOutput) {
  state.toolOutputs = state.toolOutputs.map((output) => (output.id === id ? change(output) : output));
}

const textForm = (value: unknown) => (typeof value === 'string' ? value : JSON.stringify(value));

/** Folds one chunk of a tool's output into the result gathered so far. */
export function mergeOutputChunk(result: unknown, chunk: string): unknown {
  let parsed: unknown;
  try {
    parsed = JSON.parse(chunk);
  } catch {
    return result === undefined || result === null || result === '' ? chunk : textForm(result) + chunk;
  }
  if (result === undefined || result === null || result === '') return parsed;
  if (isObject(result) && isObject(parsed)) return { ...result, ...parsed };
  return parsed;
}

/** Handles one parsed event. Throws for an "error" event, with its text. */
function handleEvent(state: StreamState, event: Event, now: number): UpdateKind {
  switch (event.type) {
    case 'investigation.started': {
      const id = str(event.investigation_id);
      if (id) state.investigationId = id;
      return 'none';
    }
    case 'response.output_item.added': {
      const item = event.item;
      if (!isObject(item) || item.type !== 'function_call') return 'none';
      const args = str(item.arguments) ?? '';
      if (typeof event.output_index === 'number') {
        state.itemsByIndex.set(event.output_index, {
          id: str(item.id),
          call_id: str(item.call_id),
          name: str(item.name),
          arguments: args,
        });
      }
      const call: ToolCall = {
        id: str(item.id) ?? str(item.call_id) ?? '',
        call_id: str(item.call_id) ?? '',
        name: str(item.name) ?? 'unknown',
        arguments: args,
        status: 'pending',
      };
      // The loop announces a call that is about to run a second time, under
      // the same item id: that restarts the call instead of adding another.
      const known = state.toolCalls.find((candidate) => candidate.id === call.id);
      if (known) {
        const { requiresApproval, approvalId, approvalStatus } = known;
        replaceCall(state, call.id, () => (requiresApproval ? { ...call, requiresApproval, approvalId, approvalStatus } : call));
      } else {
        state.toolCalls = [...state.toolCalls, call];
      }
      matchWaitingApproval(state, callFor(state, call.id)!);
      state.sequence.push({
        type: 'function_call',
        id: call.id,
        timestamp: now,
        data: { toolCall: callFor(state, call.id) ?? call },
      });
      return 'now';
    }
    case 'response.function_call_arguments.delta': {
      const delta = str(event.delta);
      if (delta === undefined) return 'none';
      const id = str(event.item_id) ?? str(event.tool_call_id);
      const call = callFor(state, id);
      if (call) replaceCall(state, call.id, (current) => ({ ...current, arguments: current.arguments + delta }));
      const item = typeof event.output_index === 'number' ? state.itemsByIndex.get(event.output_index) : undefined;
      if (item) item.arguments += delta;
      return 'due';
    }
    case 'response.function_call_arguments.done': {
      const args = str(event.arguments);
      if (args === undefined) return 'none';
      const call = callFor(state, str(event.item_id) ?? str(event.tool_call_id));
      if (!call) return 'none';
      replaceCall(state, call.id, (current) => ({ ...current, arguments: args, status: 'complete' }));
      // Now that the arguments are whole, a request waiting by name and arguments can find its call.
      matchWaitingApproval(state, callFor(state, call.id)!);
      return 'now';
    }
    case 'response.text.delta': {
      const delta = str(event.delta);
      if (delta === undefined) return 'none';
      state.text += delta;
      state.sequence.push({
        type: 'text',
        id: `text_${now}_${Math.random()}`,
        timestamp: now,
        data: { delta, accumulatedLength: state.text.length },
      });
      return 'due';
    }
    case 'response.tool_output.added': {
      const toolCallId = str(event.tool_call_id);
      if (toolCallId === undefined) return 'none';
      const result = event.output !== undefined && event.output !== null ? event.output : undefined;
      const output: ToolOutput = {
        id: `output_${toolCallId}_${now}`,
        toolCallId,
        result,
        isError: false,
        toolName: str(event.tool_name) ?? 'unknown',
        toolConfig: event.tool_config,
        // Announced as the tool starts: it runs until its result comes.
        running: result === undefined,
      };
      state.toolOutputs = [...state.toolOutputs, output];
      const call = callFor(state, toolCallId);
      if (call) replaceCall(state, call.id, (current) => ({ ...current, status: 'complete' }));
      state.sequence.push({ type: 'tool_output', id: output.id, timestamp: now, data: { toolOutput: output } });
      return 'now';
    }
    case 'response.tool_output.chunk': {
      const toolCallId = str(event.tool_call_id);
      const chunk = str(event.chunk);
      if (toolCallId === undefined || chunk === undefined) return 'none';
      let output = outputFor(state, toolCallId);
      if (!output) {
        output = {
          id: `output_${toolCallId}_${now}`,
          toolCallId,
          result: undefined,
          isError: false,
          toolName: callFor(state, toolCallId)?.name ?? 'unknown',
        };
        state.toolOutputs = [...state.toolOutputs, output];
      }
      if (event.truncated === true) {
        // Only the head of a long result: shown as text until the card loads it whole.
        const size = typeof event.size === 'number' ? event.size : chunk.length;
        const cut = { size, note: str(event.note) ?? '', investigationId: str(event.investigation_id) ?? state.investigationId ?? undefined };
        replaceOutput(state, output.id, (current) => ({ ...current, result: chunk, cut, running: false }));
        return 'due';
      }
      replaceOutput(state, output.id, (current) => ({
        ...current,
        result: mergeOutputChunk(current.result, chunk),
        running: false,
      }));
      return 'due';
    }
    case 'response.tool_output.done': {
      const toolCallId = str(event.tool_call_id);
      if (toolCallId === undefined) return 'none';
      const output = outputFor(state, toolCallId);
      if (output) replaceOutput(state, output.id, (current) => ({ ...current, isError: false, running: false }));
      const call = callFor(state, toolCallId);
      if (call) replaceCall(state, call.id, (current) => ({ ...current, status: 'complete' }));
      return 'now';
    }
    case 'approval_required': {
      const approvalId = str(event.approval_id);
      const toolName = str(event.tool_name);
      if (approvalId === undefined || toolName === undefined) return 'none';
      const toolCallId = str(event.tool_call_id);
      let call = callFor(state, toolCallId);
      if (!call) {
        call = [...state.toolCalls]
          .reverse()
          .find((candidate) => sameToolName(candidate.name, toolName) && sameArguments(candidate.arguments, event.tool_args, true));
      }
      if (call) {
        replaceCall(state, call.id, (current) => withApproval(current, approvalId, str(event.reason)));
        return 'now';
      }
      state.unmatchedApprovals.push({
        approval_id: approvalId,
        tool_call_id: toolCallId,
        tool_name: toolName,
        tool_args: event.tool_args,
        reason: str(event.reason),
      });
      return 'none';
    }
    case 'tool_call_waiting': {
      // Held back: another call of the turn waits for the user's decision.
      const call = callFor(state, str(event.tool_call_id));
      if (!call) return 'none';
      const message = str(event.message) ?? HELD_CALL_TEXT;
      replaceCall(state, call.id, (current) => ({ ...current, status: 'complete', waitsFor: message }));
      return 'now';
    }
    case 'error': {
      // The set-up and run failures carry `error`; a failed approval record carries `message`.
      const text = str(event.error) ?? str(event.message) ?? UNKNOWN_AGENT_ERROR;
      state.error = text;
      throw new Error(text);
    }
    default:
      return 'none';
  }
}

const stronger = (a: UpdateKind, b: UpdateKind): UpdateKind =>
  a === 'now' || b === 'now' ? 'now' : a === 'due' || b === 'due' ? 'due' : 'none';

/** Handles every "data: " line of one chunk, in order. */
export function applyChunk(state: StreamState, chunk: string, now: number = Date.now()): ChunkResult {
  let update: UpdateKind = 'none';
  for (const line of chunk.split('\n')) {
    if (!line.startsWith('data: ')) continue;
    let event: unknown;
    try {
      event = JSON.parse(line.slice(6));
    } catch (err) {
      console.error('Failed to process chunk:', err);
      return { update, done: false };
    }
    if (!isObject(event)) continue;
    if (event.type === 'investigation.started' && typeof event.investigation_id === 'string') {
      state.investigationId = event.investigation_id;
    } else if (event.type === 'response.done' && state.investigationId === null && typeof event.investigation_id === 'string') {
      state.investigationId = event.investigation_id;
    }
    if (event.type === 'response.done') return { update, done: true };
    try {
      update = stronger(update, handleEvent(state, event, now));
    } catch (err) {
      console.error('Failed to parse chunk:', err);
      // The error is part of what the user sees.
      if (event.type === 'error') update = 'now';
    }
  }
  return { update, done: false };
}

/** The final text of a message whose run has ended. */
export function closingContent(state: StreamState, existing: string): string {
  if (state.text) return state.text;
  if (existing) return existing;
  return state.error ? '' : NO_RESPONSE_TEXT;
}
