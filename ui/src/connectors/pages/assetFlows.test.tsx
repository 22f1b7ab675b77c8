import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderSetupPage } from '../../test/connectorRoutes';
import { deferred } from '../../test/deferred';
import { fakeAssetTable } from '../../test/fakeAssetTable';
import { callsOf, fakeCommands, type CommandHandler } from '../../test/fakeShell';
import { renderWithProviders } from '../../test/render';
import { ConnectorsPage } from './ConnectorsPage';
import { IntegrationsPage } from './IntegrationsPage';
import { pageReload } from './shared';

vi.mock('../../platform', async (original) => (await import('../../test/fakeShell')).fakePlatform(original));

const GRAFANA = 28;
const KUBERNETES = 47;

function credentialsFile(entries: Record<string, Record<string, unknown>>): CommandHandler {
  return ({ connectorType }) => JSON.stringify(entries[connectorType as string] ?? {});
}

const grafanaResult = (extra: Record<string, unknown> = {}) => ({
  success: true,
  source: 'grafana',
  request_id: 'refresh-individual-0a1b2c3d',
  total_count: 2,
  assets_summary: { '302': 2 },
  assets_by_model_type: {
    '302': [
      { uid: 'latency', metadata: { title: 'Checkout latency', name: 'Checkout latency' } },
      { uid: 'errors', metadata: { title: 'Errors <img src=x onerror=alert(1)>', name: 'Errors <img src=x onerror=alert(1)>' } },
    ],
  },
  ...extra,
});

let alerts: string[];
let table: ReturnType<typeof fakeAssetTable>;
beforeEach(() => {
  alerts = [];
  vi.spyOn(window, 'alert').mockImplementation((text) => void alerts.push(String(text)));
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(pageReload, 'reload').mockImplementation(() => {});
  table = fakeAssetTable();
});
afterEach(() => vi.restoreAllMocks());

const GRAFANA_ENTRY = { host: 'https://grafana.test', apiKey: 'glsa_key', created_at: '2026-01-02T03:04:05.000Z' };

const stored = () => table.rows.map((row) => [row.connector_type, row.model_type, row.model_uid]);

