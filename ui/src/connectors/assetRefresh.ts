// What the connector pages do with a refresh result: turn the assets the
// worker collected into rows of the asset table, tell a failed refresh by its
// first error, and rebuild the search index one run at a time.
import { saveConnectorAssets, type ConnectorAssetRecord } from '../database';
import { errorText } from '../platform';

/** One failed extraction step, as the worker lists it. */
export interface RefreshStepError {
  step?: unknown;
  error?: unknown;
}

/** The worker's refresh result, as far as the interface reads it; a worker failure answers {error}. */
export interface RefreshResult {
  success?: unknown;
  assets_by_model_type?: unknown;
  errors?: unknown;
  error?: unknown;
}

/** The worker's index rebuild result. */
export interface IndexResult {
  success?: unknown;
  indexed?: unknown;
  total_assets?: unknown;
  error?: unknown;
}

export interface IndexStats {
  total_documents: number;
  by_platform: Record<string, number>;
  by_doc_type: Record<string, number>;
  /** Local time of the read. */
  last_indexed: string;
}

/** Longest error text a page shows; the worker's texts can carry whole vendor answers. */
const SHOWN_ERROR_CHARS = 500;

function shortened(text: string): string {
  return text.length > SHOWN_ERROR_CHARS ? text.slice(0, SHOWN_ERROR_CHARS) + '…' : text;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const hasUid = (item: unknown): item is Record<string, unknown> =>
  isObject(item) && (typeof item.uid === 'string' || typeof item.uid === 'number');

/** The result's assets by model type, when it reports success with assets; else null. */
export function refreshedAssets(result: unknown): Record<string, unknown> | null {
  if (!isObject(result) || result.success !== true || !isObject(result.assets_by_model_type)) return null;
  return result.assets_by_model_type;
}

/**
 * The rows of a refresh result, one list per model type in the result's
 * order: the key read as a base-10 number, empty lists and keys that are not
 * numbers left out.
 */
export function assetRecordsByModelType(assetsByModelType: Record<string, unknown>, connectorType: number): ConnectorAssetRecord[][] {
  const groups: ConnectorAssetRecord[][] = [];
  for (const [key, items] of Object.entries(assetsByModelType)) {
    if (!Array.isArray(items) || items.length === 0) continue;
    if (!/^\d+$/.test(key)) {
      console.warn(`Skipped assets of model type "${key}": not a number`);
      continue;
    }
    const modelType = Number.parseInt(key, 10);
    groups.push(
      items.filter(hasUid).map((item) => ({
        connector_type: connectorType,
        model_type: modelType,
        model_uid: String(item.uid),
        metadata: item.metadata,
        is_active: true,
      })),
    );
  }
  return groups;
}

/** Saves a refresh result's assets, one save per model type; answers how many were saved. */
export async function saveRefreshedAssets(assetsByModelType: Record<string, unknown>, connectorType: number): Promise<number> {
  let total = 0;
  for (const group of assetRecordsByModelType(assetsByModelType, connectorType)) {
    if (group.length === 0) continue;
    await saveConnectorAssets(group);
    total += group.length;
  }
  return total;
}

/** The first failed step of a result as one line ("<step>: <error>"), or null when it lists none. */
export function firstRefreshError(result: unknown): string | null {
  if (!isObject(result) || !Array.isArray(result.errors)) return null;
  const first = result.errors.find(isObject) as RefreshStepError | undefined;
  if (!first) return null;
  const error = typeof first.error === 'string' ? first.error : errorText(first.error ?? 'failed');
  const step = typeof first.step === 'string' && first.step !== '' ? first.step : null;
  return shortened(step ? `${step}: ${error}` : error);
}

/**
 * Why a refresh result cannot be saved: its first failed step, else the
 * worker's error, else `fallback`; null when it can be saved.
 */
export function refreshFailure(result: unknown, fallback: string): string | null {
  if (refreshedAssets(result) !== null) return null;
  const step = firstRefreshError(result);
  if (step !== null) return step;
  if (isObject(result) && typeof result.error === 'string' && result.error !== '') return shortened(result.error);
  return fallback;
}

/** Logs the steps that failed in a result that was saved all the same. */
export function logStepErrors(connectorId: string, result: unknown) {
  if (isObject(result) && Array.isArray(result.errors) && result.errors.length > 0) {
    console.warn(`⚠️ Some assets of ${connectorId} could not be fetched:`, result.errors);
  }
}

let lastRebuild: Promise<unknown> = Promise.resolve();

/**
 * Runs `rebuild` (an `index_connector_assets` call) after every rebuild
 * started before it has settled: the index takes one writer at a time.
 */
export function queueIndexRebuild(rebuild: () => Promise<IndexResult>): Promise<IndexResult> {
  const run = lastRebuild.then(rebuild, rebuild);
  lastRebuild = run.catch(() => undefined);
  return run;
}

/** The stats the integrations page keeps from a `get_index_stats` answer, or null when it did not succeed. */
export function indexStatsOf(answer: unknown, now: Date): IndexStats | null {
  if (!isObject(answer) || answer.success !== true) return null;
  const counts = (value: unknown): Record<string, number> =>
    isObject(value)
      ? Object.fromEntries(Object.entries(value).filter((entry): entry is [string, number] => typeof entry[1] === 'number'))
      : {};
  return {
    total_documents: typeof answer.total_documents === 'number' ? answer.total_documents : 0,
    by_platform: counts(answer.by_platform),
    by_doc_type: counts(answer.by_doc_type),
    last_indexed: now.toLocaleString(),
  };
}
