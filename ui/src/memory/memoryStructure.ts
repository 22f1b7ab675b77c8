// The asset explorer's tree over `connector_assets`: the root lists one folder
// per kind of asset with its count, a folder lists its assets newest first a
// page at a time. It reads the table directly; the search index plays no part.
import { SourceModelType as M } from '../connectors/generated/connectorTypes';
import { metadataTitle, modelTypeDisplayName } from '../connectors/modelTypes';
import { getAssetsDatabase } from '../database';

export const OTHER = 'other';

export const folderDisplayNames: Readonly<Record<string, string>> = {
  dashboard: 'Dashboards',
  service: 'Services',
  infra_component: 'Infrastructure Components',
  apm_service: 'APM Services',
  runbook: 'Runbooks',
  communication: 'Communication',
  [OTHER]: 'Other',
};

/** The model types of each folder; every other model type belongs to "other". */
export const folderModelTypes: Readonly<Record<string, readonly number[]>> = {
  dashboard: [
    M.DATADOG_DASHBOARD,
    M.GRAFANA_DASHBOARD,
    M.SIGNOZ_DASHBOARD,
    M.CLOUDWATCH_DASHBOARD,
    M.NEW_RELIC_ENTITY_DASHBOARD,
    M.NEW_RELIC_ENTITY_DASHBOARD_V2,
    M.GCM_DASHBOARD,
    M.CORALOGIX_DASHBOARD,
    M.ELASTIC_SEARCH_DASHBOARDS,
  ],
  service: [
    M.DATADOG_SERVICE,
    M.KUBERNETES_SERVICE,
    M.AZURE_AKS_SERVICE,
    M.GKE_SERVICE,
    M.ECS_SERVICE,
    M.ELASTIC_SEARCH_SERVICES,
    M.SENTRY_PROJECT,
  ],
  infra_component: [
    M.KUBERNETES_NAMESPACE,
    M.KUBERNETES_DEPLOYMENT,
    M.KUBERNETES_STATEFULSET,
    M.AZURE_AKS_NAMESPACE,
    M.AZURE_AKS_DEPLOYMENT,
    M.AZURE_AKS_CLUSTER,
    M.GKE_NAMESPACE,
    M.GKE_DEPLOYMENT,
    M.GKE_CLUSTER,
    M.EKS_CLUSTER,
    M.ECS_CLUSTER,
    M.POSTGRES_TABLE,
    M.ELASTIC_SEARCH_INDEX,
    M.GITHUB_REPOSITORY,
    M.AZURE_RESOURCE_GROUP,
    M.AZURE_VIRTUAL_MACHINE,
    M.AZURE_STORAGE_ACCOUNT,
    M.AZURE_SQL_SERVER,
    M.AZURE_SQL_DATABASE,
    M.RDS_INSTANCES,
  ],
  apm_service: [M.DATADOG_APM, M.SIGNOZ_SERVICE],
  communication: [M.SLACK_CHANNEL, M.MS_TEAMS_CHANNEL, M.GOOGLE_CHAT_SPACE],
  runbook: [M.MARKDOWN, M.IFRAME],
};

const folderOfType = new Map<number, string>(
  Object.entries(folderModelTypes).flatMap(([key, types]) => types.map((type) => [type, key] as const)),
);
const mappedModelTypes: readonly number[] = [...folderOfType.keys()];

/** A folder key's display name; an unknown key shows with its first letter in capitals. */
export function folderDisplayName(key: string): string {
  return Object.hasOwn(folderDisplayNames, key) ? folderDisplayNames[key] : key.charAt(0).toUpperCase() + key.slice(1);
}

/** A path element as a folder key: a display name becomes its key, anything else stays. */
function folderKeyOf(element: string): string {
  const key = Object.keys(folderDisplayNames).find((candidate) => folderDisplayNames[candidate] === element);
  if (key === undefined || key === element) return element;
  console.log('🔄 [Memory Structure] Mapped display name to doc_type:', element, '->', key);
  return key;
}

export interface MemoryDocument {
  doc_type: string;
  name: string;
  description?: string;
  connector_type: number;
  model_type: number;
  model_uid: string;
  metadata: Record<string, unknown>;
}

export interface MemoryNode {
  type: 'folder' | 'file';
  name: string;
  path: string[];
  count?: number;
  children?: MemoryNode[];
  hasMore?: boolean;
  offset?: number;
  limit?: number;
  doc_type?: string;
  document?: MemoryDocument;
}

interface AssetRow {
  id: number;
  connector_type: number;
  model_type: number;
  model_uid: string;
  metadata: string | null;
}

type Fields = Record<string, unknown>;

