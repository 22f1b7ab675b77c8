#!/usr/bin/env node
// The one scripted loopback HTTP or HTTPS server that stands in for vendors'
// APIs (and any other server a test needs), for tests and benchmarks.
//
//   node fake_vendor.mjs SCRIPT.json RECORD.jsonl
//
// SCRIPT.json: {"tls": {"cert": PEM-PATH, "key": PEM-PATH, "client_ca": PEM-PATH?}?,
//               "routes": {ROUTE: ANSWER or [ANSWER, ...]}, "idle_timeout_ms": N?,
//               "sigv4": {"access_key": K, "secret_key": S}?}
// With "sigv4" every request must carry an AWS Signature Version 4 for those
// keys (an Authorization header, or a presigned X-Amz-Signature query); the
// fake recomputes it and answers a refused one 403 with an AWS error body.
// A ROUTE is "METHOD /path" or "/path" (any method), optionally followed by
// "?name=value&..." to match only requests whose query holds those values;
// the path is the request's without its query, as sent (still encoded). The
// most specific route wins: with method before without, with query before
// without. A list answers its entries in turn and repeats the last one.
// An ANSWER is an object; its members combine:
//   "status": 200, "headers": {...}                 status and extra headers
//   "body": "text"                                  the body as given
//   "json": VALUE                                   the body is VALUE as JSON
//   "fixture": "relative/path"                      the body is that file (the
//                                                   path is relative to this script)
//   "lines": [VALUE, ...]                           JSON Lines, one per value
//   "broken_json_line": true                        a cut-off JSON line after
//                                                   "lines" (or as the whole body)
//   "paged": {"items": [VALUE, ...], "page_param": "page", "limit_param": "limit",
//             "first_page": 1, "default_limit": N, "max_limit": N,
//             "match": {PARAM: MEMBER}}             one page of the items as JSON,
//                                                   as APIs that page by number do:
//                                                   page and limit from the query
//                                                   (defaults above, limit capped),
//                                                   items kept only when each MEMBER
//                                                   equals its PARAM when given
//   "json_depth": N                                 N nested arrays
//   "repeat": "text", "times": N                    a huge body: text N times
//   "chunks": ["a", "b"], "stall": true?            one write per chunk, then
//                                                   (with stall) never ends
//   "echo_headers": true                            every {{header:NAME}} in the body
//                                                   ("body" or "json") becomes the
//                                                   request's NAME header, as sent
//   "redirect": "Location value"                    302 unless "status" says
//   "delay_ms": N                                   answer only after N ms
//   "drip_ms": N, "drip_for_ms": M?                 the status and headers, then
//                                                   one blank every N ms, ending
//                                                   the body after M ms (20000)
//   "gzip_bomb": {"head": "t", "unit": "t",         head, unit `times` times, tail, sent
//                 "times": N, "tail": "t"}          gzip-encoded (Content-Encoding: gzip)
//                                                   as gzip members of about 1 MiB of
//                                                   text each: a small body that
//                                                   inflates to a huge one
//   "drop": true                                    close the connection unanswered
//   "stall": true                                   never answer
// With "client_ca" a client certificate signed by that CA is required and
// its common name is recorded as "client".
// Unknown routes answer 404. Every request is appended to RECORD.jsonl as
// {"method", "url" (raw, as sent), "headers", "body"} before it is answered.
//
// It listens on 127.0.0.1 on a port the system picks and prints one line,
// {"port": N}, once it listens. It exits by itself when its standard input
// closes or after `idle_timeout_ms` (default 60000) without a request.
//
// A line {"script": PATH, "record": PATH} on its standard input replaces the
// script and the record file while it keeps its port: it closes every open
// connection (with the answers still owed on it: stalled, delayed), starts
// every route's list of answers over, and prints {"port": N} once the new
// script is in force. The new script's "tls" must be the one it started with
// (a listener keeps its TLS set-up); otherwise it prints {"error": TEXT} and
// keeps the old script.
import { createHash, createHmac } from 'node:crypto';
import { gzipSync } from 'node:zlib';
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [firstScriptPath, firstRecordPath] = process.argv.slice(2);

