// The fake Elasticsearch cluster of the Elasticsearch browser scenario:
// routes of tests/fakes/fake_vendor.mjs in the cluster's wire format, built
// from the toolkit's recorded answers (tests/toolkit/fixtures/elastic_search/),
// and the provider turns that call the family's tools.
import { readFileSync } from 'node:fs';

const FIXTURES = new URL('../toolkit/fixtures/elastic_search/', import.meta.url);

/** A recorded answer of the toolkit's tests, parsed. */
const recorded = (name) => JSON.parse(readFileSync(new URL(name, FIXTURES), 'utf8'));

/** The key the scenario saves; it may show in no output. */
export const API_KEY_ID = 'VuaCfGcBCdbkQm-e5aOx';
export const API_KEY = 'ui2lp2axTNmsyakw9tvNnw-MustNotLeak';
export const SECRETS = [API_KEY];

export const INDEX_PATTERN = 'logs-checkout-*';
export const LOG_QUERY = 'service.name:checkout AND level:(error OR warn)';
export const HITS = recorded('search_hits.json');
export const HEALTH = recorded('cluster_health.json');

/** The cluster over HTTPS: a log search of the index pattern and the cluster's health. */
export function clusterScript(tls) {
  return {
    tls,
    idle_timeout_ms: 300_000,
    routes: {
      [`POST /${encodeURIComponent(INDEX_PATTERN).replaceAll('*', '%2A')}/_search`]: { json: HITS },
      'GET /_cluster/health': { json: HEALTH },
    },
  };
}

const call = (id, name, args) => ({
  kind: 'openai_stream',
  tool_calls: [{ id, name, arguments: [JSON.stringify(args)] }],
});

export const ANSWER = 'The payment gateway timed out at 11:58 and the cluster is YELLOW with 10 unassigned shards; checkout errors come from the gateway, not the logs cluster.';

/** The model's turns: the checkout logs of the last hour, the cluster's health, then the answer. */
export const TURNS = [
  call('call_es_logs', 'elasticsearch_query_logs', { query: LOG_QUERY, index_pattern: INDEX_PATTERN, duration: '1h', limit: 50 }),
  call('call_es_health', 'elasticsearch_check_cluster_health', {}),
  { kind: 'openai_stream', text: [ANSWER.slice(0, 60), ANSWER.slice(60)] },
];

/** The model-side names of the family's six tools, offered once an entry is saved. */
export const TOOL_NAMES = [
  'elasticsearch_query_logs',
  'elasticsearch_check_cluster_health',
  'elasticsearch_node_stats',
  'elasticsearch_cat_indices',
  'elasticsearch_cat_thread_pool_search',
  'elasticsearch_apm_query',
];
