// Recognising what a tool result holds, and reading the records the views
// show: series and their points, log rows, short forms of values.

export type Json = unknown;
export type Obj = Record<string, unknown>;

export const isObject = (value: unknown): value is Obj =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const isNonEmptyList = (value: unknown): value is unknown[] => Array.isArray(value) && value.length > 0;

const isNonEmptyText = (value: unknown): value is string => typeof value === 'string' && value.length > 0;

/** True when every element of a non-empty list passes `test`. */
const everyOf = (value: unknown, test: (element: unknown) => boolean) => isNonEmptyList(value) && value.every(test);

// ---------------------------------------------------------------------------
// Kind tests

const isPoint = (point: unknown) =>
  isObject(point) && (('timestamp' in point && 'value' in point) || ('ts' in point && 'v' in point));

const isSeries = (series: unknown) =>
  isObject(series) && Array.isArray(series.datapoints) && series.datapoints.every(isPoint);

/** The APM form of a metrics query: {success, data: [{metric, pointlist: [[time, value], ...]}]}. */
export function isApmTimeSeries(value: unknown): value is Obj & { data: Obj[] } {
  return (
    isObject(value) &&
    'success' in value &&
    everyOf(
      value.data,
      (element) =>
        isObject(element) &&
        isNonEmptyList(element.pointlist) &&
        Array.isArray(element.pointlist[0]) &&
        element.pointlist[0].length === 2,
    )
  );
}

const isTimeSeriesRecord = (value: unknown): value is Obj =>
  isObject(value) && value.type === 'TIMESERIES' && isObject(value.timeseries);

const isToolkitTimeSeries = (value: unknown) =>
  isTimeSeriesRecord(value) &&
  Array.isArray((value.timeseries as Obj).labeled_metric_timeseries) &&
  ((value.timeseries as Obj).labeled_metric_timeseries as unknown[]).every(isSeries);

export function isTimeSeriesResult(value: unknown): boolean {
  return (
    isApmTimeSeries(value) ||
    everyOf(value, isTimeSeriesRecord) ||
    everyOf(value, isSeries) ||
    isToolkitTimeSeries(value)
  );
}

const LOG_FIELDS = ['id', 'timestamp', 'service', 'host', 'status'];

/** A single log result in one of the shapes the logs view reads. */
export function isLogObject(value: unknown): value is Obj {
  if (!isObject(value)) return false;
  if (isObject(value.logs) && Array.isArray(value.logs.rows)) return true;
  if (!isNonEmptyList(value.data) || !('query' in value || 'total_count' in value)) return false;
  const first = value.data[0];
  return isObject(first) && LOG_FIELDS.some((field) => field in first);
}

export function isLogsResult(value: unknown): boolean {
  return isLogObject(value) || everyOf(value, isLogObject);
}

/** A toolkit TABLE result: {type "TABLE", source, table {raw_query, total_count, rows}}. */
const isTableRecord = (value: unknown): value is Obj & { table: Obj } =>
  isObject(value) && value.type === 'TABLE' && isObject(value.table) && Array.isArray(value.table.rows);

/** A toolkit TABLE result or a list of them; the logs view lays out their rows. */
export const isTableResult = (value: unknown): boolean => isTableRecord(value) || everyOf(value, isTableRecord);

const isTextRecord = (value: unknown) =>
  isObject(value) &&
  value.type === 'TEXT' &&
  (isNonEmptyText(value.text) || (isObject(value.text) && Object.keys(value.text).length > 0));

export const isTextResult = (value: unknown): boolean => isTextRecord(value) || everyOf(value, isTextRecord);

const isCommandRecord = (value: unknown) =>
  isObject(value) &&
  value.type === 'BASH_COMMAND_OUTPUT' &&
  isObject(value.bash_command_output) &&
  Array.isArray(value.bash_command_output.command_outputs);

