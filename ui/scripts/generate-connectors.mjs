// Writes the interface's mirror of the toolkit's connector enumerations,
// src/connectors/generated/connectorTypes.ts, from the .proto files of
// morvane_debug_toolkit/core/protos and the connector families' descriptors
// (morvane_debug_toolkit/families: families.list, each family's family.json
// and pending/keys.json), which give the kinds whose connector id is not
// their lower-cased name and the kinds the interface leaves out; and the
// credential forms, src/connectors/generated/credentialFields.ts, from the
// same descriptors. Runs before every build and test run, so a changed
// schema or descriptor reaches the interface with no hand edit.
//
//   node scripts/generate-connectors.mjs [protoRoot] [outDir]
import { mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import protobuf from 'protobufjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const defaultProtoRoot = resolve(uiDir, '../morvane_debug_toolkit');
const defaultOutDir = resolve(uiDir, 'src/connectors/generated');

// The interface knows the asset kinds that the worker's asset index knows:
// these members of the schema are left out.
const modelTypeRangesLeftOut = [
  [802, 809], // EKS_NAMESPACE to EKS_STATEFULSET
  [1310, 1331], // GCP_COMPUTE_INSTANCE to GCP_LOG_METRIC
];

function protoFiles(dir) {
  return readdirSync(dir, { withFileTypes: true })
    .flatMap((entry) => {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) return protoFiles(path);
      return entry.isFile() && entry.name.endsWith('.proto') ? [path] : [];
    })
    .sort();
}

/** The `Source` and `SourceModelType` enumerations (name → number, in
 *  declaration order) of the .proto files under protoRoot/core/protos. */
export function loadEnums(protoRoot) {
  const files = protoFiles(join(protoRoot, 'core/protos'));
  if (files.length === 0) throw new Error(`no .proto files under ${protoRoot}/core/protos`);
  const root = new protobuf.Root();
  // Imports name files from the toolkit's root; google/protobuf/* are built in.
  root.resolvePath = (_origin, target) => (target.startsWith('google/protobuf/') ? target : resolve(protoRoot, target));
  root.loadSync(files, { keepCase: true });
  root.resolveAll();
  return {
    source: { ...root.lookupEnum('core.protos.Source').values },
    modelType: { ...root.lookupEnum('core.protos.SourceModelType').values },
    keyType: { ...root.lookupEnum('core.protos.SourceKeyType').values },
  };
}

/** The families that families.list names, in its order ({name, family}), and
 *  the pending kinds of families/pending/keys.json. */
function loadDescriptors(toolkitRoot) {
  const familiesDir = join(toolkitRoot, 'families');
  const names = readFileSync(join(familiesDir, 'families.list'), 'utf8')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
  const families = names.map((name) => ({ name, family: JSON.parse(readFileSync(join(familiesDir, name, 'family.json'), 'utf8')) }));
  const pending = JSON.parse(readFileSync(join(familiesDir, 'pending/keys.json'), 'utf8'));
  return { families, pendingKinds: pending.kinds ?? [] };
}

/** What the descriptors say of each kind the interface sees differently:
 *  `connectorIds` (kind → id, for the kinds whose id is not the lower-cased
 *  kind name) and `leftOut` (the kinds the interface does not show), each
 *  kind with the descriptor that says so. Throws on a kind described twice
 *  or a member that is not of its type. */