// Routes parsed once per script: {key, method, path, query: [[name, value], ...]}.
const parseRoutes = (script) => Object.keys(script.routes ?? {}).map((key) => {
  const space = key.indexOf(' ');
  const method = space > 0 ? key.slice(0, space) : undefined;
  const target = space > 0 ? key.slice(space + 1) : key;
  const mark = target.indexOf('?');
  const path = mark < 0 ? target : target.slice(0, mark);
  const query = mark < 0 ? [] : [...new URLSearchParams(target.slice(mark + 1))];
  return { key, method, path, query };
}).sort((a, b) => (b.method !== undefined) - (a.method !== undefined) || b.query.length - a.query.length);

// The script in force, its parsed routes and where requests are written down.
let script, routes, recordPath, record, idleMs;
const served = new Map();
const cache = new Map();
const load = (newScript, newRecordPath) => {
  script = newScript;
  routes = parseRoutes(script);
  recordPath = newRecordPath;
  record = recordPath !== undefined && recordPath !== '-';
  idleMs = script.idle_timeout_ms ?? 60000;
  served.clear();
  cache.clear();
};
load(JSON.parse(readFileSync(firstScriptPath, 'utf8')), firstRecordPath);

let idle;
const touch = () => {
  clearTimeout(idle);
  idle = setTimeout(() => process.exit(0), idleMs);
};

const nextAnswer = (method, url) => {
  const mark = url.indexOf('?');
  const path = mark < 0 ? url : url.slice(0, mark);
  const params = new URLSearchParams(mark < 0 ? '' : url.slice(mark + 1));
  const route = routes.find((r) => (r.method === undefined || r.method === method) && r.path === path
    && r.query.every(([name, value]) => params.getAll(name).includes(value)));
  if (route === undefined) return { status: 404, body: 'no such route' };
  const answer = script.routes[route.key];
  if (!Array.isArray(answer)) return answer;
  const count = served.get(route.key) ?? 0;
  served.set(route.key, count + 1);
  return answer[Math.min(count, answer.length - 1)];
};

const pageOf = (paged, url) => {
  const mark = url.indexOf('?');
  const params = new URLSearchParams(mark < 0 ? '' : url.slice(mark + 1));
  const number = (name, fallback) => {
    const value = Number.parseInt(params.get(name) ?? '', 10);
    return Number.isNaN(value) ? fallback : value;
  };
  const first = paged.first_page ?? 1;
  const page = Math.max(number(paged.page_param ?? 'page', first), first);
  const limit = Math.min(Math.max(number(paged.limit_param ?? 'limit', paged.default_limit ?? 1000), 1),
    paged.max_limit ?? Infinity);
  const kept = paged.items.filter((item) => Object.entries(paged.match ?? {})
    .every(([param, member]) => !params.has(param) || item?.[member] === params.get(param)));
  return JSON.stringify(kept.slice((page - first) * limit, (page - first + 1) * limit));
};

const bodyOf = (answer, url) => {
  if (answer.paged !== undefined) return pageOf(answer.paged, url);
  if (answer.json_depth !== undefined) return '['.repeat(answer.json_depth) + ']'.repeat(answer.json_depth);
  if (answer.repeat !== undefined) {
    const key = answer.repeat + '\u0000' + answer.times;
    if (!cache.has(key)) cache.set(key, Buffer.from(answer.repeat.repeat(answer.times)));
    return cache.get(key);
  }
  if (answer.fixture !== undefined) {
    const path = resolve(here, answer.fixture);
    if (!cache.has(path)) cache.set(path, readFileSync(path));
    return cache.get(path);
  }
  if (answer.json !== undefined) return JSON.stringify(answer.json);
  if (answer.lines !== undefined || answer.broken_json_line) {
    const lines = (answer.lines ?? []).map((value) => JSON.stringify(value));
    if (answer.broken_json_line) lines.push('{"cut off": [1, ');
    return lines.join('\n') + '\n';
  }
  return answer.body ?? '';
};