/**
 * The answer of the local command tools (shell, kubectl, the cloud programs):
 * {success, exit_code, stdout, stderr, command}. Shown as command output too,
 * so that a command's whole output can be read in AUTO.
 */
export const isLocalCommandResult = (value: unknown): value is Obj =>
  isObject(value) &&
  typeof value.command === 'string' &&
  (typeof value.stdout === 'string' || typeof value.stderr === 'string') &&
  'exit_code' in value;

export const isCommandOutputResult = (value: unknown): boolean =>
  isCommandRecord(value) || everyOf(value, isCommandRecord);

const isApiRecord = (value: unknown) => isObject(value) && value.type === 'API_RESPONSE';

export const isApiResponseResult = (value: unknown): boolean =>
  isApiRecord(value) || (Array.isArray(value) && value.some(isApiRecord));

const isThinkingRecord = (value: unknown) =>
  isObject(value) && value.type === 'THINKING' && isObject(value.thinking) && 'content' in value.thinking;

export const isThinkingResult = (value: unknown): boolean => isThinkingRecord(value) || everyOf(value, isThinkingRecord);

const isDiagramRecord = (value: unknown): value is Obj =>
  isObject(value) && value.tool_type === 'mermaid' && value.success === true && isNonEmptyText(value.mermaid_code);

export const isDiagramResult = (value: unknown): boolean => isDiagramRecord(value) || everyOf(value, isDiagramRecord);

export function isSearchResult(value: unknown): value is Obj & { results: unknown[] } {
  if (!isObject(value) || !isNonEmptyList(value.results)) return false;
  const first = value.results[0];
  return isObject(first) && 'doc_type' in first && 'name' in first;
}

/** The result kinds of the toolkit that a family tool's answer may carry under `data`. */
const TOOLKIT_KINDS = new Set(['TIMESERIES', 'LOGS', 'TABLE', 'TEXT', 'BASH_COMMAND_OUTPUT']);

const isToolkitRecord = (value: unknown) => isObject(value) && TOOLKIT_KINDS.has(value.type as string);

/** Whether a result shows as a chart or a table (itself or a family tool's
 * data), which a tool card keeps open. */
export function holdsChartOrTable(result: unknown): boolean {
  const data = familyData(result);
  const values = data === undefined ? [result] : [result, Array.isArray(data) ? data : [data]];
  return values.some((value) => isTimeSeriesResult(value) || isTableResult(value) || isLogsResult(value));
}

/**
 * The toolkit result (or non-empty list of them) of a connector family tool's
 * successful answer, {success: true, data, ...echo fields}; undefined for any
 * other value.
 */
export function familyData(value: unknown): unknown {
  if (!isObject(value) || value.success !== true) return undefined;
  const { data } = value;
  return isToolkitRecord(data) || everyOf(data, isToolkitRecord) ? data : undefined;
}

export type ElementKind = 'timeseries' | 'logs' | 'text' | 'bash_command' | 'api_response' | 'table' | 'json' | 'unknown';

export const ELEMENT_KIND_LABELS: Record<ElementKind, string> = {
  timeseries: 'Timeseries Data',
  logs: 'Logs Data',
  text: 'Text Data',
  bash_command: 'Bash Command',
  api_response: 'API Response',
  table: 'Table Data',
  json: 'JSON Data',
  unknown: 'Unknown Data',
};

const sameKeys = (a: Obj, b: unknown) => {
  if (!isObject(b)) return false;
  const keysA = Object.keys(a);
  const keysB = new Set(Object.keys(b));
  return keysA.length === keysB.size && keysA.every((key) => keysB.has(key));
};

