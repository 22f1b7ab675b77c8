// The fake Grafana of the browser scenarios: routes of tests/fakes/fake_vendor.mjs
// answering with the payloads of tests/fakes/grafana/ (paths relative to the
// fake's folder), and the provider turns that call the Grafana tools.

/** The API key the scenarios save; it must never show in any output. */
export const GRAFANA_KEY = 'glsa_E2eKeyThatMustNotLeak_7c41';

export const PROMQL = 'sum by (pod) (rate(http_requests_total{namespace="shop"}[5m]))';
export const LOGQL = '{app="checkout"} |= "timeout"';

/** A Grafana with two data sources whose query endpoint answers a PromQL, then a LogQL query. */
export function grafanaScript() {
  return {
    idle_timeout_ms: 300_000,
    routes: {
      'GET /api/datasources': { fixture: 'grafana/datasources.json' },
      'GET /api/search': { fixture: 'grafana/search.json' },
      'POST /api/ds/query': [{ fixture: 'grafana/ds_query_prometheus.json' }, { fixture: 'grafana/ds_query_loki.json' }],
    },
  };
}

const call = (id, name, args) => ({
  kind: 'openai_stream',
  tool_calls: [{ id, name, arguments: [JSON.stringify(args)] }],
});

/** The model's turns: list the data sources, query metrics, query logs, answer. */
export const GRAFANA_TURNS = [
  call('call_ds', 'grafana_fetch_datasources', {}),
  call('call_prom', 'grafana_promql_query', {
    query: PROMQL,
    datasource_uid: 'prom-main',
    start_time: '2026-01-15T10:00:00Z',
    end_time: '2026-01-15T11:00:00Z',
  }),
  call('call_loki', 'grafana_loki_query', {
    query: LOGQL,
    datasource_uid: 'loki-main',
    start_time: '2026-01-15T10:00:00Z',
    end_time: '2026-01-15T11:00:00Z',
    limit: 100,
  }),
  { kind: 'openai_stream', text: ['checkout-1 peaked at 31.75 req/s; ', 'the logs show upstream timeouts to payments-gateway.'] },
];

/** The tools' names the model is offered once a Grafana entry is saved. */
export const GRAFANA_TOOL_NAMES = [
  'grafana_promql_query',
  'grafana_loki_query',
  'grafana_query_dashboard_panels_with_variables',
  'grafana_fetch_dashboards',
  'grafana_fetch_alert_rules',
  'grafana_fetch_datasources',
];
