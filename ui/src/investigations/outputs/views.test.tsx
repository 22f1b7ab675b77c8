import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ToolCall, ToolOutput } from '../types';
import {
  apmResult,
  commandResult,
  diagramResult,
  exitedCommand,
  grafanaLokiAnswer,
  grafanaPromqlAnswer,
  logQueryAnswer,
  logsResult,
  lokiTable,
  searchAnswer,
  T0,
  textResult,
  toolkitSeries,
} from './fixtures';
import { JsonView, SummaryView, TableView } from './index';
import { withoutOutsideReferences } from './mermaidRenderer';

const mermaid = vi.hoisted(() => ({
  initialize: vi.fn(),
  render: vi.fn(async (id: string, code: string) => ({ svg: `<svg id="${id}"><text>${code.length}</text></svg>` })),
}));
vi.mock('mermaid', () => ({ default: mermaid }));

const call: ToolCall = { id: 'c1', call_id: 'c1', name: 'tool', arguments: '{}', status: 'complete' };
const output = (result: unknown, extra: Partial<ToolOutput> = {}): ToolOutput => ({
  id: 'o1',
  toolCallId: 'c1',
  toolName: 'tool',
  isError: false,
  result,
  ...extra,
});

/** Renders and lets lazily loaded chart code settle. */
async function show(element: React.ReactElement) {
  const view = render(element);
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  return view;
}

const auto = (result: unknown, extra?: Partial<ToolOutput>) => show(<SummaryView output={output(result, extra)} call={call} />);

const objects = (count: number) => Array.from({ length: count }, (_, i) => ({ id: i, name: `pod-${i}` }));

const cpu = toolkitSeries('PROMETHEUS', 'cpu', [['pod', 'a']], [1, 2, 3, 4, 5, 6]);
const mem = toolkitSeries('DATADOG', 'mem', [['query', 'avg:mem{*}']], [10, 20]);

