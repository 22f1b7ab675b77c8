// The interface's asset store: the rows of `connector_assets` that the
// connectors' extractors reported, written and read over the shell's SQL
// plugin. The interface is the table's only writer; the worker reads it to
// build the search index.
import { errorText } from '../platform';
import { getAssetsDatabase } from './assetsDatabase';

/** An asset as the refresh flows hand it to the store. */
export interface ConnectorAssetRecord {
  connector_type: number;
  model_type: number;
  model_uid: string;
  /** Any JSON value, normally an object; null, absent or "" is stored as NULL. */
  metadata?: unknown;
  /** Absent counts as active. */
  is_active?: boolean;
}

/** A stored row, as the SQL plugin answers it. */
export interface ConnectorAssetRow {
  id: number;
  connector_type: number;
  model_type: number;
  model_uid: string;
  metadata: string | null;
  is_active: number;
  created_at: string;
  updated_at: string;
}

export interface ConnectorAssetFilter {
  connector_type?: number;
  model_type?: number;
  is_active?: boolean;
  /** 0 or absent: no limit. */
  limit?: number;
}

export const UPSERT_CONNECTOR_ASSET =
  'INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, is_active, created_at, updated_at)\n' +
  'VALUES ($1, $2, $3, $4, $5, $6, $7)\n' +
  'ON CONFLICT(connector_type, model_type, model_uid)\n' +
  'DO UPDATE SET metadata = $4, is_active = $5, updated_at = $7';

export const DELETE_CONNECTOR_ASSETS_BY_TYPE = 'DELETE FROM connector_assets\n     WHERE connector_type = $1';

const UPSERT_PARAMETERS = 7;

/** One save call carries at most this many records... */
export const SAVE_CHUNK_RECORDS = 1000;
/** ...and at most about this many bytes of statement text and values (a larger single record goes alone). */
export const SAVE_CHUNK_BYTES = 8 * 1024 * 1024;

/** The upsert's values for one record, `now` as created_at and updated_at. */
export function upsertValues(asset: ConnectorAssetRecord, now: string): unknown[] {
  const { metadata } = asset;
  const metadataText = metadata === undefined || metadata === null || metadata === '' ? null : JSON.stringify(metadata);
  return [
    asset.connector_type,
    asset.model_type,
    asset.model_uid,
    metadataText ?? null,
    asset.is_active === false ? 0 : 1,
    now,
    now,
  ];
}

/** The upsert text with its parameters numbered from $<first>. */
function numberedUpsert(first: number): string {
  return UPSERT_CONNECTOR_ASSET.replace(/\$(\d+)/g, (_, n: string) => `$${first + Number(n) - 1}`);
}

export interface SaveChunk {
  /** Index of the chunk's first record in the saved list. */
  start: number;
  count: number;
  query: string;
  values: unknown[];
}

const encoder = new TextEncoder();

/**
 * Splits `assets` into the calls that save them: each one transaction of at
 * most SAVE_CHUNK_RECORDS upserts and about SAVE_CHUNK_BYTES, the records in
 * their order and the parameters numbered on from one upsert to the next.
 */
export function saveChunks(assets: readonly ConnectorAssetRecord[], now: string): SaveChunk[] {
  const chunks: SaveChunk[] = [];
  let start = 0;
  let statements: string[] = [];
  let values: unknown[] = [];
  let bytes = 0;
  const close = () => {
    if (statements.length === 0) return;
    const query = `BEGIN IMMEDIATE;\n${statements.join(';\n')};\nCOMMIT;`;
    chunks.push({ start, count: statements.length, query, values });
    statements = [];
    values = [];
    bytes = 0;
  };
  const sizeOf = (statement: string, recordValues: unknown[]) =>
    encoder.encode(statement).length + encoder.encode(JSON.stringify(recordValues)).length;
  assets.forEach((asset, index) => {
    const recordValues = upsertValues(asset, now);
    let statement = numberedUpsert(statements.length * UPSERT_PARAMETERS + 1);
    let size = sizeOf(statement, recordValues);
    if (statements.length >= SAVE_CHUNK_RECORDS || (statements.length > 0 && bytes + size > SAVE_CHUNK_BYTES)) {
      close();
      statement = numberedUpsert(1);
      size = sizeOf(statement, recordValues);
    }
    if (statements.length === 0) start = index;
    statements.push(statement);
    values.push(...recordValues);
    bytes += size;
  });
  close();
  return chunks;
}

/** Writes one asset: a new row, or the existing row's metadata, is_active and updated_at. */
export async function upsertConnectorAsset(asset: ConnectorAssetRecord): Promise<void> {
  const database = await getAssetsDatabase();
  await database.execute(UPSERT_CONNECTOR_ASSET, upsertValues(asset, new Date().toISOString()));
}

/**
 * Writes every asset, a chunk per call, each chunk one transaction: a failing
 * record rejects the save and leaves nothing of its chunk; the chunks before
 * it stay written.
 */
export async function saveConnectorAssets(assets: readonly ConnectorAssetRecord[]): Promise<void> {
  const database = await getAssetsDatabase();
  for (const chunk of saveChunks(assets, new Date().toISOString())) {
    try {
      await database.execute(chunk.query, chunk.values);
    } catch (err) {
      throw new Error(
        `Failed to save connector assets ${chunk.start + 1} to ${chunk.start + chunk.count} of ${assets.length}: ${errorText(err)}`,
        { cause: err },
      );
    }
  }
  console.log(`Saved ${assets.length} connector assets`);
}

/** The query text and values of `queryConnectorAssets`. */
export function assetQuery(filter: ConnectorAssetFilter = {}): { query: string; values: unknown[] } {
  let query = 'SELECT * FROM connector_assets WHERE 1=1';
  const values: unknown[] = [];
  const add = (clause: string, value: unknown) => {
    values.push(value);
    query += ` ${clause} $${values.length}`;
  };
  if (filter.connector_type != null) add('AND connector_type =', filter.connector_type);
  if (filter.model_type != null) add('AND model_type =', filter.model_type);
  if (filter.is_active != null) add('AND is_active =', filter.is_active ? 1 : 0);
  query += ' ORDER BY updated_at DESC';
  if (filter.limit) add('LIMIT', filter.limit);
  return { query, values };
}

/** The stored rows that match `filter`, the latest updated first. */
export async function queryConnectorAssets(filter: ConnectorAssetFilter = {}): Promise<ConnectorAssetRow[]> {
  const database = await getAssetsDatabase();
  const { query, values } = assetQuery(filter);
  return database.select<ConnectorAssetRow>(query, values);
}

/** Removes every asset of one connector type; answers how many rows went. */
export async function deleteConnectorAssetsByType(connectorType: number): Promise<number> {
  const database = await getAssetsDatabase();
  const answer = await database.execute(DELETE_CONNECTOR_ASSETS_BY_TYPE, [connectorType]);
  // The plugin answers [rowsAffected, lastInsertId].
  const count = Array.isArray(answer) && typeof answer[0] === 'number' ? answer[0] : 0;
  console.log(`Deleted ${count} assets for connector type ${connectorType}`);
  return count;
}