function isObject(value: unknown): value is Fields {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The stored metadata as an object; {} when it is absent or does not parse as one. */
function metadataOf(text: string | null): Fields {
  if (text === null) return {};
  try {
    const value: unknown = JSON.parse(text);
    return isObject(value) ? value : {};
  } catch {
    return {};
  }
}

function firstText(...values: unknown[]): string | null {
  for (const value of values) {
    if (typeof value === 'string' && value !== '') return value;
    if (typeof value === 'number') return String(value);
  }
  return null;
}

function assetName(row: AssetRow, metadata: Fields): string {
  const dashboard = isObject(metadata.dashboard) ? metadata.dashboard : {};
  const inner = isObject(metadata.metadata) ? metadata.metadata : {};
  const service = isObject(metadata.service) ? metadata.service : {};
  const found = firstText(
    metadata.name,
    metadata.dashboard_name,
    metadata.serviceName,
    metadata.title,
    metadata.model_uid,
    dashboard.title,
    dashboard.name,
    dashboard.uid,
    inner.name,
    service.name,
    service.serviceName,
  );
  if (found !== null) return found;
  console.warn('⚠️ [Memory Structure] Could not extract name for asset:', row.id);
  return firstText(row.model_uid) ?? `Asset ${row.id}`;
}

function assetDescription(metadata: Fields): string | undefined {
  const dashboard = isObject(metadata.dashboard) ? metadata.dashboard : {};
  return firstText(metadata.description, metadata.summary, metadata.context, dashboard.description) ?? undefined;
}

const COLUMNS = 'id, connector_type, model_type, model_uid, metadata';

/** "$first, $first+1, …" for `count` bound values. */
function placeholders(first: number, count: number): string {
  return Array.from({ length: count }, (_, i) => `$${first + i}`).join(', ');
}

async function rootNode(offset: number, limit: number): Promise<MemoryNode> {
  const database = await getAssetsDatabase();
  const groups = await database.select<{ model_type: number; count: number }>(
    'SELECT model_type, COUNT(*) AS count FROM connector_assets WHERE is_active = 1 GROUP BY model_type ORDER BY model_type',
  );
  const counts = new Map<string, number>();
  const unmapped: Record<string, number> = {};
  let total = 0;
  let mapped = 0;
  for (const { model_type, count } of groups) {
    const n = Number(count);
    total += n;
    const key = folderOfType.get(Number(model_type));
    if (key === undefined) {
      unmapped[String(model_type)] = n;
      continue;
    }
    mapped += n;
    counts.set(key, (counts.get(key) ?? 0) + n);
  }
  if (total > mapped) {
    console.log('⚠️ [Memory Structure] Unmapped model types found:', unmapped);
    console.log(`📊 [Memory Structure] Total: ${total}, Mapped: ${mapped}, Unmapped: ${total - mapped}`);
    counts.set(OTHER, total - mapped);
  }
  // Array.prototype.sort is stable: equal counts keep the order met.
  const folders: MemoryNode[] = [...counts]
    .map(([key, count]): MemoryNode => ({ type: 'folder', name: folderDisplayName(key), path: [key], count, doc_type: key }))
    .sort((a, b) => (b.count ?? 0) - (a.count ?? 0));
  return {
    type: 'folder',
    name: 'Memory',
    path: [],
    count: total,
    children: folders.slice(offset, offset + limit),
    hasMore: folders.length > offset + limit,
    offset,
    limit,
  };
}

function emptyFolder(key: string, offset: number, limit: number): MemoryNode {
  return { type: 'folder', name: folderDisplayName(key), path: [key], count: 0, children: [], hasMore: false, offset, limit, doc_type: key };
}

async function folderNode(element: string, offset: number, limit: number): Promise<MemoryNode> {
  const key = folderKeyOf(element);
  const other = key === OTHER;
  const types = other ? mappedModelTypes : (folderModelTypes[key] ?? []);
  if (!other && types.length === 0) {
    console.warn('⚠️ [Memory Structure] No model_types found for doc_type:', key);
    return emptyFolder(key, offset, limit);
  }
  const filter = `FROM connector_assets WHERE is_active = 1 AND model_type ${other ? 'NOT IN' : 'IN'} (${placeholders(1, types.length)})`;
  let rows: AssetRow[];
  let count: number;
  try {
    const database = await getAssetsDatabase();
    rows = await database.select<AssetRow>(
      `SELECT ${COLUMNS} ${filter} ORDER BY updated_at DESC, id DESC LIMIT $${types.length + 1} OFFSET $${types.length + 2}`,
      [...types, limit, offset],
    );
    const [counted] = await database.select<{ count: number }>(`SELECT COUNT(*) AS count ${filter}`, [...types]);
    count = Number(counted?.count ?? 0);
  } catch (err) {
    console.error('❌ [Memory Structure] Error executing query:', err);
    return emptyFolder(key, offset, limit);
  }

  const children = rows.map((row): MemoryNode => {
    const metadata = metadataOf(row.metadata);
    const common = { connector_type: row.connector_type, model_type: row.model_type, model_uid: row.model_uid, metadata };
    if (other) {
      // Its title first where the record has one, and its kind in words.
      const title = firstText(metadataTitle(metadata), metadata.name, metadata.dashboard_name, metadata.serviceName, row.model_uid);
      const name = `${title ?? `Asset ${row.id}`} (${modelTypeDisplayName(row.model_type)})`;
      return { type: 'file', name, path: [OTHER, String(row.id)], doc_type: OTHER, document: { doc_type: OTHER, name, ...common } };
    }
    const name = assetName(row, metadata);
    const description = assetDescription(metadata);
    return {
      type: 'file',
      name,
      path: [key, String(row.id)],
      doc_type: key,
      document: { doc_type: key, name, ...(description !== undefined ? { description } : {}), ...common },
    };
  });
  return {
    type: 'folder',
    name: folderDisplayName(key),
    path: [key],
    count,
    children,
    hasMore: count > offset + limit,
    offset,
    limit,
    doc_type: key,
  };
}

/** The node at `path`: the root, one folder's page of assets, or "Invalid path" deeper down. */
export async function fetchMemoryStructure(path: string[], offset = 0, limit = 20): Promise<MemoryNode> {
  if (path.length === 0) return rootNode(offset, limit);
  if (path.length === 1) return folderNode(path[0], offset, limit);
  return { type: 'folder', name: 'Invalid path', path, count: 0, children: [], hasMore: false };
}
