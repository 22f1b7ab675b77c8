#!/usr/bin/env node
// A loopback MongoDB server speaking enough of the wire protocol for the
// toolkit's MongoDB client: the handshake (hello / isMaster, over OP_QUERY
// or OP_MSG), ping, buildInfo, find, count, listDatabases, listCollections
// and endSessions. Documents are
// BSON through the npm `bson` package.
//
//   node fake_mongodb.mjs SCRIPT.json RECORD.jsonl
//
// SCRIPT.json: {"collections": {"db.collection": [DOCUMENT, ...]},
//               "errors": {"COMMAND": {"code": N, "errmsg": TEXT}}?}
// Documents are canonical or relaxed extended JSON. find answers the
// collection's documents whole (filters are recorded, not applied), at most
// `limit` of them; count answers their number; listDatabases and
// listCollections answer the names of the script's collections. Every command but the
// handshake is appended to RECORD.jsonl as relaxed extended JSON.
//
// It listens on 127.0.0.1 on a port the system picks, prints {"port": N},
// and exits when its standard input closes.
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(resolve(here, '../../ui/package.json'));
const { BSON, EJSON, Long } = require('bson');

const [scriptPath, recordPath] = process.argv.slice(2);
const script = JSON.parse(readFileSync(scriptPath, 'utf8'));
const collections = Object.fromEntries(
  Object.entries(script.collections ?? {}).map(([name, docs]) => [name, EJSON.parse(JSON.stringify(docs))]),
);
const errors = script.errors ?? {};
const record = recordPath !== undefined && recordPath !== '-';
const MAX_MESSAGE = 48_000_000;
const OP_REPLY = 1, OP_QUERY = 2004, OP_MSG = 2013;
let nextId = 1;

function hello() {
  return {
    ismaster: true, isWritablePrimary: true, helloOk: true, maxBsonObjectSize: 16777216,
    maxMessageSizeBytes: MAX_MESSAGE, maxWriteBatchSize: 100000, localTime: new Date(),
    logicalSessionTimeoutMinutes: 30, connectionId: 1, minWireVersion: 0, maxWireVersion: 13,
    readOnly: false, ok: 1,
  };
}

function answer(command, db) {
  const name = Object.keys(command)[0];
  const lower = name.toLowerCase();
  if (lower === 'hello' || lower === 'ismaster') return hello();
  if (record) appendFileSync(recordPath, EJSON.stringify({ db, ...command }, { relaxed: true }) + '\n');
  if (errors[name]) return { ok: 0, code: errors[name].code ?? 1, errmsg: errors[name].errmsg ?? 'failed' };
  switch (name) {
    case 'ping': case 'endSessions': return { ok: 1 };
    case 'buildInfo': case 'buildinfo': return { version: '6.0.0', versionArray: [6, 0, 0, 0], ok: 1 };
    case 'find': {
      const ns = `${db}.${command.find}`;
      let docs = collections[ns] ?? [];
      const limit = Number(command.limit ?? 0);
      if (limit > 0) docs = docs.slice(0, limit);
      return { cursor: { id: Long.fromNumber(0), ns, firstBatch: docs }, ok: 1 };
    }
    case 'count': return { n: (collections[`${db}.${command.count}`] ?? []).length, ok: 1 };
    case 'listDatabases': {
      const names = [...new Set(Object.keys(collections).map((ns) => ns.slice(0, ns.indexOf('.'))))];
      return { databases: names.map((name) => ({ name })), ok: 1 };
    }
    case 'listCollections': {
      const prefix = `${db}.`;
      const batch = Object.keys(collections).filter((ns) => ns.startsWith(prefix))
        .map((ns) => ({ name: ns.slice(prefix.length), type: 'collection' }));
      return { cursor: { id: Long.fromNumber(0), ns: `${db}.$cmd.listCollections`, firstBatch: batch }, ok: 1 };
    }
    default: return { ok: 0, code: 59, errmsg: `no such command: '${name}'` };
  }
}

function header(length, responseTo, opCode) {
  const buffer = Buffer.alloc(16);
  buffer.writeInt32LE(length, 0);
  buffer.writeInt32LE(nextId++, 4);
  buffer.writeInt32LE(responseTo, 8);
  buffer.writeInt32LE(opCode, 12);
  return buffer;
}

function reply(message) {
  const requestId = message.readInt32LE(4);
  const opCode = message.readInt32LE(12);
  if (opCode === OP_QUERY) {
    let at = 20;
    const end = message.indexOf(0, at);
    const collection = message.toString('utf8', at, end);
    at = end + 1 + 8;
    const size = message.readInt32LE(at);
    const query = BSON.deserialize(message.subarray(at, at + size));
    const body = BSON.serialize(answer(query, collection.split('.')[0]));
    const fields = Buffer.alloc(20);
    fields.writeInt32LE(0, 0);
    fields.writeBigInt64LE(0n, 4);
    fields.writeInt32LE(0, 12);
    fields.writeInt32LE(1, 16);
    return Buffer.concat([header(16 + 20 + body.length, requestId, OP_REPLY), fields, body]);
  }
  if (opCode === OP_MSG) {
    const flags = message.readUInt32LE(16);
    const last = flags & 1 ? message.length - 4 : message.length;
    let at = 20;
    let command;
    while (at < last) {
      const kind = message[at++];
      const size = message.readInt32LE(at);
      if (kind === 0) command = BSON.deserialize(message.subarray(at, at + size));
      at += size;
    }
    const body = BSON.serialize(answer(command, command.$db));
    const fields = Buffer.alloc(5);
    return Buffer.concat([header(16 + 5 + body.length, requestId, OP_MSG), fields, body]);
  }
  return null;
}

const server = createServer((socket) => {
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 4) {
      const length = pending.readInt32LE(0);
      if (length < 16 || length > MAX_MESSAGE) return socket.destroy();
      if (pending.length < length) return;
      const message = pending.subarray(0, length);
      pending = pending.subarray(length);
      const out = reply(message);
      if (out === null) return socket.destroy();
      socket.write(out);
    }
  });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
