// The npm package tiktoken on the corpus of tokenizer_bench: node bench/tokenizer_bench.mjs [rounds]
import { createRequire } from 'node:module';
import { makeCorpus } from '../tests/tools/tokenizer_corpus.mjs';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { get_encoding } = require('tiktoken');

const rounds = Math.max(1, Number(process.argv[2] ?? 5));
const corpus = makeCorpus(20261213, 30000);
const megabytes = Buffer.byteLength(corpus, 'utf8') / 1e6;
const encoding = get_encoding('cl100k_base');
encoding.encode('warm up', [], []);

const rates = [];
let tokens = 0;
for (let round = 0; round < rounds; round++) {
  const start = process.hrtime.bigint();
  tokens = encoding.encode(corpus, [], []).length;
  rates.push(megabytes / (Number(process.hrtime.bigint() - start) / 1e9));
}
rates.sort((a, b) => a - b);
console.log(`tiktoken (npm): ${megabytes.toFixed(2)} MB corpus, ${tokens} tokens, median ${rates[Math.floor((rates.length - 1) / 2)].toFixed(1)} MB/s, best ${rates[rates.length - 1].toFixed(1)} MB/s over ${rounds} rounds`);

// tiktoken's merge is quadratic in a piece's length and fails on a 1 MB
// piece, so only the shorter run is timed here.
const start = process.hrtime.bigint();
const runTokens = encoding.encode('a'.repeat(100000), [], []).length;
console.log(`tiktoken (npm): 100000 x 'a' -> ${runTokens} tokens in ${(Number(process.hrtime.bigint() - start) / 1e6).toFixed(1)} ms (1048576 x 'a' is not encoded: tiktoken aborts)`);
encoding.free();
