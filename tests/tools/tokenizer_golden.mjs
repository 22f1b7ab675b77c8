// Writes tokenizer_golden.json, the expected cl100k_base ids of the tokenizer
// tests, from the npm package tiktoken:
//   node tests/tools/tokenizer_golden.mjs > tests/tools/tokenizer_golden.json
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import { makeCorpus } from './tokenizer_corpus.mjs';

// Id sequences are compared by the SHA-256 of their little-endian uint32s.

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { get_encoding } = require('tiktoken');

const texts = [
  '', ' ', '   ', '\n', '\n\n\n', '\r\n', 'a\r\nb\r\n\r\nc', '\t', '\t\tindented\n\t}', ' \n \n', 'end with blanks   ',
  'hello world', 'Hello,   World!  ', '  two leading blanks',
  '🚀', 'launch 🚀🚀🚀!', '👩‍💻 codes; 👨‍👩‍👧‍👦 family', '🇫🇷🇯🇵', 'e\u0301 vs é', '\u00a0nbsp\u3000ideographic\u2028line',
  '日本語のテキストを数える', '中文测试，标点。', '한국어 문장입니다', 'مرحبا بالعالم', 'Привет, мир!', '𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𝟙𝟚𝟛',
  "I'm", "they'RE", "we'll WE'LL we'Ll", "don't DON'T", "'s's'S", "it's 'tis", "x'ſ",
  '1234567890123', '3.14159265358979', '1,000,000 and 1_000_000', '-42 +7 0x1F 1e-9', '２０２６年', '٣٤٥ ⅷ',
  'a'.repeat(1000), ' '.repeat(100), 'ab'.repeat(300), '\n'.repeat(50), '!!!!!!???...', '...?!;:--//**', '"\'`~<>|\\',
  'int main() {\n    return 0;\n}\n', 'def f(x):\n    if x:\n        return [i**2 for i in range(x)]\n',
  'const a = {b: [1, 2, 3], "c": null}; // comment', '{"level":"ERROR","msg":"db timeout","retries":3,"tags":["a","b"]}',
  '{\n  "nested": {\n    "list": [\n      1,\n      2\n    ]\n  }\n}', '<|endoftext|> is plain text here',
  '2026-12-13T14:03:27.481Z ERROR [checkout] upstream connect error or disconnect/reset before headers',
];

const encoding = get_encoding('cl100k_base');
const cases = texts.map((text) => ({ text, tokens: Array.from(encoding.encode(text, [], [])) }));

const digest = (ids) => createHash('sha256').update(Buffer.from(ids.buffer, ids.byteOffset, ids.byteLength)).digest('hex');
// Long runs of one character; their merges are where a quadratic encoder
// shows (tiktoken itself needs seconds for these).
const runs = [['a', 100000], [' ', 100000], ['7', 100000]].map(([unit, repeat]) => {
  const ids = encoding.encode(unit.repeat(repeat), [], []);
  return { unit, repeat, tokens: ids.length, sha256: digest(ids) };
});

const seed = 20261213;
const lines = 30000;
const corpus = makeCorpus(seed, lines);
const ids = encoding.encode(corpus, [], []);
encoding.free();

process.stdout.write(JSON.stringify({
  cases,
  runs,
  corpus: {
    seed, lines, bytes: Buffer.byteLength(corpus, 'utf8'), tokens: ids.length,
    sha256: digest(ids),
  },
}, null, 1) + '\n');
