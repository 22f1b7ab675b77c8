#!/usr/bin/env node
// A loopback stand-in for a Kubernetes API server, enough for kubectl to
// find pods and configmaps, read the objects a test gives it, and delete a
// pod, for tests.
//
//   node fake_kube_api.mjs SCRIPT.json RECORD.jsonl
//
// It listens on 127.0.0.1 on a port the system picks and prints one line,
// {"port": N}, once it listens. Every request is appended to RECORD.jsonl as
// {"method", "path"} before it is answered. It answers /version,
// discovery (/api, /apis, /api/v1 with namespaced "pods", "configmaps" and
// "events"), GETs of the paths in SCRIPT.json's `objects` (path -> body,
// query ignored) and a DELETE of any pod; anything else is a NotFound
// status.
//
// It exits by itself: when its standard input closes (the test went away) or
// after `idle_timeout_ms` (SCRIPT.json, default 60000) without a request.
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const [scriptPath, recordPath] = process.argv.slice(2);
const script = JSON.parse(readFileSync(scriptPath, 'utf8'));
const idleMs = script.idle_timeout_ms ?? 60000;

let idle;
const touch = () => {
  clearTimeout(idle);
  idle = setTimeout(() => process.exit(0), idleMs);
};

const answers = {
  '/version': { major: '1', minor: '32', gitVersion: 'v1.32.4' },
  '/api': { kind: 'APIVersions', versions: ['v1'], serverAddressByClientCIDRs: [{ clientCIDR: '0.0.0.0/0', serverAddress: '127.0.0.1' }] },
  '/apis': { kind: 'APIGroupList', apiVersion: 'v1', groups: [] },
  '/api/v1': {
    kind: 'APIResourceList',
    groupVersion: 'v1',
    resources: [
      { name: 'pods', singularName: 'pod', namespaced: true, kind: 'Pod', verbs: ['delete', 'get', 'list'], shortNames: ['po'] },
      { name: 'configmaps', singularName: 'configmap', namespaced: true, kind: 'ConfigMap', verbs: ['get', 'list'], shortNames: ['cm'] },
      { name: 'events', singularName: 'event', namespaced: true, kind: 'Event', verbs: ['get', 'list'], shortNames: ['ev'] },
    ],
  },
  ...(script.objects ?? {}),
};

const server = createServer((request, response) => {
  touch();
  const path = request.url.split('?')[0];
  appendFileSync(recordPath, JSON.stringify({ method: request.method, path }) + '\n');
  request.resume();
  request.on('end', () => {
    let status = 200;
    let body = request.method === 'GET' ? answers[path] : undefined;
    const pod = path.match(/^\/api\/v1\/namespaces\/([^/]+)\/pods\/([^/]+)$/);
    if (request.method === 'DELETE' && pod) {
      body = { kind: 'Pod', apiVersion: 'v1', metadata: { name: pod[2], namespace: pod[1] } };
    }
    if (body === undefined) {
      status = 404;
      body = { kind: 'Status', apiVersion: 'v1', status: 'Failure', reason: 'NotFound', code: 404 };
    }
    response.writeHead(status, { 'Content-Type': 'application/json', Connection: 'close' });
    response.end(JSON.stringify(body));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  touch();
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
