// Saving connector assets through the shell as the interface does it: the
// interface's asset store, built from its source, runs in a page of a served
// shell and writes over the SQL plugin into a fresh assets.db.
//
//   node bench/asset_save_bench.mjs <shell binary> [assets] [one-by-one assets]
//
// Prints the time to save `assets` new assets with saveConnectorAssets
// (chunks of 1,000 in a transaction each), to save them again (every row an
// update), and, for comparison, the rate of one upsertConnectorAsset call per
// asset over `one-by-one assets`.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchChromium, loadUiModule, signInWithTokenFile, startServedShell } from '../tests/e2e/lib.mjs';

const [bin, assetCount = '10000', singleCount = '1000'] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node bench/asset_save_bench.mjs <shell binary> [assets] [one-by-one assets]');
  process.exit(2);
}

const dir = mkdtempSync(join(tmpdir(), 'morvane-asset-save-bench-'));
let shell;
let browser;
try {
  const started = await startServedShell(bin, dir, { HOME: join(dir, 'home'), XDG_DATA_HOME: join(dir, 'xdg') });
  shell = started.shell;
  browser = await launchChromium();
  const context = await browser.newContext();
  await signInWithTokenFile(context, started.address, join(dir, 'token'));
  const page = await context.newPage();
  await page.goto(started.address);
  await loadUiModule(page, 'database/connectorAssets.ts', '__assetStore');

  // Each run makes its assets in the page (about 1 KB of metadata each) and times only the store's calls.
  const timed = (mode, count, prefix) =>
    page.evaluate(
      async ([mode, count, prefix]) => {
        const store = window.__assetStore;
        const assets = Array.from({ length: count }, (_, i) => ({
          connector_type: 28,
          model_type: 302,
          model_uid: `${prefix}-${i}`,
          metadata: {
            dashboard: {
              uid: `${prefix}-${i}`,
              title: `Service ${i} overview`,
              panels: Array.from({ length: 4 }, (_, p) => ({
                id: p,
                type: 'timeseries',
                title: `Panel ${p} of service ${i}`,
                targets: [{ expr: `histogram_quantile(0.99, rate(http_request_duration_seconds_bucket{service="svc-${i}"}[5m]))` }],
              })),
            },
          },
        }));
        const start = performance.now();
        if (mode === 'chunks') await store.saveConnectorAssets(assets);
        else for (const asset of assets) await store.upsertConnectorAsset(asset);
        return performance.now() - start;
      },
      [mode, count, prefix],
    );
  const report = (label, count, ms) =>
    console.log(`${label}: ${count} assets in ${ms.toFixed(0)} ms, ${Math.round((count / ms) * 1000)} rows/s`);

  await page.evaluate(() => {
    console.log = () => {};
  });
  const count = Number(assetCount);
  report('saveConnectorAssets, new rows', count, await timed('chunks', count, 'd'));
  report('saveConnectorAssets, all updates', count, await timed('chunks', count, 'd'));
  const single = Number(singleCount);
  report('upsertConnectorAsset one call per asset', single, await timed('single', single, 's'));
} finally {
  await browser?.close();
  if (shell && shell.exitCode === null) {
    const exited = new Promise((resolve) => shell.once('exit', resolve));
    shell.kill('SIGTERM');
    await exited;
  }
  rmSync(dir, { recursive: true, force: true });
}
