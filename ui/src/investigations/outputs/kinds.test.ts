// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  apmResult,
  commandResult,
  diagramResult,
  grafanaLokiAnswer,
  grafanaPromqlAnswer,
  logQueryAnswer,
  logsResult,
  lokiTable,
  T0,
  textResult,
  toolkitSeries,
} from './fixtures';
import {
  combineSources,
  elementKind,
  familyData,
  isApiResponseResult,
  isCommandOutputResult,
  isDiagramResult,
  isLogsResult,
  isSearchResult,
  isTableResult,
  isTextResult,
  isThinkingResult,
  isTimeSeriesResult,
  outputError,
  pointTime,
  readLogs,
  readTimeSeries,
  seriesName,
  shortValue,
} from './kinds';

type Kind = 'timeseries' | 'logs' | 'table' | 'text' | 'command' | 'api' | 'thinking' | 'diagram' | 'search';

const TESTS: Record<Kind, (value: unknown) => boolean> = {
  timeseries: isTimeSeriesResult,
  logs: isLogsResult,
  table: isTableResult,
  text: isTextResult,
  command: isCommandOutputResult,
  api: isApiResponseResult,
  thinking: isThinkingResult,
  diagram: isDiagramResult,
  search: isSearchResult,
};

const cpu = toolkitSeries('PROMETHEUS', 'cpu', [['pod', 'a']], [1, 2]);
const bareSeries = [{ metric_label_values: [], datapoints: [{ ts: -60, v: '1.5' }] }];

describe('kind tests', () => {
  it.each<[string, unknown, Kind[]]>([
    ['a toolkit time series', cpu, ['timeseries']],
    ['a list of toolkit time series', [cpu, cpu], ['timeseries']],
    ['a bare list of series', bareSeries, ['timeseries']],
    ['the APM form', apmResult, ['timeseries']],
    ['the APM form with an empty pointlist', { success: true, data: [{ metric: 'm', pointlist: [] }] }, []],
    ['the APM form whose first point is no pair', { success: true, data: [{ pointlist: [[1, 2, 3]] }] }, []],
    ['series with a point missing its value', [{ datapoints: [{ timestamp: 1 }] }], []],
    ['a TIMESERIES result with malformed series', { type: 'TIMESERIES', timeseries: { labeled_metric_timeseries: [{}] } }, []],
    ['a toolkit logs result', logsResult, ['logs']],
    ['a log-query answer', logQueryAnswer, ['logs']],
    ['a list of log answers', [logQueryAnswer, logsResult], ['logs']],
    ['any object with logs.rows', { logs: { rows: [] } }, ['logs']],
    ['data without query or total_count', { success: true, data: [{ timestamp: 1 }] }, []],
    ['data whose records have no log field', { query: 'q', data: [{ name: 'x' }] }, []],
    ['a toolkit table', lokiTable, ['table']],
    ['a list of toolkit tables', [lokiTable, lokiTable], ['table']],
    ['a TABLE result without a rows list', { type: 'TABLE', table: { rows: {} } }, []],
    ['a list of a table and a logs result', [lokiTable, logsResult], []],
    // A family answer is recognised by what its data holds, not at the top.
    ['a family answer holding a time series', grafanaPromqlAnswer, []],
    ['a family answer holding a table', grafanaLokiAnswer, []],
    ['a text result', textResult, ['text']],
    ['a list of text results', [textResult, textResult], ['text']],
    ['a text result without text', { type: 'TEXT', text: {} }, []],
    ['a command result', commandResult, ['command']],
    ['a list with one API response', [{ a: 1 }, { type: 'API_RESPONSE' }], ['api']],
    ['a thinking result', { type: 'THINKING', thinking: { content: 'hmm' } }, ['thinking']],
    ['a diagram', diagramResult, ['diagram']],
    ['a list of diagrams', [diagramResult, diagramResult], ['diagram']],
    ['a failed diagram', { ...diagramResult, success: false }, []],
    ['a diagram without code', { ...diagramResult, mermaid_code: '' }, []],
    ['a list with a diagram and something else', [diagramResult, { a: 1 }], []],
    ['search results', { results: [{ doc_type: 'runbook', name: 'r' }] }, ['search']],
    ['search results without a name', { results: [{ doc_type: 'runbook' }] }, []],
    ['plain text', 'hello', []],
    ['a plain list', [1, 2, 3], []],
    ['an empty list', [], []],
    ['a plain object', { summary: 'x' }, []],
    ['null', null, []],
  ])('%s', (_name, value, kinds) => {
    const found = (Object.keys(TESTS) as Kind[]).filter((kind) => TESTS[kind](value));
    expect(found).toEqual(kinds);
  });

  it.each<[string, unknown, string]>([
    ['none', null, 'unknown'],
    ['undefined', undefined, 'unknown'],
    ['a time series', cpu, 'timeseries'],
    ['logs', logsResult, 'logs'],
    ['text', textResult, 'text'],
    ['a command', commandResult, 'bash_command'],
    ['an API response', { type: 'API_RESPONSE', api_response: {} }, 'api_response'],
    ['a TABLE result', { type: 'TABLE', table: { rows: [] } }, 'table'],
    ['an empty list', [], 'table'],
    ['a list of objects with equal keys', [{ a: 1, b: 2 }, { b: 3, a: 4 }], 'table'],
    ['a list of objects with other keys', [{ a: 1 }, { b: 2 }], 'json'],
    ['a list of numbers', [1, 2], 'json'],
    ['an object holding rows', { items: [{ id: 1 }] }, 'table'],
    ['an object holding empty rows', { items: [{}] }, 'json'],
    ['a plain object', { a: 1 }, 'json'],
    ['a text', 'x', 'json'],
    ['a number', 3, 'json'],
    ['a boolean', false, 'json'],
  ])('element kind of %s', (_name, value, kind) => {
    expect(elementKind(value)).toBe(kind);
  });
});

