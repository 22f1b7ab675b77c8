// The worker's log lines as the debug log panel keeps them.

export type LogSource = 'bridge' | 'system';

export interface DebugLogEntry {
  id: number;
  /** Local time of arrival, e.g. "14:03:27.481". */
  timestamp: string;
  level: string;
  source: LogSource;
  message: string;
}

export const MAX_LOG_ENTRIES = 1000;
export const MAX_MESSAGE_LENGTH = 5000;

let nextId = 0;

/** Hours, minutes and seconds in 24-hour form with milliseconds. */
export function logTime(date: Date): string {
  return date.toLocaleTimeString('en-US', {
    hourCycle: 'h23',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    fractionalSecondDigits: 3,
  });
}

/** An entry for a "bridge-log" payload, or null when it is not one the panel shows. */
export function entryFromEvent(payload: unknown, now = new Date()): DebugLogEntry | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const { level, source, message } = payload as Record<string, unknown>;
  if (source !== 'bridge' && source !== 'system') return null;
  const text = typeof message === 'string' ? message : message === undefined || message === null ? '' : String(message);
  return {
    id: nextId++,
    timestamp: logTime(now),
    level: typeof level === 'string' && level !== '' ? level : 'info',
    source,
    message: text.slice(0, MAX_MESSAGE_LENGTH),
  };
}

/** Appends, keeping the newest MAX_LOG_ENTRIES. */
export function appendEntry(entries: DebugLogEntry[], entry: DebugLogEntry): DebugLogEntry[] {
  const next = entries.length >= MAX_LOG_ENTRIES ? entries.slice(entries.length - MAX_LOG_ENTRIES + 1) : entries.slice();
  next.push(entry);
  return next;
}

/** Entries whose message, time or level contains the search text, ignoring case. */
export function filterEntries(entries: DebugLogEntry[], search: string): DebugLogEntry[] {
  if (!search.trim()) return entries;
  const needle = search.toLowerCase();
  return entries.filter(
    (e) =>
      e.message.toLowerCase().includes(needle) ||
      e.timestamp.toLowerCase().includes(needle) ||
      e.level.toLowerCase().includes(needle),
  );
}

/** What "Copy" puts on the clipboard. */
export function entriesAsText(entries: DebugLogEntry[]): string {
  return entries.map((e) => `[${e.timestamp}] [${e.level.toUpperCase()}] ${e.message}`).join('\n');
}

const LEVEL_CLASSES: Record<string, string> = {
  error: 'text-destructive',
  warn: 'text-warning',
  info: 'text-muted-foreground',
  debug: 'text-info',
};

/** The text colour of a line by its level; grey for levels it does not know. */
export function levelClass(level: string): string {
  return LEVEL_CLASSES[level] ?? LEVEL_CLASSES.info;
}
