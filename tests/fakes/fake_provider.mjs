#!/usr/bin/env node
// A loopback stand-in for the model providers' HTTP APIs, speaking their real
// wire formats, for tests.
//
//   node fake_provider.mjs SCRIPT.json RECORD.jsonl
//
// It listens on 127.0.0.1 on a port the system picks and prints one line,
// {"port": N}, once it listens. Every request is appended to RECORD.jsonl as
// one JSON line {"method", "path", "headers" (names in lower case), "body"
// (the parsed JSON body, or the raw text when it is not JSON)} before the
// answer starts, so a test can read it as soon as its call returns.
//
// It exits by itself: when its standard input closes (the test went away),
// after `idle_timeout_ms` without a request, or `grace_ms` after the last
// scripted response was given.
//
// Script:
//   {
//     "idle_timeout_ms": 60000,           optional
//     "grace_ms": 2000,                   optional
//     "responses": [RESPONSE, ...]        given in order, one per request
//   }
// A request beyond the list is answered 500 with an OpenAI-shaped error body.
//
// RESPONSE members shared by every kind:
//   "kind"              which writer below produces it
//   "delay_ms"          pause before each piece written (slow streams)
//   "fragment_bytes"    write each piece in slices of this many bytes
//   "disconnect_after"  destroy the connection after this many pieces
//   "end_after"         end the response cleanly after this many pieces
//   "line_ending"       "\n" (default), "\r\n" or "\r" between SSE lines
//   "pause_at"          {"piece", "byte", "until_file"}: write that piece's
//                       first `byte` bytes, then wait until the file
//                       `until_file` exists before writing the rest (a test
//                       lets the stream go on once it saw what came before)
//   "status", "headers" override the status and add headers
//
// Kinds:
//   "openai_stream"     Chat Completions stream: a role chunk, one chunk per
//                       text fragment, the tool calls (the first delta of
//                       each call carries its id and name, then argument
//                       fragments with the calls' indexes interleaved unless
//                       "interleave" is false), a finish chunk, a usage chunk
//                       with empty choices (unless "usage" is false), and
//                       "data: [DONE]".
//       "text": ["Hel", "lo"]
//       "tool_calls": [{"id", "name", "arguments": ["{\"a\"", ": 1}"]}]
//       "finish_reason": default "tool_calls" with tool calls, else "stop"
//       "stream_error": {"message", "type", "code"} sent as an error chunk
//                       after the text, ending the stream without [DONE]
//       "model": default the request's model
//   "anthropic_stream"  Messages stream with "event:" lines: message_start,
//                       a text block (content_block_start, ping,
//                       text_delta per fragment, content_block_stop), one
//                       tool_use block per call (input_json_delta per
//                       argument fragment), message_delta with the
//                       stop_reason, message_stop.
//       "text", "tool_calls", "model" as above
//       "stop_reason": default "tool_use" with tool calls, else "end_turn"
//       "error_event": {"type", "message"} sent as event "error" after the
//                       content, instead of message_delta and message_stop
//   "openai_chat"       a whole Chat Completions answer (chat.completion).
//       "text": the message content; "content" (any JSON, null included)
//               replaces it; "choices" replaces the whole list
//       "finish_reason": default "stop"; "model": default the request's
//   "anthropic_message" a whole Messages answer (message object).
//       "text": the text block's text; "content" replaces the block list
//       "stop_reason": default "end_turn"; "model": default the request's
//   "gemini_generate"   a whole generateContent answer.
//       "text": the first part's text; "parts" replaces the part list;
//       "candidates" replaces the candidate list
//       "finish_reason": default "STOP"; "model_version": default
//               "gemini-2.5-flash"
//   "error"             an HTTP error with the provider's real body and
//                       headers.
//       "provider": "openai" | "anthropic" | "gemini"
//       "preset": "unauthorized" | "rate_limited" | "context_length" |
//                 "server_error" (OpenAI, Gemini) | "overloaded"
//                 (Anthropic, Gemini)
//       "body": replaces the preset's body (object or text)
//   "raw"               anything else: "status", "headers", "body" (text) or
//                       "pieces" (list of texts written in turn).
//
// More kinds (another provider's stream, say) are
// added as one function in `writers` that turns a RESPONSE and the request
// into {status, headers, pieces}.
//
// Conversation rules. Before a scripted response is used, the messages of a
// Chat Completions or Messages request are checked the way the real APIs
// check them; a request that breaks a rule is answered 400 with the
// provider's real error body and does not use up a scripted response.
//   OpenAI:    every assistant message with `tool_calls` is followed by tool
//              messages answering each of its ids; every tool message
//              answers a call of the assistant message before its run of
//              tool messages; a tool-call id is asked for and answered once.
//   Anthropic: consecutive user messages count as one turn (as the API
//              merges them); two assistant messages in a row are refused;
//              the turn after an assistant message with tool_use blocks
//              holds a tool_result for each of them; every tool_result
//              answers a tool_use of the assistant message just before;
//              tool_use ids are unique.

