// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  cardConnectorIds,
  cleanedErrorText,
  credentialFields,
  isConfigured,
  isConfiguredInCatalog,
  maskSecret,
  parseEntry,
} from './credentials';
import golden from './credentialFields.golden.json';

describe('credential forms', () => {
  // Recorded from the forms as they were first written: labels, placeholders,
  // which fields are secret, their order and the cards' order stay as they are.
  it('keep their recorded fields and cards', () => {
    expect(JSON.parse(JSON.stringify({ credentialFields, cardConnectorIds }))).toEqual(golden);
  });
});

describe('configured tests', () => {
  it.each([
    ['kubernetes', { type: 'KUBERNETES' }, true, true],
    ['kubernetes', { type: 'kubernetes', display_name: 'Prod' }, false, false],
    ['kubernetes', {}, false, false],
    ['grafana', { display_name: 'Ops Grafana', tags: ['prod'] }, false, true],
    ['grafana', { host: '  ', apiKey: '' }, false, false],
    ['grafana', { host: 'https://grafana.test', apiKey: '' }, true, true],
    ['postgres', { notes: 'replica' }, true, true],
    ['sentry', { tags: ['a'], created_at: '2026-01-01T00:00:00.000Z' }, true, true],
    ['github', {}, false, false],
  ])('%s %j: catalogue %s, pages %s', (id, entry, inCatalog, onPages) => {
    expect(isConfiguredInCatalog(id, entry)).toBe(inCatalog);
    expect(isConfigured(id, entry)).toBe(onPages);
  });

  it.each([
    ['{"host":"h","apiKey":"k"}', { host: 'h', apiKey: 'k' }],
    ['{}', {}],
    ['[1,2]', {}],
    ['not json', {}],
    [{ type: 'KUBERNETES' }, { type: 'KUBERNETES' }],
    [null, {}],
  ])('reads the answer %j as %j', (answer, entry) => {
    expect(parseEntry(answer)).toEqual(entry);
  });
});

describe('shown texts', () => {
  it.each([
    ['glsa_0123456789abcdef', '*****cdef'],
    ['123456789012', '*****9012'],
    ['12345678901', '*****'],
    ['abcd', '*****'],
    ['k', '*****'],
  ])('masks %s as %s', (secret, shown) => {
    expect(maskSecret(secret)).toBe(shown);
  });

  it.each([
    ['Error: ❌ grafana connection failed: Invalid API key', 'grafana connection failed: Invalid API key'],
    ['❌ grafana connection failed: 401', 'grafana connection failed: 401'],
    ['error: disk full', 'disk full'],
    ['ERROR: ❌ boom', 'boom'],
    ['❌ Error: boom', 'boom'],
    ['Failed to switch Kubernetes context', 'Failed to switch Kubernetes context'],
    ['The Error: stays inside', 'The Error: stays inside'],
  ])('cleans %s', (message, shown) => {
    expect(cleanedErrorText(message)).toBe(shown);
  });
});
