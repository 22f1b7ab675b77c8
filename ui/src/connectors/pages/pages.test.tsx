import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderSetupPage } from '../../test/connectorRoutes';
import { callsOf, fakeCommands } from '../../test/fakeShell';
import { renderWithProviders } from '../../test/render';
import { AddIntegrationPage } from './AddIntegrationPage';
import { ConnectorsPage } from './ConnectorsPage';
import { IntegrationsPage } from './IntegrationsPage';
import { pageReload } from './shared';

vi.mock('../../platform', async (original) => (await import('../../test/fakeShell')).fakePlatform(original));

/** A credentials file of form-key entries, answered as `get_connector_credentials` does. */
function credentialsFile(entries: Record<string, Record<string, unknown>>) {
  return ({ connectorType }: Record<string, unknown>) => JSON.stringify(entries[connectorType as string] ?? {});
}

let alerts: string[];
beforeEach(() => {
  alerts = [];
  vi.spyOn(window, 'alert').mockImplementation((text) => void alerts.push(String(text)));
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(pageReload, 'reload').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const GRAFANA = {
  host: 'https://grafana.test',
  apiKey: 'glsa_0123456789abcdef',
  display_name: 'Ops Grafana',
  tags: ['prod', 'eu'],
  notes: '',
  created_at: '2026-01-02T03:04:05.000Z',
  created_by: 'ana@example.test',
};

describe('the integrations list', () => {
  it('lists the configured connectors, an entry of only a display name and tags included', async () => {
    fakeCommands({
      get_connector_credentials: credentialsFile({
        grafana: GRAFANA,
        sentry: { display_name: 'Errors', tags: ['web'] },
        kubernetes: { type: 'KUBERNETES' },
        datadog: {},
      }),
    });
    renderWithProviders(<IntegrationsPage />, { path: '/integrations' });
    const table = await screen.findByRole('table');
    const rows = within(table).getAllByRole('row').slice(1);
    expect(rows.map((row) => within(row).getByRole('link').textContent)).toEqual(['Ops Grafana', 'Errors', 'Kubernetes']);
    expect(within(rows[0]).getByText('ana@example.test')).toBeTruthy();
    expect(within(rows[1]).getByText('Credentials')).toBeTruthy();
    expect(within(rows[2]).getAllByText('-')).toHaveLength(2);
    expect(within(rows[0]).getByRole('link').getAttribute('href')).toBe('/integrations/grafana/grafana');
    expect(callsOf('get_connector_credentials').map((args) => args.connectorType)).toEqual([
      'grafana', 'sentry', 'datadog', 'signoz', 'kubernetes', 'github', 'elasticsearch', 'postgres', 'aws', 'azure', 'gcp',
    ]);

    fireEvent.change(screen.getByPlaceholderText('Search by name or type...'), { target: { value: 'KUBER' } });
    expect(within(table).getAllByRole('row')).toHaveLength(2);
    fireEvent.change(screen.getByPlaceholderText('Search by name or type...'), { target: { value: 'nothing' } });
    expect(screen.getByText('No Integrations found. try changing the search keyword')).toBeTruthy();
  });

  it('shows key info with secrets masked and empty values named', async () => {
    fakeCommands({ get_connector_credentials: credentialsFile({ grafana: GRAFANA }) });
    renderWithProviders(<IntegrationsPage />, { path: '/integrations' });
    fireEvent.click(await screen.findByTitle('View connector keys info'));
    const dialog = await screen.findByRole('dialog');
    await within(dialog).findByText('Grafana Host');
    expect(within(dialog).getByText('Ops Grafana (GRAFANA)')).toBeTruthy();
    const items = [...dialog.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
    expect(items).toEqual([
      ['Grafana Host', 'https://grafana.test'],
      ['API Key', '*****cdef'],
      ['display_name', 'Ops Grafana'],
      ['tags', 'prod, eu'],
      ['notes', '(empty)'],
      ['created_at', GRAFANA.created_at],
      ['created_by', 'ana@example.test'],
    ]);
    expect(dialog.textContent).not.toContain('0123456789ab');
  });

  it.each([
    ['removes the row once the entry is deleted', () => 'Credentials for grafana deleted successfully', null],
    [
      'keeps the row and alerts when the delete fails',
      () => {
        throw 'Failed to write credentials.yaml: read-only';
      },
      'Failed to delete connector credentials. See console for details.',
    ],
  ])('%s', async (_case, onDelete, alert) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCommands({ get_connector_credentials: credentialsFile({ grafana: GRAFANA }), delete_connector_credentials: onDelete });
    renderWithProviders(<IntegrationsPage />, { path: '/integrations' });
    fireEvent.click(await screen.findByTitle('Delete connector configuration'));
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toContain('Are you sure you want to delete the stored credentials for Ops Grafana?');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    if (alert === null) {
      await screen.findByText('No Integrations found. try changing the search keyword');
    } else {
      await waitFor(() => expect(alerts).toEqual([alert]));
      expect(screen.getByRole('link', { name: 'Ops Grafana', hidden: true })).toBeTruthy();
    }
    expect(callsOf('delete_connector_credentials')).toEqual([{ connectorType: 'grafana' }]);
  });
});

describe('the catalogue page', () => {
  it('marks configured connectors by the catalogue rule and preselects the type parameter', async () => {
    fakeCommands({
      get_connector_credentials: credentialsFile({
        grafana: { display_name: 'Only a name', tags: ['x'] },
        sentry: { authToken: 'tok', orgSlug: 'acme' },
        kubernetes: { type: 'OTHER' },
      }),
    });
    renderWithProviders(<AddIntegrationPage />, { path: '/integrations/add' });
    const cards = await screen.findAllByTestId('integration-card');
    expect(cards).toHaveLength(55);
    await waitFor(() => expect(screen.getAllByText('Connected')).toHaveLength(1));
    const sentry = cards.find((card) => card.textContent?.includes('Sentry'))!;
    expect(within(sentry).getByText('Connected')).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'Connect' })).toHaveLength(10);
    expect(screen.getAllByText('Coming Soon')).toHaveLength(44);
  });

  it('opens filtered by the type parameter, and says when a search finds nothing', async () => {
    fakeCommands({ get_connector_credentials: () => '{}' });
    renderWithProviders(<AddIntegrationPage />, { path: '/integrations/add?type=Databases' });
    expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('Databases');
    expect(screen.getAllByTestId('integration-card')).toHaveLength(5);
    fireEvent.change(screen.getByPlaceholderText('Search by name or type...'), { target: { value: 'grafana' } });
    expect(screen.getByText('No Integrations found. Try changing the search query or filter.')).toBeTruthy();
  });
});

