import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createAppStore } from '../app/store';
import { invoke } from '../platform';
import { renderWithProviders as render } from '../test/render';
import { clearStoredImageCache, resolveImageSource, storedImageReader } from './imageData';
import { ImageLightbox } from './ImageLightbox';
import { MessageImageThumbnails } from './MessageImageThumbnails';

vi.mock('../platform', async (original) => (await import('../test/fakeShell')).fakePlatform(original));
const invokeMock = vi.mocked(invoke);

/** A fake image store: each stored path reads as base64 of its own name; "gone" paths are missing. */
function storeReads() {
  invokeMock.mockImplementation(async (cmd, args) => {
    const path = String((args as { path: string }).path);
    if (cmd !== 'read_image_file') throw new Error(`unexpected ${cmd}`);
    if (path.includes('gone')) throw `Image file not found: /data/${path}`;
    return btoa(path);
  });
}

beforeEach(() => {
  invokeMock.mockReset();
  clearStoredImageCache();
  storeReads();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('resolveImageSource', () => {
  const reader = (path: string) => storedImageReader(createAppStore().store.dispatch)(path);
  it.each([
    { name: 'inline data wins, as JPEG', path: 'image_uploads/a.png', base64: 'QUJD', src: 'data:image/jpeg;base64,QUJD', read: false },
    { name: 'a stored path', path: 'image_uploads/a.png', base64: undefined, src: `data:image/png;base64,${btoa('image_uploads/a.png')}`, read: true },
    { name: 'a bare file name', path: 'b.webp', base64: undefined, src: `data:image/webp;base64,${btoa('b.webp')}`, read: true },
    { name: 'an unknown extension', path: 'c.heic', base64: '', src: `data:image/jpeg;base64,${btoa('c.heic')}`, read: true },
    { name: 'a web address', path: 'https://example.com/x.png', base64: undefined, src: 'https://example.com/x.png', read: false },
    { name: 'a data address', path: 'data:image/gif;base64,R0lG', base64: undefined, src: 'data:image/gif;base64,R0lG', read: false },
    { name: 'nothing', path: undefined, base64: undefined, src: null, read: false },
  ])('$name', async ({ path, base64, src, read }) => {
    expect(await resolveImageSource(path, base64, reader)).toBe(src);
    expect(invokeMock.mock.calls.length > 0).toBe(read);
    if (read) expect(invokeMock).toHaveBeenCalledWith('read_image_file', { path });
  });

  it('reads a stored image once, but again after a failed read', async () => {
    await resolveImageSource('image_uploads/a.png', undefined, reader);
    await resolveImageSource('image_uploads/a.png', undefined, reader);
    expect(invokeMock).toHaveBeenCalledTimes(1);
    await expect(resolveImageSource('image_uploads/gone.png', undefined, reader)).rejects.toMatch(/^Image file not found/);
    await expect(resolveImageSource('image_uploads/gone.png', undefined, reader)).rejects.toMatch(/^Image file not found/);
    expect(invokeMock).toHaveBeenCalledTimes(3);
  });
});

const sevenPaths = Array.from({ length: 7 }, (_, i) => `image_uploads/${i + 1}.png`);
const counter = () => screen.getByTestId('lightbox-counter').textContent;
const viewerImage = () => within(screen.getByRole('dialog')).getByRole('img', { name: /^Image \d+ of \d+$/ });

describe('MessageImageThumbnails', () => {
  it('shows five thumbnails and "+2", which opens the viewer at the sixth image; arrows wrap', async () => {
    render(<MessageImageThumbnails paths={sevenPaths} />);
    await waitFor(() => expect(screen.getAllByRole('img', { name: /^Image \d$/ })).toHaveLength(5));
    expect(screen.getAllByRole('button', { name: /^View image/ })).toHaveLength(5);
    expect(screen.getAllByText('View')).toHaveLength(5);

    const more = screen.getByRole('button', { name: 'View 2 more images' });
    expect(more.textContent).toBe('+2');
    fireEvent.click(more);
    await waitFor(() => expect(viewerImage().getAttribute('alt')).toBe('Image 6 of 7'));
    expect(viewerImage().getAttribute('src')).toBe(`data:image/png;base64,${btoa('image_uploads/6.png')}`);
    expect(counter()).toBe('6 / 7');

    const dialog = screen.getByRole('dialog');
    fireEvent.keyDown(dialog, { key: 'ArrowRight' });
    fireEvent.keyDown(dialog, { key: 'ArrowRight' });
    expect(counter()).toBe('1 / 7');
    fireEvent.keyDown(dialog, { key: 'ArrowLeft' });
    expect(counter()).toBe('7 / 7');
    fireEvent.click(screen.getByRole('button', { name: 'Next image' }));
    expect(counter()).toBe('1 / 7');
    fireEvent.click(screen.getByRole('button', { name: 'Show image 4' }));
    expect(counter()).toBe('4 / 7');

    fireEvent.keyDown(dialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('marks a thumbnail whose file is gone, and one with nothing to show', async () => {
    render(<MessageImageThumbnails paths={['image_uploads/gone.png', '']} base64Data={[]} />);
    expect(screen.getAllByRole('status', { name: 'Loading image' }).length).toBeGreaterThan(0);
    await screen.findByText('Error');
    expect(screen.getByText('No image')).toBeTruthy();
  });
});

describe('ImageLightbox', () => {
  it('says it is loading until the image loads, and why when it cannot be read', async () => {
    const onClose = vi.fn();
    const { rerender } = render(<ImageLightbox paths={['image_uploads/a.png']} open onClose={onClose} />);
    await waitFor(() => expect(viewerImage()).toBeTruthy());
    expect(screen.getByText('Loading image...')).toBeTruthy();
    // The image may get its address once more while it is read; each address loads anew.
    await waitFor(() => {
      fireEvent.load(viewerImage());
      expect(screen.queryByText('Loading image...')).toBeNull();
    });
    // One image: no stepping, no counter, no strip.
    expect(screen.queryByRole('button', { name: 'Next image' })).toBeNull();
    expect(counter()).toBe('');

    rerender(<ImageLightbox paths={['image_uploads/gone.png']} open onClose={onClose} />);
    await screen.findByText('Failed to load image');
    expect(screen.getByText('The image file may have been deleted or moved.')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a broken image in the strip says "Error"; the strip is left out beyond ten images', async () => {
    const { unmount } = render(<ImageLightbox paths={['image_uploads/a.png', 'image_uploads/gone.png']} open onClose={vi.fn()} />);
    const strip = await screen.findByRole('button', { name: 'Show image 2' });
    await waitFor(() => expect(strip.textContent).toBe('Error'));
    unmount();

    render(<ImageLightbox paths={Array.from({ length: 11 }, (_, i) => `image_uploads/${i}.png`)} open onClose={vi.fn()} />);
    await waitFor(() => expect(viewerImage()).toBeTruthy());
    expect(counter()).toBe('1 / 11');
    expect(screen.queryByRole('button', { name: /^Show image/ })).toBeNull();
  });

  it('closes on a click outside the image, not on the image', async () => {
    const onClose = vi.fn();
    render(<ImageLightbox paths={['image_uploads/a.png']} open onClose={onClose} />);
    await waitFor(() => expect(viewerImage()).toBeTruthy());
    fireEvent.click(viewerImage());
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(viewerImage().parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
