// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeAssetTable } from '../test/fakeAssetTable';
import { callsOf, fakeCommands } from '../test/fakeShell';
import { queueIndexRebuild, refreshedAssets, refreshFailure, saveRefreshedAssets, type IndexResult } from './assetRefresh';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));

let table: ReturnType<typeof fakeAssetTable>;
beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  table = fakeAssetTable();
  fakeCommands(table.handlers);
});

describe('a refresh result becomes rows', () => {
  it('saves one call per non-empty model type, the decimal key as the model type, and counts the rows', async () => {
    const result = {
      success: true,
      assets_by_model_type: {
        '6002': [
          { uid: 'default/api', metadata: { name: 'api', namespace: 'default' } },
          { uid: 'shop/cart', metadata: { name: 'cart' } },
        ],
        '302': [],
        '6001': [{ uid: 'default', metadata: { name: 'default' } }],
        kinds: [{ uid: 'not-a-number', metadata: {} }],
        '6003': [{ uid: 42, metadata: null }, { metadata: { name: 'no uid' } }, 'not an object'],
      },
    };
    const assets = refreshedAssets(result);
    expect(assets).not.toBeNull();
    expect(await saveRefreshedAssets(assets!, 37)).toBe(4);

    expect(callsOf('plugin:sql|execute')).toHaveLength(3);
    expect(table.rows.map(({ connector_type, model_type, model_uid, metadata, is_active }) => [connector_type, model_type, model_uid, metadata, is_active])).toEqual([
      // Integer-like keys of a parsed JSON object come in ascending order.
      [37, 6001, 'default', '{"name":"default"}', 1],
      [37, 6002, 'default/api', '{"name":"api","namespace":"default"}', 1],
      [37, 6002, 'shop/cart', '{"name":"cart"}', 1],
      [37, 6003, '42', null, 1],
    ]);
  });

  it.each([
    ['a listed failed step', { success: false, errors: [{ step: 'dashboards', error: '401 Unauthorized' }, { step: 'alert rules', error: 'x' }], assets_by_model_type: {} }, 'dashboards: 401 Unauthorized'],
    ['a step error without a step name', { success: false, errors: [{ error: 'timed out' }] }, 'timed out'],
    ['a worker failure', { error: 'Index refresh failed: connection refused' }, 'Index refresh failed: connection refused'],
    ['no success', { assets_by_model_type: { '302': [] } }, 'fallback'],
    ['success without assets', { success: true }, 'fallback'],
    ['not an object', 'done', 'fallback'],
    ['success with assets', { success: true, assets_by_model_type: {} }, null],
    ['success with assets and a failed step', { success: true, assets_by_model_type: {}, errors: [{ step: 'monitors', error: '403' }] }, null],
  ])('tells a failed refresh by its first error: %s', (_case, result, expected) => {
    expect(refreshFailure(result, 'fallback')).toBe(expected);
  });

  it('shortens a long worker error to what a banner can show', () => {
    const failure = refreshFailure({ error: 'x'.repeat(100_000) }, 'fallback')!;
    expect(failure.length).toBeLessThan(600);
  });
});

describe('index rebuilds', () => {
  it('start one after another, also after a failed one', async () => {
    const started: string[] = [];
    const settle: Record<string, (fail: boolean) => void> = {};
    const rebuild = (name: string) => () =>
      new Promise<IndexResult>((resolve, reject) => {
        started.push(name);
        settle[name] = (fail) => (fail ? reject(new Error(name)) : resolve({ success: true }));
      });

    const first = queueIndexRebuild(rebuild('first'));
    const second = queueIndexRebuild(rebuild('second'));
    const third = queueIndexRebuild(rebuild('third'));
    await vi.waitFor(() => expect(started).toEqual(['first']));

    settle.first(true);
    await expect(first).rejects.toThrow('first');
    await vi.waitFor(() => expect(started).toEqual(['first', 'second']));
    settle.second(false);
    await expect(second).resolves.toEqual({ success: true });
    await vi.waitFor(() => expect(started).toEqual(['first', 'second', 'third']));
    settle.third(false);
    await third;
  });
});
