import { useMemo, useState, type ReactNode } from 'react';
import { cellText, cut, isObject, readLogs, type LogResult, type LogRow } from './kinds';
import { Box, Chip, Heading, StatusChip, ViewGuard } from './parts';

const ISO_TIME = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/;

const ROWS_PER_STEP = 5;
const CELL_LIMIT = 100;

const rowValue = (row: LogRow, column: string) => {
  const found = Array.isArray(row.columns) ? row.columns.find((cell) => cell?.name === column) : undefined;
  return found ? cellText(found.value) : '';
};

/** The columns of log rows in the order they first appear: a row may leave
 * out the columns it has no value for. */
function logColumns(rows: LogRow[]): string[] {
  const seen = new Set<string>();
  for (const row of rows) {
    if (!Array.isArray(row?.columns)) continue;
    for (const cell of row.columns) seen.add(String(cell?.name ?? ''));
  }
  return [...seen];
}

/** Log rows, 5 at first and 5 more per press of "Show more". */
export function LogRowsTable({ logs }: { logs: LogResult }) {
  const [shown, setShown] = useState(ROWS_PER_STEP);
  const { rows } = logs;
  const columns = useMemo(() => logColumns(rows), [rows]);
  if (rows.length === 0) return <p className="text-xs text-muted-foreground">No logs found.</p>;
  const visible = rows.slice(0, shown);
  const remaining = rows.length - visible.length;
  return (
    <div className="space-y-1">
      <div className="flex flex-wrap items-center justify-between gap-2 text-xs">
        <span className="font-medium text-foreground">{`Logs (${String(logs.totalCount ?? rows.length)})`}</span>
        <span className="text-muted-foreground">{`Showing ${visible.length} of ${rows.length}`}</span>
      </div>
      <div className="max-w-full overflow-x-auto rounded border border-border">
        <table className="min-w-full text-left text-[11px]">
          <thead className="bg-muted text-foreground">
            <tr>
              {columns.map((column, index) => (
                <th key={index} className="whitespace-nowrap px-2 py-1 font-semibold">
                  {column}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {visible.map((row, rowIndex) => (
              <tr key={rowIndex} className="border-t border-border align-top">
                {columns.map((column, index) => {
                  const text = rowValue(row, column);
                  // A timestamp stays on one line; other values wrap.
                  const wrap = ISO_TIME.test(text) ? 'whitespace-nowrap' : 'break-words';
                  return (
                    <td key={index} className={`max-w-md ${wrap} px-2 py-1 font-mono text-foreground`} title={text}>
                      {cut(text, CELL_LIMIT)}
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {remaining > 0 && (
        <button
          type="button"
          className="text-xs font-medium text-info hover:underline"
          onClick={() => setShown((count) => count + ROWS_PER_STEP)}
        >
          {`Show more (${Math.min(ROWS_PER_STEP, remaining)} more rows)`}
        </button>
      )}
    </div>
  );
}

function SourceFacts({ logs }: { logs: LogResult }) {
  return (
    <>
      {logs.rawQuery && (
        <p className="break-all">
          <span className="font-medium text-foreground">Query:</span> <code className="font-mono">{logs.rawQuery}</code>
        </p>
      )}
      {logs.totalCount !== undefined && logs.totalCount !== null && (
        <p>
          <span className="font-medium text-foreground">Total Count:</span> {String(logs.totalCount)}
        </p>
      )}
    </>
  );
}

export interface LogsTitles {
  multiple: (sources: number) => string;
  single: (rows: number) => string;
}

const SUMMARY_TITLES: LogsTitles = {
  multiple: (sources) => `Multiple Log Sources (${sources} sources)`,
  single: (rows) => `Log Data (${rows} rows shown)`,
};

/** The toolkit's TABLE results, laid out as log rows. */
export const TABLE_RESULT_TITLES: LogsTitles = {
  multiple: (sources) => `Multiple Table Sources (${sources} sources)`,
  single: (rows) => `Table Data (${rows} rows shown)`,
};

export const TABLE_TITLES: LogsTitles = {
  multiple: (sources) => `Table View - Multiple Log Sources (${sources} sources)`,
  single: (rows) => `Table View - Log Data (${rows} rows)`,
};

/** One log result or a list of them. `header` (the mode selector) sits beside the heading. */
export function LogsView({ value, titles = SUMMARY_TITLES, header }: { value: unknown; titles?: LogsTitles; header?: ReactNode }) {
  return (
    <ViewGuard title="Error rendering logs data">
      <LogsBody value={value} titles={titles} header={header} />
    </ViewGuard>
  );
}

function LogsBody({ value, titles, header }: { value: unknown; titles: LogsTitles; header?: ReactNode }) {
  const results = useMemo(
    () => (Array.isArray(value) ? value : [value]).filter(isObject).map(readLogs),
    [value],
  );
  if (results.length === 1) {
    const logs = results[0];
    return (
      <div className="space-y-2">
        <div className="flex flex-wrap items-center gap-2">
          <Heading>{titles.single(logs.rows.length)}</Heading>
          {logs.source && <Chip tone="blue">{logs.source}</Chip>}
          {header && <div className="ml-auto">{header}</div>}
        </div>
        {(logs.source || logs.status || logs.rawQuery || logs.totalCount !== undefined) && (
          <Box className="space-y-1">
            <div className="flex flex-wrap items-center gap-2">
              <span className="font-medium text-foreground">Source:</span>
              <span>{logs.source}</span>
              {logs.status && <StatusChip status={logs.status} />}
            </div>
            <SourceFacts logs={logs} />
          </Box>
        )}
        <LogRowsTable logs={logs} />
      </div>
    );
  }
  return (
    <div className="space-y-2">
      <div className="flex flex-wrap items-center gap-2">
        <Heading>{titles.multiple(results.length)}</Heading>
        {results.map((logs, index) => logs.source && <Chip key={index} tone="blue">{logs.source}</Chip>)}
        {header && <div className="ml-auto">{header}</div>}
      </div>
      {results.map((logs, index) => (
        <Box key={index} className="space-y-2">
          <div className="flex flex-wrap items-center gap-2">
            <span className="font-medium text-foreground">{`Source ${index + 1}`}</span>
            <span>{logs.source || `Logs ${index + 1}`}</span>
            {logs.status && <StatusChip status={logs.status} />}
          </div>
          <SourceFacts logs={logs} />
          <LogRowsTable logs={logs} />
        </Box>
      ))}
    </div>
  );
}