import fs from 'node:fs';
import http from 'node:http';

const [scriptPath, recordPath] = process.argv.slice(2);
if (!scriptPath || !recordPath) {
  process.stderr.write('usage: fake_provider.mjs SCRIPT.json RECORD.jsonl\n');
  process.exit(2);
}
const script = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
const responses = script.responses ?? [];
const idleTimeoutMs = script.idle_timeout_ms ?? 60000;
const graceMs = script.grace_ms ?? 2000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- OpenAI Chat Completions -------------------------------------------

function openaiStream(response, request) {
  const created = 1760000000;
  const id = 'chatcmpl-fake' + request.sequence;
  const model = response.model ?? request.body?.model ?? 'gpt-4.1';
  const chunk = (delta, finishReason = null) => ({
    id,
    object: 'chat.completion.chunk',
    created,
    model,
    system_fingerprint: 'fp_fake',
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }],
  });
  const calls = response.tool_calls ?? [];
  const events = [chunk({ role: 'assistant', content: '', refusal: null })];
  for (const fragment of response.text ?? []) events.push(chunk({ content: fragment }));
  if (response.stream_error) {
    events.push({ error: { param: null, code: null, ...response.stream_error } });
    return { pieces: events.map((event) => sse(null, event, response)) };
  }
  calls.forEach((call, index) => {
    events.push(chunk({
      tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }],
    }));
  });
  const argumentDelta = (index, fragment) =>
    chunk({ tool_calls: [{ index, function: { arguments: fragment } }] });
  if (response.interleave === false) {
    calls.forEach((call, index) => {
      for (const fragment of call.arguments ?? []) events.push(argumentDelta(index, fragment));
    });
  } else {
    const rounds = Math.max(0, ...calls.map((call) => (call.arguments ?? []).length));
    for (let round = 0; round < rounds; round++) {
      calls.forEach((call, index) => {
        const fragment = (call.arguments ?? [])[round];
        if (fragment !== undefined) events.push(argumentDelta(index, fragment));
      });
    }
  }
  events.push(chunk({}, response.finish_reason ?? (calls.length ? 'tool_calls' : 'stop')));
  if (response.usage !== false) {
    events.push({
      id, object: 'chat.completion.chunk', created, model, system_fingerprint: 'fp_fake', choices: [],
      usage: { prompt_tokens: 42, completion_tokens: 7, total_tokens: 49 },
    });
  }
  const pieces = events.map((event) => sse(null, event, response));
  pieces.push(sseRaw(null, '[DONE]', response));
  return { pieces };
}

// ---- Anthropic Messages ------------------------------------------------

function anthropicStream(response, request) {
  const model = response.model ?? request.body?.model ?? 'claude-sonnet-4-5-20250929';
  const calls = response.tool_calls ?? [];
  const text = response.text ?? [];
  const events = [['message_start', {
    type: 'message_start',
    message: {
      id: 'msg_fake' + request.sequence, type: 'message', role: 'assistant', model, content: [],
      stop_reason: null, stop_sequence: null, usage: { input_tokens: 42, output_tokens: 1 },
    },
  }]];
  let index = 0;
  if (text.length) {
    events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }]);
    events.push(['ping', { type: 'ping' }]);
    for (const fragment of text) {
      events.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: fragment } }]);
    }
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
    index++;
  }
  for (const call of calls) {
    events.push(['content_block_start', {
      type: 'content_block_start', index, content_block: { type: 'tool_use', id: call.id, name: call.name, input: {} },
    }]);
    for (const fragment of ['', ...(call.arguments ?? [])]) {
      events.push(['content_block_delta', {
        type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: fragment },
      }]);
    }
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
    index++;
  }
  if (response.error_event) {
    events.push(['error', { type: 'error', error: response.error_event }]);
  } else {
    events.push(['message_delta', {
      type: 'message_delta',
      delta: { stop_reason: response.stop_reason ?? (calls.length ? 'tool_use' : 'end_turn'), stop_sequence: null },
      usage: { output_tokens: 7 },
    }]);
    events.push(['message_stop', { type: 'message_stop' }]);
  }
  return { pieces: events.map(([name, data]) => sse(name, data, response)) };
}

