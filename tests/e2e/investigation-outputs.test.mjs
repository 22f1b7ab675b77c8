// The investigation page's output views and image attachments against the
// real shell, the real worker and the loopback fake provider.
//
// A stored investigation whose tool results cover every output kind is opened
// and each tool-call card expanded: charts, diagrams, tables and log rows are
// drawn and no view fails. Then two PNG images attached on "/investigations"
// travel with the question to the model, once through OpenAI and once through
// Anthropic, and the sent message shows them.
//
// The steps share one shell and one page and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  REPO,
  SCREENSHOTS,
  SHELL_BIN,
  WAIT_MS,
  askInvestigation,
  endScenario,
  invokeFromPage,
  openInvestigations,
  providerRequests,
  solidPng,
  startFakeProvider,
  startServedShell,
  waitForRunEnd,
  expandCard,
} from './lib.mjs';

// ---------------------------------------------------------------------------
// The stored conversation: one assistant message calling one tool per output
// kind, the tools' answers as JSON text, and a closing answer.

const T0 = Date.UTC(2026, 0, 15, 10, 0, 0);
const minutes = (count, values) => values.slice(0, count).map((value, i) => ({ timestamp: T0 + i * 60_000, value }));

const RESULTS = {
  toolkitSeries: {
    type: 'TIMESERIES',
    source: 'GRAFANA',
    status: 'FINISHED',
    timeseries: {
      metric_name: 'http_requests_total',
      metric_expression: 'sum by (pod) (rate(http_requests_total{job="checkout"}[5m]))',
      labeled_metric_timeseries: [
        {
          metric_label_values: [{ name: 'pod', value: 'checkout-1' }],
          unit: 'req/s',
          datapoints: minutes(8, [12, 14, 13, 19, 25, 22, 18, 16]),
        },
        {
          metric_label_values: [{ name: 'pod', value: 'checkout-2' }],
          unit: 'req/s',
          datapoints: minutes(8, [9, 10, 11, 10, 30, 28, 12, 11]),
        },
      ],
    },
  },
  apm: {
    success: true,
    data: [
      {
        metric: 'trace.http.request.duration',
        display_name: 'p95 latency',
        scope: 'service:checkout',
        query: 'p95:trace.http.request.duration{service:checkout}',
        unit: 'ms',
        pointlist: [
          [T0, 120],
          [T0 + 60_000, 180],
          [T0 + 120_000, 410],
          [T0 + 180_000, 260],
        ],
      },
    ],
  },
  logs: {
    type: 'LOGS',
    source: 'LOKI',
    status: 'FINISHED',
    logs: {
      raw_query: '{app="checkout"} |= "timeout"',
      total_count: 7,
      rows: Array.from({ length: 7 }, (_, i) => ({
        columns: [
          { name: 'timestamp', value: `2026-01-15T10:0${i}:00Z` },
          { name: 'level', value: i % 3 === 0 ? 'error' : 'warn' },
          { name: 'body', value: `upstream timeout talking to payments (attempt ${i + 1})` },
        ],
      })),
    },
  },
  command: {
    success: true,
    exit_code: 0,
    stdout: 'NAME         READY   STATUS    RESTARTS   AGE\ncheckout-1   1/1     Running   0          3d\ncheckout-2   1/1     Running   4          3d\n',
    stderr: '',
    command: 'kubectl get pods -n shop',
  },
  toolkitCommand: [
    {
      type: 'BASH_COMMAND_OUTPUT',
      source: 'KUBERNETES',
      status: 'FINISHED',
      bash_command_output: {
        command_outputs: [{ command: 'kubectl top pods -n shop', output: 'NAME CPU MEMORY\ncheckout-1 420m 512Mi\ncheckout-2 910m 498Mi' }],
      },
    },
  ],
  text: [{ type: 'TEXT', source: 'GRAFANA', status: 'FINISHED', text: { output: 'Dashboard "Checkout" has 6 panels; 2 are alerting.' } }],
  structured: {
    summary: 'Commit 4f2a1c raised the payment client timeout from 2s to 30s.',
    insights: ['Retries pile up behind slow calls', 'Connection pool is exhausted at peak'],
    repository: 'shop/checkout',
    files_changed: 3,
  },
  table: [
    { sha: '4f2a1c', author: 'dana', message: 'Raise payment timeout', date: '2026-01-15' },
    { sha: '9b33e0', author: 'lee', message: 'Bump client library', date: '2026-01-14' },
    { sha: '17cd42', author: 'ana', message: 'Add checkout metrics', date: '2026-01-13' },
  ],
  search: {
    total: 2,
    limited: false,
    results: [
      { doc_type: 'runbook', name: 'Checkout latency', runbook: { when_to_use: 'When checkout p95 latency rises above 300 ms' } },
      { doc_type: 'service', name: 'payments-gateway' },
    ],
  },
  diagram: {
    tool_type: 'mermaid',
    success: true,
    title: 'Checkout request path',
    description: 'From the gateway to the database',
    mermaid_code: 'graph TD\n  A[Gateway] --> B[Checkout]\n  B --> C[Payments]\n  B --> D[(Postgres)]',
  },
};