describe('"Refresh Assets" on a connector page', () => {
  it('goes through fetching, saving and indexing, then shows the banner and the stored assets', async () => {
    const refresh = deferred();
    const saving = deferred<void>();
    const index = deferred();
    fakeCommands({
      ...table.handlers,
      'plugin:sql|execute': async (args) => {
        await saving.promise;
        return table.handlers['plugin:sql|execute'](args);
      },
      get_connector_credentials: credentialsFile({ grafana: GRAFANA_ENTRY }),
      refresh_individual_connector_index: () => refresh.promise,
      index_connector_assets: () => index.promise,
    });
    renderSetupPage('/integrations/grafana/grafana');
    fireEvent.click(await screen.findByRole('button', { name: 'Refresh Assets' }));

    const button = await screen.findByRole('button', { name: 'Fetching...' });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(callsOf('refresh_individual_connector_index')).toEqual([{ connectorType: 'grafana' }]);
    refresh.resolve(grafanaResult());
    await screen.findByRole('button', { name: 'Saving...' });
    saving.resolve();
    await screen.findByRole('button', { name: 'Indexing...' });
    expect(callsOf('index_connector_assets')).toEqual([{ clear_existing: true }]);
    expect(stored()).toEqual([
      [GRAFANA, 302, 'latency'],
      [GRAFANA, 302, 'errors'],
    ]);
    index.resolve({ success: true, indexed: 2, total_assets: 2 });

    expect((await screen.findByText('✅ Assets refreshed successfully!')).closest('[role=status]')).not.toBeNull();
    expect(screen.getByRole('button', { name: 'Refresh Assets' })).toBeTruthy();

    fireEvent.click(screen.getByRole('tab', { name: 'Assets' }));
    const section = await screen.findByRole('button', { name: 'GRAFANA Assets (2)' });
    expect(section.getAttribute('aria-expanded')).toBe('true');
    const row = screen.getByRole('button', { name: /Errors <img/ });
    fireEvent.click(row);
    // Vendor text shows as text: the markup is in the JSON, no element is made of it.
    const record = await screen.findByText(/"title": "Errors <img src=x onerror=alert\(1\)>"/);
    expect(record.querySelector('img')).toBeNull();
    expect(screen.getByText('Model UID: errors')).toBeTruthy();
  });

  it.each([
    [
      'every step failed',
      () => ({ success: false, source: 'grafana', total_count: 0, assets_by_model_type: {}, errors: [{ step: 'dashboards', error: '401 Unauthorized' }] }),
      '❌ Error: dashboards: 401 Unauthorized',
    ],
    ['the worker failed', () => ({ error: 'Individual index refresh failed: connection refused' }), '❌ Error: Individual index refresh failed: connection refused'],
    ['the answer has no assets', () => ({ success: true }), '❌ Error: Failed to refresh assets or no assets returned'],
    [
      'the command failed',
      () => {
        throw 'Request timed out';
      },
      '❌ Error: Request timed out',
    ],
  ])('shows the failure and saves nothing when %s', async (_case, answer, banner) => {
    fakeCommands({
      ...table.handlers,
      get_connector_credentials: credentialsFile({ grafana: GRAFANA_ENTRY }),
      refresh_individual_connector_index: answer,
      index_connector_assets: () => ({ success: true }),
    });
    renderSetupPage('/integrations/grafana/grafana');
    fireEvent.click(await screen.findByRole('button', { name: 'Refresh Assets' }));
    expect((await screen.findByRole('alert')).textContent).toBe(banner);
    expect(screen.getByRole('button', { name: 'Refresh Assets' })).toBeTruthy();
    expect(table.rows).toEqual([]);
    expect(callsOf('index_connector_assets')).toEqual([]);
  });

  it('stores what was fetched when one step failed, and names that step under the banner', async () => {
    fakeCommands({
      ...table.handlers,
      get_connector_credentials: credentialsFile({ grafana: GRAFANA_ENTRY }),
      refresh_individual_connector_index: () => grafanaResult({ errors: [{ step: 'alert rules', error: '403 Forbidden' }] }),
      index_connector_assets: () => ({ success: false, error: 'index locked' }),
    });
    renderSetupPage('/integrations/grafana/grafana');
    fireEvent.click(await screen.findByRole('button', { name: 'Refresh Assets' }));
    // A failing rebuild is only logged.
    const banner = (await screen.findByText('✅ Assets refreshed successfully!')).closest('[role=status]');
    expect(banner?.textContent).toBe('✅ Assets refreshed successfully!⚠️ alert rules: 403 Forbidden');
    expect(table.rows).toHaveLength(2);
  });

  it('refreshes quietly after a save and reloads the page, also when the refresh fails', async () => {
    for (const answer of [() => grafanaResult(), () => ({ error: 'Credentials not loaded' })]) {
      vi.mocked(pageReload.reload).mockClear();
      fakeCommands({
        ...table.handlers,
        get_connector_credentials: () => '{}',
        test_connector_connection: () => '✅ ok',
        save_connector_credentials: () => 'saved',
        refresh_individual_connector_index: answer,
        index_connector_assets: () => ({ success: true }),
      });
      const { unmount } = renderSetupPage('/integrations/grafana');
      fireEvent.change(await screen.findByPlaceholderText('Enter grafana host'), { target: { value: 'https://grafana.test' } });
      fireEvent.change(screen.getByPlaceholderText('Enter api key'), { target: { value: 'k' } });
      fireEvent.click(screen.getByRole('button', { name: 'Save Credentials' }));
      await waitFor(() => expect(pageReload.reload).toHaveBeenCalledTimes(1));
      // Quiet: no stage on any button and no banner.
      expect(screen.queryByRole('button', { name: /Fetching|Saving|Indexing|Refreshing/ })).toBeNull();
      expect(screen.queryByText(/Assets refreshed|❌ Error/)).toBeNull();
      unmount();
    }
    expect(callsOf('refresh_individual_connector_index')).toEqual([{ connectorType: 'grafana' }, { connectorType: 'grafana' }]);
    expect(stored()).toEqual([
      [GRAFANA, 302, 'latency'],
      [GRAFANA, 302, 'errors'],
    ]);
    expect(console.warn).toHaveBeenCalledWith('⚠️ Asset refresh failed, but credentials were saved:', 'Credentials not loaded');
  });
});