// ---- Whole (non-streamed) answers -----------------------------------------

const jsonAnswer = (body) => ({
  status: 200,
  headers: { 'content-type': 'application/json' },
  pieces: [JSON.stringify(body)],
});

function openaiChat(response, request) {
  const content = 'content' in response ? response.content : (response.text ?? '');
  const choices = response.choices ?? [{
    index: 0,
    message: { role: 'assistant', content, refusal: null, annotations: [] },
    logprobs: null,
    finish_reason: response.finish_reason ?? 'stop',
  }];
  return jsonAnswer({
    id: 'chatcmpl-fake' + request.sequence,
    object: 'chat.completion',
    created: 1760000000,
    model: response.model ?? request.body?.model ?? 'gpt-4.1',
    choices,
    usage: {
      prompt_tokens: 12, completion_tokens: 7, total_tokens: 19,
      prompt_tokens_details: { cached_tokens: 0, audio_tokens: 0 },
      completion_tokens_details: { reasoning_tokens: 0, audio_tokens: 0, accepted_prediction_tokens: 0, rejected_prediction_tokens: 0 },
    },
    service_tier: 'default',
    system_fingerprint: 'fp_fake',
  });
}

function anthropicMessage(response, request) {
  return jsonAnswer({
    id: 'msg_fake' + request.sequence,
    type: 'message',
    role: 'assistant',
    model: response.model ?? request.body?.model ?? 'claude-sonnet-4-5-20250929',
    content: response.content ?? [{ type: 'text', text: response.text ?? '' }],
    stop_reason: response.stop_reason ?? 'end_turn',
    stop_sequence: null,
    usage: {
      input_tokens: 12, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 7,
      service_tier: 'standard',
    },
  });
}

function geminiGenerate(response) {
  const candidates = response.candidates ?? [{
    content: { parts: response.parts ?? [{ text: response.text ?? '' }], role: 'model' },
    finishReason: response.finish_reason ?? 'STOP',
    index: 0,
  }];
  return jsonAnswer({
    candidates,
    usageMetadata: {
      promptTokenCount: 12, candidatesTokenCount: 7, totalTokenCount: 19,
      promptTokensDetails: [{ modality: 'TEXT', tokenCount: 12 }],
    },
    modelVersion: response.model_version ?? 'gemini-2.5-flash',
    responseId: 'fake-response-id',
  });
}

// ---- HTTP errors ---------------------------------------------------------

