// Stand-in for the image attachments: the shapes the chat surfaces build on.
// Attaching is not offered until the real pieces are in place.
import { useState } from 'react';

export interface ImageUploadItem {
  id: string;
  file: File;
  previewUrl: string;
  uploadStatus: 'pending' | 'uploading' | 'success' | 'error';
  uploadProgress: number;
  localPath?: string;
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

export function useLocalImageUpload(_options: ImageUploadOptions = {}) {
  const [items, setItems] = useState<ImageUploadItem[]>([]);
  return {
    items,
    isUploading: false,
    uploadImages: async (_files: File[]) => {},
    removeImage: (id: string) => setItems((current) => current.filter((item) => item.id !== id)),
    retryUpload: async (_id: string) => {},
    clearAll: () => setItems([]),
  };
}

/** "Attach file" menu; picked image files go to `onFiles`. */
export function AttachmentMenu(_props: { onFiles: (files: File[]) => void; disabled?: boolean }) {
  return null;
}

/** The row of previews of the images attached to the next message. */
export function UploadPreviewRow(_props: {
  items: ImageUploadItem[];
  onRemove: (id: string) => void;
  onRetry: (id: string) => void;
}) {
  return null;
}

/** Thumbnails of a sent message's stored images (paths under image_uploads/). */
export function MessageImageThumbnails(_props: { paths: string[]; base64Data?: string[] }) {
  return null;
}
