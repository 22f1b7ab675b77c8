// Writes the images the interface serves under /integrations/ (the table in
// connector-images.mjs) and /Icon.png (from public/Icon.svg) into public/.
// An .svg is written as text; a .png or .webp is rasterised from the same
// tile with rsvg-convert (and cwebp). A file whose source is unchanged since
// the last run is left alone.
//
//   node scripts/generate-images.mjs [publicDir]
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { connectorImages, palette } from './connector-images.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const TILE = 128;

const escapeXml = (text) => text.replace(/[<>&'"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' })[c]);

/** One tile: the initials, centred, on a rounded square of the colour. */
export function tileSvg(initials, colorName) {
  const fill = palette[colorName];
  if (!fill) throw new Error(`no colour named ${colorName}`);
  const size = initials.length > 2 ? 40 : 52;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${TILE} ${TILE}" width="${TILE}" height="${TILE}">
  <rect width="${TILE}" height="${TILE}" rx="24" fill="${fill}"/>
  <text x="50%" y="50%" dy="0.35em" text-anchor="middle" font-family="DejaVu Sans, Arial, sans-serif" font-weight="bold" font-size="${size}" fill="#ffffff">${escapeXml(initials)}</text>
</svg>
`;
}

function writeAtomically(target, data) {
  const temporary = `${target}.${process.pid}.tmp`;
  writeFileSync(temporary, data);
  renameSync(temporary, target);
}

/** Renders one svg text into target, in the format its extension names. */
function render(svg, target, scratch, width) {
  const source = join(scratch, 'tile.svg');
  writeFileSync(source, svg);
  const png = join(scratch, 'tile.png');
  execFileSync('rsvg-convert', ['-w', String(width), '-h', String(width), '-f', 'png', '-o', png, source], { stdio: 'pipe' });
  if (target.endsWith('.png')) {
    writeAtomically(target, readFileSync(png));
  } else if (target.endsWith('.webp')) {
    const webp = join(scratch, 'tile.webp');
    execFileSync('cwebp', ['-quiet', '-lossless', png, '-o', webp], { stdio: 'pipe' });
    writeAtomically(target, readFileSync(webp));
  } else {
    throw new Error(`no raster format for ${target}`);
  }
}

/** The files to write: path under publicDir → {svg, width}. */
export function imageSources(publicDir) {
  const sources = { 'Icon.png': { svg: readFileSync(join(publicDir, 'Icon.svg'), 'utf8'), width: 256 } };
  for (const [file, [initials, colour]] of Object.entries(connectorImages)) {
    sources[`integrations/${file}`] = { svg: tileSvg(initials, colour), width: TILE };
  }
  return sources;
}

export function generateImages(publicDir = join(uiDir, 'public'), stateFile = join(uiDir, '.generated/images.json')) {
  let state = {};
  try {
    state = JSON.parse(readFileSync(stateFile, 'utf8'));
  } catch {
    // First run.
  }
  const next = {};
  const scratch = mkdtempSync(join(tmpdir(), 'morvane-images-'));
  try {
    mkdirSync(join(publicDir, 'integrations'), { recursive: true });
    for (const [path, { svg, width }] of Object.entries(imageSources(publicDir))) {
      const target = join(publicDir, path);
      const digest = createHash('sha256').update(`${width}\n${svg}`).digest('hex');
      next[path] = digest;
      if (state[path] === digest && existsSync(target)) continue;
      if (target.endsWith('.svg')) writeAtomically(target, svg);
      else render(svg, target, scratch, width);
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
  mkdirSync(dirname(stateFile), { recursive: true });
  writeAtomically(stateFile, `${JSON.stringify(next, null, 1)}\n`);
  return next;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    generateImages(process.argv[2] ? resolve(process.argv[2]) : undefined);
  } catch (error) {
    console.error(`generate-images: ${error instanceof Error ? error.message : String(error)}`);
    process.exit(1);
  }
}
