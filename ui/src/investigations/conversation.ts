// Turns the stored records of an investigation back into the messages the
// pages show.
import { HELD_CALL_TEXT } from './stream/streamModel';
import type { ApprovalStatus, ChatMessage, ToolCall, ToolOutput } from './types';

/** Model-side tool names shown under their registry names. */
const REGISTRY_NAMES: Record<string, string> = {
  grafana_promql_query: 'grafana.promql_query',
  grafana_loki_query: 'grafana.loki_datasource_query',
  grafana_query_dashboard_panels_with_variables: 'grafana.query_dashboard_panels_with_variables',
  github_fetch_recent_commits: 'github.fetch_recent_commits',
  github_fetch_recent_merges: 'github.fetch_recent_merges',
  github_analyse_code: 'github.analyse_code',
  datadog_apm_query: 'datadog.apm_query',
  datadog_log_query: 'datadog.log_query',
  datadog_span_search: 'datadog.span_search',
  datadog_generic_metric_query: 'datadog.generic_metric_query',
  search_resources: 'search.search_resources',
  index_connector_assets: 'search.index_connector_assets',
  get_sqlite_asset_counts: 'search.get_sqlite_asset_counts',
  get_index_stats: 'search.get_index_stats',
  clear_index: 'search.clear_index',
  bash_execute_command: 'bash.execute_command',
  execute_aws_cli_script: 'aws_cli.execute_script',
  execute_azure_cli_script: 'azure_cli.execute_script',
  execute_gcloud_cli_script: 'gcloud_cli.execute_script',
  kubectl_execute_local: 'kubectl.execute_local',
};

export function registryName(name: string): string {
  return Object.hasOwn(REGISTRY_NAMES, name) ? REGISTRY_NAMES[name] : name;
}

export interface InvestigationRecord {
  id?: number;
  investigation_id?: string;
  created_at?: string | null;
  full_conversation?: unknown;
  metadata?: Record<string, unknown> | null;
  pending_tool_calls?: unknown;
  user_message?: string | null;
  [key: string]: unknown;
}

type Stored = Record<string, unknown>;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** A stored time; one without a zone is UTC. None gives now. */
export function parseStoredTime(text: unknown): Date {
  if (typeof text !== 'string' || text.trim() === '') return new Date();
  const trimmed = text.trim();
  const zoned = /(Z|[+-]\d{2}:?\d{2})$/i.test(trimmed);
  const date = new Date(zoned ? trimmed : `${trimmed.replace(' ', 'T')}Z`);
  return Number.isNaN(date.getTime()) ? new Date() : date;
}

function conversationOf(record: InvestigationRecord): Stored[] {
  let value = record.full_conversation;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return [];
    }
  }
  return Array.isArray(value) ? value.filter(isObject) : [];
}

function parseJsonOr(text: unknown): unknown {
  if (typeof text !== 'string') return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function textOf(content: unknown): string {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    const part = content.find((entry) => isObject(entry) && entry.type === 'text' && typeof entry.text === 'string');
    return part ? String((part as Stored).text) : '';
  }
  if (isObject(content) && typeof content.text === 'string') return content.text;
  return '';
}

const isUser = (message: Stored) => message.role === 'user' || message.type === 'user' || message.sender === 'user';

interface Images {
  images: string[];
  imageBase64Data: string[];
}

function imagesFromMetadata(metadata: unknown): Images | null {
  if (!isObject(metadata)) return null;
  const images = Array.isArray(metadata.images) ? metadata.images.filter((entry): entry is string => typeof entry === 'string') : [];
  const base64 = Array.isArray(metadata.image_base64_data)
    ? metadata.image_base64_data
        .map((entry) => (typeof entry === 'string' ? entry : isObject(entry) && typeof entry.data === 'string' ? entry.data : null))
        .filter((entry): entry is string => entry !== null)
    : [];
  return images.length || base64.length ? { images, imageBase64Data: base64 } : null;
}

