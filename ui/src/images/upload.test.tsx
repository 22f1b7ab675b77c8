import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TooltipProvider } from '../kit';
import { invoke } from '../platform';
import { renderHookWithProviders } from '../test/render';
import { AttachmentMenu } from './AttachmentMenu';
import { UploadPreviewRow } from './UploadPreviewRow';
import { useLocalImageUpload, type ImageUploadItem, type ImageUploadOptions } from './useLocalImageUpload';
import { deferred } from '../test/deferred';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));
const invokeMock = vi.mocked(invoke);

const PNG_BYTES = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const png = (name = 'shot.png') => new File([new Uint8Array(PNG_BYTES)], name, { type: 'image/png' });
const STORED_NAME = /^\d+-[0-9a-z]{6}\.png$/;

let created: string[];
let revoked: string[];

beforeEach(() => {
  created = [];
  revoked = [];
  URL.createObjectURL = vi.fn(() => {
    const url = `blob:preview-${created.length}`;
    created.push(url);
    return url;
  });
  URL.revokeObjectURL = vi.fn((url: string) => void revoked.push(url));
  invokeMock.mockReset();
});

/** The hook, with every rendered state of the first item recorded. */
function renderUpload(options: ImageUploadOptions = {}) {
  const seen: Array<[ImageUploadItem['uploadStatus'], number]> = [];
  const view = renderHookWithProviders(() => {
    const upload = useLocalImageUpload(options);
    const first = upload.items[0];
    const last = seen.at(-1);
    if (first && (!last || last[0] !== first.uploadStatus || last[1] !== first.uploadProgress)) {
      seen.push([first.uploadStatus, first.uploadProgress]);
    }
    return upload;
  });
  return { ...view, seen, hook: () => view.result.current };
}