const errorPresets = {
  openai: {
    unauthorized: [401, {}, {
      error: {
        message: 'Incorrect API key provided: sk-fake***7890. You can find your API key at https://platform.openai.com/account/api-keys.',
        type: 'invalid_request_error', param: null, code: 'invalid_api_key',
      },
    }],
    rate_limited: [429, { 'retry-after': '20', 'x-ratelimit-remaining-tokens': '0' }, {
      error: {
        message: 'Rate limit reached for gpt-4.1 in organization org-fake on tokens per min (TPM): Limit 30000, Used 29000, Requested 2000. Please try again in 2s.',
        type: 'tokens', param: null, code: 'rate_limit_exceeded',
      },
    }],
    context_length: [400, {}, {
      error: {
        message: "This model's maximum context length is 128000 tokens. However, your messages resulted in 130532 tokens. Please reduce the length of the messages.",
        type: 'invalid_request_error', param: 'messages', code: 'context_length_exceeded',
      },
    }],
    server_error: [500, {}, {
      error: {
        message: 'The server had an error while processing your request. Sorry about that!',
        type: 'server_error', param: null, code: null,
      },
    }],
  },
  anthropic: {
    unauthorized: [401, {}, {
      type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' }, request_id: 'req_fake',
    }],
    rate_limited: [429, { 'retry-after': '30', 'anthropic-ratelimit-requests-remaining': '0' }, {
      type: 'error',
      error: { type: 'rate_limit_error', message: 'This request would exceed the rate limit for your organization of 50 requests per minute.' },
      request_id: 'req_fake',
    }],
    context_length: [400, {}, {
      type: 'error',
      error: { type: 'invalid_request_error', message: 'prompt is too long: 208310 tokens > 200000 maximum' },
      request_id: 'req_fake',
    }],
    overloaded: [529, {}, {
      type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' }, request_id: 'req_fake',
    }],
  },
  gemini: {
    unauthorized: [400, {}, {
      error: {
        code: 400, message: 'API key not valid. Please pass a valid API key.', status: 'INVALID_ARGUMENT',
        details: [{
          '@type': 'type.googleapis.com/google.rpc.ErrorInfo', reason: 'API_KEY_INVALID', domain: 'googleapis.com',
          metadata: { service: 'generativelanguage.googleapis.com' },
        }],
      },
    }],
    rate_limited: [429, {}, {
      error: {
        code: 429,
        message: 'You exceeded your current quota, please check your plan and billing details.',
        status: 'RESOURCE_EXHAUSTED',
      },
    }],
    context_length: [400, {}, {
      error: {
        code: 400,
        message: 'The input token count (1200000) exceeds the maximum number of tokens allowed (1048576).',
        status: 'INVALID_ARGUMENT',
      },
    }],
    server_error: [500, {}, {
      error: { code: 500, message: 'An internal error has occurred. Please retry or report in https://developers.generativeai.google/guide/troubleshooting', status: 'INTERNAL' },
    }],
    overloaded: [503, {}, {
      error: { code: 503, message: 'The model is overloaded. Please try again later.', status: 'UNAVAILABLE' },
    }],
  },
};

function httpError(response) {
  const provider = response.provider ?? 'openai';
  const preset = errorPresets[provider]?.[response.preset ?? 'server_error'] ?? [500, {}, { error: { message: 'unknown preset' } }];
  const [status, headers, body] = preset;
  const providerHeaders = {
    anthropic: { 'request-id': 'req_fake', 'x-should-retry': String(status === 429 || status >= 500) },
    openai: { 'x-request-id': 'req_fake' },
    gemini: { 'x-content-type-options': 'nosniff' },
  }[provider] ?? {};
  const given = response.body ?? body;
  return {
    status,
    headers: { 'content-type': 'application/json', ...providerHeaders, ...headers },
    pieces: [typeof given === 'string' ? given : JSON.stringify(given)],
  };
}

function raw(response) {
  return { status: response.status ?? 200, headers: response.headers ?? {}, pieces: response.pieces ?? [response.body ?? ''] };
}

const writers = {
  openai_stream: openaiStream,
  anthropic_stream: anthropicStream,
  openai_chat: openaiChat,
  anthropic_message: anthropicMessage,
  gemini_generate: geminiGenerate,
  error: httpError,
  raw,
};

// ---- Conversation rules --------------------------------------------------

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function openaiRefusal(message) {
  return { error: { message, type: 'invalid_request_error', param: 'messages', code: null } };
}