// [key, model-side tool name, name shown on the card, arguments]
const CALLS = [
  ['toolkitSeries', 'grafana_promql_query', 'grafana.promql_query', { query: 'rate(http_requests_total[5m])' }],
  ['apm', 'datadog_apm_query', 'datadog.apm_query', { service: 'checkout' }],
  ['logs', 'grafana_loki_query', 'grafana.loki_datasource_query', { query: '{app="checkout"}' }],
  ['command', 'kubectl_execute_local', 'kubectl.execute_local', { command: 'get pods -n shop' }],
  ['toolkitCommand', 'bash_execute_command', 'bash.execute_command', { command: 'kubectl top pods -n shop' }],
  ['text', 'grafana_query_dashboard_panels_with_variables', 'grafana.query_dashboard_panels_with_variables', { dashboard: 'checkout' }],
  ['structured', 'github_analyse_code', 'github.analyse_code', { repository: 'shop/checkout' }],
  ['table', 'github_fetch_recent_commits', 'github.fetch_recent_commits', { repository: 'shop/checkout' }],
  ['search', 'search_resources', 'search.search_resources', { query: 'checkout latency' }],
  ['diagram', 'create_mermaid_diagram', 'create_mermaid_diagram', { title: 'Checkout request path' }],
];

const QUESTION = 'Why is checkout slow since this morning?';
const conversation = [
  { role: 'user', content: QUESTION },
  {
    role: 'assistant',
    content: 'Looking at metrics, logs, pods and recent changes.',
    tool_calls: CALLS.map(([key, name, , args]) => ({
      id: `call_${key}`,
      type: 'function',
      function: { name, arguments: JSON.stringify(args) },
    })),
  },
  ...CALLS.map(([key]) => ({ role: 'tool', tool_call_id: `call_${key}`, content: JSON.stringify(RESULTS[key]) })),
  { role: 'assistant', content: 'The payment timeout change is the likely cause.' },
];

// Different sizes as well as colours, so that each thumbnail can be told apart.
const RED = solidPng(8, [220, 40, 40]);
const BLUE = solidPng(12, [40, 80, 220]);

// ---------------------------------------------------------------------------

// The provider's answers, in the order the image steps ask for them.
const responses = [
  { kind: 'openai_stream', text: ['Both ', 'screenshots ', 'show the ', 'same error.'], delay_ms: 150 },
  { kind: 'anthropic_stream', text: ['The red ', 'one is ', 'older.'], delay_ms: 150 },
];

let dir;
let provider;
let shell;
let shellExit;
let address;
let browser;
let page;
let seededId;

async function shot(name, target = page, options = {}) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await target.screenshot({ path: join(SCREENSHOTS, `${name}.png`), ...options });
}

