#!/usr/bin/env node
// A scripted loopback HTTP or HTTPS server for the HTTP client's tests and
// benchmark.
//
//   node fake_http.mjs SCRIPT.json RECORD.jsonl
//
// SCRIPT.json: {"tls": {"cert": PEM-PATH, "key": PEM-PATH}?,
//               "routes": {"/path": ANSWER or [ANSWER, ...]}, "idle_timeout_ms": N?}
// A route with a list answers its entries in turn and repeats the last one.
// The route is the request path without its query. An ANSWER is
//   {"status": 200, "headers": {...}, "body": "text"}       whole body
//   {"json_depth": N}                                        N nested arrays
//   {"repeat": "text", "times": N}                           body repeated
//   {"chunks": ["a", "b"], "stall": true?}                   one write per chunk
//   {"redirect": "Location value", "status": 302}
//   {"stall": true}                                          never answers
// Unknown paths answer 404. Every request is appended to RECORD.jsonl as
// {"method", "url" (raw, as sent), "headers", "body"} before it is answered.
//
// It listens on 127.0.0.1 on a port the system picks and prints one line,
// {"port": N}, once it listens. It exits by itself when its standard input
// closes or after `idle_timeout_ms` (default 60000) without a request.
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';

const [scriptPath, recordPath] = process.argv.slice(2);
const script = JSON.parse(readFileSync(scriptPath, 'utf8'));
const idleMs = script.idle_timeout_ms ?? 60000;
const record = recordPath !== undefined && recordPath !== '-';

let idle;
const touch = () => {
  clearTimeout(idle);
  idle = setTimeout(() => process.exit(0), idleMs);
};

const served = new Map();
const nextAnswer = (path) => {
  const route = script.routes?.[path];
  if (route === undefined) return { status: 404, body: 'no such route' };
  if (!Array.isArray(route)) return route;
  const count = served.get(path) ?? 0;
  served.set(path, count + 1);
  return route[Math.min(count, route.length - 1)];
};

const cache = new Map();
const bodyOf = (answer) => {
  if (answer.json_depth !== undefined) return '['.repeat(answer.json_depth) + ']'.repeat(answer.json_depth);
  if (answer.repeat !== undefined) {
    const key = answer.repeat + '\u0000' + answer.times;
    if (!cache.has(key)) cache.set(key, Buffer.from(answer.repeat.repeat(answer.times)));
    return cache.get(key);
  }
  return answer.body ?? '';
};

const handle = (request, response) => {
  touch();
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const path = request.url.split('?')[0];
    if (record) {
      appendFileSync(recordPath, JSON.stringify({
        method: request.method, url: request.url, headers: request.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      }) + '\n');
    }
    const answer = nextAnswer(path);
    const headers = { 'Content-Type': 'application/json', ...(answer.headers ?? {}) };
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
    if (answer.stall) return;
    response.writeHead(answer.status ?? 200, headers);
    response.end(bodyOf(answer));
  });
};

const server = script.tls
  ? createHttpsServer({ cert: readFileSync(script.tls.cert), key: readFileSync(script.tls.key) }, handle)
  : createHttpServer(handle);
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  touch();
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