/** The kind of one element of a list, for laying out lists of mixed results. */
export function elementKind(value: unknown): ElementKind {
  if (value === null || value === undefined) return 'unknown';
  if (isTimeSeriesResult(value)) return 'timeseries';
  if (isLogsResult(value)) return 'logs';
  if (isTextResult(value)) return 'text';
  if (isCommandOutputResult(value)) return 'bash_command';
  if (isApiResponseResult(value)) return 'api_response';
  if (isTableRecord(value)) return 'table';
  if (Array.isArray(value)) {
    if (value.length === 0) return 'table';
    const first = value[0];
    return isObject(first) && value.every((element) => sameKeys(first, element)) ? 'table' : 'json';
  }
  if (isObject(value)) {
    const holdsRows = Object.values(value).some(
      (member) => isNonEmptyList(member) && member.every((row) => isObject(row) && Object.keys(row).length > 0),
    );
    return holdsRows ? 'table' : 'json';
  }
  if (typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean') return 'json';
  return 'unknown';
}

// ---------------------------------------------------------------------------
// Time series

export interface Label {
  name: string;
  value: string;
}

export interface Point {
  /** Epoch milliseconds. */
  time: number;
  value: number;
}

export interface Series {
  name: string;
  labels: Label[];
  unit: string;
  /** In time order. */
  points: Point[];
}

export interface SeriesSource {
  source?: string;
  status?: string;
  metricName?: string;
  expression?: string;
  series: Series[];
}

const asText = (value: unknown) => (value === null || value === undefined ? '' : String(value));

/**
 * A point's time in epoch milliseconds: a negative number counts seconds
 * before the benchmark (epoch milliseconds) or before `now`; anything else is
 * already epoch milliseconds.
 */
export function pointTime(raw: unknown, benchmark: number | undefined, now: number = Date.now()): number {
  const time = typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN;
  if (time < 0) return (benchmark ?? now) + time * 1000;
  return time;
}

const readNumber = (value: unknown) =>
  typeof value === 'number' ? value : typeof value === 'string' ? Number.parseFloat(value) : NaN;

function readPoints(raw: unknown, benchmark: number | undefined, now: number): Point[] {
  if (!Array.isArray(raw)) return [];
  const points: Point[] = [];
  for (const point of raw) {
    let time: unknown;
    let value: unknown;
    if (Array.isArray(point)) [time, value] = point;
    else if (isObject(point)) {
      time = 'ts' in point ? point.ts : point.timestamp;
      value = 'v' in point ? point.v : point.value;
    } else continue;
    const read = { time: pointTime(time, benchmark, now), value: readNumber(value) };
    if (Number.isFinite(read.time) && Number.isFinite(read.value)) points.push(read);
  }
  return points.sort((a, b) => a.time - b.time);
}

function readLabels(raw: unknown): Label[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter(isObject).map((label) => ({ name: asText(label.name), value: asText(label.value) }));
}

/** The name a series is shown under. `position` is 0-based. */
export function seriesName(labels: Label[], metricName: string | undefined, position: number): string {
  const query = labels.find((label) => label.name === 'query');
  if (query) return query.value;
  if (labels.length > 0) return labels.map((label) => `${label.name}:${label.value}`).join(', ');
  if (metricName) return metricName;
  return `Series ${position + 1}`;
}

/** The labels whose values differ between the series (in the first series'
 * order), or none when fewer than two series have labels. */
export function differingLabels(series: Series[]): string[] {
  if (series.length < 2) return [];
  const names: string[] = [];
  for (const { labels } of series) {
    for (const label of labels) if (!names.includes(label.name)) names.push(label.name);
  }
  const valueOf = (one: Series, name: string) => one.labels.find((label) => label.name === name)?.value;
  return names.filter((name) => new Set(series.map((one) => valueOf(one, name))).size > 1);
}

/** Series of one source titled by the labels that tell them apart
 * (`route=/api/v1/orders`) rather than by every label they carry. */
function titledByDifferences(series: Series[]): Series[] {
  if (series.some((one) => one.labels.some((label) => label.name === 'query'))) return series;
  const differing = differingLabels(series);
  if (differing.length === 0) return series;
  return series.map((one) => ({
    ...one,
    name: differing
      .map((name) => `${name}=${one.labels.find((label) => label.name === name)?.value ?? ''}`)
      .join(', '),
  }));
}

function readSeries(raw: unknown, metricName: string | undefined, position: number, now: number): Series {
  const record = isObject(raw) ? raw : {};
  const labels = readLabels(record.metric_label_values);
  const benchmark = record.ts_benchmark === undefined ? undefined : readNumber(record.ts_benchmark);
  return {
    name: seriesName(labels, metricName, position),
    labels,
    unit: asText(record.unit),
    points: readPoints(record.datapoints, Number.isFinite(benchmark) ? benchmark : undefined, now),
  };
}

function apmSeries(element: Obj, position: number, now: number): Series {
  const metric = asText(element.metric || element.display_name || 'Unknown');
  const labels: Label[] = [
    { name: 'metric', value: metric },
    { name: 'query', value: asText(element.query || element.display_name || element.metric || '') },
  ];
  if (element.scope !== undefined && element.scope !== null) labels.push({ name: 'scope', value: asText(element.scope) });
  return {
    name: seriesName(labels, undefined, position),
    labels,
    unit: asText(element.unit),
    points: readPoints(element.pointlist, undefined, now),
  };
}

/** The sources of a time-series result, each with its series. */
export function readTimeSeries(value: unknown, now: number = Date.now()): SeriesSource[] {
  if (isApmTimeSeries(value)) {
    return [{ series: value.data.map((element, i) => apmSeries(element, i, now)) }];
  }
  const results = Array.isArray(value) ? value : [value];
  if (results.every(isTimeSeriesRecord)) {
    return results.map((result) => {
      const record = result as Obj;
      const timeseries = record.timeseries as Obj;
      const metricName = timeseries.metric_name ? asText(timeseries.metric_name) : undefined;
      const list = Array.isArray(timeseries.labeled_metric_timeseries) ? timeseries.labeled_metric_timeseries : [];
      return {
        source: record.source ? asText(record.source) : undefined,
        status: record.status ? asText(record.status) : undefined,
        metricName,
        expression: timeseries.metric_expression ? asText(timeseries.metric_expression) : undefined,
        series: titledByDifferences(list.map((series, i) => readSeries(series, metricName, i, now))),
      };
    });
  }
  return [{ series: titledByDifferences(results.map((series, i) => readSeries(series, undefined, i, now))) }];
}

export interface SeriesStats {
  min: number;
  max: number;
  avg: number;
}

export function seriesStats(points: Point[]): SeriesStats | undefined {
  if (points.length === 0) return undefined;
  let min = Infinity;
  let max = -Infinity;
  let sum = 0;
  for (const { value } of points) {
    min = Math.min(min, value);
    max = Math.max(max, value);
    sum += value;
  }
  return { min, max, avg: sum / points.length };
}

export interface CombinedLine {
  /** The rows' member holding this line's values. */
  key: string;
  name: string;
  sourceIndex: number;
}

export interface CombinedChart {
  rows: Array<Record<string, number>>;
  lines: CombinedLine[];
}

/**
 * Rows for one chart over several sources: one row per distinct point time,
 * ascending; at each time a source contributes the first of its points (in
 * time order, then series order) with exactly that time, under that series.
 * Each source draws one line: the series of its earliest point.
 */
export function combineSources(sources: SeriesSource[]): CombinedChart {
  const byTime = new Map<number, Record<string, number>>();
  const lines: CombinedLine[] = [];
  sources.forEach((source, sourceIndex) => {
    const points = source.series
      .flatMap((series, seriesIndex) => series.points.map((point) => ({ ...point, seriesIndex, name: series.name })))
      .sort((a, b) => a.time - b.time || a.seriesIndex - b.seriesIndex);
    if (points.length === 0) return;
    // Keys free of "." and "[", which the chart would read as paths.
    const keyOf = (seriesIndex: number) => `s${sourceIndex}_${seriesIndex}`;
    const seen = new Set<number>();
    for (const point of points) {
      if (seen.has(point.time)) continue;
      seen.add(point.time);
      let row = byTime.get(point.time);
      if (!row) byTime.set(point.time, (row = { time: point.time }));
      row[keyOf(point.seriesIndex)] = point.value;
    }
    lines.push({ key: keyOf(points[0].seriesIndex), name: points[0].name, sourceIndex });
  });
  const rows = [...byTime.values()].sort((a, b) => a.time - b.time);
  return { rows, lines };
}

// ---------------------------------------------------------------------------
// Logs

export interface LogColumn {
  name: string;
  value: unknown;
}

export interface LogRow {
  columns?: LogColumn[];
  [key: string]: unknown;
}

export interface LogResult {
  source?: string;
  status?: string;
  rows: LogRow[];
  totalCount?: unknown;
  rawQuery?: string;
}

/** A value as cell text: none as empty, records as JSON. */
export const cellText = (value: unknown): string =>
  value === null || value === undefined ? '' : typeof value === 'object' ? JSON.stringify(value) : String(value);

/**
 * Reads one log result; a {data, query} answer becomes one with one column per
 * record key, and a toolkit table one whose logs are its `table`.
 */
export function readLogs(value: Obj): LogResult {
  if (isTableRecord(value)) return readLogs({ source: value.source, status: value.status, logs: value.table });
  if (Array.isArray(value.data) && !('logs' in value)) {
    return {
      source: asText(value.source || 'UNKNOWN'),
      status: asText(value.status || (value.success === true ? 'FINISHED' : 'PENDING')),
      rows: value.data.map((element) =>
        isObject(element) && !('columns' in element)
          ? { columns: Object.entries(element).map(([name, cell]) => ({ name, value: cellText(cell) })) }
          : (element as LogRow),
      ),
      totalCount: value.total_count ?? value.data.length,
      rawQuery: asText(value.query || value.raw_query || ''),
    };
  }
  const logs = isObject(value.logs) ? value.logs : {};
  return {
    source: value.source ? asText(value.source) : undefined,
    status: value.status ? asText(value.status) : undefined,
    rows: Array.isArray(logs.rows) ? (logs.rows as LogRow[]) : [],
    totalCount: logs.total_count,
    rawQuery: logs.raw_query ? asText(logs.raw_query) : undefined,
  };
}

// ---------------------------------------------------------------------------
// Short values

/** `text` cut to `limit` characters, with "..." when it was longer. */
export const cut = (text: string, limit: number) => (text.length > limit ? `${text.slice(0, limit)}...` : text);

/** A one-line form of any value, for lists and structured views. */
export function shortValue(value: unknown, limit: number): string {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (Array.isArray(value)) return `[Array: ${value.length} items]`;
  if (isObject(value)) return `{Object: ${Object.keys(value).length} props}`;
  return cut(String(value), limit);
}

/** An empty result: none, an empty or blank text, an empty list or object. */
export const isEmptyResult = (value: unknown) =>
  value === null ||
  value === undefined ||
  (typeof value === 'string' && value.trim() === '') ||
  (Array.isArray(value) && value.length === 0) ||
  (isObject(value) && Object.keys(value).length === 0);

/** The error of a failed output, or undefined when the output did not fail. */
export function outputError(output: { isError?: boolean; error?: string; result?: unknown }): unknown {
  const result = output.result;
  const first = Array.isArray(result) ? result[0] : undefined;
  const failed =
    output.isError ||
    Boolean(output.error) ||
    (isObject(result) && Boolean(result.error)) ||
    (isObject(first) && Boolean(first.error));
  if (!failed) return undefined;
  if (output.error) return output.error;
  if (isObject(result) && result.error) return result.error;
  if (isObject(first) && first.error) return first.error;
  return 'An error occurred while executing the tool';
}
