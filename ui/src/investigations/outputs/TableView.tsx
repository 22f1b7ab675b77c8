import { useMemo, type ReactNode } from 'react';
import type { ToolOutput } from '../types';
import { downloadCsv, tableCsv, timeSeriesCsv } from './csv';
import { cut, isLogsResult, isObject, isTimeSeriesResult, readTimeSeries, seriesStats, type Obj } from './kinds';
import { LogsView, TABLE_TITLES } from './LogsView';
import { Chip, dateTime, fixed4, Heading, ViewGuard, WaitingForOutput } from './parts';
import { MetricBox } from './TimeSeriesView';

const SHOWN_ROWS = 50;
const SHOWN_COLUMNS = 6;
const COLUMN_SAMPLE = 20;
const CSV_ROWS = 100;
const CELL_LIMIT = 100;
const SERIES_NAME_LIMIT = 40;

/** One table cell, styled by the value's type. */
export function TableCell({ value }: { value: unknown }) {
  if (value === null || value === undefined || value === '') {
    return <span className="italic text-muted-foreground">{value === null ? 'null' : value === undefined ? 'undefined' : 'empty'}</span>;
  }
  if (typeof value === 'boolean') return <Chip tone={value ? 'green' : 'red'}>{String(value)}</Chip>;
  if (typeof value === 'number') return <span className="text-info">{value}</span>;
  if (Array.isArray(value)) return <span className="text-muted-foreground">{`[Array: ${value.length}]`}</span>;
  if (isObject(value)) return <span className="text-muted-foreground">{`{Object: ${Object.keys(value).length}}`}</span>;
  const text = String(value);
  return text.length > CELL_LIMIT ? <span title={text}>{cut(text, CELL_LIMIT)}</span> : <span>{text}</span>;
}

export interface ColumnChoice {
  /** Every key of the sampled objects, most common first (ties in the order first met). */
  keys: Array<{ key: string; count: number }>;
  sample: number;
}

/** The columns of a list of objects, from the first 20 of them. */
export function chooseColumns(rows: Obj[]): ColumnChoice {
  const sample = rows.slice(0, COLUMN_SAMPLE);
  const counts = new Map<string, number>();
  for (const row of sample) for (const key of Object.keys(row)) counts.set(key, (counts.get(key) ?? 0) + 1);
  // Map keeps the order in which keys were first met, and the sort is stable.
  const keys = [...counts].map(([key, count]) => ({ key, count })).sort((a, b) => b.count - a.count);
  return { keys, sample: sample.length };
}

const th = 'whitespace-nowrap px-2 py-1 text-left font-semibold';
const td = 'px-2 py-1 align-top';

function ExportButton({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      className="rounded border border-border bg-background px-2 py-0.5 text-[11px] font-medium text-foreground hover:bg-muted"
      onClick={onClick}
    >
      Export CSV
    </button>
  );
}

function TableFrame({ children }: { children: ReactNode }) {
  return (
    <div className="max-w-full overflow-x-auto rounded border border-border">
      <table className="min-w-full text-[11px]">{children}</table>
    </div>
  );
}