function openaiConversationError(messages) {
  const asked = new Set();
  const answered = new Set();
  for (let index = 0; index < messages.length; index++) {
    const message = messages[index];
    if (!isObject(message)) continue;
    if (message.role === 'tool') {
      let owner = index - 1;
      while (owner >= 0 && isObject(messages[owner]) && messages[owner].role === 'tool') owner--;
      const calls = owner >= 0 && isObject(messages[owner]) && messages[owner].role === 'assistant'
        ? messages[owner].tool_calls : null;
      if (!Array.isArray(calls) || calls.length === 0) {
        return "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.";
      }
      if (!calls.some((call) => isObject(call) && call.id === message.tool_call_id)) {
        return `Invalid parameter: 'tool_call_id' of '${message.tool_call_id}' not found in 'tool_calls' of previous message.`;
      }
      if (answered.has(message.tool_call_id)) {
        return `Invalid parameter: Duplicate value for 'tool_call_id' of ${message.tool_call_id} in message[${index}]. Make sure tool call IDs are unique.`;
      }
      answered.add(message.tool_call_id);
    } else if (message.role === 'assistant' && Array.isArray(message.tool_calls) && message.tool_calls.length) {
      const ids = message.tool_calls.map((call) => (isObject(call) ? call.id : undefined));
      for (const id of ids) {
        if (asked.has(id)) {
          return `Invalid parameter: Duplicate value for 'tool_call_id' of ${id} in message[${index}]. Make sure tool call IDs are unique.`;
        }
        asked.add(id);
      }
      const responded = new Set();
      for (let next = index + 1; next < messages.length && isObject(messages[next]) && messages[next].role === 'tool'; next++) {
        responded.add(messages[next].tool_call_id);
      }
      const missing = ids.filter((id) => !responded.has(id));
      if (missing.length) {
        return "An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'. " +
          'The following tool_call_ids did not have response messages: ' + missing.join(', ');
      }
    }
  }
  return null;
}

function anthropicRefusal(message) {
  return { type: 'error', error: { type: 'invalid_request_error', message }, request_id: 'req_fake' };
}

// The content blocks of a message, each with where it stands in the request.
const blocksOf = (message, index) => (Array.isArray(message.content) ? message.content : [])
  .map((block, position) => ({ ...(isObject(block) ? block : {}), at: `messages.${index}.content.${position}` }));

function anthropicConversationError(messages) {
  // Turns: consecutive user messages merged, each kept with its first index.
  const turns = [];
  for (let index = 0; index < messages.length; index++) {
    const message = messages[index];
    if (!isObject(message)) continue;
    const last = turns[turns.length - 1];
    if (message.role === 'assistant' && last?.role === 'assistant') {
      return 'messages: roles must alternate between "user" and "assistant", but found multiple "assistant" roles in a row';
    }
    if (message.role === 'user' && last?.role === 'user') {
      last.blocks.push(...blocksOf(message, index));
    } else {
      turns.push({ role: message.role, index, blocks: blocksOf(message, index) });
    }
  }
  const used = new Set();
  for (let turn = 0; turn < turns.length; turn++) {
    const { role, index, blocks } = turns[turn];
    if (role === 'assistant') {
      const uses = blocks.filter((block) => block.type === 'tool_use');
      for (const use of uses) {
        if (used.has(use.id)) return `${use.at}: \`tool_use\` ids must be unique`;
        used.add(use.id);
      }
      const next = turns[turn + 1];
      const results = new Set(next?.role === 'user'
        ? next.blocks.filter((block) => block.type === 'tool_result').map((block) => block.tool_use_id) : []);
      const missing = uses.map((use) => use.id).filter((id) => !results.has(id));
      if (missing.length) {
        return `messages.${index}: \`tool_use\` ids were found without \`tool_result\` blocks immediately after: ` +
          missing.join(', ') + '. Each `tool_use` block must have a corresponding `tool_result` block in the next message.';
      }
    } else if (role === 'user') {
      const previous = turns[turn - 1];
      const uses = new Set(previous?.role === 'assistant'
        ? previous.blocks.filter((block) => block.type === 'tool_use').map((block) => block.id) : []);
      const stray = blocks.find((block) => block.type === 'tool_result' && !uses.has(block.tool_use_id));
      if (stray) {
        return `${stray.at}: unexpected \`tool_use_id\` found in \`tool_result\` blocks: ${stray.tool_use_id}. ` +
          'Each `tool_result` block must have a corresponding `tool_use` block in the previous message.';
      }
    }
  }
  return null;
}

//! The 400 answer for a request whose conversation the provider would
//! refuse, or null.
function conversationRefusal(request) {
  const messages = isObject(request.body) ? request.body.messages : undefined;
  if (!Array.isArray(messages)) return null;
  const path = (request.path ?? '').split('?')[0];
  let body = null;
  if (path.endsWith('/chat/completions')) {
    const message = openaiConversationError(messages);
    if (message) body = openaiRefusal(message);
  } else if (path.endsWith('/v1/messages')) {
    const message = anthropicConversationError(messages);
    if (message) body = anthropicRefusal(message);
  }
  if (!body) return null;
  process.stderr.write('fake provider: refused conversation: ' + JSON.stringify(body) + '\n');
  return { status: 400, headers: { 'content-type': 'application/json' }, pieces: [JSON.stringify(body)] };
}