function imagesFromParts(content: unknown): Images | null {
  if (!Array.isArray(content)) return null;
  const found: Images = { images: [], imageBase64Data: [] };
  for (const part of content) {
    if (!isObject(part)) continue;
    const holder = part.image_url;
    const url = typeof holder === 'string' ? holder : isObject(holder) && typeof holder.url === 'string' ? holder.url : undefined;
    if (!url) continue;
    if (url.startsWith('data:')) found.imageBase64Data.push(url.slice(url.indexOf(',') + 1));
    else if (url.startsWith('image_uploads/') || !/^https?:\/\//i.test(url)) found.images.push(url);
  }
  return found.images.length || found.imageBase64Data.length ? found : null;
}

function badgeOf(message: Stored, result: unknown): string | undefined {
  const candidates = [message, result, Array.isArray(result) ? result[0] : undefined];
  for (const candidate of candidates) {
    if (isObject(candidate) && typeof candidate.morvane_show_error_badge === 'string') return candidate.morvane_show_error_badge;
  }
  return undefined;
}

interface PendingEntry {
  approval_id?: string;
  tool_call_id?: string;
  status?: string;
  /** Why the gate asked, when it said so. */
  reason?: string;
}

/** The messages of an investigation from its stored records (the last record holds the whole conversation). */
export function processConversationData(records: unknown): ChatMessage[] {
  if (!Array.isArray(records) || records.length === 0) return [];
  const record = records[records.length - 1] as InvestigationRecord;
  if (!isObject(record)) return [];
  const conversation = conversationOf(record);
  const timestamp = parseStoredTime(record.created_at);
  const recordMetadata = isObject(record.metadata) ? record.metadata : undefined;
  const explorerChatId = typeof record.id === 'number' ? record.id : undefined;

  const answered = new Set(
    conversation.filter((message) => message.role === 'tool' && typeof message.tool_call_id === 'string').map((message) => message.tool_call_id as string),
  );
  const pendingSource = Array.isArray(record.pending_tool_calls) ? record.pending_tool_calls : recordMetadata?.pending_tool_calls;
  const waiting = (Array.isArray(pendingSource) ? pendingSource : [])
    .filter((entry): entry is PendingEntry => isObject(entry) && entry.status === 'pending')
    .filter((entry) => typeof entry.tool_call_id === 'string' && !answered.has(entry.tool_call_id));

  // Approved calls waiting to be run (the executions panel offers them):
  // decided, never asked for again.
  const approvedAwaiting = new Set(
    (Array.isArray(recordMetadata?.pending_tool_executions) ? recordMetadata.pending_tool_executions : [])
      .filter(isObject)
      .map((entry) => entry.approval_id)
      .filter((id): id is string => typeof id === 'string'),
  );

  // Calls held back because another call of their turn waits for a decision.
  const held = new Map<string, string>();
  for (const entry of Array.isArray(recordMetadata?.held_tool_calls) ? recordMetadata.held_tool_calls : []) {
    if (!isObject(entry) || typeof entry.tool_call_id !== 'string' || answered.has(entry.tool_call_id)) continue;
    held.set(entry.tool_call_id, typeof entry.message === 'string' && entry.message !== '' ? entry.message : HELD_CALL_TEXT);
  }

  // Calls and outputs built for each assistant message, by position.
  const callsAt = new Map<number, ToolCall[]>();
  const outputsAt = new Map<number, ToolOutput[]>();
  const seen = new Set<string>();
  conversation.forEach((message, position) => {
    if (message.role !== 'assistant' || !Array.isArray(message.tool_calls)) return;
    const calls: ToolCall[] = [];
    for (const raw of message.tool_calls) {
      if (!isObject(raw)) continue;
      const id = typeof raw.id === 'string' && raw.id ? raw.id : `tool_${position}_${Math.floor(Math.random() * 1e9)}`;
      if (seen.has(id)) continue;
      seen.add(id);
      const fn = isObject(raw.function) ? raw.function : {};
      const name = typeof fn.name === 'string' && fn.name ? registryName(fn.name) : 'unknown';
      const args =
        typeof fn.arguments === 'string' ? fn.arguments : fn.arguments === undefined || fn.arguments === null ? '{}' : JSON.stringify(fn.arguments);
      const pending = waiting.find((entry) => entry.tool_call_id === id);
      const call: ToolCall = { id, call_id: id, name, arguments: args, status: pending ? 'pending' : 'complete' };
      const decided = pending?.approval_id !== undefined && approvedAwaiting.has(pending.approval_id);
      if (pending) {
        Object.assign(call, { requiresApproval: true, approvalId: pending.approval_id, approvalStatus: (decided ? 'approved' : 'pending') as ApprovalStatus });
        if (typeof pending.reason === 'string' && pending.reason !== '') call.approvalReason = pending.reason;
      }
      else if (held.has(id)) call.waitsFor = held.get(id);
      calls.push(call);
    }
    callsAt.set(position, calls);
    outputsAt.set(position, []);
  });

  conversation.forEach((message, position) => {
    if (message.role !== 'tool' || typeof message.tool_call_id !== 'string') return;
    const toolCallId = message.tool_call_id;
    for (let earlier = position - 1; earlier >= 0; earlier -= 1) {
      const call = callsAt.get(earlier)?.find((candidate) => candidate.id === toolCallId);
      if (!call) continue;
      // A long result comes back as its head, its size and a note; the card
      // fetches the whole result when it is opened.
      const cut =
        message.truncated === true
          ? {
              size: typeof message.size === 'number' ? message.size : 0,
              note: typeof message.note === 'string' ? message.note : '',
              investigationId: typeof record.investigation_id === 'string' ? record.investigation_id : undefined,
            }
          : undefined;
      const result = cut ? textOf(message.content) : parseJsonOr(message.content);
      const output: ToolOutput = { id: `output_${position}`, toolCallId, result, isError: false, toolName: call.name };
      if (cut) output.cut = cut;
      outputsAt.get(earlier)!.push(output);
      const badge = badgeOf(message, result);
      if (badge) {
        call.approvalStatus = badge as ApprovalStatus;
        call.requiresApproval = true;
      }
      break;
    }
  });

  let lastUser = -1;
  let userTurns = 0;
  conversation.forEach((message, position) => {
    if (isUser(message)) {
      lastUser = position;
      userTurns += 1;
    }
  });
  // Each user turn is one record, oldest first: a message takes the time of
  // its turn's record (the turns and records matched from the last one).
  const turnTimes = records.map((turn) => {
    const created = isObject(turn) ? (turn as InvestigationRecord).created_at : undefined;
    return typeof created === 'string' && created.trim() !== '' ? parseStoredTime(created) : timestamp;
  });
  const timeOfTurn = (turn: number) => {
    const index = records.length - userTurns + turn;
    return turn >= 0 && index >= 0 && index < turnTimes.length ? turnTimes[index] : timestamp;
  };
  let turn = -1;

  const messages: ChatMessage[] = [];
  conversation.forEach((message, position) => {
    if (message.role === 'tool' || message.role === 'system') return;
    if (isUser(message)) turn += 1;
    const metadata = isObject(message.metadata) ? message.metadata : recordMetadata;
    const base = {
      id: `loaded_${position}`,
      content: textOf(message.content),
      timestamp: timeOfTurn(turn),
      explorer_chat_id: explorerChatId,
      isLastMessage: false,
      metadata,
    };
    if (isUser(message)) {
      const images =
        imagesFromMetadata(message.metadata) ??
        imagesFromParts(message.content) ??
        (position === lastUser ? imagesFromMetadata(recordMetadata) : null);
      messages.push({ ...base, sender: 'user', images: images?.images ?? [], imageBase64Data: images?.imageBase64Data ?? [] });
    } else {
      // A turn cut short by a stopped Worker keeps what was streamed and says so.
      const cutShort = typeof message.interrupted === 'string' && message.interrupted !== '' ? { streamError: message.interrupted } : {};
      messages.push({ ...base, sender: 'ai', toolCalls: callsAt.get(position) ?? [], toolOutputs: outputsAt.get(position) ?? [], ...cutShort });
    }
  });
  if (messages.length > 0) messages[messages.length - 1].isLastMessage = true;
  return messages;
}