describe('family answers', () => {
  const tableWithStatus = { ...lokiTable, status: 'FINISHED' };
  it.each<[string, unknown, unknown]>([
    ['a time series', grafanaPromqlAnswer, grafanaPromqlAnswer.data],
    ['a table', grafanaLokiAnswer, lokiTable],
    ['a list of toolkit results of any kinds', { success: true, data: [cpu, textResult], query: 'q' }, [cpu, textResult]],
    // Its results carry `status`, which the log-record test would otherwise take for a log field.
    ['a list of results next to a query echo', { success: true, query: 'q', data: [tableWithStatus] }, [tableWithStatus]],
    ['each of the kinds', { success: true, data: { type: 'BASH_COMMAND_OUTPUT' } }, { type: 'BASH_COMMAND_OUTPUT' }],
    ['a failed answer', { ...grafanaPromqlAnswer, success: false }, undefined],
    ['an answer without success', { data: lokiTable }, undefined],
    ['success as text', { success: 'true', data: lokiTable }, undefined],
    ['an API response', { success: true, data: { type: 'API_RESPONSE' } }, undefined],
    ['an unknown type', { success: true, data: { type: 'timeseries' } }, undefined],
    ['an empty list', { success: true, data: [] }, undefined],
    ['a list with one plain record', { success: true, data: [lokiTable, { line: 'x' }] }, undefined],
    ['a plain record', { success: true, data: { line: 'x' } }, undefined],
    ['a list', [grafanaPromqlAnswer], undefined],
  ])('the data of %s', (_name, value, data) => {
    expect(familyData(value)).toEqual(data);
  });
});