describe('AUTO mode picks a view by kind', () => {
  it.each<[string, unknown, string[]]>([
    ['one time series in a list', [cpu], ['Timeseries Data (1 series)', 'PROMETHEUS', 'Metric:', 'sum(rate(cpu{job=api}[5m]))']],
    ['two time series', [cpu, mem], ['Multiple Timeseries Data (2 series from 2 sources)', 'Combined Chart View', 'Combined', 'Individual', 'Source 2']],
    ['the APM form', apmResult, ['Timeseries Data (2 series)', 'sum:trace.http.request.hits{service:checkout}']],
    ['a log-query answer', logQueryAnswer, ['Log Data (2 rows shown)', 'UNKNOWN', 'attributes', '{"code":504}', 'Total Count:']],
    ['a list of log answers', [logQueryAnswer, logsResult], ['Multiple Log Sources (2 sources)', 'Source 1', 'SIGNOZ']],
    ['a toolkit table', lokiTable, ['Table Data (2 rows shown)', 'GRAFANA', 'Total Count:', 'Logs (7)']],
    ['a toolkit table in a list', [lokiTable], ['Table Data (2 rows shown)', 'retry budget spent']],
    ['two toolkit tables', [lokiTable, lokiTable], ['Multiple Table Sources (2 sources)', 'Source 2']],
    ['a family answer holding a time series', grafanaPromqlAnswer, ['Timeseries Data (1 series)', 'GRAFANA', 'http_requests_total']],
    ['a family answer holding two time series', { success: true, data: [cpu, mem] }, ['Multiple Timeseries Data (2 series from 2 sources)']],
    ['a family answer holding a table', grafanaLokiAnswer, ['Table Data (2 rows shown)', 'upstream timeout talking to payments-gateway']],
    ['a family answer holding a text result', { success: true, data: textResult, query: 'q' }, ['Text Output', 'No data returned from Grafana']],
    ['a family answer holding a command output', { success: true, data: [commandResult] }, ['Command Output', 'kubectl get pods -n shop']],
    // Results of several kinds have no one view: the whole answer is listed.
    ['a family answer holding results of two kinds', { success: true, data: [cpu, textResult], datasource_uid: 'p' }, ['Structured Data:', 'Total properties: 3']],
    ['a command output', commandResult, ['Command Output', 'kubectl get pods -n shop', 'KUBERNETES']],
    ['two command outputs', [commandResult, commandResult], ['Multiple Command Outputs (2 sources)']],
    [
      "a local command tool's answer, whole",
      { success: false, exit_code: 1, stdout: `${'x'.repeat(80)}\nsecond line`, stderr: 'no such pod', command: 'kubectl get pod web-9' },
      ['Command Output', 'exit 1', 'kubectl get pod web-9', 'x'.repeat(80), 'second line', 'Errors:', 'no such pod'],
    ],
    ['a text result in a list', [textResult], ['Text Output', 'Source:', 'Status:', 'Length: 29 characters']],
    ['a text result without output', [{ type: 'TEXT', text: { note: 'x' } }], ['Text Data (No Output)', 'No text output available']],
    ['thinking', [{ type: 'THINKING', thinking: { content: 'first the pods' } }], ['Thinking Data:', 'first the pods']],
    ['plain text', 'pod restarted', ['Text Output:', 'pod restarted', 'Length: 13 characters']],
    ['JSON text of an object', '{"summary":"all good","n":1}', ['Parsed JSON Data:', 'all good']],
    ['JSON text of a time series', JSON.stringify([cpu]), ['Timeseries Data (1 series)']],
    ['JSON text of a number', '42', ['Text Output:', 'Length: 2 characters']],
    ['an empty list', [], ['No data returned']],
    ['an empty object', {}, ['No data returned']],
    ['a number', 42, ['Value:', '42', 'Type: number']],
    ['search results', searchAnswer, ['Search Results (14 found)', 'Limited to 14', 'runbook', 'When checkout latency rises', 'Untitled Document', 'Showing first 10 of 12 results', 'Total: 14 documents']],
  ])('%s', async (_name, result, texts) => {
    await auto(result);
    for (const text of texts) expect(screen.getAllByText(text, { exact: false }).length).toBeGreaterThan(0);
  });

  it('waits while no output exists, unless the call is complete or approved', async () => {
    const pending: ToolCall = { ...call, status: 'pending' };
    const { rerender, container } = render(<SummaryView call={pending} />);
    expect(screen.getByText('Waiting for tool to complete...')).toBeTruthy();
    rerender(<SummaryView call={{ ...pending, approvalStatus: 'approved' }} />);
    expect(container.textContent).toBe('');
    rerender(<SummaryView call={call} />);
    expect(container.textContent).toBe('');
  });

  it.each<[string, Partial<ToolOutput>, unknown, string]>([
    ['the output error', { error: 'connection refused' }, null, 'connection refused'],
    ['a structured result error as indented JSON', {}, { error: { code: 7 } }, '{\n  "code": 7\n}'],
    ['the first element error', {}, [{ error: 'Tool execution was rejected by user' }], 'Tool execution was rejected by user'],
    ['the default text', { isError: true }, 'boom', 'An error occurred while executing the tool'],
  ])('a failed output shows %s', async (_name, extra, result, text) => {
    await auto(result, extra);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('Tool Execution Error');
    expect(within(alert).getByText((_, node) => node?.tagName === 'PRE' && node.textContent === text)).toBeTruthy();
  });

  it("shows a local command tool's whole output, not a property list cut to 60 characters", async () => {
    await auto(exitedCommand);
    expect(screen.queryByText('Structured Data:')).toBeNull();
    expect(screen.getByText('exit 0')).toBeTruthy();
    expect(screen.getByText('a'.repeat(100))).toBeTruthy();
    expect(screen.queryByText('Errors:')).toBeNull();
    expect(screen.queryByTestId('walls-note')).toBeNull();
  });

  it("shows what the walls changed in a command's answer", async () => {
    const note = 'The walls changed this answer: 1 path(s) the command names are not shown inside the walls.';
    await auto({ ...exitedCommand, note });
    expect(screen.getByTestId('walls-note').textContent).toBe(note);
  });

  it('cuts structured data: notes to 400, 5 insights, 10 other properties', async () => {
    const record: Record<string, unknown> = {
      summary: 's'.repeat(450),
      insights: Array.from({ length: 7 }, (_, i) => `${i}`.repeat(250)),
    };
    for (let i = 0; i < 12; i++) record[`key${i}`] = i % 2 ? { nested: true } : [1, 2];
    await auto(record);
    expect(screen.getByText(`${'s'.repeat(400)}...`)).toBeTruthy();
    expect(screen.getByText(`${'0'.repeat(200)}...`)).toBeTruthy();
    expect(screen.queryByText(`${'5'.repeat(200)}...`)).toBeNull();
    expect(screen.getByText('... and 2 more insights')).toBeTruthy();
    const properties = screen.getAllByTestId('property').map((node) => node.textContent);
    expect(properties.slice(0, 2)).toEqual(['key0: [Array: 2 items]', 'key1: {Object: 1 props}']);
    expect(properties).toHaveLength(10);
    expect(screen.getByText('... and 2 more properties')).toBeTruthy();
    expect(screen.getByText('Total properties: 14')).toBeTruthy();
  });

  it('lists: a small table of the first 4 keys and 20 rows, or 15 items', async () => {
    const rows = Array.from({ length: 25 }, (_, i) => ({ a: i, b: 'x'.repeat(50), ...(i === 1 ? { c: 1, d: 2, e: 3 } : {}) }));
    const view = await auto(rows);
    expect(screen.getByText('Table Data (25 rows):')).toBeTruthy();
    expect(screen.getAllByRole('columnheader').map((th) => th.textContent)).toEqual(['a', 'b', 'c', 'd']);
    expect(screen.getAllByRole('row')).toHaveLength(21);
    expect(screen.getAllByText(`${'x'.repeat(40)}...`)).toHaveLength(20);
    expect(screen.getByText('Showing first 20 of 25 rows')).toBeTruthy();
    view.unmount();

    await auto(Array.from({ length: 20 }, (_, i) => (i === 0 ? null : i)));
    expect(screen.getByText('Array Data (20 items):')).toBeTruthy();
    expect(screen.getByText('[0]').parentElement?.textContent).toBe('[0] null');
    expect(screen.queryByText('[15]')).toBeNull();
    expect(screen.getByText('... and 5 more items')).toBeTruthy();
  });

  it('shows a rendering failure instead of the view', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const hostile = {
      get summary(): string {
        throw new Error('getter failed');
      },
    };
    await auto(hostile);
    expect(screen.getByText('Error rendering summary view')).toBeTruthy();
    expect(screen.getByText('getter failed')).toBeTruthy();
  });
});

