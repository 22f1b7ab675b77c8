// Asset kinds as people read them: the schema's names of `SourceModelType`
// in words ("GRAFANA_ALERT_RULE" is "Grafana Alert Rule").
import { SourceModelType } from './generated/connectorTypes';

const NAME_BY_NUMBER = new Map<number, string>(Object.entries(SourceModelType).map(([name, value]) => [value, name]));

// Words written in capitals as they are.
const ACRONYMS = new Set(['AWS', 'API', 'APM', 'CI', 'CD', 'DB', 'DNS', 'EC2', 'ECS', 'EKS', 'ELB', 'GCP', 'GKE', 'ID', 'IP', 'K8S', 'NRQL', 'RDS', 'S3', 'SLO', 'SQL', 'SQS', 'SNS', 'URL', 'VM', 'VPC']);

/** The display name of an asset kind; "Model type N" for a number the schema does not know. */
export function modelTypeDisplayName(modelType: number): string {
  const name = NAME_BY_NUMBER.get(Number(modelType));
  if (name === undefined) return `Model type ${modelType}`;
  if (Number(modelType) === SourceModelType.UNKNOWN_MT) return 'Unknown';
  return name
    .split('_')
    .filter((word) => word !== '')
    .map((word) => (ACRONYMS.has(word) ? word : word.charAt(0) + word.slice(1).toLowerCase()))
    .join(' ');
}

const text = (value: unknown): string | null =>
  typeof value === 'string' && value.trim() !== '' ? value : typeof value === 'number' ? String(value) : null;

// Where a record's title may sit below its top level: a dashboard's or a
// rule's own object, and a stored alert rule (`alert_rule_json`, whose
// Grafana-managed form keeps the title in `grafana_alert`).
const TITLE_HOLDERS = ['dashboard', 'rule', 'alert_rule_json', 'grafana_alert'];

/** The title a record's metadata gives it, if any: its own `title`, else the
 * title of a dashboard or rule it holds, looked for two levels down. */
export function metadataTitle(metadata: unknown, depth = 2): string | null {
  if (typeof metadata !== 'object' || metadata === null || Array.isArray(metadata)) return null;
  const fields = metadata as Record<string, unknown>;
  const own = text(fields.title);
  if (own !== null || depth === 0) return own;
  for (const key of TITLE_HOLDERS) {
    const found = metadataTitle(fields[key], depth - 1);
    if (found !== null) return found;
  }
  return null;
}