describe('the Assets tab', () => {
  it('titles each asset by the first name it has, and shows what it cannot read', async () => {
    table = fakeAssetTable([
      { connector_type: GRAFANA, model_type: 302, model_uid: 'by-uid', metadata: '{"uid":"u-1"}' },
      { connector_type: GRAFANA, model_type: 305, model_uid: 'b7e1c2d4', metadata: '{"uid":"b7e1c2d4","title":"CheckoutErrorRatioHigh"}' },
      { connector_type: GRAFANA, model_type: 302, model_uid: 'by-id', metadata: '{"id":7,"name":""}' },
      { connector_type: GRAFANA, model_type: 302, model_uid: 'row-uid', metadata: 'not json' },
      { connector_type: GRAFANA, model_type: 302, model_uid: '', metadata: null },
      { connector_type: GRAFANA, model_type: 301, model_uid: 'inactive', metadata: '{"name":"gone"}', is_active: 0 },
      { connector_type: KUBERNETES, model_type: 6001, model_uid: 'default', metadata: '{"name":"default"}' },
    ]);
    fakeCommands({ ...table.handlers, get_connector_credentials: credentialsFile({ grafana: GRAFANA_ENTRY }) });
    renderSetupPage('/integrations/grafana/grafana');
    fireEvent.click(await screen.findByRole('tab', { name: 'Assets' }));
    const list = await screen.findByRole('list', { name: 'GRAFANA assets' });
    // A title comes first where the record has one; each row names its kind.
    expect(within(list).getAllByRole('button').map((button) => button.textContent)).toEqual([
      'Asset 1Grafana Dashboard(Click for details)',
      'row-uidGrafana Dashboard(Click for details)',
      '7Grafana Dashboard(Click for details)',
      'CheckoutErrorRatioHighGrafana Alert Rule(Click for details)',
      'u-1Grafana Dashboard(Click for details)',
    ]);
    expect(callsOf('plugin:sql|select')[0]).toMatchObject({ values: [GRAFANA, 1] });
  });

  it('says so when there are none, and when the read fails', async () => {
    fakeCommands({ ...table.handlers, get_connector_credentials: credentialsFile({ grafana: GRAFANA_ENTRY }) });
    const first = renderSetupPage('/integrations/grafana/grafana');
    fireEvent.click(await screen.findByRole('tab', { name: 'Assets' }));
    expect(await screen.findByText('No assets found')).toBeTruthy();
    first.unmount();

    fakeCommands({
      ...table.handlers,
      get_connector_credentials: credentialsFile({ grafana: GRAFANA_ENTRY }),
      'plugin:sql|select': () => {
        throw 'database is locked';
      },
    });
    renderSetupPage('/integrations/grafana/grafana');
    fireEvent.click(await screen.findByRole('tab', { name: 'Assets' }));
    expect((await screen.findByRole('alert')).textContent).toBe('There was an error: database is locked');
  });
});

