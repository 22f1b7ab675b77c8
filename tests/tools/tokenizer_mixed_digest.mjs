// Prints the figures the tokenizer test expects of the mixed 10 MB text: its
// UTF-8 length and SHA-256, and the count and SHA-256 of its cl100k_base ids
// from the npm package gpt-tokenizer (as little-endian uint32s). It also
// checks that gpt-tokenizer agrees with tokenizer_golden.json.
//   node tests/tools/tokenizer_mixed_digest.mjs
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { makeCorpus, makeMixedText } from './tokenizer_corpus.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { encode } = require('gpt-tokenizer/cjs/encoding/cl100k_base');

const asText = { disallowedSpecial: new Set() };
const idDigest = (ids) => {
  const words = Uint32Array.from(ids);
  return createHash('sha256').update(Buffer.from(words.buffer)).digest('hex');
};

const golden = JSON.parse(readFileSync(new URL('./tokenizer_golden.json', import.meta.url), 'utf8'));
for (const entry of golden.cases) {
  const ids = encode(entry.text, asText);
  if (JSON.stringify(ids) !== JSON.stringify(entry.tokens)) throw new Error(`gpt-tokenizer differs on ${JSON.stringify(entry.text)}`);
}
const corpusIds = encode(makeCorpus(golden.corpus.seed, golden.corpus.lines), asText);
if (idDigest(corpusIds) !== golden.corpus.sha256) throw new Error('gpt-tokenizer differs on the corpus');

const seed = 20261214;
const quarterBytes = 2_500_000;
const text = makeMixedText(seed, quarterBytes).join('');
const ids = encode(text, asText);
console.log(JSON.stringify({
  seed, quarterBytes, bytes: Buffer.byteLength(text, 'utf8'),
  textSha256: createHash('sha256').update(text, 'utf8').digest('hex'),
  tokens: ids.length, idsSha256: idDigest(ids),
}, null, 1));
