// A stand-in for `connector_assets` behind the shell's SQL plugin, for tests
// that go through the interface's asset store. It understands the statements
// the store and the explorer send (upserts, alone or in a transaction, the
// delete by connector type, and selects with equality and IN filters, GROUP
// BY model_type, ORDER BY, LIMIT and OFFSET) and fails on any other, so a
// changed statement shows up as a failing test rather than a silent answer.
import type { ConnectorAssetRow } from '../database';
import type { CommandHandler } from './fakeShell';

export type FakeAssetRow = ConnectorAssetRow;

const UPSERT = /INSERT INTO connector_assets \(connector_type, model_type, model_uid, metadata, is_active, created_at, updated_at\)\s+VALUES \(\$(\d+), \$\d+, \$\d+, \$\d+, \$\d+, \$\d+, \$\d+\)\s+ON CONFLICT\(connector_type, model_type, model_uid\)\s+DO UPDATE SET metadata = \$\d+, is_active = \$\d+, updated_at = \$\d+/g;

export function fakeAssetTable(initial: Array<Partial<FakeAssetRow> & Pick<FakeAssetRow, 'connector_type' | 'model_type' | 'model_uid'>> = []) {
  const rows: FakeAssetRow[] = [];
  let nextId = 1;
  // Later writes sort as newer even within one millisecond.
  let clock = Date.parse('2026-01-01T00:00:00.000Z');
  const tick = () => new Date((clock += 1000)).toISOString();

  const put = (record: Omit<FakeAssetRow, 'id' | 'created_at' | 'updated_at'>) => {
    const now = tick();
    const found = rows.find(
      (row) => row.connector_type === record.connector_type && row.model_type === record.model_type && row.model_uid === record.model_uid,
    );
    if (found) Object.assign(found, { metadata: record.metadata, is_active: record.is_active, updated_at: now });
    else rows.push({ id: nextId++, ...record, created_at: now, updated_at: now });
  };
  for (const row of initial) {
    put({ metadata: null, is_active: 1, ...row });
  }

  const execute: CommandHandler = ({ query, values = [] }) => {
    const text = String(query);
    const bound = values as unknown[];
    if (text.startsWith('DELETE FROM connector_assets')) {
      if (!/^DELETE FROM connector_assets\s+WHERE connector_type = \$1$/.test(text)) throw `fake table: unknown statement: ${text}`;
      const before = rows.length;
      for (let i = rows.length - 1; i >= 0; i--) if (rows[i].connector_type === bound[0]) rows.splice(i, 1);
      return [before - rows.length, 0];
    }
    const upserts = [...text.matchAll(UPSERT)];
    if (upserts.length === 0) throw `fake table: unknown statement: ${text}`;
    for (const match of upserts) {
      const at = Number(match[1]) - 1;
      const [connector_type, model_type, model_uid, metadata, is_active] = bound.slice(at, at + 5);
      put({
        connector_type: connector_type as number,
        model_type: model_type as number,
        model_uid: model_uid as string,
        metadata: metadata as string | null,
        is_active: is_active as number,
      });
    }
    return [upserts.length, 0];
  };

  const select: CommandHandler = ({ query, values = [] }) => {
    const text = String(query);
    const bound = values as unknown[];
    const value = (placeholder: string) => bound[Number(placeholder.slice(1)) - 1];
    const from = /^SELECT (.+?) FROM connector_assets WHERE (.+?)(?: GROUP BY (\w+))?(?: ORDER BY (.+?))?(?: LIMIT (\$\d+))?(?: OFFSET (\$\d+))?$/.exec(text);
    if (!from) throw `fake table: unknown query: ${text}`;
    const [, columns, where, groupBy, orderBy, limit, offset] = from;

    let found = [...rows];
    for (const condition of where.split(' AND ')) {
      let match: RegExpExecArray | null;
      if (condition === '1=1') continue;
      if ((match = /^(\w+) = (\d+)$/.exec(condition))) {
        const [, column, literal] = match;
        found = found.filter((row) => row[column as keyof FakeAssetRow] === Number(literal));
      } else if ((match = /^(\w+) = (\$\d+)$/.exec(condition))) {
        const [, column, placeholder] = match;
        found = found.filter((row) => row[column as keyof FakeAssetRow] === value(placeholder));
      } else if ((match = /^model_type (NOT IN|IN) \(([^)]*)\)$/.exec(condition))) {
        const listed = new Set(match[2].split(', ').map(value));
        const inside = match[1] === 'IN';
        found = found.filter((row) => listed.has(row.model_type) === inside);
      } else {
        throw `fake table: unknown condition: ${condition}`;
      }
    }

    if (groupBy !== undefined) {
      if (groupBy !== 'model_type' || columns !== 'model_type, COUNT(*) AS count') throw `fake table: unknown grouping: ${text}`;
      const counts = new Map<number, number>();
      for (const row of found) counts.set(row.model_type, (counts.get(row.model_type) ?? 0) + 1);
      const groups = [...counts].map(([model_type, count]) => ({ model_type, count }));
      if (orderBy === 'model_type') groups.sort((a, b) => a.model_type - b.model_type);
      else if (orderBy !== undefined) throw `fake table: unknown order: ${orderBy}`;
      return groups;
    }
    if (columns === 'COUNT(*) AS count') return [{ count: found.length }];

    if (orderBy !== undefined) {
      if (orderBy !== 'updated_at DESC' && orderBy !== 'updated_at DESC, id DESC') throw `fake table: unknown order: ${orderBy}`;
      found.sort((a, b) => b.updated_at.localeCompare(a.updated_at) || b.id - a.id);
    }
    const skip = offset === undefined ? 0 : Number(value(offset));
    found = found.slice(skip, limit === undefined ? undefined : skip + Number(value(limit)));
    if (columns === '*') return found.map((row) => ({ ...row }));
    const wanted = columns.split(', ') as (keyof FakeAssetRow)[];
    return found.map((row) => Object.fromEntries(wanted.map((column) => [column, row[column]])));
  };

  return {
    rows,
    handlers: {
      'plugin:sql|load': () => 'sqlite:assets.db',
      'plugin:sql|execute': execute,
      'plugin:sql|select': select,
    } satisfies Record<string, CommandHandler>,
  };
}
