// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { ACCEPTED_IMAGE_TYPES, countLimitError, fileProblems, mimeTypeForPath, storedFileName, validateImageFile } from './validation';

const MIB = 1024 * 1024;
const ACCEPTED = ACCEPTED_IMAGE_TYPES.join(', ');
const KINDS = 'Only image files (JPEG, PNG, GIF, WebP, BMP, SVG, TIFF, ICO, APNG) are allowed.';

describe('validateImageFile', () => {
  it.each([
    { name: 'shot.png', type: 'image/png', size: 10 * MIB, expected: null },
    { name: 'SHOT.JPEG', type: 'image/jpeg', size: 1, expected: null },
    { name: 'icon.ico', type: 'image/vnd.microsoft.icon', size: 1, expected: null },
    { name: 'anim.apng', type: 'image/apng', size: 1, expected: null },
    {
      name: 'big.png',
      type: 'image/png',
      size: 12 * MIB,
      expected: 'File size 12.00MB exceeds the maximum allowed size of 10.00MB',
    },
    {
      name: 'just-over.png',
      type: 'image/png',
      size: 10 * MIB + 1,
      expected: 'File size 10.00MB exceeds the maximum allowed size of 10.00MB',
    },
    { name: 'notes.md', type: 'text/markdown', size: 1, expected: `File "notes.md" is not recognized as an image file. ${KINDS}` },
    { name: 'blob', type: '', size: 1, expected: `File "blob" is not recognized as an image file. ${KINDS}` },
    { name: 'photo.jpg', type: 'image/heic', size: 1, expected: `File type image/heic is not supported. Please use: ${ACCEPTED}` },
    {
      name: 'photo.jpg',
      type: '',
      size: 1,
      expected: `File "photo.jpg" has an unsupported MIME type (unknown). Please use: ${ACCEPTED}`,
    },
    {
      name: 'photo.jpg',
      type: 'application/octet-stream',
      size: 1,
      expected: `File "photo.jpg" has an unsupported MIME type (application/octet-stream). Please use: ${ACCEPTED}`,
    },
    { name: 'photo.heic', type: 'image/heic', size: 1, expected: `File "photo.heic" has an invalid extension. ${KINDS}` },
  ])('$name ($type, $size bytes)', ({ name, type, size, expected }) => {
    expect(validateImageFile({ name, type, size })).toBe(expected);
  });

  it('applies the limit and list it is given', () => {
    expect(validateImageFile({ name: 'a.png', type: 'image/png', size: 2 * MIB }, 1.5 * MIB)).toBe(
      'File size 2.00MB exceeds the maximum allowed size of 1.50MB',
    );
    expect(validateImageFile({ name: 'a.gif', type: 'image/gif', size: 1 }, MIB, ['image/png'])).toBe(
      'File type image/gif is not supported. Please use: image/png',
    );
  });
});

describe('fileProblems', () => {
  it('refuses listed extensions first, whatever the MIME type says, and reports every file', () => {
    const problems = fileProblems(
      [
        { name: 'report.pdf', type: 'image/png', size: 1 },
        { name: 'ok.png', type: 'image/png', size: 1 },
        { name: 'Secrets.PEM', type: '', size: 20 * MIB },
        { name: 'big.gif', type: 'image/gif', size: 11 * MIB },
      ],
      10 * MIB,
      [...ACCEPTED_IMAGE_TYPES],
    );
    expect(problems).toEqual([
      'report.pdf: This file type is not allowed. Only image files are accepted.',
      'Secrets.PEM: This file type is not allowed. Only image files are accepted.',
      'big.gif: File size 11.00MB exceeds the maximum allowed size of 10.00MB',
    ]);
  });
});

describe('countLimitError', () => {
  it.each([
    { attached: 0, adding: 5, expected: null },
    { attached: 2, adding: 3, expected: null },
    {
      attached: 4,
      adding: 3,
      expected:
        'Maximum 5 images allowed. You currently have 4 image(s) and are trying to add 3 image(s) (total: 7). You can only add 1 more image(s).',
    },
    {
      attached: 0,
      adding: 6,
      expected:
        'Maximum 5 images allowed. You currently have 0 image(s) and are trying to add 6 image(s) (total: 6). You can only add 5 more image(s).',
    },
    { attached: 5, adding: 1, expected: 'Maximum 5 images allowed. Please remove some images before adding new ones.' },
  ])('$attached attached + $adding', ({ attached, adding, expected }) => {
    expect(countLimitError(attached, adding, 5)).toBe(expected);
  });
});

describe('stored names and types', () => {
  it('names a stored file by time, a random tag and the picked extension', () => {
    expect(storedFileName('Screen Shot.v2.PNG', 1700000000000)).toMatch(/^1700000000000-[0-9a-z]{6}\.PNG$/);
  });

  it.each([
    ['image_uploads/a.JPG', 'image/jpeg'],
    ['b.png', 'image/png'],
    ['c.svg', 'image/svg+xml'],
    ['d.tif', 'image/tiff'],
    ['e.ico', 'image/x-icon'],
    ['f.heic', 'image/jpeg'],
    ['noextension', 'image/jpeg'],
  ])('%s is shown as %s', (path, type) => {
    expect(mimeTypeForPath(path)).toBe(type);
  });
});
