import { useMemo, type ReactNode } from 'react';
import type { ToolOutput } from '../types';
import { ELEMENT_KIND_LABELS, elementKind, isObject, isTimeSeriesResult, type ElementKind } from './kinds';
import { LogsView } from './LogsView';
import { Chip, errorMessage, Heading, ViewGuard, WaitingForOutput } from './parts';
import { CommandOutputView, TextView } from './TextViews';
import { TimeSeriesView } from './TimeSeriesView';

const LIST_LIMIT = 100;
const KEY_LIMIT = 50;
const MIXED_LIMIT = 20;

// ---------------------------------------------------------------------------
// Coloured JSON

export type TokenKind = 'key' | 'string' | 'number' | 'boolean' | 'null' | 'punctuation';

export interface Token {
  kind: TokenKind;
  text: string;
}

const TOKEN = /("(?:\\.|[^"\\])*")(\s*:)?|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|\b(true|false)\b|\b(null)\b/g;

/** Splits one line of indented JSON into coloured pieces. */
export function tokenizeJsonLine(line: string): Token[] {
  const tokens: Token[] = [];
  let last = 0;
  for (const match of line.matchAll(TOKEN)) {
    const start = match.index ?? 0;
    if (start > last) tokens.push({ kind: 'punctuation', text: line.slice(last, start) });
    if (match[1] !== undefined) {
      tokens.push({ kind: match[2] ? 'key' : 'string', text: match[1] });
      if (match[2]) tokens.push({ kind: 'punctuation', text: match[2] });
    } else if (match[3] !== undefined) tokens.push({ kind: 'number', text: match[3] });
    else if (match[4] !== undefined) tokens.push({ kind: 'boolean', text: match[4] });
    else tokens.push({ kind: 'null', text: match[5] });
    last = start + match[0].length;
  }
  if (last < line.length) tokens.push({ kind: 'punctuation', text: line.slice(last) });
  return tokens;
}

const TOKEN_CLASSES: Record<TokenKind, string> = {
  key: 'text-code-key',
  string: 'text-code-string',
  number: 'text-code-number',
  boolean: 'text-code-boolean',
  null: 'text-code-muted',
  punctuation: 'text-code-foreground',
};

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch (error) {
    console.error('Could not copy:', error);
  }
}

/** A dark box headed "JSON" with a copy button and the text coloured line by line. */
export function JsonBox({ text }: { text: string }) {
  const lines = useMemo(() => text.split('\n'), [text]);
  return (
    <div className="overflow-hidden rounded-md bg-code" data-testid="json-box">
      <div className="flex items-center justify-between border-b border-code-border px-2 py-1 text-[11px] text-code-muted">
        <span>JSON</span>
        <button type="button" className="rounded px-1.5 py-0.5 text-code-foreground hover:bg-code-border" onClick={() => void copyText(text)}>
          Copy
        </button>
      </div>
      <pre className="max-h-96 overflow-auto p-2 font-mono text-[11px] leading-4">
        {lines.map((line, index) => (
          <div key={index} className="whitespace-pre-wrap break-all">
            {tokenizeJsonLine(line).map((token, tokenIndex) => (
              <span key={tokenIndex} className={TOKEN_CLASSES[token.kind]} data-token={token.kind}>
                {token.text}
              </span>
            ))}
          </div>
        ))}
      </pre>
    </div>
  );
}

// ---------------------------------------------------------------------------
// Mixed lists

function ApiResponse({ element }: { element: unknown }) {
  const record = isObject(element) && isObject(element.api_response) ? element.api_response : undefined;
  const endpoint = record?.endpoint ?? record?.request_url ?? 'Unknown endpoint';
  const body = record?.response ?? record?.response_body ?? element;
  return (
    <div className="space-y-1 text-xs">
      <p>
        <span className="font-medium text-foreground">API Response:</span>{' '}
        <code className="break-all font-mono">{String(endpoint)}</code>
      </p>
      <JsonBox text={JSON.stringify(body, null, 2) ?? String(body)} />
    </div>
  );
}

function ElementView({ element, kind }: { element: unknown; kind: ElementKind }) {
  switch (kind) {
    case 'timeseries':
      return <TimeSeriesView value={element} />;
    case 'logs':
      return <LogsView value={element} />;
    case 'text':
      return <TextView value={element} />;
    case 'bash_command':
      return <CommandOutputView value={element} />;
    case 'api_response':
      return <ApiResponse element={element} />;
    default:
      return <JsonBox text={JSON.stringify(element, null, 2) ?? String(element)} />;
  }
}

