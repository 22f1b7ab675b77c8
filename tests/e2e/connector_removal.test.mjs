// A removed or replaced connector key stops being used at once: the real
// shell and worker, the loopback fake provider and a loopback fake Grafana.
//
// Save and delete reach the running worker before they answer (the scenario
// never asks for a reload itself): after a delete the next investigation is
// offered no Grafana tool and Grafana hears nothing more; after an edit of
// the key the next call carries the new key.
//
// The steps share one shell and one page and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  SHELL_BIN,
  TEST_MODEL_SETTINGS,
  WAIT_MS,
  endScenario,
  invokeFromPage,
  openInvestigations,
  providerRequests,
  startFakeProvider,
  startFakeVendor,
  startWatchedShell,
} from './lib.mjs';
import { GRAFANA_KEY, GRAFANA_TOOL_NAMES, grafanaScript } from './grafana_fixtures.mjs';

const NEW_KEY = 'glsa_E2eReplacedKeyThatMustNotLeak_91d2';

const listDataSources = (id) => ({
  kind: 'openai_stream',
  tool_calls: [{ id, name: 'grafana_fetch_datasources', arguments: ['{}'] }],
});
const answer = (text) => ({ kind: 'openai_stream', text: [text] });

// Run 1 lists the data sources, run 2 (after the delete) only answers, run 3
// (after the key's edit) lists them again.
const TURNS = [listDataSources('call_first'), answer('first run done'), answer('second run done'), listDataSources('call_third'), answer('third run done')];

let dir;
let provider;
let grafana;
let shell;
let shellExit;
let shellOutput;
let address;
let browser;
let page;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-connector-removal-'));
  const fake = await startFakeProvider(dir, TURNS);
  provider = fake.process;
  grafana = await startFakeVendor(grafanaScript());
  ({ shell, exit: shellExit, address, output: shellOutput } = await startWatchedShell(SHELL_BIN, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`,
  }));
  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), { modelSettings: TEST_MODEL_SETTINGS, timeout: WAIT_MS }));
});

after(() => endScenario({ browser, provider, fakes: [grafana], shell, shellExit, dir }));

const saveGrafana = (apiKey) =>
  invokeFromPage(page, 'save_connector_credentials', {
    connectorType: 'grafana',
    credentials: { host: `http://127.0.0.1:${grafana.port}`, apiKey },
  });

/** Runs one new investigation to its end and answers the provider requests it made. */
async function investigate(message) {
  const before = providerRequests(dir).length;
  await invokeFromPage(page, 'investigation_agent_stream', {
    message,
    investigationId: null,
    provider: TEST_MODEL_SETTINGS.provider,
    model: TEST_MODEL_SETTINGS.model,
    apiKey: TEST_MODEL_SETTINGS.apiKey,
  });
  return providerRequests(dir).slice(before);
}

const offeredTools = (request) => (request.body.tools ?? []).map((tool) => tool.function?.name);
const grafanaNames = (request) => offeredTools(request).filter((name) => name.startsWith('grafana_'));

test('a saved Grafana entry is in use at once', async () => {
  assert.equal(await saveGrafana(GRAFANA_KEY), 'Credentials for grafana saved successfully');
  const sent = await investigate('What data sources are there?');
  assert.equal(sent.length, 2, JSON.stringify(sent.map((request) => request.path)));
  for (const name of GRAFANA_TOOL_NAMES) assert.ok(offeredTools(sent[0]).includes(name), `${name} was not offered`);
  const reached = grafana.requests();
  assert.ok(reached.length >= 1, 'Grafana was not reached');
  for (const request of reached) assert.equal(request.headers.authorization, `Bearer ${GRAFANA_KEY}`);
});

test('after a delete no Grafana tool is offered and Grafana hears nothing more', async () => {
  const heard = grafana.requests().length;
  assert.equal(
    await invokeFromPage(page, 'delete_connector_credentials', { connectorType: 'grafana' }),
    'Credentials for grafana deleted successfully',
  );
  const sent = await investigate('And now?');
  assert.equal(sent.length, 1);
  assert.deepEqual(grafanaNames(sent[0]), []);
  assert.equal(grafana.requests().length, heard);
  const sources = await invokeFromPage(page, 'call_python_bridge', { method: 'reload_credentials', params: {} });
  assert.deepEqual(sources.configured_sources, []);
});

test('after an edit of the key the next call carries the new key', async () => {
  await saveGrafana(GRAFANA_KEY);
  assert.equal(await saveGrafana(NEW_KEY), 'Credentials for grafana saved successfully');
  const heard = grafana.requests().length;
  const sent = await investigate('Once more, please.');
  assert.equal(sent.length, 2);
  assert.deepEqual(grafanaNames(sent[0]).sort(), [...GRAFANA_TOOL_NAMES].sort());
  const reached = grafana.requests().slice(heard);
  assert.ok(reached.length >= 1, 'Grafana was not reached with the new key');
  for (const request of reached) assert.equal(request.headers.authorization, `Bearer ${NEW_KEY}`);
});

test('neither key shows in any output of the shell or the worker', () => {
  for (const key of [GRAFANA_KEY, NEW_KEY]) assert.equal(shellOutput().includes(key), false);
});
