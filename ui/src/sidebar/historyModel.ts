// Reading the worker's investigation history into what the sidebar shows.

export const HISTORY_PAGE_SIZE = 50;
/** A preview fills one truncated line; longer text is never shown. */
export const PREVIEW_MAX_CHARS = 200;

export interface HistoryEntry {
  investigation_id: string;
  user_message?: unknown;
  title?: unknown;
  metadata?: Record<string, unknown> | null;
  alert_ids?: unknown;
  service_ids?: unknown;
  runbook_ids?: unknown;
  issue_ids?: unknown;
  /** The text the worker picked from the conversation for the list: the
   * last answer's start (null when there is none). The worker's entries
   * carry this instead of the conversation. */
  preview?: unknown;
  full_conversation?: unknown;
}

/** An entry as the list shows it, with its preview worked out once. */
export type ListedEntry = HistoryEntry & { preview: string | null };

/** Turns Markdown into the words a reader sees. */
export type ToPlainText = (markdown: string) => string;

export interface HistoryPage {
  investigations: HistoryEntry[];
  hasMore: boolean;
  offset: number;
  limit: number;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function keepIdentified(list: unknown[]): HistoryEntry[] {
  return list.filter(
    (entry): entry is HistoryEntry =>
      isObject(entry) && typeof entry.investigation_id === 'string' && entry.investigation_id !== '',
  );
}

/** Reads any answer of get_investigation_history as one page. */
export function normaliseHistory(answer: unknown, requestedOffset: number): HistoryPage {
  if (Array.isArray(answer)) {
    return {
      investigations: keepIdentified(answer),
      hasMore: answer.length === HISTORY_PAGE_SIZE,
      offset: requestedOffset,
      limit: HISTORY_PAGE_SIZE,
    };
  }
  if (isObject(answer) && 'investigations' in answer) {
    return {
      investigations: keepIdentified(Array.isArray(answer.investigations) ? answer.investigations : []),
      hasMore: answer.hasMore === true,
      offset: typeof answer.offset === 'number' ? answer.offset : requestedOffset,
      limit: typeof answer.limit === 'number' ? answer.limit : HISTORY_PAGE_SIZE,
    };
  }
  return { investigations: [], hasMore: false, offset: requestedOffset, limit: HISTORY_PAGE_SIZE };
}

function text(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

export function entryTitle(entry: HistoryEntry): string {
  return text(entry.user_message) ?? text(entry.metadata?.title) ?? text(entry.title) ?? 'Investigation';
}

/**
 * The entry's preview, else the last assistant message of the conversation,
 * else its last message, as plain text: answers are Markdown, and the list
 * shows their words.
 */
export function entryPreview(entry: HistoryEntry, toPlainText: ToPlainText): string | null {
  if (typeof entry.preview === 'string' || (entry.preview === null && entry.full_conversation === undefined)) {
    const content = text(entry.preview);
    return content ? text(toPlainText(content).slice(0, PREVIEW_MAX_CHARS)) : null;
  }
  let conversation: unknown = entry.full_conversation;
  if (typeof conversation === 'string') {
    try {
      conversation = JSON.parse(conversation);
    } catch {
      conversation = [];
    }
  }
  if (!Array.isArray(conversation) || conversation.length === 0) return null;
  const messages = conversation.filter(isObject);
  const fromAi = [...messages].reverse().find((m) => m.sender === 'ai');
  const chosen = fromAi ?? messages[messages.length - 1];
  const content = chosen ? text(chosen.content) : null;
  return content ? text(toPlainText(content).slice(0, PREVIEW_MAX_CHARS)) : null;
}

const COUNTERS = [
  ['alert_ids', '🔔 '],
  ['service_ids', '🔧 '],
  ['runbook_ids', '📖 '],
  ['issue_ids', '🎯 '],
] as const;

/** The counters shown under an entry, in order, each only when above zero. */
export function entryCounters(entry: HistoryEntry): string[] {
  const shown: string[] = [];
  for (const [field, icon] of COUNTERS) {
    const fromMetadata = entry.metadata?.[field];
    const list = Array.isArray(fromMetadata) ? fromMetadata : entry[field];
    // The worker sends a long list cut, with its whole length beside it.
    const total = entry.metadata?.[`${field}_total`];
    const count = typeof total === 'number' ? total : Array.isArray(list) ? list.length : 0;
    if (count > 0) shown.push(`${icon}${count}`);
  }
  return shown;
}