describe('time series', () => {
  const now = T0;

  it.each<[unknown, number | undefined, number]>([
    [-60, T0 + 3_600_000, T0 + 3_600_000 - 60_000],
    [-60, undefined, now - 60_000],
    ['-1.5', undefined, now - 1_500],
    [T0, 5, T0],
    [String(T0), undefined, T0],
    ['1736935200000.5', undefined, 1736935200000.5],
  ])('point time %s with benchmark %s', (raw, benchmark, expected) => {
    expect(pointTime(raw, benchmark, now)).toBe(expected);
  });

  it('reads points by ts/v before timestamp/value, sorted by time, against each series benchmark', () => {
    const [source] = readTimeSeries(
      [
        {
          ts_benchmark: T0,
          datapoints: [
            { ts: -60, v: '2.5', timestamp: 1, value: 99 },
            { timestamp: -120, value: 1 },
            { timestamp: 'soon', value: 3 },
          ],
        },
      ],
      now,
    );
    expect(source.series[0].points).toEqual([
      { time: T0 - 120_000, value: 1 },
      { time: T0 - 60_000, value: 2.5 },
    ]);
  });

  it.each<[string, Array<[string, string]>, string | undefined, string]>([
    ['the query label', [['pod', 'a'], ['query', 'sum(x)']], 'cpu', 'sum(x)'],
    ['all labels', [['pod', 'a'], ['ns', 'shop']], 'cpu', 'pod:a, ns:shop'],
    ['the metric name', [], 'cpu', 'cpu'],
    ['the position', [], undefined, 'Series 3'],
  ])('series name from %s', (_name, labels, metric, expected) => {
    expect(seriesName(labels.map(([name, value]) => ({ name, value })), metric, 2)).toBe(expected);
  });

  it('titles the series of one result by the labels that differ between them', () => {
    const label = (name: string, value: string) => ({ name, value });
    const series = (route: string, status: string) => ({
      metric_label_values: [label('job', 'api'), label('route', route), label('instance', '10.0.0.7:9090'), label('status', status)],
      datapoints: [{ timestamp: T0, value: 1 }],
    });
    const [source] = readTimeSeries(
      { type: 'TIMESERIES', timeseries: { metric_name: 'http_requests', labeled_metric_timeseries: [series('/api/v1/orders', '500'), series('/api/v1/cart', '500')] } },
      now,
    );
    expect(source.series.map((one) => one.name)).toEqual(['route=/api/v1/orders', 'route=/api/v1/cart']);
    // One series alone keeps its labels.
    const [single] = readTimeSeries({ type: 'TIMESERIES', timeseries: { labeled_metric_timeseries: [series('/a', '200')] } }, now);
    expect(single.series[0].name).toBe('job:api, route:/a, instance:10.0.0.7:9090, status:200');
  });

  it('turns the APM form into one series per metric with epoch-millisecond times', () => {
    const [source] = readTimeSeries(apmResult, now);
    expect(source.series.map((series) => series.name)).toEqual([
      'sum:trace.http.request.hits{service:checkout}',
      'trace.http.request.errors',
    ]);
    const [hits, errors] = source.series;
    expect(hits.labels).toEqual([
      { name: 'metric', value: 'trace.http.request.hits' },
      { name: 'query', value: 'sum:trace.http.request.hits{service:checkout}' },
      { name: 'scope', value: 'service:checkout' },
    ]);
    expect(hits.unit).toBe('');
    expect([hits.points[0].time, hits.points[2].time]).toEqual([T0, T0 + 120_000]);
    expect(errors.labels.map((label) => label.name)).toEqual(['metric', 'query']);
  });

  it('combines sources: one row per distinct time, one line per source for the series of its earliest point', () => {
    const sources = readTimeSeries(
      [
        {
          type: 'TIMESERIES',
          source: 'A',
          timeseries: {
            labeled_metric_timeseries: [
              { metric_label_values: [{ name: 'query', value: 'late' }], datapoints: [{ timestamp: 2000, value: 20 }, { timestamp: 3000, value: 30 }] },
              { metric_label_values: [{ name: 'query', value: 'early' }], datapoints: [{ timestamp: 1000, value: 1 }, { timestamp: 2000, value: 2 }] },
            ],
          },
        },
        {
          type: 'TIMESERIES',
          source: 'B',
          timeseries: { labeled_metric_timeseries: [{ metric_label_values: [], datapoints: [{ timestamp: 2000, value: 7 }] }] },
        },
        { type: 'TIMESERIES', source: 'C', timeseries: { labeled_metric_timeseries: [] } },
      ],
      now,
    );
    const chart = combineSources(sources);
    expect(chart.lines.map(({ name, sourceIndex }) => [name, sourceIndex])).toEqual([
      ['early', 0],
      ['Series 1', 1],
    ]);
    // At 2000 both series of A have a point: the first in series order (late) takes the time.
    expect(chart.rows).toEqual([
      { time: 1000, s0_1: 1 },
      { time: 2000, s0_0: 20, s1_0: 7 },
      { time: 3000, s0_0: 30 },
    ]);
  });
});

describe('logs', () => {
  it('turns a log-query answer into rows with one column per record key', () => {
    const logs = readLogs(logQueryAnswer);
    expect(logs).toMatchObject({ source: 'UNKNOWN', status: 'FINISHED', totalCount: 2, rawQuery: 'status:error' });
    expect(logs.rows[0].columns).toEqual([
      { name: 'timestamp', value: '2026-01-15T10:00:00Z' },
      { name: 'service', value: 'checkout' },
      { name: 'message', value: 'timeout' },
      { name: 'attributes', value: '{"code":504}' },
    ]);
    expect(logs.rows[1].columns?.[2]).toEqual({ name: 'message', value: '' });
    expect(readLogs({ data: [], raw_query: 'r', total_count: 9 })).toMatchObject({ status: 'PENDING', totalCount: 9, rawQuery: 'r' });
  });

  it('reads a toolkit table as a logs result whose logs are its table', () => {
    expect(readLogs(lokiTable)).toEqual({
      source: 'GRAFANA',
      status: undefined,
      rows: lokiTable.table.rows,
      totalCount: 7,
      rawQuery: '{app="checkout"} |= "timeout"',
    });
  });
});

describe('short values and errors', () => {
  it.each<[unknown, number, string]>([
    [null, 10, 'null'],
    [undefined, 10, 'undefined'],
    [[1, 2, 3], 10, '[Array: 3 items]'],
    [{ a: 1, b: 2 }, 10, '{Object: 2 props}'],
    ['abcdef', 3, 'abc...'],
    ['abc', 3, 'abc'],
    [12345.5, 4, '1234...'],
    [false, 10, 'false'],
  ])('short value of %j (limit %i)', (value, limit, expected) => {
    expect(shortValue(value, limit)).toBe(expected);
  });

  it.each<[string, { isError?: boolean; error?: string; result?: unknown }, unknown]>([
    ['a successful output', { result: { success: true } }, undefined],
    ['the output error first', { error: 'outer', result: { error: 'inner' } }, 'outer'],
    ['the result error', { result: { error: { code: 7 } } }, { code: 7 }],
    ['the first element error', { result: [{ error: 'rejected' }, { error: 'second' }] }, 'rejected'],
    ['a flagged output without text', { isError: true, result: 'boom' }, 'An error occurred while executing the tool'],
  ])('error of %s', (_name, output, expected) => {
    expect(outputError(output)).toEqual(expected);
  });
});
