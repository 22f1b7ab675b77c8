// The fake Datadog, Sentry and SigNoz of the monitoring browser scenario:
// routes of tests/fakes/fake_vendor.mjs in the vendors' wire formats, built
// from the toolkit's recorded payloads (tests/toolkit/fixtures/), and the
// provider turns that call the three families' tools.
import { readFileSync } from 'node:fs';

const FIXTURES = new URL('../toolkit/fixtures/', import.meta.url);

/** A recorded payload of the toolkit's tests, parsed. */
const recorded = (path) => JSON.parse(readFileSync(new URL(path, FIXTURES), 'utf8'));

/** The keys the scenario saves; none may show in any output. */
export const DATADOG_API_KEY = 'dd0e2eApiKeyThatMustNotLeak5b7a';
export const DATADOG_APP_KEY = 'dd0e2eAppKeyThatMustNotLeak93c1';
export const SENTRY_TOKEN = 'sntrys_E2eTokenThatMustNotLeak_2f8d';
export const SIGNOZ_KEY = 'signoz-e2e-key-that-must-not-leak-61ae';
export const SECRETS = [DATADOG_API_KEY, DATADOG_APP_KEY, SENTRY_TOKEN, SIGNOZ_KEY];

export const DATADOG_SITE = 'datadoghq.com';
export const SENTRY_ORG = 'acme';
export const LOG_QUERY = 'service:checkout status:error';
export const LOG_MESSAGE = 'payment gateway timeout';
export const APM_SERVICE = 'checkout';
export const SENTRY_ISSUE = '5012';
export const SENTRY_PROJECT = 'checkout-api';
export const SENTRY_EVENT_TITLE = "KeyError: 'cart_id'";
export const TRACE_ID = '4bf92f3577b34da6a3ce929d0e0e4736';

const MINUTE_MS = 60_000;

// The APM series the fake answers: twelve five-minute points ending a minute
// before `now`, hits rising into a spike, errors following it.
const HITS = [41.5, 43, 40.25, 44, 42.75, 45.5, 61, 88.25, 97.5, 90, 72.5, 58];
const ERRORS = [0.5, 0, 1, 0.5, 0, 1.5, 6, 14.75, 19.5, 16, 9, 4.5];
export const APM_VALUES = { hits: HITS, errors: ERRORS };

const apmQuery = (metric) => `avg:trace.http.request.${metric}{service:${APM_SERVICE},env:prod}`;

/** A v1 query answer of one series, in the recorded answer's form. */
function seriesAnswer(metric, values, now) {
  const answer = recorded('datadog/v1_query.json');
  const [series] = answer.series;
  const end = now - MINUTE_MS;
  const start = end - (values.length - 1) * 5 * MINUTE_MS;
  const name = `trace.http.request.${metric}`;
  answer.query = apmQuery(metric);
  answer.from_date = start;
  answer.to_date = end;
  answer.series = [
    {
      ...series,
      metric: name,
      display_name: name,
      scope: `env:prod,service:${APM_SERVICE}`,
      expression: apmQuery(metric),
      length: values.length,
      pointlist: values.map((value, i) => [start + i * 5 * MINUTE_MS, value]),
      unit: null,
    },
  ];
  return answer;
}

/**
 * The Datadog API on its fixed host: logs, and the v1 query endpoint with
 * series for two of the APM metrics (every other metric has none).
 */
export function datadogScript(tls, now) {
  return {
    tls,
    idle_timeout_ms: 300_000,
    routes: {
      'POST /api/v2/logs/events/search': { json: recorded('datadog/logs.json') },
      'GET /api/v1/query': { json: recorded('datadog/v1_query_empty.json') },
      [`GET /api/v1/query?query=${apmQuery('hits')}`]: { json: seriesAnswer('hits', HITS, now) },
      [`GET /api/v1/query?query=${apmQuery('errors')}`]: { json: seriesAnswer('errors', ERRORS, now) },
    },
  };
}

// The recorded Sentry payloads are of a morning that ended at this instant;
// the fake moves them so that it ends a minute before the test runs.
const RECORDED_END_MS = Date.parse('2024-05-01T12:00:00Z');
const ISO_TIME = /"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d+)?Z"/g;

function movedSentry(path, now) {
  const shift = now - MINUTE_MS - RECORDED_END_MS;
  const text = readFileSync(new URL(path, FIXTURES), 'utf8').replace(ISO_TIME, (_, whole, fraction = '') => {
    const millis = Number(`0${fraction || '.0'}`) * 1000;
    return JSON.stringify(new Date(Date.parse(`${whole}Z`) + millis + shift).toISOString());
  });
  return JSON.parse(text);
}

/**
 * Sentry's API on sentry.io: the issue with its latest event, and what a
 * recent-events search reads (projects, issues, each issue's events, each
 * event in full).
 */