const reply = (request, response, answer) => {
  const headers = { 'Content-Type': 'application/json', ...(answer.headers ?? {}) };
  if (answer.drop) {
    request.socket.destroy();
    return;
  }
  if (answer.redirect !== undefined) {
    response.writeHead(answer.status ?? 302, { ...headers, Location: answer.redirect });
    response.end();
    return;
  }
  if (answer.chunks !== undefined) {
    response.writeHead(answer.status ?? 200, headers);
    response.flushHeaders();
    let index = 0;
    const next = () => {
      if (response.destroyed) return;
      if (index < answer.chunks.length) {
        response.write(answer.chunks[index++]);
        setImmediate(next);
      } else if (!answer.stall) {
        response.end();
      }
    };
    next();
    return;
  }
  if (answer.gzip_bomb !== undefined) {
    const { head = '', unit, times, tail = '' } = answer.gzip_bomb;
    response.writeHead(answer.status ?? 200, { ...headers, 'Content-Encoding': 'gzip' });
    const perMember = Math.max(1, Math.floor((1 << 20) / unit.length));
    const member = gzipSync(unit.repeat(perMember));
    let left = times;
    response.write(gzipSync(head));
    const next = () => {
      while (left > 0 && !response.destroyed) {
        const count = Math.min(left, perMember);
        left -= count;
        if (!response.write(count === perMember ? member : gzipSync(unit.repeat(count)))) {
          response.once('drain', next);
          return;
        }
      }
      if (!response.destroyed) response.end(gzipSync(tail));
    };
    next();
    return;
  }
  if (answer.stall) return;
  if (answer.drip_ms !== undefined) {
    response.writeHead(answer.status ?? 200, headers);
    response.flushHeaders();
    const ends = Date.now() + (answer.drip_for_ms ?? 20000);
    const timer = setInterval(() => {
      if (response.destroyed) {
        clearInterval(timer);
      } else if (Date.now() >= ends) {
        clearInterval(timer);
        response.end();
      } else {
        response.write(' ');
      }
    }, answer.drip_ms);
    response.on('close', () => clearInterval(timer));
    return;
  }
  response.writeHead(answer.status ?? 200, headers);
  const body = bodyOf(answer, request.url);
  response.end(answer.echo_headers && typeof body === 'string'
    ? body.replace(/\{\{header:([A-Za-z0-9-]+)\}\}/g, (_, name) => String(request.headers[name.toLowerCase()] ?? ''))
    : body);
};

// AWS Signature Version 4, recomputed the way the service does.
const awsEncode = (text) => encodeURIComponent(text).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const hmac = (key, data) => createHmac('sha256', key).update(data).digest();
const sigv4Problem = (request, body) => {
  const keys = script.sigv4;
  const url = request.url;
  const mark = url.indexOf('?');
  const path = mark < 0 ? url : url.slice(0, mark);
  let pairs = (mark < 0 ? '' : url.slice(mark + 1)).split('&').filter((p) => p !== '').map((p) => {
    const eq = p.indexOf('=');
    const name = decodeURIComponent(eq < 0 ? p : p.slice(0, eq));
    const value = decodeURIComponent(eq < 0 ? '' : p.slice(eq + 1));
    return [name, value];
  });
  let credential, signedHeaders, signature, timestamp;
  const presigned = pairs.find(([n]) => n === 'X-Amz-Signature');
  if (presigned) {
    signature = presigned[1];
    pairs = pairs.filter(([n]) => n !== 'X-Amz-Signature');
    const get = (name) => (pairs.find(([n]) => n === name) ?? [])[1];
    [credential, signedHeaders, timestamp] = [get('X-Amz-Credential'), get('X-Amz-SignedHeaders'), get('X-Amz-Date')];
  } else {
    const match = /^AWS4-HMAC-SHA256 Credential=([^,]+), SignedHeaders=([^,]+), Signature=([0-9a-f]+)$/.exec(request.headers.authorization ?? '');
    if (!match) return 'missing or malformed Authorization';
    [, credential, signedHeaders, signature] = match;
    timestamp = request.headers['x-amz-date'];
  }
  const [accessKey, date, region, service, terminal] = (credential ?? '').split('/');
  if (accessKey !== keys.access_key) return 'unknown access key';
  if (terminal !== 'aws4_request' || !timestamp?.startsWith(date)) return 'bad credential scope';
  const names = (signedHeaders ?? '').split(';');
  if (!names.includes('host')) return 'host not signed';
  const canonicalPath = service === 's3' ? path : path.split('/').map(awsEncode).join('/');
  const canonicalQuery = pairs.map(([n, v]) => [awsEncode(n), awsEncode(v)])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([n, v]) => `${n}=${v}`).join('&');
  const headerLines = names.map((n) => `${n}:${String(request.headers[n] ?? '').trim().replace(/\s+/g, ' ')}\n`).join('');
  const payload = presigned ? (service === 's3' ? 'UNSIGNED-PAYLOAD' : sha256(''))
    : (request.headers['x-amz-content-sha256'] ?? sha256(body));
  if (!presigned && request.headers['x-amz-content-sha256'] && request.headers['x-amz-content-sha256'] !== sha256(body)) {
    return 'payload hash does not match the body';
  }
  const canonical = [request.method, canonicalPath || '/', canonicalQuery, headerLines, signedHeaders, payload].join('\n');
  const toSign = ['AWS4-HMAC-SHA256', timestamp, `${date}/${region}/${service}/aws4_request`, sha256(canonical)].join('\n');
  let key = hmac('AWS4' + keys.secret_key, date);
  for (const part of [region, service, 'aws4_request']) key = hmac(key, part);
  return createHmac('sha256', key).update(toSign).digest('hex') === signature ? undefined : 'signature does not match';
};