export function loadKindViews(toolkitRoot) {
  const { families, pendingKinds } = loadDescriptors(toolkitRoot);
  const described = [
    ...families.flatMap(({ name, family }) => (family.kinds ?? []).map((kind, index) => ({ kind, where: `${name}.kinds[${index}]` }))),
    ...pendingKinds.map((kind, index) => ({ kind, where: `pending.kinds[${index}]` })),
  ];
  const connectorIds = {};
  const leftOut = {};
  const seen = new Map();
  for (const { kind, where } of described) {
    if (seen.has(kind.kind)) throw new Error(`${where}: ${kind.kind} is described in ${seen.get(kind.kind)} too`);
    seen.set(kind.kind, where);
    if (kind.connector_id !== undefined) {
      if (typeof kind.connector_id !== 'string') throw new Error(`${where}.connector_id is not text`);
      connectorIds[kind.kind] = { id: kind.connector_id, where };
    }
    if (kind.in_interface !== undefined && typeof kind.in_interface !== 'boolean') throw new Error(`${where}.in_interface is not true or false`);
    if (kind.in_interface === false) leftOut[kind.kind] = where;
  }
  return { connectorIds, leftOut };
}

/** The interface's enumerations and the maps between kinds and connector ids,
 *  from the schema's enumerations and the descriptors' kind views. Throws when
 *  a view names no kind or an id names two kinds. */
export function buildMirror({ source, modelType, keyType = {} }, { connectorIds, leftOut }) {
  for (const [name, where] of Object.entries(leftOut)) {
    if (!(name in source)) throw new Error(`${where} leaves out ${name}, which is no connector kind`);
  }
  const interfaceSource = Object.fromEntries(Object.entries(source).filter(([name]) => !(name in leftOut)));
  const interfaceModelType = Object.fromEntries(
    Object.entries(modelType).filter(([, number]) => !modelTypeRangesLeftOut.some(([low, high]) => number >= low && number <= high)),
  );
  for (const [name, { where }] of Object.entries(connectorIds)) {
    if (!(name in interfaceSource)) throw new Error(`${where} gives a connector id to ${name}, which is no connector kind`);
  }
  const connectorIdByType = {};
  const connectorTypeById = {};
  const namesById = {};
  for (const [name, number] of Object.entries(interfaceSource)) {
    const id = connectorIds[name]?.id ?? name.toLowerCase();
    if (id in namesById) throw new Error(`connector id "${id}" names two kinds: ${namesById[id]} and ${name}`);
    namesById[id] = name;
    connectorIdByType[number] = id;
    connectorTypeById[id] = number;
  }
  return { source: interfaceSource, modelType: interfaceModelType, keyType, connectorIdByType, connectorTypeById };
}

function objectLines(entries, key, value) {
  return entries.map(([k, v]) => `  ${key(k)}: ${value(v)},`).join('\n');
}

/** The TypeScript module text of a mirror. */
export function renderMirror(mirror, sourceNote) {
  const quote = (text) => JSON.stringify(text);
  const byNumber = (entries) => [...entries].sort((a, b) => a[1] - b[1]);
  const idEntries = Object.entries(mirror.connectorIdByType).sort((a, b) => Number(a[0]) - Number(b[0]));
  return `// Generated by scripts/generate-connectors.mjs from ${sourceNote}. Do not edit.

/** The connector kinds, stored by number. */
export const Source = {
${objectLines(byNumber(Object.entries(mirror.source)), (k) => k, String)}
} as const;
export type Source = (typeof Source)[keyof typeof Source];

/** The asset kinds, stored by number. */
export const SourceModelType = {
${objectLines(byNumber(Object.entries(mirror.modelType)), (k) => k, String)}
} as const;
export type SourceModelType = (typeof SourceModelType)[keyof typeof SourceModelType];

/** The credential key kinds, stored by number. */
export const SourceKeyType = {
${objectLines(byNumber(Object.entries(mirror.keyType)), (k) => k, String)}
} as const;
export type SourceKeyType = (typeof SourceKeyType)[keyof typeof SourceKeyType];

/** The lower-case connector id of each connector kind. */
export const connectorIdByType: Readonly<Record<Source, string>> = {
${objectLines(idEntries, String, quote)}
};

/** The connector kind of each connector id. */
export const connectorTypeById: Readonly<Record<string, Source>> = {
${objectLines(byNumber(Object.entries(mirror.connectorTypeById)), quote, String)}
};
`;
}

