// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_CALL_FAILED, BRIDGE_MISSING, DESKTOP_CONTEXT_MISSING, invokeCommand } from './invokeCommand';

const logged = () =>
  [...vi.mocked(console.log).mock.calls, ...vi.mocked(console.error).mock.calls].map((call) => JSON.stringify(call)).join('\n');

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('the connectors page command wrapper', () => {
  it.each([
    ['save_connector_credentials', { connectorType: 'grafana', credentials: { apiKey: 'glsa_secret_value' } }, 'saved'],
    ['get_connector_credentials', { connectorType: 'grafana' }, '{"apiKey":"glsa_secret_value"}'],
    ['test_connector_connection', { connectorType: 'grafana', credentials: { apiKey: 'glsa_secret_value' } }, 'ok'],
    ['some_new_command', { token: 'glsa_secret_value' }, 'glsa_secret_value'],
  ])('logs neither the arguments nor the result of %s', async (cmd, args, answer) => {
    const invoke = vi.fn(async () => answer);
    await expect(invokeCommand(cmd, args, async () => ({ invoke }))).resolves.toBe(answer);
    expect(invoke).toHaveBeenCalledWith(cmd, args);
    expect(logged()).toContain(cmd);
    expect(logged()).not.toContain('glsa_secret_value');
  });

  it('logs the arguments and result of an index command', async () => {
    await invokeCommand('refresh_individual_connector_index', { connectorType: 'grafana' }, async () => ({ invoke: async () => 'refreshed 3' }));
    expect(logged()).toContain('refreshed 3');
    expect(logged()).toContain('"connectorType":"grafana"');
  });

  it('logs a refresh result without its assets', async () => {
    const result = {
      success: true,
      total_count: 1,
      assets_summary: { '302': 1 },
      assets_by_model_type: { '302': [{ uid: 'd', metadata: { token: 'glsa_secret_value' } }] },
    };
    await expect(invokeCommand('refresh_connector_index', { source: 'grafana' }, async () => ({ invoke: async () => result }))).resolves.toBe(result);
    expect(logged()).toContain('"total_count":1');
    expect(logged()).not.toContain('glsa_secret_value');
  });

  it.each([
    ['a bridge module that cannot be loaded', () => Promise.reject(new Error('Cannot find module')), BRIDGE_MISSING + 'Cannot find module'],
    ['a bridge without invoke', async () => ({}), DESKTOP_CONTEXT_MISSING],
    [
      'a failed call',
      async () => ({ invoke: () => Promise.reject('❌ grafana connection failed: 401') }),
      BRIDGE_CALL_FAILED + '❌ grafana connection failed: 401',
    ],
  ])('names the cause of %s, and logs the environment', async (_case, load, message) => {
    await expect(invokeCommand('get_connector_credentials', { connectorType: 'grafana' }, load)).rejects.toThrow(message);
    expect(logged()).toContain('userAgent');
  });
});
