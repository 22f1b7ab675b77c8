// Image attachments shared by the chat surfaces: the upload hook, the
// attachment menu, the row of previews, and the thumbnails and viewer of sent
// messages' images.
export {
  useLocalImageUpload,
  type ImageUploadItem,
  type ImageUploadOptions,
  type LocalImageUpload,
} from './useLocalImageUpload';
export { AttachmentMenu } from './AttachmentMenu';
export { UploadPreviewRow } from './UploadPreviewRow';
export { MessageImageThumbnails } from './MessageImageThumbnails';
export { ImageLightbox, type ImageLightboxProps } from './ImageLightbox';
export { useResolvedImage, type ResolvedImage } from './useResolvedImage';
export { resolveImageSource, readFileAsBase64, UPLOAD_PREFIX } from './imageData';
export {
  ACCEPTED_IMAGE_TYPES,
  DEFAULT_MAX_FILES,
  DEFAULT_MAX_FILE_SIZE,
  IMAGE_EXTENSIONS,
  REFUSED_EXTENSIONS,
  countLimitError,
  mimeTypeForPath,
  validateImageFile,
} from './validation';
