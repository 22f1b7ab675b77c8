import { vi, describe, expect, it } from 'vitest';
import { createAppStore } from '../app/store';
import { callsOf, fakeCommands, shellFakes } from '../test/fakeShell';
import { saveConnector } from './connectorCommands';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));

const NOW = new Date('2026-03-04T05:06:07.000Z');
const order = () => shellFakes.invoke.mock.calls.map(([cmd]) => cmd);

function request(overrides: Partial<Parameters<typeof saveConnector>[1]> = {}) {
  return {
    connectorId: 'grafana',
    connectorName: 'Ops Grafana',
    values: { host: 'https://grafana.test', apiKey: 'glsa_new_key_0001' },
    fromDialog: false,
    displayName: 'Ops Grafana',
    tags: ['prod'],
    notes: 'main',
    author: 'ana@example.test',
    now: () => NOW,
    ...overrides,
  };
}

describe('saving a connector', () => {
  it('tests before it writes, and a new entry gets the author and now', async () => {
    fakeCommands({
      get_connector_credentials: () => '{}',
      test_connector_connection: () => "✅ grafana connection successful for 'Ops Grafana'",
      save_connector_credentials: () => 'Credentials for grafana saved successfully',
    });
    const { store } = createAppStore();
    await saveConnector(store.dispatch, request());

    expect(order()).toEqual(['get_connector_credentials', 'test_connector_connection', 'save_connector_credentials']);
    expect(callsOf('test_connector_connection')[0]).toEqual({
      connectorType: 'grafana',
      connectorName: 'Ops Grafana',
      credentials: { host: 'https://grafana.test', apiKey: 'glsa_new_key_0001' },
    });
    expect(callsOf('save_connector_credentials')[0]).toEqual({
      connectorType: 'grafana',
      credentials: {
        host: 'https://grafana.test',
        apiKey: 'glsa_new_key_0001',
        display_name: 'Ops Grafana',
        tags: ['prod'],
        notes: 'main',
        created_at: NOW.toISOString(),
        created_by: 'ana@example.test',
        updated_at: NOW.toISOString(),
      },
    });
  });

  it('keeps the creation stamps of an existing entry and overlays the dialog values on it', async () => {
    const old = {
      host: 'https://grafana.test',
      apiKey: 'glsa_old_key_0000',
      display_name: 'Ops Grafana',
      tags: ['prod'],
      created_at: '2025-01-01T00:00:00.000Z',
      created_by: 'first@example.test',
      updated_at: '2025-01-01T00:00:00.000Z',
    };
    fakeCommands({
      get_connector_credentials: () => JSON.stringify(old),
      test_connector_connection: () => 'ok',
      save_connector_credentials: () => 'saved',
    });
    const { store } = createAppStore();
    await saveConnector(store.dispatch, request({ fromDialog: true, values: { host: '', apiKey: 'glsa_new_key_0001' } }));

    expect(callsOf('save_connector_credentials')[0].credentials).toEqual({
      ...old,
      host: '',
      apiKey: 'glsa_new_key_0001',
      updated_at: NOW.toISOString(),
    });
  });

  it('writes nothing when the test fails, and reports its cleaned text', async () => {
    fakeCommands({
      get_connector_credentials: () => '{}',
      test_connector_connection: () => {
        throw '❌ grafana connection failed: Invalid API key';
      },
      save_connector_credentials: () => 'saved',
    });
    const { store } = createAppStore();
    await expect(saveConnector(store.dispatch, request())).rejects.toThrow(/^grafana connection failed: Invalid API key$/);
    expect(callsOf('save_connector_credentials')).toEqual([]);
  });

  it.each([
    [{ success: true, context: 'staging', error: null }, null],
    [{ success: false, context: null, error: "error: no context exists with the name: 'staging'" }, "no context exists with the name: 'staging'"],
    [{ success: false }, 'Failed to switch Kubernetes context'],
    ['unexpected', 'Failed to switch Kubernetes context'],
  ])('switches the chosen Kubernetes context first: %j', async (answer, failure) => {
    fakeCommands({
      get_kubernetes_context: () => ({ success: true, context: 'prod' }),
      switch_kubernetes_context: () => answer,
      get_connector_credentials: () => '{"type":"KUBERNETES"}',
      test_connector_connection: () => 'ok',
      save_connector_credentials: () => 'saved',
    });
    const { store } = createAppStore();
    const saving = saveConnector(store.dispatch, request({ connectorId: 'kubernetes', connectorName: 'KUBERNETES', values: {}, context: 'staging' }));
    if (failure === null) {
      await saving;
      expect(order()).toEqual([
        'get_kubernetes_context',
        'switch_kubernetes_context',
        'get_connector_credentials',
        'test_connector_connection',
        'save_connector_credentials',
      ]);
      expect(callsOf('switch_kubernetes_context')[0]).toEqual({ context: 'staging' });
      // The entry records the chosen context, so the shell's save keeps it current.
      expect(callsOf('test_connector_connection')[0].credentials).toEqual({ context: 'staging' });
      expect((callsOf('save_connector_credentials')[0].credentials as Record<string, unknown>).context).toBe('staging');
    } else {
      await expect(saving).rejects.toThrow(failure);
      expect(order()).toEqual(['get_kubernetes_context', 'switch_kubernetes_context']);
    }
  });

  it.each([
    ['the test fails', { test: 'fail', save: 'ok' }],
    ['the write fails', { test: 'ok', save: 'fail' }],
  ])('switches back to the previous Kubernetes context when %s', async (_case, outcome) => {
    const fail = (text: string) => () => {
      throw text;
    };
    fakeCommands({
      get_kubernetes_context: () => ({ success: true, context: 'prod' }),
      switch_kubernetes_context: (args) => ({ success: true, context: args.context, error: null }),
      get_connector_credentials: () => '{}',
      test_connector_connection: outcome.test === 'ok' ? () => 'ok' : fail('❌ Authentication failed'),
      save_connector_credentials: outcome.save === 'ok' ? () => 'saved' : fail('disk full'),
    });
    const { store } = createAppStore();
    await expect(
      saveConnector(store.dispatch, request({ connectorId: 'kubernetes', connectorName: 'KUBERNETES', values: {}, context: 'staging' })),
    ).rejects.toThrow();
    expect(callsOf('switch_kubernetes_context')).toEqual([{ context: 'staging' }, { context: 'prod' }]);
  });

  it('stays on the chosen context when there was none before or it was already current', async () => {
    for (const previous of [{ success: false, context: null, error: 'No current context found. Is kubectl configured?' }, { success: true, context: 'staging' }]) {
      shellFakes.invoke.mockClear();
      fakeCommands({
        get_kubernetes_context: () => previous,
        switch_kubernetes_context: (args) => ({ success: true, context: args.context, error: null }),
        get_connector_credentials: () => '{}',
        test_connector_connection: () => {
          throw '❌ Authentication failed';
        },
      });
      const { store } = createAppStore();
      await expect(
        saveConnector(store.dispatch, request({ connectorId: 'kubernetes', connectorName: 'KUBERNETES', values: {}, context: 'staging' })),
      ).rejects.toThrow('Authentication failed');
      expect(callsOf('switch_kubernetes_context')).toEqual([{ context: 'staging' }]);
    }
  });
});
