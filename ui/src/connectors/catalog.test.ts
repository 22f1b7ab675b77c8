// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  ALL_TYPES,
  catalogEntries,
  catalogFilterLabels,
  connectorCatalog,
  connectorIdByType,
  filterFromParameter,
  integrationLogos,
  logoFor,
  Source,
  SourceKeyType,
  supportedConnectorIds,
  supportedConnectors,
  supportedConnectorTypes,
  visibleCatalogEntries,
} from './index';

const ELEVEN = ['grafana', 'sentry', 'datadog', 'signoz', 'kubernetes', 'github', 'elasticsearch', 'postgres', 'aws', 'azure', 'gcp'];

describe('the connector tables', () => {
  it('lists eleven configurable connectors whose numbers and ids agree with the kind maps', () => {
    expect(supportedConnectorTypes).toEqual([28, 1, 12, 72, 47, 36, 3, 31, 6, 42, 44]);
    expect(supportedConnectorTypes.map((type) => connectorIdByType[type])).toEqual(ELEVEN);
    expect(supportedConnectorIds).toEqual(ELEVEN);
    for (const id of ELEVEN) expect(connectorIdByType[supportedConnectors[id].type]).toBe(id);
    expect(supportedConnectors.postgres.credentialKeys).toEqual([33, 36, 37, 34, 35]);
    expect(supportedConnectors.elasticsearch.credentialKeys).toEqual([64, 65, 66, 67, 68, 138]);
    expect(supportedConnectors.gcp.credentialKeys).toEqual([SourceKeyType.GKE_PROJECT_ID, SourceKeyType.GKE_SERVICE_ACCOUNT_JSON]);
  });

  it('catalogues 55 connectors, every row a kind of its own but IFRAME', () => {
    expect(connectorCatalog).toHaveLength(55);
    expect(new Set(connectorCatalog.map((row) => row.enum)).size).toBe(55);
    expect(catalogEntries.filter((entry) => entry.isSupported).map((entry) => entry.id).sort()).toEqual([...ELEVEN].sort());
    for (const row of connectorCatalog) {
      if (row.enum === 'IFRAME') {
        expect(Source).not.toHaveProperty('IFRAME');
        continue;
      }
      expect(connectorIdByType[Source[row.enum as keyof typeof Source]]).toBe(row.connectorId);
    }
    expect(new Set(connectorCatalog.map((row) => row.logo)).size).toBe(53);
  });

  it('shows the cloud command-line rows with the texts of the configurable connectors', () => {
    const byId = Object.fromEntries(catalogEntries.map((entry) => [entry.id, entry]));
    expect(byId.gcp).toMatchObject({ name: 'GCP CLI', category: 'cloud', imgUrl: '/integrations/gke_logo.svg', isSupported: true });
    expect(byId.gcp.description).toBe(supportedConnectors.gcp.description);
    expect(byId.aws).toMatchObject({ name: 'AWS CLI', description: supportedConnectors.aws.description, color: 'orange' });
    expect(byId.jira).toMatchObject({ name: 'Jira', category: 'incident', color: 'gray', isSupported: false });
    expect(byId.openai.category).toBe('monitoring');
  });
});

describe('the catalogue page filters', () => {
  it('offers "All Types" and then the sorted labels in use', () => {
    expect(catalogFilterLabels[0]).toBe(ALL_TYPES);
    const labels = catalogFilterLabels.slice(1);
    expect(labels).toEqual([...labels].sort((a, b) => a.localeCompare(b)));
    expect(labels).toContain('Databases');
    expect(labels).toContain('Error Tracking');
    expect(labels).not.toContain('Project Management');
  });

  it.each([
    ['Databases', 'Databases'],
    ['CI/CD', 'CI/CD'],
    ['Project Management', ALL_TYPES],
    ['databases', ALL_TYPES],
    [null, ALL_TYPES],
  ])('reads the type parameter %s as %s', (parameter, filter) => {
    expect(filterFromParameter(parameter)).toBe(filter);
  });

  it('puts the configurable connectors first and sorts each group by name', () => {
    const all = visibleCatalogEntries(ALL_TYPES, '');
    expect(all).toHaveLength(55);
    expect(all.slice(0, 11).every((entry) => entry.isSupported)).toBe(true);
    expect(all.slice(0, 11).map((entry) => entry.name)).toEqual([
      'AWS CLI', 'Azure CLI', 'Datadog', 'Elasticsearch', 'GCP CLI', 'GitHub', 'Grafana', 'Kubernetes', 'PostgreSQL', 'Sentry', 'SigNoz',
    ]);
    const rest = all.slice(11).map((entry) => entry.name);
    expect(rest).toEqual([...rest].sort((a, b) => a.localeCompare(b)));
  });

  it('narrows by category and by a case-insensitive search of name or description', () => {
    expect(visibleCatalogEntries('Databases', '').map((entry) => entry.id)).toEqual([
      'postgres', 'bigquery', 'clickhouse', 'mongodb', 'sql_database',
    ]);
    expect(visibleCatalogEntries(ALL_TYPES, 'GRAF').map((entry) => entry.id)).toEqual(['grafana', 'grafana_loki', 'grafana_mimir']);
    expect(visibleCatalogEntries(ALL_TYPES, 'model context').map((entry) => entry.id)).toEqual(['mcp_server']);
    expect(visibleCatalogEntries('Databases', 'grafana')).toEqual([]);
  });
});

describe('logo lookups', () => {
  it.each([
    ['PAGERDUTY', '/integrations/pagerduty_logo.png'],
    ['pagerduty', '/integrations/pagerduty_logo.png'],
    ['PAGER_DUTY', '/integrations/pagerduty_logo.png'],
    ['gcp', '/integrations/google-cloud-logo.png'],
    ['GKE', '/integrations/gke_logo.svg'],
    ['Elastic_Search', '/integrations/elastic_search.png'],
    ['DATADOG_OAUTH', '/integrations/datadoghq-icon.svg'],
    ['no_such_connector', '/integrations/code.png'],
    ['constructor', '/integrations/code.png'],
  ])('%s shows %s', (name, logo) => {
    expect(logoFor(name)).toBe(logo);
  });

  it('names only logos the catalogue names', () => {
    const catalogueLogos = new Set(connectorCatalog.map((row) => row.logo));
    for (const logo of Object.values(integrationLogos)) expect(catalogueLogos).toContain(logo);
  });
});