describe('the connector setup page', () => {
  it('saves nothing when the test fails, and shows its cleaned text', async () => {
    fakeCommands({
      get_connector_credentials: () => '{}',
      test_connector_connection: () => {
        throw '❌ grafana connection failed: Invalid API key';
      },
      save_connector_credentials: () => 'saved',
    });
    renderSetupPage('/integrations/grafana');
    expect(await screen.findByRole('heading', { name: 'Grafana Integration Setup' })).toBeTruthy();
    fireEvent.change(await screen.findByPlaceholderText('Enter grafana host'), { target: { value: 'https://grafana.test' } });
    fireEvent.change(screen.getByPlaceholderText('Enter api key'), { target: { value: 'wrong' } });
    expect((screen.getByPlaceholderText('Enter api key') as HTMLInputElement).type).toBe('password');

    fireEvent.click(screen.getByRole('button', { name: 'Test Connection' }));
    const failed = await screen.findByRole('alert');
    expect(failed.textContent).toBe('Connection Failedgrafana connection failed: Invalid API key');

    fireEvent.click(screen.getByRole('button', { name: 'Save Credentials' }));
    await screen.findByText('Failed to Save');
    expect(screen.getByRole('alert').textContent).toBe('Failed to Savegrafana connection failed: Invalid API key');
    expect(callsOf('save_connector_credentials')).toEqual([]);
    expect(pageReload.reload).not.toHaveBeenCalled();
  });

  it('keeps what was typed before the saved entry arrived, and fills the rest from it', async () => {
    // The page's own read answers at once; the form's read is held.
    const held: ((entry: string) => void)[] = [];
    fakeCommands({
      get_connector_credentials: () =>
        callsOf('get_connector_credentials').length === 1 ? '{}' : new Promise<string>((resolve) => held.push(resolve)),
      test_connector_connection: () => 'connected',
    });
    renderSetupPage('/integrations/grafana');
    const host = (await screen.findByPlaceholderText('Enter grafana host')) as HTMLInputElement;
    fireEvent.change(host, { target: { value: 'https://typed.test' } });
    fireEvent.change(screen.getByPlaceholderText('Enter notes...'), { target: { value: 'typed notes' } });
    expect(held).toHaveLength(1);
    held[0](JSON.stringify({ host: 'https://saved.test', apiKey: 'glsa_saved', display_name: 'Saved name', notes: 'saved notes' }));
    await screen.findByDisplayValue('Saved name');
    expect(host.value).toBe('https://typed.test');
    expect((screen.getByPlaceholderText('Enter api key') as HTMLInputElement).value).toBe('glsa_saved');
    expect((screen.getByPlaceholderText('Enter notes...') as HTMLTextAreaElement).value).toBe('typed notes');

    fireEvent.click(screen.getByRole('button', { name: 'Test Connection' }));
    await screen.findByText('Connection Successful');
    expect(callsOf('test_connector_connection').map((args) => (args.credentials as Record<string, string>).host)).toEqual([
      'https://typed.test',
    ]);
  });

  it('spells out a display name that holds hidden or reordering characters, and keeps it editable', async () => {
    fakeCommands({ get_connector_credentials: credentialsFile({ grafana: { ...GRAFANA, display_name: 'Ops \u202EanafarG' } }) });
    renderSetupPage('/integrations/grafana/grafana');
    const field = (await screen.findByDisplayValue('Ops \u202EanafarG')) as HTMLInputElement;
    expect(screen.getByTestId('display-name-escaped').textContent).toBe(
      'Hidden or reordering characters, shown escaped: Ops \\u202EanafarG',
    );
    // A long name is spelled cut, as other shown names are, with the whole
    // text a click away; a selector after a letter is spelled too.
    const long = `prod\uFE0F${'x'.repeat(10_000)}`;
    fireEvent.change(field, { target: { value: long } });
    const spelled = screen.getByTestId('display-name-escaped');
    expect(spelled.textContent).toBe(`Hidden or reordering characters, shown escaped: prod\\uFE0F${'x'.repeat(109)}…Show all`);
    fireEvent.click(screen.getByRole('button', { name: 'Show all' }));
    expect(spelled.textContent).toBe(`Hidden or reordering characters, shown escaped: prod\\uFE0F${'x'.repeat(10_000)}Show less`);
    fireEvent.click(screen.getByRole('button', { name: 'Show less' }));
    expect(spelled.textContent?.length).toBeLessThan(200);

    fireEvent.change(field, { target: { value: 'Ops Grafana' } });
    expect(field.value).toBe('Ops Grafana');
    expect(screen.queryByTestId('display-name-escaped')).toBeNull();
  });

  it('shows an existing connector with tabs and masked, locked secrets, and updates through the dialog', async () => {
    fakeCommands({
      get_connector_credentials: credentialsFile({ grafana: GRAFANA }),
      test_connector_connection: () => "✅ grafana connection successful for 'GRAFANA'",
      save_connector_credentials: () => 'saved',
    });
    renderSetupPage('/integrations/grafana/grafana');
    expect(await screen.findByRole('tab', { name: 'Assets' })).toBeTruthy();
    const key = (await screen.findByDisplayValue('*****cdef')) as HTMLInputElement;
    expect(key.disabled).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: 'Update Credentials' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Test Connection' }));
    expect(alerts).toEqual(['Please enter credentials before testing the connection.']);
    const secret = within(dialog).getByPlaceholderText('Enter api key') as HTMLInputElement;
    expect(secret.type).toBe('password');
    fireEvent.change(secret, { target: { value: 'glsa_new_secret_9999' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Update' }));
    await waitFor(() => expect(pageReload.reload).toHaveBeenCalled());
    expect(callsOf('test_connector_connection')[0]).toMatchObject({ connectorName: 'Ops Grafana', credentials: { host: '', apiKey: 'glsa_new_secret_9999' } });
    expect(callsOf('save_connector_credentials')[0].credentials).toMatchObject({
      host: '',
      apiKey: 'glsa_new_secret_9999',
      created_at: GRAFANA.created_at,
      created_by: GRAFANA.created_by,
    });
  });

  it('lists the Kubernetes contexts with the current one chosen, and switches to the choice on save', async () => {
    fakeCommands({
      get_connector_credentials: () => '{}',
      get_all_kubernetes_contexts: () => ({ success: true, contexts: ['dev', 'staging', 'prod'], current_context: 'staging', error: null }),
      switch_kubernetes_context: ({ context }) => ({ success: true, context, error: null }),
      test_connector_connection: () => "✅ kubernetes connection successful for 'KUBERNETES' (context: prod)",
      save_connector_credentials: () => 'saved',
    });
    renderSetupPage('/integrations/kubernetes');
    const group = await screen.findByRole('radiogroup', { name: 'Kubernetes contexts' });
    expect(within(group).getAllByRole('radio')).toHaveLength(3);
    await waitFor(() => expect((within(group).getByRole('radio', { name: /staging/ }) as HTMLInputElement).checked).toBe(true));
    expect(within(group).getByText('Current').closest('label')?.textContent).toContain('staging');
    fireEvent.click(within(group).getByRole('radio', { name: /prod/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Save Credentials' }));
    await waitFor(() => expect(pageReload.reload).toHaveBeenCalled());
    expect(callsOf('switch_kubernetes_context')).toEqual([{ context: 'prod' }]);
  });

  it('after a save the reloaded page says so and shows the configured, masked form', async () => {
    sessionStorage.setItem('morvane.connectorSaved', 'grafana');
    fakeCommands({ get_connector_credentials: credentialsFile({ grafana: GRAFANA }) });
    renderSetupPage('/integrations/grafana');
    expect(await screen.findByText('Credentials Saved')).toBeTruthy();
    expect(((await screen.findByDisplayValue('*****cdef')) as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Update Credentials' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Save Credentials' })).toBeNull();
    expect(sessionStorage.getItem('morvane.connectorSaved')).toBeNull();
  });

  it('tests the Kubernetes context chosen in the selector without switching to it', async () => {
    fakeCommands({
      get_connector_credentials: () => '{}',
      get_all_kubernetes_contexts: () => ({ success: true, contexts: ['dev', 'staging', 'prod'], current_context: 'staging', error: null }),
      switch_kubernetes_context: ({ context }) => ({ success: true, context, error: null }),
      test_connector_connection: () => "✅ kubernetes connection successful for 'KUBERNETES' (context: prod)",
    });
    renderSetupPage('/integrations/kubernetes');
    const group = await screen.findByRole('radiogroup', { name: 'Kubernetes contexts' });
    await waitFor(() => expect((within(group).getByRole('radio', { name: /staging/ }) as HTMLInputElement).checked).toBe(true));
    fireEvent.click(within(group).getByRole('radio', { name: /prod/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Test Connection' }));
    expect(await screen.findByText(/context: prod/)).toBeTruthy();
    expect(callsOf('test_connector_connection')[0].credentials).toMatchObject({ context: 'prod' });
    expect(callsOf('switch_kubernetes_context')).toEqual([]);
  });

  it.each([
    [{ success: true, contexts: [], current_context: null, error: null }, 'No Kubernetes contexts found. Is kubectl configured?'],
    [{ success: false, contexts: [], current_context: null, error: 'Kubeconfig file not found at ~/.kube/config' }, 'Kubeconfig file not found at ~/.kube/config'],
  ])('shows why no context can be chosen: %j', async (answer, message) => {
    fakeCommands({ get_connector_credentials: () => '{}', get_all_kubernetes_contexts: () => answer });
    renderSetupPage('/integrations/kubernetes');
    expect(await screen.findByText(message)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy();
  });
});

describe('the connectors page', () => {
  it('saves only the field values, and counts configured and connected cards', async () => {
    const file: Record<string, Record<string, unknown>> = { sentry: { authToken: 'tok', orgSlug: 'acme', display_name: 'Errors' } };
    fakeCommands({
      get_connector_credentials: credentialsFile(file),
      save_connector_credentials: ({ connectorType, credentials }) => {
        file[connectorType as string] = credentials as Record<string, unknown>;
        return 'saved';
      },
      test_connector_connection: ({ connectorType }) => {
        if (connectorType === 'grafana') return "✅ grafana connection successful for 'Grafana'";
        throw '❌ sentry connection failed: 401';
      },
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    renderWithProviders(<ConnectorsPage />, { path: '/connectors' });
    expect(screen.getAllByRole('listitem')).toHaveLength(11);
    await waitFor(() => expect(screen.getByTestId('count-configured').textContent).toBe('1'));
    expect(screen.getByTestId('count-total').textContent).toBe('11');

    const grafana = screen.getByTestId('connector-grafana');
    fireEvent.click(within(grafana).getByRole('button', { name: 'Configure' }));
    const dialog = await screen.findByRole('dialog', { name: 'Configure Grafana Credentials' });
    const save = within(dialog).getByRole('button', { name: 'Save Credentials' }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(within(dialog).getByPlaceholderText('https://your-instance.grafana.net'), { target: { value: 'https://g.test' } });
    fireEvent.change(within(dialog).getByPlaceholderText('Your Grafana API Key'), { target: { value: 'k' } });
    fireEvent.click(save);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(callsOf('save_connector_credentials')).toEqual([{ connectorType: 'grafana', credentials: { host: 'https://g.test', apiKey: 'k' } }]);
    expect(screen.getByTestId('count-configured').textContent).toBe('2');

    fireEvent.click(within(grafana).getByRole('button', { name: 'Test Connection' }));
    await within(grafana).findByText('Connection Successful');
    fireEvent.click(within(screen.getByTestId('connector-sentry')).getByRole('button', { name: 'Test Connection' }));
    await within(screen.getByTestId('connector-sentry')).findByText('Connection Failed');
    expect(within(screen.getByTestId('connector-sentry')).getByText('Failed')).toBeTruthy();
    expect(screen.getByTestId('count-connected').textContent).toBe('1');
    expect(callsOf('test_connector_connection')[1]).toEqual({
      connectorType: 'sentry',
      connectorName: 'Sentry',
      credentials: { authToken: 'tok', orgSlug: 'acme', display_name: 'Errors' },
    });
  });
});

describe('the connectors page after a save', () => {
  /** Fills and saves Grafana's dialog. */
  async function saveGrafana() {
    fireEvent.click(within(screen.getByTestId('connector-grafana')).getByRole('button', { name: /Configure|Edit/ }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.change(within(dialog).getByPlaceholderText('https://your-instance.grafana.net'), { target: { value: 'https://g.test' } });
    fireEvent.change(within(dialog).getByPlaceholderText('Your Grafana API Key'), { target: { value: 'k' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save Credentials' }));
  }
  const reads = () => callsOf('get_connector_credentials').length;

  it('reads the cards again after a save, and neither marks nor reads again after a failed one', async () => {
    const file: Record<string, Record<string, unknown>> = {};
    let refuse = true;
    fakeCommands({
      get_connector_credentials: credentialsFile(file),
      save_connector_credentials: ({ connectorType, credentials }) => {
        if (refuse) throw 'disk full';
        // The shell keeps what it is given; the re-read shows the stored entry.
        file[connectorType as string] = { ...(credentials as Record<string, unknown>), apiKey: 'stored' };
        return 'saved';
      },
      test_connector_connection: ({ credentials }) => `tested with ${String((credentials as Record<string, unknown>).apiKey)}`,
    });
    renderWithProviders(<ConnectorsPage />, { path: '/connectors' });
    await waitFor(() => expect(reads()).toBe(11));
    expect(screen.getByTestId('count-configured').textContent).toBe('0');

    await saveGrafana();
    await waitFor(() => expect(alerts).toEqual(['Failed to save credentials: Command bridge call failed: disk full']));
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByTestId('count-configured').textContent).toBe('0');
    expect(reads()).toBe(11);

    refuse = false;
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Save Credentials' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(screen.getByTestId('count-configured').textContent).toBe('1');
    await waitFor(() => expect(reads()).toBe(22));
    // The card keeps the entry as read back, and tests with it.
    const grafana = screen.getByTestId('connector-grafana');
    fireEvent.click(within(grafana).getByRole('button', { name: 'Test Connection' }));
    await within(grafana).findByText('tested with stored');
  });

  it('reads the file again on every visit and forgets the test results of the last one', async () => {
    fakeCommands({
      get_connector_credentials: credentialsFile({ sentry: { authToken: 'tok', orgSlug: 'acme' } }),
      test_connector_connection: () => 'ok',
    });
    const { store, unmount } = renderWithProviders(<ConnectorsPage />, { path: '/connectors' });
    const sentry = () => screen.getByTestId('connector-sentry');
    fireEvent.click(await within(sentry()).findByRole('button', { name: 'Test Connection' }));
    await within(sentry()).findByText('Connection Successful');
    expect(screen.getByTestId('count-connected').textContent).toBe('1');
    unmount();

    renderWithProviders(<ConnectorsPage />, { path: '/connectors', store });
    await waitFor(() => expect(reads()).toBe(22));
    await within(sentry()).findByRole('button', { name: 'Test Connection' });
    expect(screen.getByTestId('count-connected').textContent).toBe('0');
    expect(within(sentry()).queryByText('Connection Successful')).toBeNull();
  });
});

describe('the Slack page', () => {
  it('lists the channels of the placeholder assets, and uninstalls through the placeholder', async () => {
    fakeCommands({});
    renderSetupPage('/integrations/slack/workspace-1');
    expect(await screen.findByRole('heading', { name: 'Slack Integration Setup' })).toBeTruthy();
    expect(await screen.findByText('#general')).toBeTruthy();
    expect(screen.getByText('#alerts')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Uninstall App from workspace' }));
    await waitFor(() => expect(alerts).toEqual(['Uninstalled successfully']));
  });
});