// Every open connection: a new script closes them.
const sockets = new Set();

const handle = (request, response) => {
  touch();
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    if (record) {
      appendFileSync(recordPath, JSON.stringify({
        method: request.method, url: request.url, headers: request.headers,
        body: Buffer.concat(chunks).toString('utf8'),
        ...(script.tls?.client_ca ? { client: request.socket.getPeerCertificate()?.subject?.CN ?? null } : {}),
      }) + '\n');
    }
    let answer;
    try {
      const refused = script.sigv4 ? sigv4Problem(request, Buffer.concat(chunks)) : undefined;
      answer = refused === undefined ? nextAnswer(request.method, request.url)
        : { status: 403, json: { __type: 'SignatureDoesNotMatch', message: refused } };
    } catch (error) {
      answer = { status: 500, body: String(error) };
    }
    const answerSafely = () => {
      try {
        reply(request, response, answer);
      } catch (error) {
        response.writeHead(500, { 'Content-Type': 'text/plain' });
        response.end(String(error));
      }
    };
    if (answer.delay_ms !== undefined) setTimeout(answerSafely, answer.delay_ms);
    else answerSafely();
  });
};

const server = script.tls
  ? createHttpsServer({
    cert: readFileSync(script.tls.cert), key: readFileSync(script.tls.key),
    ...(script.tls.client_ca
      ? { ca: readFileSync(script.tls.client_ca), requestCert: true, rejectUnauthorized: true }
      : {}),
  }, handle)
  : createHttpServer(handle);
server.keepAliveTimeout = 30000;
server.on('connection', (socket) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});
const sayPort = () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
server.listen(0, '127.0.0.1', () => {
  sayPort();
  touch();
});

const replaceScript = (line) => {
  let order, next;
  try {
    order = JSON.parse(line);
    next = JSON.parse(readFileSync(order.script, 'utf8'));
    if (JSON.stringify(next.tls ?? null) !== JSON.stringify(script.tls ?? null)) {
      throw new Error('a new script cannot change the TLS set-up');
    }
  } catch (error) {
    process.stdout.write(JSON.stringify({ error: String(error) }) + '\n');
    return;
  }
  for (const socket of sockets) socket.destroy();
  sockets.clear();
  load(next, order.record);
  touch();
  sayPort();
};
let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (text) => {
  pending += text;
  for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
    const line = pending.slice(0, end);
    pending = pending.slice(end + 1);
    if (line.trim() !== '') replaceScript(line);
  }
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
