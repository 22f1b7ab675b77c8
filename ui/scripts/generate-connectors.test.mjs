import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

import { generate, loadCredentialForms } from './generate-connectors.mjs';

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

/** A copy of the toolkit's schemas and family descriptors. */
function scratchToolkit() {
  const root = scratchDir();
  cpSync(join(toolkitRoot, 'core/protos'), join(root, 'core/protos'), { recursive: true });
  cpSync(join(toolkitRoot, 'families'), join(root, 'families'), { recursive: true });
  return root;
}

/** Rewrites one family's descriptor (or, for "pending", the pending kinds)
 *  in a scratch copy. */
function editFamily(root, name, edit) {
  const path = join(root, 'families', name, name === 'pending' ? 'keys.json' : 'family.json');
  const family = JSON.parse(readFileSync(path, 'utf8'));
  edit(family);
  writeFileSync(path, JSON.stringify(family));
}

describe('the connector mirror generator', () => {
  it('carries a changed schema into the mirror', () => {
    const root = scratchToolkit();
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

  /** The kind entry named `kind` of a descriptor. */
  const kindEntry = (family, kind) => family.kinds.find((entry) => entry.kind === kind);

  it('takes connector ids and left-out kinds from the descriptors', () => {
    const root = scratchToolkit();
    editFamily(root, 'metabase', (family) => delete kindEntry(family, 'METABASE').in_interface);
    editFamily(root, 'aws', (family) => delete kindEntry(family, 'CLOUDWATCH').connector_id);
    editFamily(root, 'gcp', (family) => (kindEntry(family, 'GKE').connector_id = 'kubernetes_engine'));
    editFamily(root, 'pending', (family) => (kindEntry(family, 'ASANA').connector_id = 'asana_tasks'));
    editFamily(root, 'slack', (family) => (kindEntry(family, 'SLACK').in_interface = false));

    const text = readFileSync(generate(root, join(root, 'out')), 'utf8');
    expect(text).toContain('  METABASE: 78,\n');
    expect(text).toContain('  78: "metabase",\n');
    expect(text).toContain('  6: "cloudwatch",\n');
    expect(text).toContain('  44: "kubernetes_engine",\n');
    expect(text).toContain('  "asana_tasks": ');
    expect(text).not.toMatch(/"gcp"|"asana"|\bSLACK:|"slack"/);
    // The kinds the descriptors leave as they were keep their ids.
    expect(text).toContain('  3: "elasticsearch",\n');
    expect(text).toContain('  54: "confluence",\n');
  });

  it.each([
    ['an id that is another kind\'s id', 'elastic', (family) => (kindEntry(family, 'OPEN_SEARCH').connector_id = 'elasticsearch'),
      'connector id "elasticsearch" names two kinds: ELASTIC_SEARCH and OPEN_SEARCH'],
    ['an id that is another kind\'s lower-cased name', 'jira', (family) => (kindEntry(family, 'JIRA_CLOUD').connector_id = 'grafana'),
      'connector id "grafana" names two kinds: GRAFANA and JIRA_CLOUD'],
    ['an id for a kind the schema lacks', 'pending', (family) => family.kinds.push({ kind: 'NO_SUCH_KIND', connector_id: 'nothing' }),
      'pending.kinds[11] gives a connector id to NO_SUCH_KIND, which is no connector kind'],
    ['an id for a kind the interface leaves out', 'metabase', (family) => (kindEntry(family, 'METABASE').connector_id = 'bi'),
      'metabase.kinds[0] gives a connector id to METABASE, which is no connector kind'],
    ['leaving out a kind the schema lacks', 'pending', (family) => family.kinds.push({ kind: 'NO_SUCH_KIND', in_interface: false }),
      'pending.kinds[11] leaves out NO_SUCH_KIND, which is no connector kind'],
    ['a kind described twice', 'pending', (family) => family.kinds.push({ kind: 'GKE', connector_id: 'gke_pending' }),
      'pending.kinds[11]: GKE is described in gcp.kinds[1] too'],
    ['an id that is not text', 'gcp', (family) => (kindEntry(family, 'GKE').connector_id = 44), 'gcp.kinds[1].connector_id is not text'],
    ['a left-out flag that is not true or false', 'metabase', (family) => (kindEntry(family, 'METABASE').in_interface = 'no'),
      'metabase.kinds[0].in_interface is not true or false'],
  ])('refuses %s', (_name, family, edit, error) => {
    const root = scratchToolkit();
    editFamily(root, family, edit);
    expect(() => generate(root, join(root, 'out'))).toThrow(error);
  });

  it('fails on a schema that does not parse', () => {
    const root = scratchToolkit();
    writeFileSync(join(root, 'core/protos/base.proto'), 'syntax = "proto3";\npackage core.protos;\nenum Source {\n');
    expect(() => generate(root, join(root, 'out'))).toThrow();
  });
});

describe('the credential forms generator', () => {
  it('carries a changed descriptor into the forms', () => {
    const root = scratchToolkit();
    editFamily(root, 'sentry', (family) => {
      family.entry.fields[1].label = 'Org';
      family.entry.fields[1].secret = true;
      delete family.entry.fields[1].placeholder;
    });
    editFamily(root, 'sql', (family) => {
      family.entry.form_order = ['password', 'host', 'port', 'database', 'username'];
      family.entry.card = 9;
    });
    generate(root, join(root, 'out'));
    const text = readFileSync(join(root, 'out/credentialFields.ts'), 'utf8');
    expect(text).toContain('  "sentry": [\n    { key: "authToken", label: "Auth Token", kind: "password", placeholder: "Your Sentry Auth Token" },\n    { key: "orgSlug", label: "Org", kind: "password" },\n  ],\n');
    expect(text).toContain('  "postgres": [\n    { key: "password", ');
    expect(text).toContain('  "kubernetes": [],\n');
    // The cards in their places; the one moved to place 9 comes last.
    expect(text).toMatch(/cardConnectorIds: readonly string\[\] = \[\n {2}"grafana",\n {2}"sentry",\n {2}"datadog",[^\]]*"elasticsearch",\n {2}"postgres",\n\];/);
  });

  it('gives the forms and cards of the descriptors as they are', () => {
    const { credentialFields, cardConnectorIds } = loadCredentialForms(toolkitRoot);
    expect(Object.keys(credentialFields)).toEqual(['grafana', 'datadog', 'sentry', 'signoz', 'github', 'elasticsearch', 'postgres', 'aws', 'gcp', 'azure', 'kubernetes']);
    expect(cardConnectorIds).toEqual(['grafana', 'sentry', 'postgres', 'datadog', 'signoz', 'kubernetes', 'github', 'elasticsearch']);
    expect(credentialFields.aws[1]).toEqual({ key: 'secretKey', label: 'AWS Secret Access Key', kind: 'password' });
  });

  it.each([
    ['a form order naming no field', (family) => family.entry.form_order.push('nothing'), 'sql: form_order names nothing, which is no field'],
    ['two cards in one place', (family) => (family.entry.card = 1), "sql: card place 1 is grafana's"],
  ])('refuses %s', (_name, edit, error) => {
    const root = scratchToolkit();
    editFamily(root, 'sql', edit);
    expect(() => generate(root, join(root, 'out'))).toThrow(error);
  });

  it('fails when a listed family has no descriptor', () => {
    const root = scratchToolkit();
    writeFileSync(join(root, 'families/families.list'), 'grafana\nno_such_family\n');
    expect(() => generate(root, join(root, 'out'))).toThrow(/no_such_family/);
  });
});