// ---- Server-sent events ------------------------------------------------

function sseRaw(name, data, response) {
  const eol = response.line_ending ?? '\n';
  const lines = [];
  if (name) lines.push('event: ' + name);
  for (const line of data.split('\n')) lines.push('data: ' + line);
  return lines.join(eol) + eol + eol;
}

function sse(name, data, response) {
  return sseRaw(name, JSON.stringify(data), response);
}

// ---- The server ----------------------------------------------------------

let nextResponse = 0;
let sequence = 0;
let idleTimer = null;

function armIdleTimer() {
  clearTimeout(idleTimer);
  idleTimer = setTimeout(() => process.exit(0), idleTimeoutMs);
}

function record(request) {
  fs.appendFileSync(recordPath, JSON.stringify({
    method: request.method, path: request.path, headers: request.headers, body: request.body,
  }) + '\n');
}

async function answer(req, res, request) {
  const refusal = conversationRefusal(request);
  const response = refusal || nextResponse >= responses.length ? null : responses[nextResponse++];
  let plan;
  if (refusal) {
    plan = refusal;
  } else if (!response) {
    plan = {
      status: 500,
      headers: { 'content-type': 'application/json' },
      pieces: [JSON.stringify({ error: { message: 'fake provider: script exhausted', type: 'server_error', param: null, code: null } })],
    };
  } else {
    const writer = writers[response.kind];
    if (!writer) throw new Error('unknown response kind: ' + response.kind);
    plan = writer(response, request);
    if (response.status) plan.status = response.status;
    plan.headers = { ...(plan.headers ?? {}), ...(response.headers ?? {}) };
  }
  const streaming = plan.status === undefined || plan.status === 200;
  const headers = streaming && !plan.headers['content-type']
    ? { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache', ...plan.headers }
    : plan.headers;
  res.writeHead(plan.status ?? 200, headers);
  res.flushHeaders();

  const options = response ?? {};
  const slice = options.fragment_bytes ?? 0;
  let written = 0;
  for (const piece of plan.pieces) {
    if (options.disconnect_after !== undefined && written >= options.disconnect_after) {
      req.socket.destroy();
      return;
    }
    if (options.end_after !== undefined && written >= options.end_after) break;
    const parts = [];
    const bytes = Buffer.from(piece, 'utf8');
    const pause = options.pause_at && options.pause_at.piece === written ? options.pause_at : null;
    if (pause) {
      parts.push(bytes.subarray(0, pause.byte), bytes.subarray(pause.byte));
    } else if (slice > 0) {
      for (let offset = 0; offset < bytes.length; offset += slice) parts.push(bytes.subarray(offset, offset + slice));
    } else {
      parts.push(bytes);
    }
    for (const [index, part] of parts.entries()) {
      if (options.delay_ms) await sleep(options.delay_ms);
      if (pause && index === 1) {
        while (!fs.existsSync(pause.until_file) && !res.destroyed) await sleep(5);
      }
      if (res.destroyed) return;
      // Each piece is handed to the system before the next one (or a
      // disconnect), so a cut stream really delivered what came before.
      await new Promise((resolve) => res.write(part, resolve));
    }
    written++;
  }
  res.end();
}

const server = http.createServer((req, res) => {
  armIdleTimer();
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    let body = text;
    try { body = JSON.parse(text); } catch { /* kept as text */ }
    const request = { method: req.method, path: req.url, headers: req.headers, body, sequence: ++sequence };
    record(request);
    answer(req, res, request)
      .catch((error) => {
        process.stderr.write('fake provider: ' + error.stack + '\n');
        if (!res.headersSent) res.writeHead(500);
        res.end();
      })
      .finally(() => {
        if (nextResponse >= responses.length) setTimeout(() => process.exit(0), graceMs);
      });
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  armIdleTimer();
});

// The test that started us went away.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