describe('useLocalImageUpload', () => {
  it('reads, stores through save_image_file and reports progress up to 100', async () => {
    const save = deferred<string>();
    invokeMock.mockReturnValueOnce(save.promise);
    const onUploadComplete = vi.fn();
    const { hook, seen } = renderUpload({ onUploadComplete });

    let finished!: Promise<ImageUploadItem[]>;
    act(() => {
      finished = hook().uploadImages([png()]);
    });
    expect(hook().isUploading).toBe(true);
    expect(hook().items[0]).toMatchObject({ uploadStatus: 'pending', uploadProgress: 0, previewUrl: 'blob:preview-0' });

    // The save is asked for right after the 60 % step is set; the render that
    // shows that step may come a moment later.
    await waitFor(() => expect(invokeMock).toHaveBeenCalled());
    await waitFor(() => expect(hook().items[0]).toMatchObject({ uploadStatus: 'uploading', uploadProgress: 60 }));
    const [command, args] = invokeMock.mock.calls[0] as [string, { path: string; data: number[] }];
    expect(command).toBe('save_image_file');
    expect(args.path).toMatch(STORED_NAME);
    expect(args.data).toEqual(PNG_BYTES);

    await act(async () => {
      save.resolve(`image_uploads/${args.path}`);
      await finished;
    });
    const base64 = btoa(String.fromCharCode(...PNG_BYTES));
    expect(hook().items[0]).toMatchObject({
      uploadStatus: 'success',
      uploadProgress: 100,
      localPath: `image_uploads/${args.path}`,
      base64Data: base64,
    });
    expect(hook().isUploading).toBe(false);
    expect(await finished).toEqual([hook().items[0]]);
    expect(onUploadComplete).toHaveBeenCalledWith([hook().items[0]]);
    // Steps batched into one render may be skipped, but never taken out of order.
    const progress = seen.map(([, p]) => p);
    expect(progress[0]).toBe(0);
    expect(progress.at(-1)).toBe(100);
    expect(progress).toEqual([...progress].sort((a, b) => a - b));
    expect(progress.every((p) => [0, 10, 30, 60, 100].includes(p))).toBe(true);
  });

  it('a failed save still succeeds, with the image only as base64', async () => {
    invokeMock.mockRejectedValueOnce('Failed to write image file: disk full');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const onUploadError = vi.fn();
    const { hook } = renderUpload({ onUploadError });
    await act(() => hook().uploadImages([png()]));
    const [item] = hook().items;
    expect(item).toMatchObject({ uploadStatus: 'success', uploadProgress: 100 });
    expect(item.localPath).toBeUndefined();
    expect(item.base64Data).toBeTruthy();
    expect(onUploadError).not.toHaveBeenCalled();

    // Nothing was stored, so removing it deletes nothing.
    act(() => hook().removeImage(item.id));
    expect(invokeMock).toHaveBeenCalledTimes(1);
    expect(revoked).toEqual(['blob:preview-0']);
  });

  it('a file that cannot be read ends in error, is reported, and can be retried', async () => {
    const read = vi.spyOn(FileReader.prototype, 'readAsDataURL').mockImplementation(function (this: FileReader) {
      queueMicrotask(() => this.onerror?.(new ProgressEvent('error') as ProgressEvent<FileReader>));
    });
    invokeMock.mockResolvedValue('ok');
    const onUploadError = vi.fn();
    const onUploadComplete = vi.fn();
    const { hook } = renderUpload({ onUploadError, onUploadComplete });
    const file = png();

    let result: ImageUploadItem[] = [];
    await act(async () => {
      result = await hook().uploadImages([file, png('other.png')]);
    });
    expect(result).toEqual([]);
    expect(hook().items.map((i) => [i.uploadStatus, i.error])).toEqual([
      ['error', 'Failed to read file'],
      ['error', 'Failed to read file'],
    ]);
    expect(onUploadError).toHaveBeenCalledTimes(2);
    expect(onUploadError).toHaveBeenCalledWith(file, 'Failed to read file');
    expect(onUploadComplete).not.toHaveBeenCalled();
    expect(invokeMock).not.toHaveBeenCalled();

    read.mockRestore();
    await act(() => hook().retryUpload(hook().items[0].id));
    expect(hook().items[0]).toMatchObject({ uploadStatus: 'success', uploadProgress: 100, error: undefined });
    expect(hook().items[0].localPath).toMatch(/^image_uploads\/\d+-[0-9a-z]{6}\.png$/);
    expect(hook().items[1].uploadStatus).toBe('error');
  });

  it('retrying an item that has not failed does nothing', async () => {
    invokeMock.mockResolvedValue('ok');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { hook } = renderUpload();
    await act(() => hook().uploadImages([png()]));
    const before = hook().items[0];
    await act(() => hook().retryUpload(before.id));
    expect(hook().items[0]).toBe(before);
    expect(invokeMock).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalled();
  });

  it('counts the images already attached against the limit, and adds nothing when over', async () => {
    invokeMock.mockResolvedValue('ok');
    const { hook } = renderUpload({ maxFiles: 5 });
    await act(() => hook().uploadImages([png('1.png'), png('2.png'), png('3.png'), png('4.png')]));
    expect(hook().items).toHaveLength(4);

    await expect(hook().uploadImages([png('5.png'), png('6.png'), png('7.png')])).rejects.toThrow(
      'Maximum 5 images allowed. You currently have 4 image(s) and are trying to add 3 image(s) (total: 7). You can only add 1 more image(s).',
    );
    await act(() => hook().uploadImages([png('5.png')]));
    await expect(hook().uploadImages([png('6.png')])).rejects.toThrow(
      'Maximum 5 images allowed. Please remove some images before adding new ones.',
    );
    expect(hook().items).toHaveLength(5);
  });

  it('refuses the whole pick with one line per bad file, adding nothing', async () => {
    const { hook } = renderUpload({ maxFileSize: 10 * 1024 * 1024 });
    const big = new File([new Uint8Array(8)], 'big.png', { type: 'image/png' });
    Object.defineProperty(big, 'size', { value: 12 * 1024 * 1024 });
    await expect(
      hook().uploadImages([png(), new File(['x'], 'report.pdf', { type: 'image/png' }), big]),
    ).rejects.toThrow(
      'report.pdf: This file type is not allowed. Only image files are accepted.\n' +
        'big.png: File size 12.00MB exceeds the maximum allowed size of 10.00MB',
    );
    expect(hook().items).toEqual([]);
    expect(created).toEqual([]);
  });

  it('removing a stored image deletes its file; clearing keeps the files and releases every preview', async () => {
    invokeMock.mockResolvedValue('ok');
    const { hook, unmount } = renderUpload();
    await act(() => hook().uploadImages([png('a.png'), png('b.png'), png('c.png')]));
    const [a, b, c] = hook().items;

    act(() => hook().removeImage(a.id));
    expect(invokeMock).toHaveBeenLastCalledWith('delete_image_file', { path: a.localPath!.replace('image_uploads/', '') });
    expect(revoked).toEqual([a.previewUrl]);
    expect(hook().items.map((i) => i.id)).toEqual([b.id, c.id]);

    const calls = invokeMock.mock.calls.length;
    act(() => hook().clearAll());
    expect(hook().items).toEqual([]);
    expect(hook().isUploading).toBe(false);
    expect(invokeMock.mock.calls.length).toBe(calls);
    expect(revoked.sort()).toEqual([a.previewUrl, b.previewUrl, c.previewUrl].sort());

    await act(() => hook().uploadImages([png('d.png')]));
    unmount();
    expect(revoked).toContain('blob:preview-3');
  });

  it('an image removed while it is being stored is deleted once stored, and not reported as attached', async () => {
    const save = deferred<string>();
    invokeMock.mockReturnValueOnce(save.promise).mockResolvedValue('deleted');
    const onUploadComplete = vi.fn();
    const { hook } = renderUpload({ onUploadComplete });
    let finished!: Promise<ImageUploadItem[]>;
    act(() => {
      finished = hook().uploadImages([png()]);
    });
    await waitFor(() => expect(invokeMock).toHaveBeenCalledTimes(1));
    const { path } = invokeMock.mock.calls[0][1] as { path: string };
    act(() => hook().removeImage(hook().items[0].id));
    // Not stored yet: nothing to delete so far.
    expect(invokeMock).toHaveBeenCalledTimes(1);

    await act(async () => {
      save.resolve(`image_uploads/${path}`);
      expect(await finished).toEqual([]);
    });
    expect(invokeMock).toHaveBeenLastCalledWith('delete_image_file', { path });
    expect(hook().items).toEqual([]);
    expect(onUploadComplete).not.toHaveBeenCalled();
  });

  it('a failed delete is only logged', async () => {
    invokeMock.mockResolvedValueOnce('ok').mockRejectedValueOnce('Failed to delete image file: busy');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { hook } = renderUpload();
    await act(() => hook().uploadImages([png()]));
    act(() => hook().removeImage(hook().items[0].id));
    expect(hook().items).toEqual([]);
    await waitFor(() => expect(warn).toHaveBeenCalledWith(expect.stringContaining('Failed to delete image file: busy')));
  });
});

