// Images attached to the next message: checked, read, stored through the
// shell's image store and tracked one by one.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { UNTRACKED, commandApi, commandResult } from '../app/commandApi';
import { useAppDispatch } from '../app/hooks';
import { errorText } from '../platform';
import { base64ToBytes, readFileAsBase64, UPLOAD_PREFIX, withoutUploadPrefix } from './imageData';
import {
  ACCEPTED_IMAGE_TYPES,
  countLimitError,
  DEFAULT_MAX_FILES,
  DEFAULT_MAX_FILE_SIZE,
  fileProblems,
  storedFileName,
} from './validation';

export interface ImageUploadItem {
  id: string;
  file: File;
  /** In-page address of the file for previews; released when the item goes. */
  previewUrl: string;
  uploadStatus: 'pending' | 'uploading' | 'success' | 'error';
  /** 0, 10, 30, 60 or 100. */
  uploadProgress: number;
  /** "image_uploads/<name>" once the file is stored. */
  localPath?: string;
  /** The file's bytes as base64, once read. */
  base64Data?: string;
  error?: string;
}

export interface ImageUploadOptions {
  maxFiles?: number;
  maxFileSize?: number;
  acceptedTypes?: string[];
  onUploadComplete?: (items: ImageUploadItem[]) => void;
  onUploadError?: (file: File, error: string) => void;
}

export interface LocalImageUpload {
  items: ImageUploadItem[];
  isUploading: boolean;
  /** Attaches the files; rejects with the reason when any cannot be attached, adding none. */
  uploadImages: (files: File[]) => Promise<ImageUploadItem[]>;
  removeImage: (id: string) => void;
  retryUpload: (id: string) => Promise<void>;
  /** Drops every item; stored files stay, as the sent message refers to them. */
  clearAll: () => void;
}

/** Pause between showing the new items and starting to read them, so that they appear first. */
const START_DELAY_MS = 50;

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const newItemId = () => `${Date.now()}-${Math.random()}`;

