// Names chosen by a user, a vendor or the model show what they hold, against
// the real shell and worker and a fake Grafana: a right-to-left override, a
// zero-width space and a no-break space appear escaped in the details
// panel's title, the question, a card's "Command:" line, the
// connector's key-info dialog and a dashboard's title on the Assets tab.
//
// The steps share one shell and one page, and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  SHELL_BIN,
  WAIT_MS,
  endScenario,
  expandCard,
  invokeFromPage,
  loadUiModule,
  openInvestigations,
  startFakeVendor,
  startWatchedShell,
} from './lib.mjs';

const RLO = '\u202E';
const TITLE = `Checkout ${RLO}gnitset-doRP`;
const QUESTION = `Why is ${RLO}tuokcehc down?`;
const COMMAND = 'kubectl\u00A0delete pod check\u200Bout';
const CONNECTOR_NAME = `Ops ${RLO}anafarG`;
const DASHBOARD = `Payments ${RLO}dorp`;

/** How each is shown: every hidden or reordering character as its escape. */
const shown = (text) =>
  text.replace(/[\u202E\u200B\u00A0]/gu, (c) => `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`);
const HIDDEN = /[\u202E\u200B\u00A0]/u;

let dir;
let grafana;
let shell;
let shellExit;
let address;
let browser;
let page;

const open = (path) => page.goto(new URL(path, address).href);

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-shown-names-'));
  grafana = await startFakeVendor({
    routes: {
      'GET /api/search': { json: [{ uid: 'payments', title: DASHBOARD, type: 'dash-db' }] },
      'GET /api/dashboards/uid/payments': { json: { dashboard: { uid: 'payments', title: DASHBOARD, panels: [] } } },
      'GET /api/datasources': { json: [] },
    },
  });
  ({ shell, exit: shellExit, address } = await startWatchedShell(SHELL_BIN, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
  }));
  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), {
    viewport: { width: 1440, height: 900 },
    timeout: WAIT_MS,
  }));
});

after(() => endScenario({ browser, fakes: [grafana], shell, shellExit, dir }));

test('a stored investigation: its title, its question and the command on its card show escaped', async () => {
  const created = await invokeFromPage(page, 'create_investigation', { userMessage: QUESTION, metadata: { title: TITLE } });
  const saved = await invokeFromPage(page, 'save_investigation_conversation', {
    investigationId: created.investigation_id,
    conversation: [
      { role: 'user', content: QUESTION },
      {
        role: 'assistant',
        content: 'Deleting the stuck pod.',
        tool_calls: [
          { id: 'call_delete', type: 'function', function: { name: 'kubectl_execute_local', arguments: JSON.stringify({ command: COMMAND }) } },
        ],
      },
      {
        role: 'tool',
        tool_call_id: 'call_delete',
        content: JSON.stringify({ success: true, exit_code: 0, stdout: 'pod deleted', stderr: '', command: COMMAND }),
      },
      { role: 'assistant', content: 'The pod is gone.' },
    ],
    investigationStatus: 'completed',
  });
  assert.equal(saved.success, true);
  await open(`/investigations/${created.investigation_id}`);
  await page.getByTestId('messages').getByText('The pod is gone.').waitFor({ timeout: WAIT_MS });

  const details = page.getByTestId('details-panel');
  await details.getByText(shown(TITLE), { exact: true }).waitFor({ timeout: WAIT_MS });
  // The question heads the conversation.
  assert.equal(await page.getByTestId('question-header').locator('p').first().innerText(), shown(QUESTION));

  const card = page.getByTestId('tool-call').first();
  await expandCard(card);
  const line = card.locator('p', { hasText: 'Command:' }).locator('code');
  await line.waitFor({ timeout: WAIT_MS });
  assert.equal(await line.innerText(), shown(COMMAND));

  for (const text of [await details.innerText(), await page.getByTestId('messages').innerText()]) {
    assert.doesNotMatch(text, HIDDEN);
  }
});

test("a connector's display name shows escaped in its key-info dialog", async () => {
  await invokeFromPage(page, 'save_connector_credentials', {
    connectorType: 'grafana',
    credentials: { host: `http://127.0.0.1:${grafana.port}`, apiKey: 'glsa_shown_names_key', display_name: CONNECTOR_NAME },
  });
  await open('/integrations');
  await page.getByTitle('View connector keys info').first().click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('display_name', { exact: true }).waitFor({ timeout: WAIT_MS });
  const value = await dialog.locator('dt', { hasText: /^display_name$/ }).locator('xpath=following-sibling::dd[1]').innerText();
  assert.equal(value, shown(CONNECTOR_NAME));
  assert.match(await dialog.innerText(), new RegExp(`${shown(CONNECTOR_NAME).replaceAll('\\', '\\\\')} \\(GRAFANA\\)`, 'u'));
  assert.doesNotMatch(await dialog.innerText(), HIDDEN);
});

test("a dashboard title from the vendor shows escaped on the connector's Assets tab", async () => {
  const result = await invokeFromPage(page, 'refresh_individual_connector_index', { connectorType: 'grafana' });
  assert.equal(result.success, true, JSON.stringify(result.errors));
  const assets = Object.entries(result.assets_by_model_type).flatMap(([modelType, list]) =>
    list.map(({ uid, metadata }) => ({ connector_type: 28, model_type: Number(modelType), model_uid: uid, metadata })),
  );
  assert.ok(assets.length > 0);
  await loadUiModule(page, 'database/connectorAssets.ts', '__assetStore');
  await page.evaluate((assets) => window.__assetStore.saveConnectorAssets(assets), assets);

  await open('/integrations/grafana/grafana');
  await page.getByRole('tab', { name: 'Assets' }).click();
  const list = page.getByRole('list', { name: 'GRAFANA assets' });
  await list.waitFor({ timeout: WAIT_MS });
  const rows = await list.getByRole('button').allInnerTexts();
  assert.ok(rows.some((row) => row.includes(shown(DASHBOARD))), rows.join(' | '));
  assert.doesNotMatch(rows.join('\n'), HIDDEN);
});
