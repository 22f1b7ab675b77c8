// Reports the gzip size of what the interface loads first (the entry script,
// its preloaded chunks and the stylesheet) and of the chunks it loads only on
// demand. Run after a build: `npm run build && npm run bundle-report [dist]`.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = process.argv[2] ?? 'dist';
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const firstLoad = new Set(
  [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((match) => match[1]),
);

const gz = (file) => gzipSync(readFileSync(join(dist, file)), { level: 9 }).length;
const kb = (bytes) => `${(bytes / 1024).toFixed(1)} kB`;

const rows = readdirSync(join(dist, 'assets'))
  .filter((name) => /\.(js|css)$/.test(name))
  .map((name) => `assets/${name}`)
  .map((file) => ({ file, gzip: gz(file), first: firstLoad.has(file) }));

let total = 0;
console.log('First load (gzip):');
for (const row of rows.filter((r) => r.first)) {
  total += row.gzip;
  console.log(`  ${row.file.padEnd(48)} ${kb(row.gzip)}`);
}
console.log(`  ${'total'.padEnd(48)} ${kb(total)}`);
console.log('On demand (gzip):');
for (const row of rows.filter((r) => !r.first)) console.log(`  ${row.file.padEnd(48)} ${kb(row.gzip)}`);