/** Model settings as the settings page saves them; read when the page loads. */
async function chooseModel(provider, model) {
  await page.evaluate(
    ([provider, model]) => {
      const settings = { provider, apiKey: 'sk-test-1234567890', model, temperature: 0.7, maxTokens: 4096, debugMode: false };
      localStorage.setItem(
        'persist:llmSettings',
        JSON.stringify({ settings: JSON.stringify(settings), _persist: JSON.stringify({ version: -1, rehydrated: true }) }),
      );
    },
    [provider, model],
  );
}

const requests = () => providerRequests(dir);

const storedImages = () => {
  const folder = join(dir, 'data', 'image_uploads');
  return existsSync(folder) ? readdirSync(folder).map((name) => readFileSync(join(folder, name)).toString('base64')) : [];
};

/** The natural widths of the thumbnails inside `holder`, once every one has loaded. */
async function thumbnailWidths(holder) {
  const images = holder.getByTestId('message-images').locator('img');
  await page.waitForFunction(
    (element) => {
      const shown = element?.querySelectorAll('[data-testid="message-images"] img') ?? [];
      return shown.length === 2 && [...shown].every((img) => img.complete && img.naturalWidth > 0);
    },
    await holder.elementHandle({ timeout: WAIT_MS }),
    { timeout: WAIT_MS },
  );
  return images.evaluateAll((shown) => shown.map((img) => img.naturalWidth));
}