describe('time-series view', () => {
  it('shows figures, first and last point and four sample points', async () => {
    await auto([cpu]);
    const block = screen.getByTestId('series-block');
    expect(within(block).getByText('pod:a')).toBeTruthy();
    expect(within(block).getByText('req/s')).toBeTruthy();
    for (const figure of ['1.0000', '6.0000', '3.5000']) expect(within(block).getByText(figure)).toBeTruthy();
    expect(within(block).getByText(`First: ${new Date(T0).toLocaleString()}`)).toBeTruthy();
    expect(within(block).getByText(`Last: ${new Date(T0 + 5 * 60_000).toLocaleString()}`)).toBeTruthy();
    expect(within(block).getAllByRole('listitem')).toHaveLength(4);
    expect(within(block).getByText('... and 2 more points')).toBeTruthy();
    expect(within(block).getByTestId('series-chart')).toBeTruthy();
  });

  it('draws a point at -60 one minute before the benchmark', async () => {
    await auto([{ ts_benchmark: T0, datapoints: [{ ts: -60, v: 1 }] }]);
    expect(screen.getByText(`First: ${new Date(T0 - 60_000).toLocaleString()}`)).toBeTruthy();
  });

  it('switches several sources between the combined chart and one block per series', async () => {
    await auto([cpu, mem]);
    expect(screen.getByTestId('combined-chart')).toBeTruthy();
    expect(screen.queryByTestId('series-block')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Individual' }));
    await act(async () => {});
    expect(screen.getAllByTestId('series-block')).toHaveLength(2);
    expect(screen.queryByTestId('combined-chart')).toBeNull();
  });

  it('says when the sources hold no points', async () => {
    const empty = { type: 'TIMESERIES', source: 'X', timeseries: { labeled_metric_timeseries: [] } };
    await auto([empty, empty]);
    expect(screen.getByText('No data points available')).toBeTruthy();
  });
});

describe('family answers', () => {
  it("draws the chart of a PromQL answer's series", async () => {
    await auto(grafanaPromqlAnswer);
    expect(screen.queryByText('Structured Data:')).toBeNull();
    const block = screen.getByTestId('series-block');
    expect(within(block).getByText('pod:checkout-1')).toBeTruthy();
    expect(within(block).getByText('31.7500')).toBeTruthy();
    expect(within(block).getByTestId('series-chart')).toBeTruthy();
  });

  it("lays a LogQL answer's table out as rows, with its query and total", async () => {
    await auto(grafanaLokiAnswer);
    expect(screen.queryByText(/^Log Data \(/)).toBeNull();
    expect(screen.getByText('Table Data (2 rows shown)')).toBeTruthy();
    expect(screen.getByText('{app="checkout"} |= "timeout"')).toBeTruthy();
    expect(screen.getByText('Total Count:').parentElement?.textContent).toBe('Total Count: 7');
    expect(screen.getAllByRole('columnheader').map((th) => th.textContent)).toEqual(['timestamp', 'line']);
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows.map((row) => within(row).getAllByRole('cell').map((cell) => cell.textContent))).toEqual([
      ['2026-01-15T10:01:00Z', 'upstream timeout talking to payments-gateway'],
      ['2026-01-15T10:02:00Z', 'retry budget spent'],
    ]);
  });
});

describe('logs view', () => {
  it('shows 5 rows, then 5 more per press, cutting long cells to 100 characters', async () => {
    await auto([logsResult]);
    expect(screen.getByText('Log Data (12 rows shown)')).toBeTruthy();
    expect(screen.getByText('Logs (12)')).toBeTruthy();
    expect(screen.getByText('Showing 5 of 12')).toBeTruthy();
    const long = screen.getByText(`${'x'.repeat(100)}...`);
    expect(long.getAttribute('title')).toBe('x'.repeat(150));
    fireEvent.click(screen.getByRole('button', { name: 'Show more (5 more rows)' }));
    expect(screen.getByText('Showing 10 of 12')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Show more (2 more rows)' }));
    expect(screen.getByText('Showing 12 of 12')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Show more/ })).toBeNull();
  });

  it('shows every column some row has, where the first row leaves one out', async () => {
    await auto({
      success: true,
      query: 'status:error',
      total_count: 2,
      data: [
        { id: 'a', message: 'timeout' },
        { host: 'web-1', id: 'b', message: 'refused' },
      ],
    });
    expect(screen.getAllByRole('columnheader').map((th) => th.textContent)).toEqual(['id', 'message', 'host']);
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows.map((row) => within(row).getAllByRole('cell').map((cell) => cell.textContent))).toEqual([
      ['a', 'timeout', ''],
      ['b', 'refused', 'web-1'],
    ]);
  });

  it('says when there are no rows', async () => {
    await auto({ type: 'LOGS', logs: { rows: [] } });
    expect(screen.getByText('No logs found.')).toBeTruthy();
  });
});

