// Sample tool results of each kind, shaped as the worker's tools return them;
// used by the tests of the output views.

export const T0 = Date.UTC(2026, 0, 15, 10, 0, 0);

export const toolkitSeries = (source: string, metric: string, labels: Array<[string, string]>, values: number[]) => ({
  type: 'TIMESERIES',
  source,
  status: 'FINISHED',
  timeseries: {
    metric_name: metric,
    metric_expression: `sum(rate(${metric}{job="api"}[5m]))`,
    labeled_metric_timeseries: [
      {
        metric_label_values: labels.map(([name, value]) => ({ name, value })),
        unit: 'req/s',
        datapoints: values.map((value, i) => ({ timestamp: T0 + i * 60_000, value })),
      },
    ],
  },
});

export const apmResult = {
  success: true,
  data: [
    {
      metric: 'trace.http.request.hits',
      display_name: 'hits',
      scope: 'service:checkout',
      query: 'sum:trace.http.request.hits{service:checkout}',
      unit: null,
      pointlist: [
        [T0, 12.5],
        [T0 + 60_000, 14],
        [T0 + 120_000, 9.25],
      ],
    },
    { metric: 'trace.http.request.errors', pointlist: [[T0, 1]] },
  ],
};

export const logsResult = {
  type: 'LOGS',
  source: 'SIGNOZ',
  status: 'FINISHED',
  logs: {
    raw_query: 'service = "checkout"',
    total_count: 12,
    rows: Array.from({ length: 12 }, (_, i) => ({
      columns: [
        { name: 'timestamp', value: `2026-01-15T10:00:${String(i).padStart(2, '0')}Z` },
        { name: 'body', value: i === 0 ? 'x'.repeat(150) : `request ${i} failed` },
      ],
    })),
  },
};

export const logQueryAnswer = {
  success: true,
  query: 'status:error',
  data: [
    { timestamp: '2026-01-15T10:00:00Z', service: 'checkout', message: 'timeout', attributes: { code: 504 } },
    { timestamp: '2026-01-15T10:00:05Z', service: 'cart', message: null },
  ],
};

export const commandResult = {
  type: 'BASH_COMMAND_OUTPUT',
  source: 'KUBERNETES',
  status: 'FINISHED',
  bash_command_output: {
    command_outputs: [{ command: 'kubectl get pods -n shop', output: 'NAME READY STATUS\ncheckout-1 1/1 Running' }],
  },
};

export const textResult = { type: 'TEXT', source: 'GRAFANA', status: 'FINISHED', text: { output: 'No data returned from Grafana' } };

export const exitedCommand = {
  success: true,
  exit_code: 0,
  stdout: 'a'.repeat(100),
  stderr: '',
  command: 'kubectl logs checkout-1 --tail=200',
};

export const diagramResult = {
  tool_type: 'mermaid',
  success: true,
  title: 'Checkout flow',
  description: 'Requests from the gateway to the database',
  mermaid_code: 'graph TD\n  A[Gateway] --> B[Checkout]\n  B --> C[(Postgres)]',
};

export const searchAnswer = {
  total: 14,
  limited: true,
  limit: 14,
  results: Array.from({ length: 12 }, (_, i) => ({
    doc_type: i === 0 ? 'runbook' : undefined,
    name: i === 1 ? undefined : `Doc ${i}`,
    runbook: i === 0 ? { when_to_use: 'When checkout latency rises' } : undefined,
  })),
};

/** A Grafana PromQL tool's answer: the toolkit result under `data`, with the call's echo fields. */
export const grafanaPromqlAnswer = {
  success: true,
  data: {
    ...toolkitSeries('GRAFANA', 'http_requests_total', [['pod', 'checkout-1']], [12.5, 31.75, 9.5]),
    metadata: { link: 'http://127.0.0.1:3000/explore' },
  },
  query: 'sum by (pod) (rate(http_requests_total[5m]))',
  datasource_uid: 'prom-main',
};

/** A toolkit TABLE result: the rows of a LogQL query run through Grafana. */
export const lokiTable = {
  type: 'TABLE',
  source: 'GRAFANA',
  table: {
    raw_query: '{app="checkout"} |= "timeout"',
    total_count: 7,
    rows: [
      { columns: [{ name: 'timestamp', value: '2026-01-15T10:01:00Z' }, { name: 'line', value: 'upstream timeout talking to payments-gateway' }] },
      { columns: [{ name: 'timestamp', value: '2026-01-15T10:02:00Z' }, { name: 'line', value: 'retry budget spent' }] },
    ],
  },
};

/** A Grafana LogQL tool's answer. */
export const grafanaLokiAnswer = { success: true, data: lokiTable, query: lokiTable.table.raw_query, datasource_uid: 'loki-main' };
