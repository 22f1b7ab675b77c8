// The npm packages tiktoken (WASM) and gpt-tokenizer (JavaScript) on the
// texts of tokenizer_bench:
//   node bench/tokenizer_bench.mjs [rounds]
// Each rate line reads "<package> (npm): <label>: ... median <x> MB/s ...";
// tokenizer_bench reads them back to put them side by side. Each text is
// encoded once untimed before its timed rounds, as tokenizer_bench does.
import { createRequire } from 'node:module';
import { makeCorpus, makeEmojiText, makeMixedText, makeRandomBytes } from '../tests/tools/tokenizer_corpus.mjs';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { get_encoding } = require('tiktoken');
const gptTokenizer = require('gpt-tokenizer/cjs/encoding/cl100k_base');

const rounds = Math.max(1, Number(process.argv[2] ?? 5));
const encoding = get_encoding('cl100k_base');
encoding.encode('warm up', [], []);
gptTokenizer.encode('warm up');
const peers = [
  ['tiktoken', (text) => encoding.encode(text, [], []).length],
  ['gpt-tokenizer', (text) => gptTokenizer.encode(text).length],
];

const quarters = makeMixedText(20261214, 2_500_000);
const texts = [
  ['corpus', makeCorpus(20261213, 30000)],
  ['mixed prose', quarters[0]],
  ['mixed JSON logs', quarters[1]],
  ['mixed code', quarters[2]],
  ['mixed CJK', quarters[3]],
  ['mixed 10 MB whole', quarters.join('')],
  ['emoji', makeEmojiText(20261215, 2_500_000)],
  // Ill-formed UTF-8 reaches the packages as a string with U+FFFD in it; the
  // rate is of the raw bytes, as on the C++ side.
  ['random bytes', makeRandomBytes(20261216, 2_500_000)],
];
for (const [peer, encode] of peers) {
  for (const [label, input] of texts) {
    const megabytes = (typeof input === 'string' ? Buffer.byteLength(input, 'utf8') : input.length) / 1e6;
    const text = typeof input === 'string' ? input : input.toString('utf8');
    const rates = [];
    // Warm, as the C++ side: one untimed encoding of the text first.
    let tokens = encode(text);
    for (let round = 0; round < rounds; round++) {
      const start = process.hrtime.bigint();
      tokens = encode(text);
      rates.push(megabytes / (Number(process.hrtime.bigint() - start) / 1e9));
    }
    rates.sort((a, b) => a - b);
    console.log(`${peer} (npm): ${label}: ${megabytes.toFixed(2)} MB, ${tokens} tokens, median ${rates[Math.floor((rates.length - 1) / 2)].toFixed(1)} MB/s, best ${rates[rates.length - 1].toFixed(1)} MB/s, worst ${rates[0].toFixed(1)} MB/s over ${rounds} rounds`);
  }
}

// tiktoken's merge is quadratic in a piece's length and fails on a 1 MB
// piece, so only the shorter run is timed here.
const start = process.hrtime.bigint();
const runTokens = encoding.encode('a'.repeat(100000), [], []).length;
console.log(`tiktoken (npm): 100000 x 'a' -> ${runTokens} tokens in ${(Number(process.hrtime.bigint() - start) / 1e6).toFixed(1)} ms (1048576 x 'a' is not encoded: tiktoken aborts)`);
encoding.free();