describe('diagram view', () => {
  beforeEach(() => {
    mermaid.render.mockClear();
  });

  it('renders on demand with the strict security level and a fresh id', async () => {
    await auto(diagramResult);
    await screen.findByTestId('diagram');
    expect(mermaid.initialize).toHaveBeenCalledWith(
      expect.objectContaining({
        startOnLoad: false,
        securityLevel: 'strict',
        htmlLabels: false,
        theme: 'default',
        themeVariables: expect.objectContaining({ primaryColor: '#3b82f6', primaryTextColor: '#1f2937', lineColor: '#6b7280' }),
      }),
    );
    const [id, code] = mermaid.render.mock.calls[0];
    expect(id).toMatch(/^mermaid-\d{13}-[0-9a-z]{9}$/);
    expect(code).toBe(diagramResult.mermaid_code);
    expect(screen.getAllByText('Checkout flow')).toHaveLength(2);
    expect(screen.getByText('Requests from the gateway to the database')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: /Mermaid Code/ }));
    expect(screen.getByText(`Length: ${diagramResult.mermaid_code.length} characters`)).toBeTruthy();
    expect(screen.getByRole('button', { name: /Mermaid Code/ }).textContent).toContain('▲');
  });

  it('zooms within 0.3 and 3, and leaves full screen with Escape', async () => {
    await auto(diagramResult);
    await screen.findByTestId('diagram');
    const zoomIn = screen.getByRole('button', { name: 'Zoom In' });
    fireEvent.click(zoomIn);
    expect(screen.getByText('120%')).toBeTruthy();
    expect(screen.getByText('Drag to pan')).toBeTruthy();
    for (let i = 0; i < 10; i++) fireEvent.click(zoomIn);
    expect(screen.getByText('300%')).toBeTruthy();
    for (let i = 0; i < 15; i++) fireEvent.click(screen.getByRole('button', { name: 'Zoom Out' }));
    expect(screen.getByText('30%')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Fullscreen' }));
    expect(screen.getByText('80%')).toBeTruthy();
    expect(screen.getByText('Press ESC or click fullscreen button to exit')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByText('100%')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Fullscreen' })).toBeTruthy();
  });

  it('drops label content that loads or links outside the diagram', () => {
    const svg = withoutOutsideReferences(
      '<svg viewBox="0 0 10 10"><defs><marker id="arrow"></marker></defs><use href="#arrow"></use>' +
        '<image href="http://127.0.0.1/pixel.png"></image><a xlink:href="javascript:alert(1)"><text>link</text></a>' +
        '<foreignObject><div xmlns="http://www.w3.org/1999/xhtml"><img src="x"><span onclick="steal()">Gateway</span></div></foreignObject></svg>',
    );
    expect(svg).not.toMatch(/<img|<image|javascript:|onclick/);
    expect(svg).toContain('href="#arrow"');
    expect(svg).toContain('viewBox="0 0 10 10"');
    expect(svg).toContain('<span>Gateway</span>');
  });

  it('shows the renderer failure', async () => {
    mermaid.render.mockRejectedValueOnce(new Error('Parse error on line 2'));
    await auto(diagramResult);
    expect(await screen.findByText('Mermaid Rendering Error')).toBeTruthy();
    expect(screen.getByText('Parse error on line 2')).toBeTruthy();
  });
});

