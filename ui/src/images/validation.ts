// Which picked files may be attached to a message, and the texts that say why not.

export const DEFAULT_MAX_FILES = 5;
export const DEFAULT_MAX_FILE_SIZE = 10 * 1024 * 1024;
const MIB = 1024 * 1024;

export const IMAGE_EXTENSIONS = [
  '.jpg',
  '.jpeg',
  '.png',
  '.gif',
  '.webp',
  '.bmp',
  '.svg',
  '.tiff',
  '.tif',
  '.ico',
  '.apng',
] as const;

export const ACCEPTED_IMAGE_TYPES = [
  'image/jpeg',
  'image/jpg',
  'image/png',
  'image/gif',
  'image/webp',
  'image/bmp',
  'image/svg+xml',
  'image/tiff',
  'image/x-icon',
  'image/vnd.microsoft.icon',
  'image/apng',
] as const;

/** Kinds that are never attached, whatever MIME type the file claims. */
export const REFUSED_EXTENSIONS = [
  '.pdf',
  '.pem',
  '.key',
  '.txt',
  '.doc',
  '.docx',
  '.xls',
  '.xlsx',
  '.zip',
  '.tar',
  '.gz',
  '.json',
  '.xml',
  '.csv',
  '.log',
] as const;

/** The file picker's filter: the image extensions and MIME types. */
export const PICKER_ACCEPT = [...IMAGE_EXTENSIONS, ...ACCEPTED_IMAGE_TYPES].join(',');

const IMAGE_KINDS = 'Only image files (JPEG, PNG, GIF, WebP, BMP, SVG, TIFF, ICO, APNG) are allowed.';

const endsWithAny = (name: string, suffixes: readonly string[]) => {
  const lower = name.toLowerCase();
  return suffixes.some((suffix) => lower.endsWith(suffix));
};

export const hasRefusedExtension = (name: string) => endsWithAny(name, REFUSED_EXTENSIONS);

type FileFacts = Pick<File, 'name' | 'size' | 'type'>;

/** The reason a file cannot be attached, or null when it can. */
export function validateImageFile(
  file: FileFacts,
  maxFileSize: number = DEFAULT_MAX_FILE_SIZE,
  acceptedTypes: readonly string[] = ACCEPTED_IMAGE_TYPES,
): string | null {
  if (file.size > maxFileSize) {
    return `File size ${(file.size / MIB).toFixed(2)}MB exceeds the maximum allowed size of ${(maxFileSize / MIB).toFixed(2)}MB`;
  }
  const extOk = endsWithAny(file.name, IMAGE_EXTENSIONS);
  const typeOk = Boolean(file.type) && (file.type.startsWith('image/') || acceptedTypes.includes(file.type));
  const accepted = acceptedTypes.join(', ');

  if (!extOk && !typeOk) return `File "${file.name}" is not recognized as an image file. ${IMAGE_KINDS}`;
  if (extOk && typeOk) {
    return acceptedTypes.includes(file.type) ? null : `File type ${file.type} is not supported. Please use: ${accepted}`;
  }
  if (extOk) return `File "${file.name}" has an unsupported MIME type (${file.type || 'unknown'}). Please use: ${accepted}`;
  return `File "${file.name}" has an invalid extension. ${IMAGE_KINDS}`;
}

/** The text refusing to add `adding` files to `attached` ones, or null when they fit. */
export function countLimitError(attached: number, adding: number, maxFiles: number): string | null {
  if (attached + adding <= maxFiles) return null;
  const room = maxFiles - attached;
  if (room <= 0) return `Maximum ${maxFiles} images allowed. Please remove some images before adding new ones.`;
  return (
    `Maximum ${maxFiles} images allowed. You currently have ${attached} image(s) and are trying to add ${adding} ` +
    `image(s) (total: ${attached + adding}). You can only add ${room} more image(s).`
  );
}

/** One line per file that cannot be attached; empty when all can. */
export function fileProblems(files: readonly FileFacts[], maxFileSize: number, acceptedTypes: readonly string[]): string[] {
  const problems: string[] = [];
  for (const file of files) {
    if (hasRefusedExtension(file.name)) {
      problems.push(`${file.name}: This file type is not allowed. Only image files are accepted.`);
      continue;
    }
    const problem = validateImageFile(file, maxFileSize, acceptedTypes);
    if (problem) problems.push(`${file.name}: ${problem}`);
  }
  return problems;
}

const MIME_BY_EXTENSION: Record<string, string> = {
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  png: 'image/png',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  svg: 'image/svg+xml',
  tiff: 'image/tiff',
  tif: 'image/tiff',
  ico: 'image/x-icon',
  apng: 'image/apng',
};

/** The MIME type of a stored image, from its file name's extension (JPEG when unknown). */
export function mimeTypeForPath(path: string | undefined): string {
  const match = path?.match(/\.([^./\\]+)$/);
  return (match && MIME_BY_EXTENSION[match[1].toLowerCase()]) || 'image/jpeg';
}

/** A fresh name for storing a picked file: time, a random tag, and the picked file's extension. */
export function storedFileName(pickedName: string, now: number = Date.now()): string {
  const extension = pickedName.slice(pickedName.lastIndexOf('.') + 1);
  const tag = Math.random().toString(36).slice(2, 8).padEnd(6, '0');
  return `${now}-${tag}.${extension}`;
}
