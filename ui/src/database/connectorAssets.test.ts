// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { callsOf, fakeCommands } from '../test/fakeShell';
import {
  deleteConnectorAssetsByType,
  queryConnectorAssets,
  saveConnectorAssets,
  upsertConnectorAsset,
  type ConnectorAssetRecord,
} from './connectorAssets';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));

const UPSERT =
  'INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, is_active, created_at, updated_at)\n' +
  'VALUES ($1, $2, $3, $4, $5, $6, $7)\n' +
  'ON CONFLICT(connector_type, model_type, model_uid)\n' +
  'DO UPDATE SET metadata = $4, is_active = $5, updated_at = $7';

type Call = { db: string; query: string; values: unknown[] };
const executed = () => callsOf('plugin:sql|execute') as Call[];

let executeAnswer: (args: Call) => unknown;
beforeEach(() => {
  executeAnswer = () => [1, 1];
  fakeCommands({
    'plugin:sql|load': () => 'sqlite:assets.db',
    'plugin:sql|execute': (args) => executeAnswer(args as Call),
    'plugin:sql|select': () => [],
  });
});

const asset = (uid: string, extra: Partial<ConnectorAssetRecord> = {}): ConnectorAssetRecord => ({
  connector_type: 28,
  model_type: 302,
  model_uid: uid,
  metadata: { title: uid },
  ...extra,
});

describe('upsertConnectorAsset', () => {
  it('sends the upsert with the metadata as JSON text or NULL, is_active as 1 or 0 and one time twice', async () => {
    const cases: [string, Partial<ConnectorAssetRecord>, unknown, number][] = [
      ['object metadata', { metadata: { a: 'ü', n: [1] } }, '{"a":"ü","n":[1]}', 1],
      ['text metadata', { metadata: 'plain' }, '"plain"', 1],
      ['null metadata', { metadata: null }, null, 1],
      ['absent metadata', { metadata: undefined }, null, 1],
      ['empty text metadata', { metadata: '' }, null, 1],
      ['inactive', { is_active: false }, '{"title":"u"}', 0],
      ['active', { is_active: true }, '{"title":"u"}', 1],
    ];
    for (const [, extra] of cases) await upsertConnectorAsset(asset('u', extra));
    const calls = executed();
    expect(calls).toHaveLength(cases.length);
    calls.forEach((call, i) => {
      const [name, , metadata, active] = cases[i];
      expect(call.db, name).toBe('sqlite:assets.db');
      expect(call.query, name).toBe(UPSERT);
      expect(call.values.slice(0, 5), name).toEqual([28, 302, 'u', metadata, active]);
      expect(call.values[5], name).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      expect(call.values[6], name).toBe(call.values[5]);
    });
  });
});

describe('saveConnectorAssets', () => {
  it('sends chunks of at most 1,000 records, each one transaction with its parameters numbered on', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const assets = Array.from({ length: 2_345 }, (_, i) => asset(`d-${i}`));
    await saveConnectorAssets(assets);

    const calls = executed();
    expect(calls.map((call) => call.values.length / 7)).toEqual([1000, 1000, 345]);
    for (const [index, call] of calls.entries()) {
      const statements = call.query.split(';\n');
      expect(statements[0]).toBe('BEGIN IMMEDIATE');
      expect(statements.at(-1)).toBe('COMMIT;');
      const upserts = statements.slice(1, -1);
      expect(upserts).toHaveLength(call.values.length / 7);
      // The k-th upsert uses $7k+1 .. $7k+7 and its values sit there.
      upserts.forEach((text, k) => {
        const numbers = [...text.matchAll(/\$(\d+)/g)].map((m) => Number(m[1]));
        expect(numbers).toEqual([1, 2, 3, 4, 5, 6, 7, 4, 5, 7].map((n) => n + 7 * k));
        expect(call.values[7 * k + 2]).toBe(`d-${index * 1000 + k}`);
      });
    }
    expect(log).toHaveBeenCalledWith('Saved 2345 connector assets');
  });

  it('keeps a chunk under 8 MB, and a larger record goes alone', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const big = (uid: string, megabytes: number) => asset(uid, { metadata: { blob: 'x'.repeat(megabytes * 1024 * 1024) } });
    await saveConnectorAssets([big('a', 3), big('b', 3), big('c', 3), big('d', 9), asset('e'), asset('f')]);
    expect(executed().map((call) => call.values.filter((_, i) => i % 7 === 2))).toEqual([
      ['a', 'b'],
      ['c'],
      ['d'],
      ['e', 'f'],
    ]);
    expect(executed()[1].query).toContain('VALUES ($1, $2, $3, $4, $5, $6, $7)');
  });

  it('stops at a failing chunk with the range and the shell error, and sends nothing after it', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    let calls = 0;
    executeAnswer = () => {
      calls += 1;
      if (calls === 2) throw 'NOT NULL constraint failed: connector_assets.model_uid';
      return [1000, 1];
    };
    const assets = Array.from({ length: 2_500 }, (_, i) => asset(`d-${i}`));
    await expect(saveConnectorAssets(assets)).rejects.toThrow(
      'Failed to save connector assets 1001 to 2000 of 2500: NOT NULL constraint failed: connector_assets.model_uid',
    );
    expect(executed()).toHaveLength(2);
    expect(log).not.toHaveBeenCalled();
  });

  it('sends nothing for no assets', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await saveConnectorAssets([]);
    expect(executed()).toHaveLength(0);
  });
});

describe('queryConnectorAssets', () => {
  it('appends only the filter keys given, numbered in order, and a limit unless 0', async () => {
    const base = 'SELECT * FROM connector_assets WHERE 1=1';
    const order = ' ORDER BY updated_at DESC';
    const cases: [Parameters<typeof queryConnectorAssets>[0], string, unknown[]][] = [
      [undefined, base + order, []],
      [{}, base + order, []],
      [{ limit: 0 }, base + order, []],
      [{ model_type: 302, limit: 5 }, `${base} AND model_type = $1${order} LIMIT $2`, [302, 5]],
      [{ is_active: false }, `${base} AND is_active = $1${order}`, [0]],
      [
        { limit: 10, is_active: true, model_type: 6003, connector_type: 28 },
        `${base} AND connector_type = $1 AND model_type = $2 AND is_active = $3${order} LIMIT $4`,
        [28, 6003, 1, 10],
      ],
    ];
    for (const [filter] of cases) await queryConnectorAssets(filter);
    const selects = callsOf('plugin:sql|select') as Call[];
    selects.forEach((call, i) => {
      expect(call.query, JSON.stringify(cases[i][0])).toBe(cases[i][1]);
      expect(call.values, JSON.stringify(cases[i][0])).toEqual(cases[i][2]);
    });
    expect(selects).toHaveLength(cases.length);
  });
});

describe('deleteConnectorAssetsByType', () => {
  it('answers and logs the rows deleted', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    executeAnswer = () => [3, 0];
    await expect(deleteConnectorAssetsByType(28)).resolves.toBe(3);
    expect(executed()[0]).toMatchObject({
      query: 'DELETE FROM connector_assets\n     WHERE connector_type = $1',
      values: [28],
    });
    expect(log).toHaveBeenCalledWith('Deleted 3 assets for connector type 28');
  });
});
