import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeAssetTable, type FakeAssetRow } from '../test/fakeAssetTable';
import { callsOf, fakeCommands } from '../test/fakeShell';
import { renderWithProviders } from '../test/render';
import { fetchMemoryStructure } from './memoryStructure';
import { MemoryExplorerPage } from './MemoryExplorerPage';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));

type Seed = Partial<FakeAssetRow> & Pick<FakeAssetRow, 'connector_type' | 'model_type' | 'model_uid'>;

const seed = (count: number, model_type: number, prefix: string, connector_type = 47): Seed[] =>
  Array.from({ length: count }, (_, i) => ({
    connector_type,
    model_type,
    model_uid: `${prefix}-${i}`,
    metadata: JSON.stringify({ name: `${prefix} ${i}` }),
  }));

function storeRows(rows: Seed[]) {
  const table = fakeAssetTable(rows);
  fakeCommands(table.handlers);
  return table;
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('the memory structure', () => {
  it('counts the root folders in one grouped query, largest first, unmapped kinds under Other', async () => {
    storeRows([
      ...seed(3, 6001, 'ns'),
      ...seed(5, 202, 'log-group', 6),
      ...seed(1, 6003, 'deploy'),
      ...seed(2, 302, 'dash', 28),
      { connector_type: 28, model_type: 302, model_uid: 'old', is_active: 0 },
    ]);
    const root = await fetchMemoryStructure([]);
    expect(root).toMatchObject({ name: 'Memory', path: [], count: 11, hasMore: false, offset: 0, limit: 20 });
    expect(root.children!.map((folder) => [folder.name, folder.path, folder.count])).toEqual([
      ['Other', ['other'], 5],
      ['Infrastructure Components', ['infra_component'], 4],
      ['Dashboards', ['dashboard'], 2],
    ]);
    expect(callsOf('plugin:sql|select')).toHaveLength(1);
    expect(console.log).toHaveBeenCalledWith('📊 [Memory Structure] Total: 11, Mapped: 6, Unmapped: 5');
  });

  it('names the assets of a folder, newest first', async () => {
    const table = storeRows([
      { connector_type: 28, model_type: 302, model_uid: 'by-dashboard', metadata: '{"dashboard":{"title":"Checkout","description":"p99 of checkout"}}' },
      { connector_type: 40, model_type: 110, model_uid: 'by-service', metadata: '{"service":{"serviceName":"cart"},"summary":"the cart"}' },
      { connector_type: 28, model_type: 302, model_uid: 'by-inner', metadata: '{"metadata":{"name":"inner"}}' },
      { connector_type: 28, model_type: 302, model_uid: 'by-uid', metadata: 'not json' },
      { connector_type: 28, model_type: 302, model_uid: 'by-title', metadata: '{"title":"Latency","name":""}' },
    ]);
    const dashboards = await fetchMemoryStructure(['Dashboards']);
    expect(dashboards).toMatchObject({ name: 'Dashboards', path: ['dashboard'], count: 4, hasMore: false });
    expect(dashboards.children!.map((file) => [file.name, file.path, file.document?.description])).toEqual([
      ['Latency', ['dashboard', '5'], undefined],
      ['by-uid', ['dashboard', '4'], undefined],
      ['inner', ['dashboard', '3'], undefined],
      ['Checkout', ['dashboard', '1'], 'p99 of checkout'],
    ]);
    expect(dashboards.children![1].document?.metadata).toEqual({});

    const services = await fetchMemoryStructure(['service']);
    expect(services.children![0].document).toEqual({
      doc_type: 'service',
      name: 'cart',
      description: 'the cart',
      connector_type: 40,
      model_type: 110,
      model_uid: 'by-service',
      metadata: { service: { serviceName: 'cart' }, summary: 'the cart' },
    });
    expect(table.rows).toHaveLength(5);
  });

  it('lists Other with each model type named, and answers deeper paths and unknown folders with empty nodes', async () => {
    storeRows([
      { connector_type: 6, model_type: 202, model_uid: '/aws/lambda/checkout', metadata: '{"logGroupName":"/aws/lambda/checkout"}' },
      { connector_type: 6, model_type: 0, model_uid: 'i-0abc', metadata: '{"name":"web-1"}' },
      { connector_type: 28, model_type: 305, model_uid: 'b7e1c2d4', metadata: '{"uid":"b7e1c2d4","title":"CheckoutErrorRatioHigh"}' },
      ...seed(2, 6001, 'ns'),
    ]);
    const other = await fetchMemoryStructure(['other']);
    expect(other).toMatchObject({ name: 'Other', path: ['other'], count: 3, hasMore: false });
    // Named by the record's title where it has one, and its kind in words.
    expect(other.children!.map((file) => file.name).sort()).toEqual([
      '/aws/lambda/checkout (Cloudwatch Log Group)',
      'CheckoutErrorRatioHigh (Grafana Alert Rule)',
      'web-1 (Unknown)',
    ]);

    expect(await fetchMemoryStructure(['infra_component', '3'])).toEqual({
      type: 'folder',
      name: 'Invalid path',
      path: ['infra_component', '3'],
      count: 0,
      children: [],
      hasMore: false,
    });
    expect(await fetchMemoryStructure(['playbooks'])).toMatchObject({ name: 'Playbooks', count: 0, children: [], hasMore: false });
  });
});

describe('the Memory Explorer page', () => {
  it('opens a folder of 45 and loads more: 20, then 40, then 45', async () => {
    storeRows([...seed(45, 6002, 'svc'), ...seed(1, 6001, 'ns')]);
    renderWithProviders(<MemoryExplorerPage />, { path: '/manage-memory' });
    expect(await screen.findByText('46 total records')).toBeTruthy();
    expect(screen.getByText('2 items')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /^Services/ }));

    const items = () => within(screen.getByRole('list', { name: 'Memory items' })).getAllByRole('button');
    await screen.findByRole('button', { name: 'Load more (20 / 45)' });
    expect(items()).toHaveLength(20);
    expect(items()[0].textContent).toBe('svc 44');
    fireEvent.click(screen.getByRole('button', { name: 'Load more (20 / 45)' }));
    await screen.findByRole('button', { name: 'Load more (40 / 45)' });
    expect(items()).toHaveLength(40);
    fireEvent.click(screen.getByRole('button', { name: 'Load more (40 / 45)' }));
    await waitFor(() => expect(items()).toHaveLength(45));
    expect(screen.queryByRole('button', { name: /Load more/ })).toBeNull();
    expect(new Set(items().map((item) => item.textContent)).size).toBe(45);
    expect(screen.getByText('45 items')).toBeTruthy();

    // The breadcrumb goes back to the root.
    fireEvent.click(screen.getByRole('button', { name: 'memory' }));
    await screen.findByRole('button', { name: /^Infrastructure Components/ });
  });

  it('shows a record as JSON text, never as markup', async () => {
    storeRows([
      {
        connector_type: 28,
        model_type: 302,
        model_uid: 'x',
        metadata: JSON.stringify({ title: '<img src=x onerror="alert(1)">', description: '<b>bold</b>' }),
      },
    ]);
    renderWithProviders(<MemoryExplorerPage />, { path: '/manage-memory' });
    fireEvent.click(await screen.findByRole('button', { name: /^Dashboards/ }));
    fireEvent.click(await screen.findByRole('button', { name: /<img src=x/ }));
    const dialog = await screen.findByRole('dialog');
    expect(dialog.querySelector('img, b')).toBeNull();
    const record = JSON.parse(within(dialog).getByTestId('memory-record').textContent!);
    expect(record).toMatchObject({ doc_type: 'dashboard', name: '<img src=x onerror="alert(1)">', description: '<b>bold</b>', model_uid: 'x' });
    expect(within(dialog).getByText('Full Record JSON')).toBeTruthy();
  });

  it('says how to fill an empty memory, and offers a retry when the first load fails', async () => {
    storeRows([]);
    const first = renderWithProviders(<MemoryExplorerPage />, { path: '/manage-memory' });
    expect(await screen.findByText('No document types found')).toBeTruthy();
    first.unmount();

    vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    const table = fakeAssetTable(seed(1, 6001, 'ns'));
    fakeCommands({
      ...table.handlers,
      'plugin:sql|select': (args) => {
        if (fail) throw 'database is locked';
        return table.handlers['plugin:sql|select'](args);
      },
    });
    renderWithProviders(<MemoryExplorerPage />, { path: '/manage-memory' });
    expect(await screen.findByText('No Memory Records Found')).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('1 total records')).toBeTruthy();
  });
});