/** Attaches RED and BLUE, asks `question` and waits for the answer `answerEnd`. */
async function askWithImages(question, answerEnd, shotName) {
  await page.goto(new URL('/investigations', address).href);
  await page.getByText('Start a New Investigation', { exact: true }).waitFor({ timeout: WAIT_MS });
  await page.getByRole('button', { name: 'Attach file' }).click();
  const chooser = page.waitForEvent('filechooser', { timeout: WAIT_MS });
  await page.getByRole('menuitem', { name: 'Images' }).click();
  await (await chooser).setFiles([
    { name: 'red.png', mimeType: 'image/png', buffer: RED },
    { name: 'blue.png', mimeType: 'image/png', buffer: BLUE },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('li[data-status="success"]').length === 2, null, {
    timeout: WAIT_MS,
  });
  await askInvestigation(page, question);

  // The sent question, live or already stored, shows both images in order.
  const sent = page.locator('[data-testid="user-message"], [data-testid="question-header"]').filter({ hasText: question }).first();
  assert.deepEqual(await thumbnailWidths(sent), [8, 12]);
  await page.getByTestId('messages').getByText(answerEnd).waitFor({ timeout: WAIT_MS });
  await page.waitForURL((url) => /^\/investigations\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: WAIT_MS });
  await waitForRunEnd(page, { timeout: WAIT_MS });
  const stored = page.getByTestId('question-header').filter({ hasText: question });
  assert.deepEqual(await thumbnailWidths(stored), [8, 12]);
  await shot(shotName);
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvane-outputs-'));
  const fake = await startFakeProvider(dir, responses);
  provider = fake.process;
  const port = fake.port;

  const started = await startServedShell(SHELL_BIN, dir, {
    XDG_DATA_HOME: join(dir, 'xdg'),
    MORVANE_CREDENTIALS: join(dir, 'credentials.yaml'),
    MORVANE_OPENAI_BASE_URL: `http://127.0.0.1:${port}/v1`,
    MORVANE_ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`,
    MORVANE_FAKE_CLI_LOG: join(dir, 'cli.log'),
    PATH: `${join(REPO, 'tests/fakes/cli')}:${process.env.PATH}`,
  });
  shell = started.shell;
  shellExit = started.exit;
  ({ address } = started);

  ({ browser, page } = await openInvestigations(address, join(dir, 'token'), { timeout: WAIT_MS }));

  const created = await invokeFromPage(page, 'create_investigation', { userMessage: QUESTION, metadata: {} });
  seededId = created.investigation_id;
  const saved = await invokeFromPage(page, 'save_investigation_conversation', {
    investigationId: seededId,
    conversation,
    investigationStatus: 'completed',
  });
  assert.equal(saved.success, true);
});

after(() => endScenario({ browser, provider, shell, shellExit, dir }));

// ---------------------------------------------------------------------------

const card = (shownName) =>
  page.getByTestId('messages').getByTestId('tool-call').filter({ has: page.getByText(`🛠 ${shownName}`, { exact: true }) });

const FAILURE_TEXTS = /Error rendering|Rendering Error|Tool Execution Error|Unknown error occurred/;

async function assertNoFailure(holder, what) {
  const text = await holder.innerText();
  assert.doesNotMatch(text, FAILURE_TEXTS, `${what} shows a failure: ${text.slice(0, 400)}`);
}

/** Every line a chart inside `holder` draws: its path, with at least one segment. */
async function plottedLines(holder) {
  return holder
    .locator('svg.recharts-surface path.recharts-line-curve')
    .evaluateAll((paths) => paths.map((path) => path.getAttribute('d') ?? '').filter((d) => /^M[^M]*[LC]/.test(d)));
}

/** The drawn colours of each chart inside `holder`: its line, its grid and its axis labels. */
function chartColours(holder) {
  return holder.locator('svg.recharts-surface').evaluateAll((charts) =>
    charts.map((chart) => ({
      line: getComputedStyle(chart.querySelector('path.recharts-line-curve')).stroke,
      grid: getComputedStyle(chart.querySelector('.recharts-cartesian-grid line')).stroke,
      axis: getComputedStyle(chart.querySelector('.recharts-cartesian-axis-tick-value')).fill,
    })),
  );
}

test('every output kind of a stored investigation renders in its card', async () => {
  await page.goto(new URL(`/investigations/${seededId}`, address).href);
  await page.getByTestId('question-header').filter({ hasText: QUESTION }).waitFor({ timeout: WAIT_MS });
  await page.getByTestId('messages').getByText('The payment timeout change is the likely cause.').waitFor({ timeout: WAIT_MS });
  assert.equal(await page.getByTestId('tool-call').count(), CALLS.length);

  for (const [, , shownName] of CALLS) {
    const holder = card(shownName);
    await holder.getByLabel('Succeeded').waitFor({ timeout: WAIT_MS });
    await expandCard(holder);
    await holder.getByRole('group', { name: 'Output view' }).waitFor();
  }

  // Two series, each with its own chart.
  const series = card('grafana.promql_query');
  await series.getByTestId('series-block').nth(1).locator('path.recharts-line-curve').waitFor({ timeout: WAIT_MS });
  assert.equal(await series.getByTestId('series-block').count(), 2);
  // Each series is titled by the label that tells it from the other.
  for (const [index, name] of ['pod=checkout-1', 'pod=checkout-2'].entries()) {
    const block = series.getByTestId('series-block').nth(index);
    await block.getByText(name, { exact: true }).waitFor();
    assert.equal((await plottedLines(block)).length, 1, `${name} has no plotted line`);
  }
  await series.getByText('Timeseries Data (2 series)').waitFor();

  // The APM form: one series named after its query.
  const apm = card('datadog.apm_query');
  await apm.locator('path.recharts-line-curve').waitFor({ timeout: WAIT_MS });
  await apm.getByText('p95:trace.http.request.duration{service:checkout}', { exact: true }).waitFor();
  assert.equal((await plottedLines(apm)).length, 1);

  // Logs: the first five rows, then five more on request.
  const logs = card('grafana.loki_datasource_query');
  await logs.getByText('Showing 5 of 7').waitFor();
  assert.equal(await logs.locator('tbody tr').count(), 5);
  await logs.getByRole('cell', { name: 'upstream timeout talking to payments (attempt 1)' }).waitFor();
  await logs.getByRole('button', { name: /Show more/ }).click();
  await logs.getByText('Showing 7 of 7').waitFor();
  await logs.getByRole('cell', { name: 'upstream timeout talking to payments (attempt 7)' }).waitFor();

  // Command output in both forms the tools answer in.
  const command = card('kubectl.execute_local');
  await command.getByText('kubectl get pods -n shop').first().waitFor();
  await command.getByText('exit 0').first().waitFor();
  await command.getByText(/checkout-2   1\/1     Running   4/).first().waitFor();
  const toolkitCommand = card('bash.execute_command');
  await toolkitCommand.getByText(/checkout-2 910m 498Mi/).first().waitFor();

  const text = card('grafana.query_dashboard_panels_with_variables');
  await text.getByText(/2 are alerting/).first().waitFor();
  assert.equal(await text.getByText('Structured Data:').count(), 0, 'the text result fell back to the structured view');

  const structured = card('github.analyse_code');
  await structured.getByText('Summary:').waitFor();
  await structured.getByText('Connection pool is exhausted at peak').waitFor();

  // A list of records opens as JSON; TABLE and AUTO show its rows.
  const table = card('github.fetch_recent_commits');
  assert.equal(await table.getByRole('button', { name: 'JSON' }).getAttribute('aria-pressed'), 'true');
  await table.getByRole('button', { name: 'TABLE' }).click();
  for (const sha of ['4f2a1c', '9b33e0', '17cd42']) await table.getByRole('cell', { name: sha, exact: true }).waitFor();
  await shot('outputs-table-mode', table);
  await table.getByRole('button', { name: 'AUTO' }).click();
  await table.getByText('Table Data (3 rows):').waitFor();
  assert.equal(await table.locator('tbody tr').count(), 3);
  await table.getByRole('cell', { name: 'Raise payment timeout' }).waitFor();

  const search = card('search.search_resources');
  await search.getByText('Search Results (2 found)').waitFor();
  await search.getByText('When checkout p95 latency rises above 300 ms').waitFor();

  // The diagram is drawn as SVG with its four nodes.
  const diagram = card('create_mermaid_diagram');
  const drawn = diagram.getByTestId('diagram').locator('svg').first();
  await drawn.waitFor({ timeout: WAIT_MS });
  for (const label of ['Gateway', 'Checkout', 'Payments', 'Postgres']) {
    await diagram.getByTestId('diagram').getByText(label, { exact: true }).first().waitFor();
  }
  const box = await drawn.boundingBox();
  assert.ok(box && box.width > 50 && box.height > 50, `the diagram is not drawn: ${JSON.stringify(box)}`);

  const shotNames = {
    toolkitSeries: 'timeseries',
    apm: 'apm-timeseries',
    logs: 'logs',
    command: 'command-output',
    toolkitCommand: 'toolkit-command',
    text: 'text',
    structured: 'structured',
    table: 'table',
    search: 'search',
    diagram: 'mermaid',
  };
  // No chart tooltip in the pictures: the pointer rests outside the messages.
  await page.mouse.move(1, 1);
  for (const [key, , shownName] of CALLS) {
    const holder = card(shownName);
    await assertNoFailure(holder, shownName);
    await holder.scrollIntoViewIfNeeded();
    await shot(`outputs-${shotNames[key]}`, holder);
  }
  await shot('outputs-page', page, { fullPage: true });
  // The two-series card is taller than the window; a taller one shows it whole.
  await page.setViewportSize({ width: 1050, height: 1700 });
  await series.scrollIntoViewIfNeeded();
  await shot('outputs-timeseries-tall', series);

  // Chart colours are the stylesheet's tokens, resolved by the browser (one
  // that does not resolve draws black or nothing); the "dark" class swaps them.
  assert.deepEqual(await chartColours(series), [
    { line: 'rgb(59, 130, 246)', grid: 'rgb(229, 231, 235)', axis: 'rgb(107, 114, 128)' },
    { line: 'rgb(239, 68, 68)', grid: 'rgb(229, 231, 235)', axis: 'rgb(107, 114, 128)' },
  ]);
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  assert.deepEqual(await chartColours(series), [
    { line: 'rgb(96, 165, 250)', grid: 'rgb(55, 65, 81)', axis: 'rgb(156, 163, 175)' },
    { line: 'rgb(248, 113, 113)', grid: 'rgb(55, 65, 81)', axis: 'rgb(156, 163, 175)' },
  ]);
  // Only the charts follow the class: the picture sets their blocks on a dark surface.
  const surface = (colour) =>
    series.getByTestId('series-block').evaluateAll((blocks, value) => blocks.forEach((block) => (block.style.background = value)), colour);
  await surface('rgb(17 24 39)');
  await shot('outputs-timeseries-dark', series);
  await surface('');
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await page.setViewportSize({ width: 1050, height: 900 });
});

test('the JSON and TABLE modes of every card render without failing', async () => {
  for (const [, , shownName] of CALLS) {
    const holder = card(shownName);
    const modes = await holder.getByRole('group', { name: 'Output view' }).getByRole('button').allInnerTexts();
    for (const mode of [...modes.filter((label) => label !== 'AUTO'), 'AUTO']) {
      await holder.getByRole('button', { name: mode, exact: true }).click();
      assert.equal(await holder.getByRole('button', { name: mode, exact: true }).getAttribute('aria-pressed'), 'true');
      await assertNoFailure(holder, `${shownName} in ${mode}`);
    }
  }
  await card('github.fetch_recent_commits').getByRole('button', { name: 'JSON' }).click();
  await card('github.fetch_recent_commits').getByText(/"author": "dana"/).first().waitFor();
});

const dataUrl = (bytes) => `data:image/png;base64,${bytes.toString('base64')}`;
const lastUserMessage = (body) => body.messages.filter((message) => message.role === 'user').at(-1);

test('two attached images go to OpenAI as data URLs and show as thumbnails', async () => {
  await chooseModel('openai', 'gpt-4.1');
  await askWithImages('What do these two screenshots show?', 'same error.', 'outputs-images-openai');

  const sent = requests().filter((request) => request.path.endsWith('/chat/completions'));
  assert.equal(sent.length, 1);
  const parts = lastUserMessage(sent[0].body).content;
  assert.ok(Array.isArray(parts), `the user message is not a list of parts: ${JSON.stringify(parts).slice(0, 200)}`);
  assert.ok(parts.some((part) => part.type === 'text' && part.text.includes('What do these two screenshots show?')));
  assert.deepEqual(
    parts.filter((part) => part.type === 'image_url').map((part) => part.image_url.url),
    [dataUrl(RED), dataUrl(BLUE)],
  );

  const stored = storedImages();
  assert.equal(stored.length, 2);
  assert.deepEqual(stored.toSorted(), [RED.toString('base64'), BLUE.toString('base64')].toSorted());
});

test('two attached images go to Anthropic as base64 PNG image blocks', async () => {
  await chooseModel('anthropic', 'claude-sonnet-4-5-20250929');
  await askWithImages('Which of these is older?', 'older.', 'outputs-images-anthropic');

  const sent = requests().filter((request) => request.path.endsWith('/v1/messages'));
  assert.equal(sent.length, 1);
  const blocks = lastUserMessage(sent[0].body).content;
  assert.ok(Array.isArray(blocks), `the user message is not a list of blocks: ${JSON.stringify(blocks).slice(0, 200)}`);
  assert.ok(blocks.some((block) => block.type === 'text' && block.text.includes('Which of these is older?')));
  assert.deepEqual(
    blocks.filter((block) => block.type === 'image').map((block) => block.source),
    [RED, BLUE].map((bytes) => ({ type: 'base64', media_type: 'image/png', data: bytes.toString('base64') })),
  );
  // Each run stores its own copies.
  assert.equal(storedImages().length, 4);
});
