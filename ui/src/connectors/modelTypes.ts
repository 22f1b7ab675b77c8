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

/** The title a record's metadata gives it, if any: its own `title`, its
 * dashboard's title, or its rule's title. */
export function metadataTitle(metadata: unknown): string | null {
  if (typeof metadata !== 'object' || metadata === null) return null;
  const fields = metadata as Record<string, unknown>;
  const nested = (key: string) => {
    const inner = fields[key];
    return typeof inner === 'object' && inner !== null ? text((inner as Record<string, unknown>).title) : null;
  };
  return text(fields.title) ?? nested('dashboard') ?? nested('rule') ?? nested('grafana_alert');
}