describe('"Index Assets" on the integrations page', () => {
  it('goes on after a failing connector, rebuilds after each that saved, and ends with the completion alert', async () => {
    const grafana = deferred();
    let stats = 0;
    fakeCommands({
      ...table.handlers,
      get_connector_credentials: credentialsFile({ grafana: GRAFANA_ENTRY, datadog: { apiKey: 'a', appKey: 'b' }, kubernetes: { type: 'KUBERNETES' } }),
      refresh_connector_index: ({ source }) => {
        if (source === 'grafana') return grafana.promise;
        if (source === 'datadog') throw 'Index refresh failed: 401 Unauthorized';
        return {
          success: true,
          assets_by_model_type: { '6002': [{ uid: 'default/api', metadata: { name: 'api' } }], '6001': [] },
        };
      },
      index_connector_assets: () => ({ success: true, indexed: 3, total_assets: 3 }),
      get_index_stats: () => {
        stats += 1;
        return stats === 1
          ? { success: true }
          : { success: true, total_documents: 3, by_platform: { grafana: 2, kubernetes: 1 }, by_doc_type: { dashboard: 2 } };
      },
    });
    renderWithProviders(<IntegrationsPage />, { path: '/integrations' });
    await screen.findByRole('table');
    await waitFor(() => expect(stats).toBe(1));
    fireEvent.click(screen.getByRole('button', { name: 'Index Assets' }));

    const busy = await screen.findByRole('button', { name: 'grafana (1/3)' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    grafana.resolve(grafanaResult());
    await waitFor(() => expect(alerts).toEqual(['Index refresh complete! All connectors processed.']));

    expect(callsOf('refresh_connector_index').map((args) => args.source)).toEqual(['grafana', 'datadog', 'kubernetes']);
    expect(callsOf('index_connector_assets')).toEqual([{ clear_existing: true }, { clear_existing: true }]);
    expect(stored()).toEqual([
      [GRAFANA, 302, 'latency'],
      [GRAFANA, 302, 'errors'],
      [KUBERNETES, 6002, 'default/api'],
    ]);
    expect(stats).toBe(2);
    expect(screen.getByRole('button', { name: 'Index Assets' })).toBeTruthy();

    fireEvent.focus(screen.getByRole('button', { name: 'Search Index Status' }));
    const tip = await screen.findByRole('tooltip');
    expect(tip.textContent).toContain('Documents: 3');
    expect(tip.textContent).toContain('By platform:grafana: 2kubernetes: 1');
    expect(tip.textContent).toContain('Last updated: ');
  });

  it('alerts when no connector is configured, and the status says how to build it', async () => {
    fakeCommands({ get_connector_credentials: () => '{}', get_index_stats: () => ({ success: false, error: 'Search module not available' }) });
    renderWithProviders(<IntegrationsPage />, { path: '/integrations' });
    await screen.findByText('No Integrations found. try changing the search keyword');
    fireEvent.click(screen.getByRole('button', { name: 'Index Assets' }));
    expect(alerts).toEqual(['No configured connectors found. Please configure at least one connector first.']);
    expect(callsOf('refresh_connector_index')).toEqual([]);
    fireEvent.focus(screen.getByRole('button', { name: 'Search Index Status' }));
    expect((await screen.findByRole('tooltip')).textContent).toContain('No index data. Click "Index Assets" to build.');
  });
});

describe('deleting a connector', () => {
  it("removes exactly its rows, then rebuilds the index", async () => {
    table = fakeAssetTable([
      { connector_type: GRAFANA, model_type: 302, model_uid: 'latency' },
      { connector_type: GRAFANA, model_type: 301, model_uid: 'prometheus' },
      { connector_type: KUBERNETES, model_type: 6001, model_uid: 'default' },
    ]);
    fakeCommands({
      ...table.handlers,
      get_connector_credentials: credentialsFile({ grafana: GRAFANA_ENTRY }),
      delete_connector_credentials: () => 'deleted',
      index_connector_assets: () => ({ success: true, indexed: 1 }),
      get_index_stats: () => ({ success: true }),
    });
    renderWithProviders(<IntegrationsPage />, { path: '/integrations' });
    fireEvent.click(await screen.findByTitle('Delete connector configuration'));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Delete' }));
    await screen.findByText('No Integrations found. try changing the search keyword');
    expect(stored()).toEqual([[KUBERNETES, 6001, 'default']]);
    await waitFor(() => expect(callsOf('index_connector_assets')).toEqual([{ clear_existing: true }]));
    expect(console.log).toHaveBeenCalledWith('✅ Deleted 2 assets for connector grafana');
  });

  it('still removes the connector from the page when its rows cannot be deleted', async () => {
    fakeCommands({
      ...table.handlers,
      'plugin:sql|execute': () => {
        throw 'database is locked';
      },
      get_connector_credentials: credentialsFile({ grafana: GRAFANA_ENTRY }),
      delete_connector_credentials: () => 'deleted',
      get_index_stats: () => ({ success: true }),
    });
    renderWithProviders(<IntegrationsPage />, { path: '/integrations' });
    fireEvent.click(await screen.findByTitle('Delete connector configuration'));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Delete' }));
    await screen.findByText('No Integrations found. try changing the search keyword');
    expect(callsOf('index_connector_assets')).toEqual([]);
  });
});

describe('the connectors page', () => {
  it('refreshes a connector after its save, and "Refresh Index" refreshes the connected ones and rebuilds once', async () => {
    fakeCommands({
      ...table.handlers,
      get_connector_credentials: credentialsFile({ kubernetes: { type: 'KUBERNETES' }, sentry: { authToken: 't', orgSlug: 'o' } }),
      save_connector_credentials: () => 'saved',
      test_connector_connection: () => '✅ ok',
      refresh_individual_connector_index: () => grafanaResult(),
      refresh_connector_index: ({ source }) => {
        if (source === 'sentry') throw 'Index refresh failed: 401';
        return { success: true, assets_by_model_type: { '6001': [{ uid: 'default', metadata: {} }] } };
      },
      index_connector_assets: () => ({ success: true, indexed: 3, total_assets: 3 }),
    });
    renderWithProviders(<ConnectorsPage />, { path: '/connectors' });
    await waitFor(() => expect(screen.getByTestId('count-configured').textContent).toBe('2'));

    fireEvent.click(screen.getByRole('button', { name: 'Refresh Index' }));
    expect(console.log).toHaveBeenCalledWith('No connected connectors to refresh. Test connections first.');

    const grafana = screen.getByTestId('connector-grafana');
    fireEvent.click(within(grafana).getByRole('button', { name: 'Configure' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.change(within(dialog).getByPlaceholderText('https://your-instance.grafana.net'), { target: { value: 'https://g.test' } });
    fireEvent.change(within(dialog).getByPlaceholderText('Your Grafana API Key'), { target: { value: 'k' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save Credentials' }));
    await waitFor(() => expect(callsOf('index_connector_assets')).toHaveLength(1));
    expect(callsOf('refresh_individual_connector_index')).toEqual([{ connectorType: 'grafana' }]);
    expect(table.rows).toHaveLength(2);

    for (const id of ['kubernetes', 'sentry']) {
      fireEvent.click(within(screen.getByTestId(`connector-${id}`)).getByRole('button', { name: 'Test Connection' }));
      await within(screen.getByTestId(`connector-${id}`)).findByText('Connection Successful');
    }
    fireEvent.click(screen.getByRole('button', { name: 'Refresh Index' }));
    await screen.findByRole('button', { name: 'Refreshing...' });
    await screen.findByRole('button', { name: 'Refresh Index' });
    expect(callsOf('refresh_connector_index').map((args) => args.source)).toEqual(['sentry', 'kubernetes']);
    expect(callsOf('index_connector_assets')).toHaveLength(2);
    expect(stored()).toContainEqual([KUBERNETES, 6001, 'default']);
  });
});