export function sentryScript(tls, now) {
  const api = `/api/0`;
  return {
    tls,
    idle_timeout_ms: 300_000,
    routes: {
      [`GET ${api}/issues/${SENTRY_ISSUE}/`]: { json: recorded('sentry/issue.json') },
      [`GET ${api}/organizations/${SENTRY_ORG}/issues/${SENTRY_ISSUE}/hashes/`]: { json: recorded('sentry/hashes.json') },
      [`GET ${api}/organizations/${SENTRY_ORG}/projects/`]: { json: recorded('sentry/projects.json') },
      [`GET ${api}/projects/${SENTRY_ORG}/${SENTRY_PROJECT}/issues/`]: { json: movedSentry('sentry/issues_page.json', now) },
      [`GET ${api}/organizations/${SENTRY_ORG}/issues/${SENTRY_ISSUE}/events/`]: {
        json: movedSentry('sentry/events_5012.json', now),
      },
      [`GET ${api}/organizations/${SENTRY_ORG}/issues/5013/events/`]: { json: [] },
      ...eventDetails(now),
    },
  };
}

/** Each listed event in full: the recorded event with the listed event's id and time. */
function eventDetails(now) {
  const detail = movedSentry('sentry/event_detail.json', now);
  return Object.fromEntries(
    movedSentry('sentry/events_5012.json', now).map(({ id, eventID, dateCreated }) => [
      `GET /api/0/projects/${SENTRY_ORG}/${SENTRY_PROJECT}/events/${eventID}/`,
      { json: { ...detail, id, eventID, dateCreated } },
    ]),
  );
}

/** A SigNoz whose v5 query-range endpoint answers the trace tool's ClickHouse query with two spans. */
export function signozScript(now) {
  const span = (offsetMs, spanID, name, durationNano, statusCode) => ({
    timestamp: new Date(now - offsetMs).toISOString(),
    data: {
      traceID: TRACE_ID,
      spanID,
      serviceName: 'checkout',
      name,
      durationNano,
      statusCode,
      hasError: statusCode === 2,
    },
  });
  return {
    idle_timeout_ms: 300_000,
    routes: {
      'POST /api/v5/query_range': {
        json: {
          status: 'success',
          data: {
            type: 'raw',
            meta: { rowsScanned: 5320, bytesScanned: 1048576, durationMs: 21 },
            data: {
              results: [
                {
                  queryName: 'A',
                  nextCursor: '',
                  rows: [
                    span(5 * MINUTE_MS, '00f067aa0ba902b7', 'POST /pay', 30_412_000_000, 2),
                    span(5 * MINUTE_MS - 20, '53995c3f42cd8ad8', 'payments-gateway.charge', 30_001_000_000, 2),
                  ],
                },
              ],
            },
          },
        },
      },
    },
  };
}

const call = (id, name, args) => ({
  kind: 'openai_stream',
  tool_calls: [{ id, name, arguments: [JSON.stringify(args)] }],
});

export const ANSWER = 'Checkout hits spiked to 97.5 with errors at 19.5; Sentry issue 5012 (KeyError) and 30 s spans to payments-gateway explain it.';

/** The model's turns: Datadog logs and APM metrics, a Sentry issue and its recent events, SigNoz traces, then the answer. */
export const MONITORING_TURNS = [
  call('call_dd_logs', 'datadog_log_query', { query: LOG_QUERY, duration: '1h', limit: 50 }),
  call('call_dd_apm', 'datadog_apm_query', { service_name: APM_SERVICE, environments: 'prod' }),
  call('call_sentry_issue', 'sentry_fetch_issue_info', { issue_id: SENTRY_ISSUE }),
  call('call_sentry_events', 'sentry_fetch_recent_events', {
    project_slug: SENTRY_PROJECT,
    query: 'is:unresolved',
    duration: '2h',
    limit: 10,
  }),
  call('call_signoz_traces', 'signoz_fetch_traces', { service_name: 'checkout', operation_name: 'POST /pay', duration: '1h' }),
  { kind: 'openai_stream', text: [ANSWER.slice(0, 40), ANSWER.slice(40)] },
];

/** The model-side names of the three families' tools, offered once their entries are saved. */
export const MONITORING_TOOL_NAMES = [
  'datadog_apm_query',
  'datadog_log_query',
  'datadog_span_search',
  'datadog_generic_metric_query',
  'datadog_fetch_dashboards',
  'datadog_list_monitors',
  'datadog_get_monitor_details',
  'datadog_get_upstream_downstream_services',
  'datadog_dashboard_widget_query',
  'sentry_fetch_issue_info',
  'sentry_fetch_recent_events',
  'sentry_fetch_projects',
  'sentry_query_issues',
  'signoz_fetch_services',
  'signoz_fetch_apm_metrics',
  'signoz_fetch_logs',
  'signoz_fetch_traces',
  'signoz_fetch_logs_for_trace',
  'signoz_fetch_dashboards',
  'signoz_fetch_dashboard_details',
  'signoz_fetch_alert_rules',
  'signoz_builder_query',
  'signoz_upstream_downstream_services',
];