// ---------------------------------------------------------------------------

const item = (over: Partial<ImageUploadItem>): ImageUploadItem => ({
  id: over.id ?? 'i',
  file: png(`${over.id ?? 'i'}.png`),
  previewUrl: 'blob:x',
  uploadStatus: 'pending',
  uploadProgress: 0,
  ...over,
});

describe('UploadPreviewRow', () => {
  it('shows each state and wires remove and retry', () => {
    const onRemove = vi.fn();
    const onRetry = vi.fn();
    render(
      <UploadPreviewRow
        items={[
          item({ id: 'p' }),
          item({ id: 'u', uploadStatus: 'uploading', uploadProgress: 30 }),
          item({ id: 's', uploadStatus: 'success', uploadProgress: 100 }),
          item({ id: 'e', uploadStatus: 'error', error: 'Failed to read file' }),
        ]}
        onRemove={onRemove}
        onRetry={onRetry}
      />,
    );
    const rows = screen.getAllByRole('listitem');
    expect(rows.map((r) => r.dataset.status)).toEqual(['pending', 'uploading', 'success', 'error']);
    expect(rows[0].textContent).toContain('p.png');
    expect(rows[0].textContent).toContain('Preparing...');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('30');
    expect(rows[1].textContent).toContain('30%');
    expect(screen.getByRole('img', { name: 'Attached' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Retry upload' }));
    expect(onRetry).toHaveBeenCalledWith('e');
    const removes = screen.getAllByRole('button', { name: 'Remove image' });
    expect(removes).toHaveLength(4);
    fireEvent.click(removes[2]);
    expect(onRemove).toHaveBeenCalledWith('s');
  });

  it('shows nothing without items', () => {
    const { container } = render(<UploadPreviewRow items={[]} onRemove={vi.fn()} onRetry={vi.fn()} />);
    expect(container.innerHTML).toBe('');
  });
});

describe('AttachmentMenu', () => {
  afterEach(() => vi.useRealTimers());

  const openMenu = () =>
    fireEvent.pointerDown(screen.getByRole('button', { name: 'Attach file' }), { button: 0, ctrlKey: false, pointerType: 'mouse' });

  it('offers Images and a disabled Files that is coming soon; Images opens the picker', async () => {
    const onFiles = vi.fn();
    const click = vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    render(
      <TooltipProvider delayDuration={0}>
        <AttachmentMenu onFiles={onFiles} />
      </TooltipProvider>,
    );
    const input = screen.getByTestId('image-file-input') as HTMLInputElement;
    expect(input.multiple).toBe(true);
    expect(input.accept).toContain('.png');
    expect(input.accept).toContain('image/svg+xml');

    openMenu();
    const files = await screen.findByRole('menuitem', { name: 'Files' });
    expect(files.getAttribute('aria-disabled')).toBe('true');
    fireEvent.pointerMove(screen.getByTestId('attach-files-item'), { pointerType: 'mouse' });
    expect((await screen.findByRole('tooltip')).textContent).toBe('Coming soon');

    fireEvent.click(screen.getByRole('menuitem', { name: 'Images' }));
    await waitFor(() => expect(click).toHaveBeenCalledTimes(1));

    const picked = [png('a.png'), png('b.png')];
    fireEvent.change(input, { target: { files: picked } });
    expect(onFiles).toHaveBeenCalledWith(picked);
  });

  it('cannot be opened while disabled', () => {
    render(
      <TooltipProvider>
        <AttachmentMenu onFiles={vi.fn()} disabled />
      </TooltipProvider>,
    );
    expect(screen.getByRole('button', { name: 'Attach file' }).hasAttribute('disabled')).toBe(true);
    openMenu();
    expect(screen.queryByRole('menuitem')).toBeNull();
  });
});
