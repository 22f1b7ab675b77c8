import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

import { buildMirror, generate } from './generate-connectors.mjs';

const toolkitRoot = resolve(import.meta.dirname, '../../morvane_debug_toolkit');
const scratch = [];
afterEach(() => {
  for (const dir of scratch.splice(0)) rmSync(dir, { recursive: true, force: true });
});

function scratchDir() {
  const dir = mkdtempSync(join(tmpdir(), 'morvane-connectors-'));
  scratch.push(dir);
  return dir;
}

describe('the connector mirror generator', () => {
  it('carries a changed schema into the mirror', () => {
    const root = scratchDir();
    cpSync(join(toolkitRoot, 'core/protos'), join(root, 'core/protos'), { recursive: true });
    const base = join(root, 'core/protos/base.proto');
    writeFileSync(base, readFileSync(base, 'utf8').replace('  METABASE = 78;\n', '  METABASE = 78;\n  NEW_KIND = 79;\n'));

    const text = readFileSync(generate(root, join(root, 'out')), 'utf8');
    expect(text).toContain('  NEW_KIND: 79,\n');
    expect(text).toContain('  79: "new_kind",\n');
    expect(text).toContain('  "new_kind": 79,\n');
    expect(text).not.toContain('  METABASE: 78,');
    expect(text).not.toContain('"metabase"');
    // Credential key kinds come whole, in number order.
    expect(text).toMatch(/export const SourceKeyType = \{\n {2}UNKNOWN_SKT: 0,\n {2}SENTRY_API_KEY: 1,\n {2}DATADOG_APP_KEY: 2,\n/);
  });

  // The kinds that have an id of their own, as the schema numbers them.
  const kindsWithOwnIds = {
    ELASTIC_SEARCH: 3, CLOUDWATCH: 6, PAGER_DUTY: 17, NEW_RELIC: 18, OPS_GENIE: 32, SQL_DATABASE_CONNECTION: 37,
    OPEN_AI: 38, GKE: 44, BIG_QUERY: 49, JIRA_CLOUD: 52, CONFLUENCE_CLOUD: 54, OPEN_SEARCH: 60,
  };

  it('refuses an id that names two kinds', () => {
    const source = { UNKNOWN: 0, ...kindsWithOwnIds, AWS: 90 };
    expect(() => buildMirror({ source, modelType: {} })).toThrow('connector id "aws" names two kinds: CLOUDWATCH and AWS');
  });

  it('refuses an id exception for a kind the schema lacks', () => {
    const source = { ...kindsWithOwnIds };
    delete source.GKE;
    expect(() => buildMirror({ source, modelType: {} })).toThrow('connector id exception for GKE, which is no connector kind');
  });

  it('fails on a schema that does not parse', () => {
    const root = scratchDir();
    cpSync(join(toolkitRoot, 'core/protos'), join(root, 'core/protos'), { recursive: true });
    writeFileSync(join(root, 'core/protos/base.proto'), 'syntax = "proto3";\npackage core.protos;\nenum Source {\n');
    expect(() => generate(root, join(root, 'out'))).toThrow();
  });
});