/** The credential forms that the families describe: each connector id's
 *  fields in form order (none for a form without inputs) and the connector
 *  cards in their places. Throws on a descriptor that names a form key it
 *  lacks or two cards in one place. */
export function loadCredentialForms(toolkitRoot) {
  const credentialFields = {};
  const cards = new Map();
  for (const { name, family } of loadDescriptors(toolkitRoot).families) {
    const { entry } = family;
    if (!entry) continue;
    const byForm = new Map(entry.fields.map((field) => [field.form, field]));
    const order = entry.type_only ? [] : (entry.form_order ?? entry.fields.map((field) => field.form));
    credentialFields[entry.id] = order.map((form) => {
      const field = byForm.get(form);
      if (!field) throw new Error(`${name}: form_order names ${form}, which is no field`);
      const shown = { key: form, label: field.label ?? '', kind: field.secret ? 'password' : 'text' };
      return field.placeholder ? { ...shown, placeholder: field.placeholder } : shown;
    });
    if (entry.card !== undefined) {
      if (cards.has(entry.card)) throw new Error(`${name}: card place ${entry.card} is ${cards.get(entry.card)}'s`);
      cards.set(entry.card, entry.id);
    }
  }
  const cardConnectorIds = [...cards.entries()].sort((a, b) => a[0] - b[0]).map(([, id]) => id);
  return { credentialFields, cardConnectorIds };
}

/** The TypeScript module text of the credential forms. */
export function renderCredentialForms(forms, sourceNote) {
  const quote = (text) => JSON.stringify(text);
  const field = (shown) =>
    `    { ${Object.entries(shown)
      .map(([key, value]) => `${key}: ${quote(value)}`)
      .join(', ')} },`;
  const connectors = Object.entries(forms.credentialFields)
    .map(([id, fields]) => (fields.length === 0 ? `  ${quote(id)}: [],` : `  ${quote(id)}: [\n${fields.map(field).join('\n')}\n  ],`))
    .join('\n');
  return `// Generated by scripts/generate-connectors.mjs from ${sourceNote}. Do not edit.
import type { CredentialField } from '../credentialField';

/** The form fields of every configurable connector, in form order. */
export const credentialFields: Readonly<Record<string, readonly CredentialField[]>> = {
${connectors}
};

/** The connectors that the "/connectors" page and the key-info dialog know. */
export const cardConnectorIds: readonly string[] = [
${forms.cardConnectorIds.map((id) => `  ${quote(id)},`).join('\n')}
];
`;
}

/** Writes `text` to `target` unless it already holds it. */
function writeIfChanged(target, text) {
  let previous = null;
  try {
    previous = readFileSync(target, 'utf8');
  } catch {
    // Not generated yet.
  }
  if (previous === text) return target;
  mkdirSync(dirname(target), { recursive: true });
  const temporary = `${target}.${process.pid}.tmp`;
  writeFileSync(temporary, text);
  renameSync(temporary, target);
  return target;
}

/** Writes the mirror and the credential forms into outDir; a file whose text
 *  is unchanged is left alone, so a build that changed no schema changes no
 *  input of the next. Returns the mirror's path. */
export function generate(protoRoot = defaultProtoRoot, outDir = defaultOutDir) {
  const text = renderMirror(buildMirror(loadEnums(protoRoot), loadKindViews(protoRoot)), relative(uiDir, join(protoRoot, 'core/protos')));
  const forms = renderCredentialForms(loadCredentialForms(protoRoot), relative(uiDir, join(protoRoot, 'families')));
  writeIfChanged(join(outDir, 'credentialFields.ts'), forms);
  return writeIfChanged(join(outDir, 'connectorTypes.ts'), text);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    generate(process.argv[2] ? resolve(process.argv[2]) : undefined, process.argv[3] ? resolve(process.argv[3]) : undefined);
  } catch (error) {
    console.error(`generate-connectors: ${error instanceof Error ? error.message : String(error)}`);
    process.exit(1);
  }
}
