// The fake Google APIs of the Google browser scenario: routes of
// tests/fakes/fake_vendor.mjs for the sign-in host, Cloud Monitoring and
// Cloud Logging in Google's wire formats, a service-account key made on the
// spot, and the provider turns that call the GCP tools.
import { generateKeyPairSync } from 'node:crypto';

export const PROJECT = 'acme-payments-prod';
export const ACCESS_TOKEN = 'ya29.e2eAccessTokenThatMustNotLeak-7d1c';
export const GOOGLE_HOSTS = ['oauth2.googleapis.com', 'monitoring.googleapis.com', 'logging.googleapis.com'];

/** A fresh service-account key of the project: {json (the key file's text), publicKey, clientEmail}. */
export function serviceAccount() {
  const { privateKey, publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const clientEmail = `incident-reader@${PROJECT}.iam.gserviceaccount.com`;
  const json = JSON.stringify({
    type: 'service_account',
    project_id: PROJECT,
    private_key_id: 'e2e0key0id',
    private_key: privateKey.export({ type: 'pkcs8', format: 'pem' }),
    client_email: clientEmail,
    token_uri: 'https://oauth2.googleapis.com/token',
  });
  return { json, publicKey, clientEmail };
}

export const MQL =
  "fetch cloud_run_revision | metric 'run.googleapis.com/request_latencies' | filter resource.service_name == 'checkout'" +
  ' | align delta(5m) | every 5m | group_by [], [value: percentile(value.request_latencies, 99)]';
export const LOG_FILTER = 'resource.type="cloud_run_revision" AND severity>=ERROR';

const MINUTE_MS = 60_000;
// p99 latency in milliseconds, twelve five-minute points: steady, then a climb.
export const LATENCY_P99 = [182, 190, 176, 201, 188, 195, 410, 1260, 2875, 3010, 2240, 960];

/** The points the fake answers, newest first as Cloud Monitoring sends them, ending a minute before `now`. */
function latencyData(now) {
  const end = now - MINUTE_MS;
  const points = LATENCY_P99.map((value, i) => {
    const at = end - (LATENCY_P99.length - 1 - i) * 5 * MINUTE_MS;
    return {
      values: [{ doubleValue: value }],
      timeInterval: { startTime: new Date(at - 5 * MINUTE_MS).toISOString(), endTime: new Date(at).toISOString() },
    };
  });
  return {
    timeSeriesDescriptor: { pointDescriptors: [{ key: 'value', valueType: 'DOUBLE', metricKind: 'GAUGE', unit: 'ms' }] },
    timeSeriesData: [{ labelValues: [], pointData: points.reverse() }],
  };
}

export const LOG_MESSAGE = 'upstream connect error: payments-gateway:443 timed out after 3000 ms';

function logEntries(now) {
  const entry = (minutesAgo, insertId, message, severity = 'ERROR') => ({
    insertId,
    logName: `projects/${PROJECT}/logs/run.googleapis.com%2Fstderr`,
    resource: { type: 'cloud_run_revision', labels: { service_name: 'checkout', location: 'us-central1' } },
    timestamp: new Date(now - minutesAgo * MINUTE_MS).toISOString(),
    severity,
    jsonPayload: { message },
  });
  return {
    entries: [
      entry(6, 'e2e-log-3', LOG_MESSAGE),
      // Node noise that the log task drops.
      entry(7, 'e2e-log-2', 'failed to acquire lease gke-managed-filestorecsi/filestore-csi-storage-gke-io-node'),
      entry(9, 'e2e-log-1', 'payment 7f3a declined: gateway timeout', 'CRITICAL'),
    ],
  };
}

/** The fake at Google's fixed hosts: tokens, the MQL query endpoint and log entries. */
export function googleScript(tls, now) {
  return {
    tls,
    idle_timeout_ms: 300_000,
    routes: {
      'POST /token': { json: { access_token: ACCESS_TOKEN, expires_in: 3600, token_type: 'Bearer' } },
      [`POST /v3/projects/${PROJECT}/timeSeries:query`]: { json: latencyData(now) },
      'POST /v2/entries:list': { json: logEntries(now) },
    },
  };
}

const call = (id, name, args) => ({
  kind: 'openai_stream',
  tool_calls: [{ id, name, arguments: [JSON.stringify(args)] }],
});

export const ANSWER =
  'Checkout p99 latency climbed from about 190 ms to 3010 ms while Cloud Run logged payments-gateway timeouts.';

/** The model's turns: an MQL query and a log query, then the answer. */
export const GOOGLE_TURNS = [
  call('call_gcp_mql', 'gcp_mql_query', { query: MQL, duration: '1h' }),
  call('call_gcp_logs', 'gcp_log_query', { filter_query: LOG_FILTER, duration: '1h', limit: 20 }),
  { kind: 'openai_stream', text: [ANSWER.slice(0, 40), ANSWER.slice(40)] },
];

/** The model-side names of the four offered GCP tools. */
export const GCP_TOOL_NAMES = ['gcp_mql_query', 'gcp_log_query', 'gcp_list_alert_policies', 'gcp_cloudrun_metrics'];
