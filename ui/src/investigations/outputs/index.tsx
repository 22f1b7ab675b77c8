// Stand-in for the tool-output views: every mode shows the result as JSON
// text until the real views are in place.
import type { ReactNode } from 'react';
import type { ToolCall, ToolOutput } from '../types';

export type OutputMode = 'summary' | 'json' | 'table';

function Raw({ output, header }: { output: ToolOutput; header?: ReactNode }) {
  const text = typeof output.result === 'string' ? output.result : JSON.stringify(output.result, null, 2);
  return (
    <div>
      {header}
      <pre className="whitespace-pre-wrap text-xs">{text}</pre>
    </div>
  );
}

/** AUTO: picks a view by the result's kind. */
export function SummaryView({ output }: { output: ToolOutput; call: ToolCall }) {
  return <Raw output={output} />;
}

/** JSON: the result as coloured JSON; `header` holds the mode selector. */
export function JsonView(props: { output: ToolOutput; header?: ReactNode }) {
  return <Raw {...props} />;
}

/** TABLE: a list result laid out as a table. */
export function TableView(props: { output: ToolOutput; header?: ReactNode }) {
  return <Raw {...props} />;
}

export const isTimeSeriesResult = (_result: unknown): boolean => false;
export const isLogsResult = (_result: unknown): boolean => false;
export const isTextResult = (result: unknown): boolean => typeof result === 'string';
export const isCommandOutputResult = (_result: unknown): boolean => false;
export const isDiagramResult = (_result: unknown): boolean => false;
