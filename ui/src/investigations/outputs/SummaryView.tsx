import type { ToolCall, ToolOutput } from '../types';
import {
  isCommandOutputResult,
  isLocalCommandResult,
  isDiagramResult,
  familyData,
  isEmptyResult,
  isLogsResult,
  isObject,
  isSearchResult,
  isTableResult,
  isThinkingResult,
  isTimeSeriesResult,
  outputError,
} from './kinds';
import { LogsView, TABLE_RESULT_TITLES } from './LogsView';
import { MermaidView } from './MermaidView';
import { InlineSpinner, ViewGuard } from './parts';
import { ListView, SearchResultsView, StructuredView } from './StructuredViews';
import { CommandOutputView, LocalCommandView, TextBox, TextView } from './TextViews';
import { TimeSeriesView } from './TimeSeriesView';

function ToolError({ error }: { error: unknown }) {
  return (
    <div className="rounded-md border border-destructive/30 bg-destructive/10 p-2 text-xs text-destructive" role="alert">
      <p className="font-semibold">Tool Execution Error</p>
      <pre className="mt-1 whitespace-pre-wrap break-words font-mono text-[11px]">
        {typeof error === 'string' ? error : JSON.stringify(error, null, 2)}
      </pre>
    </div>
  );
}

const thinkingOf = (value: unknown) => (isObject(value) && isObject(value.thinking) ? value.thinking : value);

/** A one-element list holding a toolkit result, a search answer or a diagram goes to that element's view. */
function singleElementView(element: unknown) {
  if (isObject(element)) {
    switch (element.type) {
      case 'TIMESERIES':
        return <TimeSeriesView value={element} />;
      case 'LOGS':
        return <LogsView value={element} />;
      case 'TABLE':
        return isTableResult(element) ? <LogsView value={element} titles={TABLE_RESULT_TITLES} /> : undefined;
      case 'BASH_COMMAND_OUTPUT':
        return <CommandOutputView value={element} />;
      case 'TEXT':
        return <TextView value={element} />;
      case 'THINKING':
        return <StructuredView value={thinkingOf(element)} title="Thinking Data" />;
    }
  }
  if (isSearchResult(element)) return <SearchResultsView value={element} />;
  if (isDiagramResult(element)) return <MermaidView value={element} />;
  return undefined;
}

function parseJsonText(text: string): unknown {
  try {
    const parsed: unknown = JSON.parse(text);
    return typeof parsed === 'object' && parsed !== null ? parsed : undefined;
  } catch {
    return undefined;
  }
}

/** The view of a result of a known kind, by its element when it is a list of one; undefined for other results. */
function kindView(result: unknown) {
  if (Array.isArray(result) && result.length === 1) {
    const view = singleElementView(result[0]);
    if (view) return view;
  }
  if (isEmptyResult(result)) return <p className="text-xs text-muted-foreground">No data returned</p>;
  if (isTimeSeriesResult(result)) return <TimeSeriesView value={result} />;
  if (isLogsResult(result)) return <LogsView value={result} />;
  if (isTableResult(result)) return <LogsView value={result} titles={TABLE_RESULT_TITLES} />;
  if (isCommandOutputResult(result)) return <CommandOutputView value={result} />;
  if (isLocalCommandResult(result)) return <LocalCommandView value={result} />;
  if (isThinkingResult(result)) {
    return <StructuredView value={Array.isArray(result) ? result.map(thinkingOf) : thinkingOf(result)} title="Thinking Data" />;
  }
  if (isSearchResult(result)) return <SearchResultsView value={result} />;
  if (isDiagramResult(result)) return <MermaidView value={result} />;
  return undefined;
}

function Summary({ result }: { result: unknown }) {
  // A family tool's answer is shown as its toolkit result would be, a single
  // result as a list of one, when that has a view of its own; otherwise the
  // whole answer is shown as any other value.
  const data = familyData(result);
  const view = (data !== undefined && kindView(Array.isArray(data) ? data : [data])) || kindView(result);
  if (view) return view;
  if (typeof result === 'string') {
    const parsed = parseJsonText(result);
    if (parsed !== undefined) {
      return isTimeSeriesResult(parsed) ? <TimeSeriesView value={parsed} /> : <StructuredView value={parsed} title="Parsed JSON Data" />;
    }
    return (
      <div className="space-y-1 text-xs">
        <p className="font-medium text-foreground">Text Output:</p>
        <TextBox text={result} />
      </div>
    );
  }
  if (Array.isArray(result)) return <ListView value={result} />;
  if (isObject(result)) return <StructuredView value={result} title="Structured Data" />;
  return (
    <div className="space-y-1 text-xs">
      <p>
        <span className="font-medium text-foreground">Value:</span> <span className="font-mono">{String(result)}</span>
      </p>
      <p className="text-muted-foreground">{`Type: ${typeof result}`}</p>
    </div>
  );
}

/** AUTO: picks a view by the result's kind. */
export function SummaryView({ output, call }: { output?: ToolOutput; call: ToolCall }) {
  if (!output) {
    if (call.status === 'complete' || call.approvalStatus === 'approved') return null;
    return <InlineSpinner text="Waiting for tool to complete..." />;
  }
  const error = outputError(output);
  if (error !== undefined) return <ToolError error={error} />;
  return (
    <ViewGuard title="Error rendering summary view">
      <Summary result={output.result} />
    </ViewGuard>
  );
}
