// Values a tool-call card derives from its call and output.
import type { ApprovalStatus, ChatMessage, SequenceEntry, ToolCall, ToolOutput } from '../types';
import { visibleText } from '../../lib/visibleText';

export const EDGE_COLOURS = {
  pending: '#facc15',
  failed: '#ef4444',
  complete: '#22c55e',
  waiting: '#3b82f6',
  idle: '#6b7280',
} as const;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const firstElement = (result: unknown): unknown => (Array.isArray(result) ? result[0] : undefined);

/** Whether one result object says that it failed: an error, `success: false`
 * or a command's non-zero exit. */
function resultFailed(value: unknown): boolean {
  if (!isObject(value)) return false;
  if ('error' in value && value.error) return true;
  if (value.success === false) return true;
  for (const key of ['exit_code', 'returncode', 'return_code']) {
    const code = value[key];
    if (typeof code === 'number' && code !== 0) return true;
  }
  return false;
}

export function outputFailed(output: ToolOutput | undefined): boolean {
  if (!output) return false;
  if (output.isError || output.error) return true;
  const { result } = output;
  return resultFailed(result) || resultFailed(firstElement(result));
}

/** What a result says when its tool stopped before it was done (a search
 * that spent its budget): the results it holds are partial. */
export function stoppedNote(output: ToolOutput | undefined): string | undefined {
  if (!output || output.cut) return undefined;
  const { result } = output;
  const holder = isObject(result) ? result : isObject(firstElement(result)) ? (firstElement(result) as Record<string, unknown>) : undefined;
  const note = holder?.search_stopped;
  return typeof note === 'string' && note.trim() !== '' ? note : undefined;
}

/** What a result says when its Worker stopped while the tool ran: whether
 * it did what it was asked is not known. */
export function unknownOutcome(output: ToolOutput | undefined): string | undefined {
  if (!output) return undefined;
  const { result } = output;
  const holder = isObject(result) ? result : isObject(firstElement(result)) ? (firstElement(result) as Record<string, unknown>) : undefined;
  if (holder?.outcome_unknown !== true) return undefined;
  return typeof holder.error === 'string' && holder.error.trim() !== '' ? holder.error : 'Its outcome is unknown.';
}

export interface CardState {
  approval: ApprovalStatus | undefined;
  collapsible: boolean;
  failed: boolean;
  /** The tool stopped before it was done: what it answered is partial. */
  stopped: string | undefined;
  /** Not run: it waits for the decision on another call of its turn. */
  held: string | undefined;
  /** Its Worker stopped while it ran: what it did is not known. */
  unknown: string | undefined;
  waiting: boolean;
  /** The call ran and its result came, without failing. */
  succeeded: boolean;
  badge: string | undefined;
  edgeColour: string;
}

export function cardState(call: ToolCall, output: ToolOutput | undefined): CardState {
  const approval = call.approvalStatus;
  const failed = outputFailed(output);
  const refused = approval === 'rejected' || approval === 'timeout';
  // A started tool's output is there before its result: it still runs.
  const running = output?.running === true && !refused;
  const finished = Boolean(output) && !running;
  const held = output || refused ? undefined : call.waitsFor;
  const waiting =
    held === undefined &&
    (running ||
    ((call.status === 'pending' || (call.status === 'complete' && !output)) &&
      !(call.status === 'pending' && approval === 'pending') &&
      !refused &&
      approval !== 'approved'));
  const stopped = failed ? undefined : stoppedNote(output);
  const succeeded = call.status === 'complete' && finished && !failed && !refused && stopped === undefined;
  const first = firstElement(output?.result);
  const badgeValue = isObject(first) && 'morvane_show_error_badge' in first ? first.morvane_show_error_badge : undefined;
  // A badge that repeats the approval's own chip (a rejected call's "rejected")
  // is shown once, as that chip.
  const badgeText = badgeValue === undefined || badgeValue === null ? undefined : String(badgeValue);
  const badge = badgeText !== undefined && approval !== undefined && badgeText.toLowerCase() === approval ? undefined : badgeText;
  let edgeColour: string = EDGE_COLOURS.idle;
  if (approval === 'pending') edgeColour = EDGE_COLOURS.pending;
  else if (approval === 'rejected' || approval === 'timeout' || failed) edgeColour = EDGE_COLOURS.failed;
  else if (stopped !== undefined && finished) edgeColour = EDGE_COLOURS.pending;
  else if (held !== undefined) edgeColour = EDGE_COLOURS.pending;
  else if (call.status === 'complete' && finished) edgeColour = EDGE_COLOURS.complete;
  else if (waiting) edgeColour = EDGE_COLOURS.waiting;
  // A card that waits for the user keeps what it waits for in sight.
  const collapsible = approval !== 'pending' && held === undefined;
  const unknown = unknownOutcome(output);
  return { approval, collapsible, failed, stopped, held, unknown, waiting, succeeded, badge, edgeColour };
}