function TimeSeriesTable({ value, header }: { value: unknown; header?: ReactNode }) {
  const sources = useMemo(() => readTimeSeries(value), [value]);
  const series = sources.flatMap((source) => source.series);
  return (
    <div className="space-y-2 text-xs">
      <div className="flex flex-wrap items-center gap-2">
        <Heading>{`Table View - Timeseries Data (${series.length} series)`}</Heading>
        {sources.map((source, index) => source.source && <Chip key={index} tone="blue">{source.source}</Chip>)}
        {header && <div className="ml-auto">{header}</div>}
      </div>
      {sources.map((source, index) => source.metricName && <MetricBox key={index} source={source} label="Metric:" />)}
      <p className="rounded bg-info/10 p-2 text-info">
        💡 This is timeseries data. Switch to Summary view for better visualization with charts.
      </p>
      <TableFrame>
        <thead className="bg-muted text-foreground">
          <tr>
            {['Series', 'Metric', 'Unit', 'Data Points', 'Time Range', 'Min/Max/Avg'].map((name) => (
              <th key={name} className={th}>
                {name}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {series.map((one, index) => {
            const stats = seriesStats(one.points) ?? { min: 0, max: 0, avg: 0 };
            return (
              <tr key={index} className="border-t border-border">
                <td className={td}>{index + 1}</td>
                <td className={`${td} break-all font-mono`} title={one.name}>
                  {cut(one.name, SERIES_NAME_LIMIT)}
                </td>
                <td className={td}>{one.unit || 'N/A'}</td>
                <td className={td}>{one.points.length}</td>
                <td className={td}>
                  {dateTime(one.points[0]?.time)} <span className="text-muted-foreground">to</span>{' '}
                  {dateTime(one.points[one.points.length - 1]?.time)}
                </td>
                <td className={`${td} whitespace-nowrap font-mono`}>
                  {`${fixed4(stats.min)} / ${fixed4(stats.max)} / ${fixed4(stats.avg)}`}
                </td>
              </tr>
            );
          })}
        </tbody>
      </TableFrame>
      <div className="flex items-center justify-between">
        <span className="text-muted-foreground">{`Total series: ${series.length}`}</span>
        <ExportButton onClick={() => downloadCsv('timeseries-table.csv', timeSeriesCsv(series))} />
      </div>
    </div>
  );
}

function SimpleList({ list, header }: { list: unknown[]; header?: ReactNode }) {
  return (
    <div className="space-y-2 text-xs">
      <div className="flex flex-wrap items-center gap-2">
        <Heading>{`Table View - Simple List (${list.length} items):`}</Heading>
        {header && <div className="ml-auto">{header}</div>}
      </div>
      <TableFrame>
        <thead className="bg-muted text-foreground">
          <tr>
            <th className={th}>Index</th>
            <th className={th}>Value</th>
            <th className={th}>Type</th>
          </tr>
        </thead>
        <tbody>
          {list.slice(0, SHOWN_ROWS).map((item, index) => (
            <tr key={index} className="border-t border-border">
              <td className={td}>{index}</td>
              <td className={`${td} break-all`}>
                <TableCell value={item} />
              </td>
              <td className={`${td} text-muted-foreground`}>{item === null ? 'null' : Array.isArray(item) ? 'array' : typeof item}</td>
            </tr>
          ))}
        </tbody>
      </TableFrame>
      {list.length > SHOWN_ROWS && <p className="text-muted-foreground">{`Showing first ${SHOWN_ROWS} of ${list.length} items`}</p>}
    </div>
  );
}

function ObjectTable({ rows, header }: { rows: Obj[]; header?: ReactNode }) {
  const { keys, sample } = useMemo(() => chooseColumns(rows), [rows]);
  const shown = keys.slice(0, SHOWN_COLUMNS);
  const columns = shown.map(({ key }) => key);
  const hidden = keys.length - shown.length;
  return (
    <div className="space-y-2 text-xs">
      <div className="flex flex-wrap items-center gap-2">
        <Heading>{`Table View (${rows.length} rows, ${shown.length} columns):`}</Heading>
        {hidden > 0 && <Chip>{`+${hidden} more cols`}</Chip>}
        <ExportButton onClick={() => downloadCsv('table-data.csv', tableCsv(rows.slice(0, CSV_ROWS), columns))} />
        {header && <div className="ml-auto">{header}</div>}
      </div>
      <TableFrame>
        <thead className="bg-muted text-foreground">
          <tr>
            <th className={th}>#</th>
            {shown.map(({ key, count }) => (
              <th key={key} className={th}>
                {key} <span className="font-normal text-muted-foreground">{`(${count}/${sample})`}</span>
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.slice(0, SHOWN_ROWS).map((row, index) => (
            <tr key={index} className="border-t border-border">
              <td className={`${td} text-muted-foreground`}>{index + 1}</td>
              {columns.map((column) => (
                <td key={column} className={`${td} max-w-xs break-words`}>
                  <TableCell value={row[column]} />
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </TableFrame>
      {rows.length > SHOWN_ROWS && <p className="text-muted-foreground">{`Showing first ${SHOWN_ROWS} of ${rows.length} rows`}</p>}
      <p className="text-[11px] text-muted-foreground">{`Total columns available: ${keys.length}`}</p>
    </div>
  );
}

function TableBody({ result, header }: { result: unknown; header?: ReactNode }) {
  if (isLogsResult(result)) return <LogsView value={result} titles={TABLE_TITLES} header={header} />;
  if (!Array.isArray(result) || result.length === 0) {
    return (
      <div className="space-y-2 text-xs">
        <div className="flex flex-wrap items-center gap-2">
          <Heading>Table View:</Heading>
          {header && <div className="ml-auto">{header}</div>}
        </div>
        <p className="text-muted-foreground">
          {Array.isArray(result) ? 'Empty array - no data to display' : 'Data is not an array - table view not available'}
        </p>
      </div>
    );
  }
  if (isTimeSeriesResult(result)) return <TimeSeriesTable value={result} header={header} />;
  const objects = result.filter(isObject);
  if (objects.length === 0) return <SimpleList list={result} header={header} />;
  return <ObjectTable rows={objects} header={header} />;
}

/** TABLE: a list result laid out as a table. */
export function TableView({ output, header }: { output?: ToolOutput; header?: ReactNode }) {
  if (!output || output.result === undefined) return <WaitingForOutput header={header} />;
  return (
    <ViewGuard title="Error rendering table view">
      <TableBody result={output.result} header={header} />
    </ViewGuard>
  );
}