export function useLocalImageUpload(options: ImageUploadOptions = {}): LocalImageUpload {
  const dispatch = useAppDispatch();
  const [items, setItems] = useState<ImageUploadItem[]>([]);
  const [isUploading, setIsUploading] = useState(false);
  // The latest list, for the operations that run across several renders.
  const itemsRef = useRef<ImageUploadItem[]>([]);
  const optionsRef = useRef(options);
  optionsRef.current = options;

  const commit = useCallback((next: ImageUploadItem[]) => {
    itemsRef.current = next;
    setItems(next);
  }, []);

  const patch = useCallback(
    (id: string, changes: Partial<ImageUploadItem>) => {
      if (!itemsRef.current.some((item) => item.id === id)) return;
      commit(itemsRef.current.map((item) => (item.id === id ? { ...item, ...changes } : item)));
    },
    [commit],
  );

  const current = (id: string) => itemsRef.current.find((item) => item.id === id);

  const deleteStored = useCallback(
    (localPath: string) =>
      commandResult(dispatch(commandApi.endpoints.deleteImageFile.initiate(withoutUploadPrefix(localPath), UNTRACKED))).catch(
        (err: unknown) => console.warn(`Could not delete stored image ${localPath}: ${errorText(err)}`),
      ),
    [dispatch],
  );

  /**
   * Reads and stores one item's file from progress 10 on; returns the item as
   * it ends, or null when it was removed meanwhile (its stored file is then
   * deleted again, as nothing refers to it).
   */
  const readAndStore = useCallback(
    async (id: string, file: File, steps: number[]): Promise<ImageUploadItem | null> => {
      for (const progress of steps) patch(id, { uploadStatus: 'uploading', uploadProgress: progress });
      const base64 = await readFileAsBase64(file);
      patch(id, { uploadProgress: 60 });
      const name = storedFileName(file.name);
      let localPath: string | undefined;
      try {
        await commandResult(
          dispatch(commandApi.endpoints.saveImageFile.initiate({ path: name, data: base64ToBytes(base64) }, UNTRACKED)),
        );
        localPath = UPLOAD_PREFIX + name;
      } catch (err) {
        // The image still goes with the message, as inline data.
        console.warn(`Could not store image ${file.name}: ${errorText(err)}`);
      }
      if (!current(id)) {
        if (localPath) void deleteStored(localPath);
        return null;
      }
      patch(id, { uploadStatus: 'success', uploadProgress: 100, localPath, base64Data: base64, error: undefined });
      return current(id)!;
    },
    [deleteStored, dispatch, patch],
  );

  const uploadImages = useCallback(
    async (files: File[]): Promise<ImageUploadItem[]> => {
      const {
        maxFiles = DEFAULT_MAX_FILES,
        maxFileSize = DEFAULT_MAX_FILE_SIZE,
        acceptedTypes = [...ACCEPTED_IMAGE_TYPES],
      } = optionsRef.current;
      const tooMany = countLimitError(itemsRef.current.length, files.length, maxFiles);
      if (tooMany) throw new Error(tooMany);
      const problems = fileProblems(files, maxFileSize, acceptedTypes);
      if (problems.length > 0) throw new Error(problems.join('\n'));
      if (files.length === 0) return [];

      setIsUploading(true);
      const added: ImageUploadItem[] = files.map((file) => ({
        id: newItemId(),
        file,
        previewUrl: URL.createObjectURL(file),
        uploadStatus: 'pending',
        uploadProgress: 0,
      }));
      commit([...itemsRef.current, ...added]);
      await pause(START_DELAY_MS);

      const results = await Promise.allSettled(
        added.map((item) =>
          readAndStore(item.id, item.file, [10, 30]).catch((err: unknown) => {
            const text = (err instanceof Error && err.message) || 'Upload failed';
            patch(item.id, { uploadStatus: 'error', error: text });
            throw new Error(text);
          }),
        ),
      );

      setIsUploading(false);
      const succeeded: ImageUploadItem[] = [];
      const { onUploadComplete, onUploadError } = optionsRef.current;
      results.forEach((result, i) => {
        if (result.status === 'fulfilled') {
          if (result.value) succeeded.push(result.value);
        }
        else onUploadError?.(added[i].file, (result.reason as Error).message);
      });
      if (succeeded.length > 0) onUploadComplete?.(succeeded);
      return succeeded;
    },
    [commit, patch, readAndStore],
  );

  const retryUpload = useCallback(
    async (id: string) => {
      const item = current(id);
      if (!item || item.uploadStatus !== 'error') {
        console.warn(`Only a failed image can be retried (${id})`);
        return;
      }
      patch(id, { uploadStatus: 'pending', uploadProgress: 0, error: undefined });
      try {
        await readAndStore(id, item.file, [10]);
      } catch (err) {
        patch(id, { uploadStatus: 'error', error: (err instanceof Error && err.message) || 'Retry failed' });
      }
    },
    [patch, readAndStore],
  );

  const removeImage = useCallback(
    (id: string) => {
      const item = current(id);
      if (!item) return;
      if (item.uploadStatus === 'success' && item.localPath) void deleteStored(item.localPath);
      URL.revokeObjectURL(item.previewUrl);
      commit(itemsRef.current.filter((other) => other.id !== id));
    },
    [commit, deleteStored],
  );

  const clearAll = useCallback(() => {
    for (const item of itemsRef.current) URL.revokeObjectURL(item.previewUrl);
    commit([]);
    setIsUploading(false);
  }, [commit]);

  // Preview addresses die with the page that made them.
  useEffect(
    () => () => {
      for (const item of itemsRef.current) URL.revokeObjectURL(item.previewUrl);
    },
    [],
  );

  return useMemo(
    () => ({ items, isUploading, uploadImages, removeImage, retryUpload, clearAll }),
    [items, isUploading, uploadImages, removeImage, retryUpload, clearAll],
  );
}
