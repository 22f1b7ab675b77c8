// Reading picked files, and turning a message's image entries into addresses an <img> can show.
import { FRESH, commandApi, commandResult } from '../app/commandApi';
import type { AppDispatch } from '../app/store';
import { mimeTypeForPath } from './validation';

export const UPLOAD_PREFIX = 'image_uploads/';

/** The file's bytes as base64 (no data-address prefix). Rejects with an Error whose text says what went wrong. */
export function readFileAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const result = reader.result;
      if (typeof result !== 'string') {
        reject(new Error('Invalid file read result'));
        return;
      }
      const comma = result.indexOf(',');
      // An empty file reads as a data address with nothing after the comma.
      if (!result.startsWith('data:') || comma < 0) {
        reject(new Error('Failed to extract base64 data from file'));
        return;
      }
      resolve(result.slice(comma + 1));
    };
    reader.onerror = () => reject(new Error('Failed to read file'));
    reader.readAsDataURL(file);
  });
}

export function base64ToBytes(base64: string): number[] {
  const text = atob(base64);
  const bytes = new Array<number>(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

/** The stored file's name as the image store's commands take it. */
export function withoutUploadPrefix(path: string): string {
  return path.startsWith(UPLOAD_PREFIX) ? path.slice(UPLOAD_PREFIX.length) : path;
}

// Stored images read back, kept for a while so that thumbnails and the
// viewer do not read the same file twice. Failed reads are not kept.
const CACHE_LIMIT = 24;
const readCache = new Map<string, Promise<string>>();

/** Reads a stored image's bytes as base64 through the shell. */
export type StoredImageReader = (path: string) => Promise<string>;

export function storedImageReader(dispatch: AppDispatch): StoredImageReader {
  return (path) => commandResult(dispatch(commandApi.endpoints.readImageFile.initiate(path, FRESH)));
}

function readStoredImage(path: string, read: StoredImageReader): Promise<string> {
  const cached = readCache.get(path);
  if (cached) {
    readCache.delete(path);
    readCache.set(path, cached);
    return cached;
  }
  const reading = read(path).then((base64: unknown) => {
    if (typeof base64 !== 'string') throw new Error('Unreadable image data');
    return `data:${mimeTypeForPath(path)};base64,${base64}`;
  });
  readCache.set(path, reading);
  reading.catch(() => {
    if (readCache.get(path) === reading) readCache.delete(path);
  });
  while (readCache.size > CACHE_LIMIT) readCache.delete(readCache.keys().next().value!);
  return reading;
}

/** Forgets every stored image read so far. */
export function clearStoredImageCache() {
  readCache.clear();
}

/**
 * The address to show for one image of a message: its inline base64 data when
 * the message has it, else the stored file read back through the shell, else
 * the entry itself (a web or data address). Null when there is nothing to show.
 */
export async function resolveImageSource(
  path: string | undefined,
  base64: string | undefined,
  read: StoredImageReader,
): Promise<string | null> {
  if (base64) return `data:image/jpeg;base64,${base64}`;
  if (!path) return null;
  if (path.startsWith(UPLOAD_PREFIX) || (!path.startsWith('http') && !path.startsWith('data:'))) {
    return readStoredImage(path, read);
  }
  return path;
}