function MixedList({ list, header }: { list: unknown[]; header?: ReactNode }) {
  const shown = list.slice(0, MIXED_LIMIT);
  return (
    <div className="space-y-2 text-xs">
      <div className="flex flex-wrap items-center gap-2">
        <Heading>Mixed Data Array:</Heading>
        <Chip tone="purple">Mixed Types</Chip>
        {list.length > MIXED_LIMIT && <Chip tone="yellow">Truncated</Chip>}
        <span className="text-[11px] text-muted-foreground">{`${shown.length} of ${list.length} elements`}</span>
        {header && <div className="ml-auto">{header}</div>}
      </div>
      <p className="rounded bg-info/10 p-2 text-info">
        💡 This array contains mixed data types. Each element is rendered in its appropriate format below.
      </p>
      {shown.map((element, index) => {
        const kind = elementKind(element);
        return (
          <div key={index} className="space-y-2 rounded-md border border-border p-2" data-testid="mixed-element">
            <div className="flex items-center gap-2">
              <span className="font-mono font-semibold text-foreground">{`#${index + 1}`}</span>
              <Chip>{ELEMENT_KIND_LABELS[kind]}</Chip>
            </div>
            <ViewGuard title="Error rendering element">
              <ElementView element={element} kind={kind} />
            </ViewGuard>
          </div>
        );
      })}
      {list.length > MIXED_LIMIT && (
        <p className="rounded bg-warning/10 p-2 text-warning">
          {`⚠️ Large array truncated for performance. Showing first ${MIXED_LIMIT} elements of ${list.length} total.`}
        </p>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------
// The JSON mode

/** The value as shown: lists cut to 100 elements, objects to 50 keys. */
export function shownJson(value: unknown): { shown: unknown; truncated: boolean } {
  if (Array.isArray(value)) return { shown: value.slice(0, LIST_LIMIT), truncated: value.length > LIST_LIMIT };
  if (isObject(value)) {
    const keys = Object.keys(value);
    return {
      shown: Object.fromEntries(keys.slice(0, KEY_LIMIT).map((key) => [key, value[key]])),
      truncated: keys.length > KEY_LIMIT,
    };
  }
  return { shown: value, truncated: false };
}

/** A text result is read as JSON text; anything else is already parsed. */
function parsedResult(result: unknown): unknown {
  return typeof result === 'string' ? JSON.parse(result) : result;
}

function JsonBody({ result, header }: { result: unknown; header?: ReactNode }) {
  let value: unknown;
  let text: string;
  let truncated: boolean;
  try {
    value = parsedResult(result);
    if (Array.isArray(value) && new Set(value.map(elementKind)).size > 1) return <MixedList list={value} header={header} />;
    const shown = shownJson(value);
    truncated = shown.truncated;
    text = JSON.stringify(shown.shown, null, 2) ?? String(shown.shown);
  } catch (error) {
    return (
      <div className="space-y-2 text-xs">
        <div className="flex items-center gap-2">
          <Heading className="text-destructive">JSON Parse Error:</Heading>
          {header && <div className="ml-auto">{header}</div>}
        </div>
        <p className="text-destructive">{`Unable to format as JSON: ${errorMessage(error)}`}</p>
        <pre className="max-h-96 overflow-auto whitespace-pre-wrap break-words rounded border border-border bg-muted p-2 font-mono text-[11px]">
          {typeof result === 'string' ? result : String(result)}
        </pre>
      </div>
    );
  }
  const timeSeries = Array.isArray(value) && isTimeSeriesResult(value);
  const lineCount = text.split('\n').length;
  return (
    <div className="space-y-2 text-xs">
      <div className="flex flex-wrap items-center gap-2">
        <Heading>JSON View:</Heading>
        {timeSeries && <Chip tone="blue">Timeseries Data</Chip>}
        {truncated && <Chip tone="yellow">Truncated</Chip>}
        <span className="text-[11px] text-muted-foreground">{`${lineCount} lines`}</span>
        {header && <div className="ml-auto">{header}</div>}
      </div>
      {timeSeries && (
        <p className="rounded bg-info/10 p-2 text-info">
          💡 This appears to be timeseries data. Switch to Summary view for better visualization with charts.
        </p>
      )}
      {truncated && (
        <p className="rounded bg-warning/10 p-2 text-warning">
          {Array.isArray(value)
            ? '⚠️ Large dataset truncated for performance. Use Table view for better data exploration.'
            : '⚠️ Large object truncated for performance. Use Table view for better data exploration.'}
        </p>
      )}
      <JsonBox text={text} />
    </div>
  );
}

/** JSON: the result as coloured JSON; `header` holds the mode selector. */
export function JsonView({ output, header }: { output?: ToolOutput; header?: ReactNode }) {
  if (!output || output.result === undefined) return <WaitingForOutput header={header} />;
  return (
    <ViewGuard title="Error rendering json view">
      <JsonBody result={output.result} header={header} />
    </ViewGuard>
  );
}