const cut = (text: string, length: number) => text.slice(0, length);

/** The one-line form of a call's arguments, every character visible. */
export function shortArguments(args: string | undefined | null): string {
  return visibleText(shortForm(args));
}

function shortForm(args: string | undefined | null): string {
  if (!args || args.trim() === '') return '...';
  let parsed: unknown;
  try {
    parsed = JSON.parse(args);
  } catch {
    return args.length > 50 ? `${args.slice(0, 50)}...` : args;
  }
  if (isObject(parsed)) {
    const keys = Object.keys(parsed);
    if (keys.length > 2) return `${keys.length} parameters`;
    return keys
      .map((key) => {
        const value = parsed[key];
        const text = typeof value === 'string' ? value : JSON.stringify(value);
        return `${key}: ${cut(text ?? String(value), 20)}`;
      })
      .join(', ');
  }
  return args.length > 50 ? `${args.slice(0, 50)}...` : args;
}

/** The arguments as JSON indented by two blanks, or the raw text when not
 * JSON; every character visible (visibleText), so that the text shown is the
 * text the tool receives. */
export function prettyArguments(args: string): string {
  let text: string;
  try {
    text = JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    text = args;
  }
  return visibleText(text);
}

/** The address a tool's result metadata links to, if any. */
export function toolLink(name: string, output: ToolOutput | undefined): string | undefined {
  const result = output?.result;
  const holder = isObject(result) ? result : isObject(firstElement(result)) ? (firstElement(result) as Record<string, unknown>) : undefined;
  const metadata = holder?.metadata;
  if (!isObject(metadata)) return undefined;
  if (typeof metadata.signoz_url === 'string' && name.toLowerCase().includes('signoz')) return metadata.signoz_url;
  if (typeof metadata.link === 'string') return metadata.link;
  return undefined;
}

/** The output belonging to a call: by its model call id or its item id. */
export function outputOf(call: ToolCall, outputs: ToolOutput[] | undefined): ToolOutput | undefined {
  return outputs?.find((output) => output.toolCallId === call.call_id || output.toolCallId === call.id);
}

export type MessageBlock = { kind: 'text'; text: string } | { kind: 'call'; call: ToolCall };

/** Text and call blocks of a message, in the order its run produced them. */
export function messageBlocks(message: ChatMessage): MessageBlock[] {
  const sequence = message.eventSequence ?? [];
  // Array.prototype.sort is stable, so equal timestamps keep their order.
  const ordered = [...sequence].sort((a, b) => a.timestamp - b.timestamp);
  const blocks: MessageBlock[] = [];
  const seen = new Set<string>();
  let open: string | null = null;
  const closeText = () => {
    if (open !== null && open.trim() !== '') blocks.push({ kind: 'text', text: open });
    open = null;
  };
  for (const entry of ordered) {
    if (entry.type === 'text') {
      open = (open ?? '') + (entry.data.content ?? entry.data.delta ?? '');
    } else if (entry.type === 'function_call') {
      closeText();
      if (seen.has(entry.id)) continue;
      seen.add(entry.id);
      const call = message.toolCalls?.find((candidate) => candidate.id === entry.id) ?? entry.data.toolCall;
      blocks.push({ kind: 'call', call });
    }
  }
  closeText();
  return blocks;
}

const entryText = (entry: SequenceEntry) => (entry.type === 'text' ? (entry.data.content ?? entry.data.delta ?? '') : '');

/** What "Copy as markdown" copies: the answer after the last tool call, else all text. */
export function answerText(message: ChatMessage): string {
  const sequence = message.eventSequence ?? [];
  if (sequence.length === 0) return message.content.trim();
  const ordered = [...sequence].sort((a, b) => a.timestamp - b.timestamp);
  let lastCall = -1;
  ordered.forEach((entry, index) => {
    if (entry.type === 'function_call') lastCall = index;
  });
  const after = ordered.slice(lastCall + 1).map(entryText).join('');
  if (after.trim() !== '') return after.trim();
  return ordered.map(entryText).join('').trim();
}

/** A token count as the footer writes it: 1.2M, 35k or 950. */
export function formatTokens(count: number): string {
  if (count >= 1_000_000) return `${(count / 1_000_000).toFixed(1).replace(/\.0$/, '')}M`;
  if (count >= 1_000) return `${Math.round(count / 1_000)}k`;
  return String(count);
}

/** Local date and time with two-digit parts and seconds. */
export function formatDateTime(date: Date): string {
  return date.toLocaleString(undefined, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}
