// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { connectorIdByType, connectorTypeById, Source, SourceModelType } from './index';

const modelNumbers = Object.values(SourceModelType) as number[];

describe('the connector kinds mirror the toolkit schema', () => {
  it('holds every kind but METABASE', () => {
    expect(Object.keys(Source)).toHaveLength(78);
    expect(Source.UNKNOWN).toBe(0);
    expect(Source.VICTORIA_LOGS).toBe(77);
    expect(Source).not.toHaveProperty('METABASE');
    expect(Object.values(Source)).not.toContain(78);
    expect(connectorIdByType).not.toHaveProperty('78');
    expect(connectorTypeById).not.toHaveProperty('metabase');
  });

  it('holds the asset kinds the asset index knows', () => {
    expect(modelNumbers).toHaveLength(130);
    expect(SourceModelType.EKS_CLUSTER).toBe(801);
    expect(SourceModelType.SQL_DATABASE_CONNECTION_RAW_QUERY).toBe(901);
    expect(SourceModelType.GKE_STATEFULSET).toBe(1309);
    expect(SourceModelType.MS_TEAMS_CHANNEL).toBe(1401);
    expect(SourceModelType.RDS_INSTANCES).toBe(205);
    expect(SourceModelType.SSH_SERVER).toBe(1100);
    expect(modelNumbers.filter((n) => (n >= 802 && n <= 809) || (n >= 1310 && n <= 1331))).toEqual([]);
    expect(SourceModelType).not.toHaveProperty('EKS_NAMESPACE');
    expect(SourceModelType).not.toHaveProperty('GCP_LOG_METRIC');
  });
});

describe('connector ids', () => {
  it.each([
    [Source.CLOUDWATCH, 6, 'aws'],
    [Source.GKE, 44, 'gcp'],
    [Source.ELASTIC_SEARCH, 3, 'elasticsearch'],
    [Source.PAGER_DUTY, 17, 'pagerduty'],
    [Source.NEW_RELIC, 18, 'newrelic'],
    [Source.OPS_GENIE, 32, 'opsgenie'],
    [Source.SQL_DATABASE_CONNECTION, 37, 'sql_database'],
    [Source.OPEN_AI, 38, 'openai'],
    [Source.BIG_QUERY, 49, 'bigquery'],
    [Source.JIRA_CLOUD, 52, 'jira'],
    [Source.CONFLUENCE_CLOUD, 54, 'confluence'],
    [Source.OPEN_SEARCH, 60, 'opensearch'],
    [Source.UNKNOWN, 0, 'unknown'],
    [Source.GRAFANA, 28, 'grafana'],
    [Source.MRV_PROXY_AGENT, 58, 'mrv_proxy_agent'],
    [Source.MRV_ALERT_WEBHOOK, 66, 'mrv_alert_webhook'],
    [Source.VICTORIA_LOGS, 77, 'victoria_logs'],
  ])('%i (%i) is "%s" and back', (type, number, id) => {
    expect(type).toBe(number);
    expect(connectorIdByType[type]).toBe(id);
    expect(connectorTypeById[id]).toBe(type);
  });

  it('names every kind once, and the inverse map agrees', () => {
    const ids = Object.values(Source).map((type) => connectorIdByType[type]);
    expect(new Set(ids).size).toBe(78);
    expect(Object.keys(connectorTypeById)).toHaveLength(78);
    for (const type of Object.values(Source)) expect(connectorTypeById[connectorIdByType[type]]).toBe(type);
    expect(connectorTypeById).not.toHaveProperty('cloudwatch');
    expect(connectorTypeById).not.toHaveProperty('gke');
  });
});