describe('JSON mode', () => {
  const json = (result: unknown) => show(<JsonView output={output(result)} header={<span>selector</span>} />);
  const shownJson = () => screen.getByTestId('json-box').querySelector('pre')?.textContent ?? '';

  it('waits for output', async () => {
    await show(<JsonView header={<span>selector</span>} />);
    expect(screen.getByText('Waiting for output...')).toBeTruthy();
  });

  it('shows a command result whole, coloured by token', async () => {
    await json(exitedCommand);
    expect(screen.getByText('JSON View:')).toBeTruthy();
    expect(screen.getByText('selector')).toBeTruthy();
    expect(shownJson()).toBe(JSON.stringify(exitedCommand, null, 2).replace(/\n/g, ''));
    expect(screen.getByText('7 lines')).toBeTruthy();
    const kinds = (text: string) =>
      [...document.querySelectorAll('[data-token]')].filter((node) => node.textContent === text).map((node) => node.getAttribute('data-token'));
    expect(kinds('"success"')).toEqual(['key']);
    expect(kinds('true')).toEqual(['boolean']);
    expect(kinds('0')).toEqual(['number']);
    expect(kinds('""')).toEqual(['string']);
  });

  it.each<[string, unknown, string, string, string]>([
    ['150 elements to 100', objects(150), '⚠️ Large dataset truncated for performance. Use Table view for better data exploration.', '"pod-99"', '"pod-100"'],
    [
      '60 keys to 50',
      Object.fromEntries(Array.from({ length: 60 }, (_, i) => [`k${i}`, i])),
      '⚠️ Large object truncated for performance. Use Table view for better data exploration.',
      '"k49"',
      '"k50"',
    ],
  ])('cuts %s', async (_name, result, note, last, next) => {
    await json(result);
    expect(screen.getByText('Truncated')).toBeTruthy();
    expect(screen.getByText(note)).toBeTruthy();
    expect(shownJson()).toContain(last);
    expect(shownJson()).not.toContain(next);
  });

  it('copies the shown JSON', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await json(objects(101));
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    expect(writeText).toHaveBeenCalledWith(JSON.stringify(objects(100), null, 2));
  });

  it('notes a time-series list', async () => {
    await json([cpu]);
    expect(screen.getByText('Timeseries Data')).toBeTruthy();
    expect(screen.getByText(/This appears to be timeseries data/)).toBeTruthy();
  });

  it('lays out a mixed list element by element', async () => {
    await json([logsResult, { note: 'plain' }, { type: 'API_RESPONSE', api_response: { endpoint: '/v1/pods', response: { ok: 1 } } }]);
    expect(screen.getByText('Mixed Data Array:')).toBeTruthy();
    expect(screen.getByText('Mixed Types')).toBeTruthy();
    expect(screen.getByText('3 of 3 elements')).toBeTruthy();
    const elements = screen.getAllByTestId('mixed-element');
    expect(elements.map((element) => element.firstElementChild?.textContent)).toEqual(['#1Logs Data', '#2JSON Data', '#3API Response']);
    expect(within(elements[0]).getByText('Log Data (12 rows shown)')).toBeTruthy();
    expect(within(elements[2]).getByText('/v1/pods')).toBeTruthy();
    expect(within(elements[2]).getByTestId('json-box').textContent).toContain('"ok": 1');
  });

  it('cuts a mixed list to 20 elements', async () => {
    await json([textResult, ...Array.from({ length: 24 }, (_, i) => i)]);
    expect(screen.getAllByTestId('mixed-element')).toHaveLength(20);
    expect(screen.getByText('Truncated')).toBeTruthy();
    expect(screen.getByText('⚠️ Large array truncated for performance. Showing first 20 elements of 25 total.')).toBeTruthy();
  });

  it('shows text that is not JSON raw, with the parse error', async () => {
    await json('not json');
    expect(screen.getByText('JSON Parse Error:')).toBeTruthy();
    expect(screen.getByText(/^Unable to format as JSON: /)).toBeTruthy();
    expect(screen.getByText('not json')).toBeTruthy();
  });
});

describe('TABLE mode', () => {
  let blobs: Blob[];
  let downloads: string[];
  beforeEach(() => {
    blobs = [];
    downloads = [];
    URL.createObjectURL = vi.fn((blob: Blob) => {
      blobs.push(blob);
      return 'blob:127.0.0.1/csv';
    });
    URL.revokeObjectURL = vi.fn();
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      downloads.push(this.download);
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  const table = (result: unknown) => show(<TableView output={output(result)} header={<span>selector</span>} />);

  it.each<[string, unknown, string]>([
    ['an object', { a: 1 }, 'Data is not an array - table view not available'],
    ['an empty list', [], 'Empty array - no data to display'],
  ])('refuses %s', async (_name, result, text) => {
    await table(result);
    expect(screen.getByText('Table View:')).toBeTruthy();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('shows 50 of 150 objects, columns by how many sampled objects have them', async () => {
    const rows: Array<Record<string, unknown>> = objects(150);
    rows[0] = { first: 'only here', ...rows[0] };
    rows[1] = { ...rows[1], a: 1, b: 2, c: 3, d: 4, e: 5 };
    await table(rows);
    expect(screen.getByText('Table View (150 rows, 6 columns):')).toBeTruthy();
    expect(screen.getByText('+2 more cols')).toBeTruthy();
    const headers = screen.getAllByRole('columnheader').map((th) => th.textContent);
    expect(headers).toEqual(['#', 'id (20/20)', 'name (20/20)', 'first (1/20)', 'a (1/20)', 'b (1/20)', 'c (1/20)']);
    expect(screen.getAllByRole('row')).toHaveLength(51);
    expect(screen.getByText('Showing first 50 of 150 rows')).toBeTruthy();
    expect(screen.getByText('Total columns available: 8')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Export CSV' }));
    expect(downloads).toEqual(['table-data.csv']);
    expect(blobs[0].type).toBe('text/csv;charset=utf-8;');
    const lines = (await blobs[0].text()).split('\n');
    expect(lines).toHaveLength(101);
    expect(lines.slice(0, 3)).toEqual(['id,name,first,a,b,c', '0,pod-0,only here,,,', '1,pod-1,,1,2,3']);
  });

  it('styles cells by type', async () => {
    await table([{ n: null, u: undefined, e: '', t: true, f: false, num: 3, list: [1, 2], obj: { a: 1 } }, { long: 'y'.repeat(120) }]);
    const row = screen.getAllByRole('row')[1];
    expect(within(row).getAllByRole('cell').map((cell) => cell.textContent)).toEqual([
      '1', 'null', 'undefined', 'empty', 'true', 'false', '3',
    ]);
    const wide = await table([{ list: [1, 2], obj: { a: 1 }, long: 'y'.repeat(120) }]);
    const cells = within(within(wide.container).getAllByRole('row')[1]).getAllByRole('cell');
    expect(cells.map((cell) => cell.textContent)).toEqual(['1', '[Array: 2]', '{Object: 1}', `${'y'.repeat(100)}...`]);
    expect(within(cells[3]).getByTitle('y'.repeat(120))).toBeTruthy();
  });

  it('lists plain values with their types', async () => {
    await table(Array.from({ length: 55 }, (_, i) => (i === 1 ? 'two' : i)));
    expect(screen.getByText('Table View - Simple List (55 items):')).toBeTruthy();
    expect(within(screen.getAllByRole('row')[2]).getAllByRole('cell').map((cell) => cell.textContent)).toEqual(['1', 'two', 'string']);
    expect(screen.getByText('Showing first 50 of 55 items')).toBeTruthy();
  });

  it('tabulates time series and exports their points', async () => {
    await table([cpu, { type: 'TIMESERIES', source: 'EMPTY', timeseries: { labeled_metric_timeseries: [{ metric_label_values: [], datapoints: [] }] } }]);
    expect(screen.getByText('Table View - Timeseries Data (2 series)')).toBeTruthy();
    expect(screen.getByText(/This is timeseries data/)).toBeTruthy();
    const rows = screen.getAllByRole('row').slice(1).map((row) => within(row).getAllByRole('cell').map((cell) => cell.textContent));
    expect(rows[0].slice(0, 4)).toEqual(['1', 'pod:a', 'req/s', '6']);
    expect(rows[0][5]).toBe('1.0000 / 6.0000 / 3.5000');
    expect(rows[1].slice(2)).toEqual(['N/A', '0', 'N/A to N/A', '0.0000 / 0.0000 / 0.0000']);
    expect(screen.getByText('Total series: 2')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Export CSV' }));
    expect(downloads).toEqual(['timeseries-table.csv']);
    const lines = (await blobs[0].text()).split('\n');
    expect(lines).toHaveLength(7);
    expect(lines[1]).toBe(`"Series 1","${new Date(T0).toISOString()}","1","req/s"`);
  });

  it('shows logs with table headings', async () => {
    await table([logsResult]);
    expect(screen.getByText('Table View - Log Data (12 rows)')).toBeTruthy();
    expect(screen.getByText('selector')).toBeTruthy();
  });
});
