// The mixed JSON and log corpus of the tokenizer tests, written the same way
// by tokenizer_corpus.h. Only a 32-bit LCG and integer formatting are used,
// so both produce the same bytes.

const levels = ['INFO', 'WARN', 'ERROR', 'DEBUG', 'critical'];
const services = ['checkout', 'payments-api', 'auth', 'edge_proxy', 'db-pool', 'ワーカー', 'сервис'];
const words = [
  'request', 'failed', 'timeout', 'connection', 'refused', 'upstream', "don't", "WE'RE", "it's", "they'll",
  'café', 'naïve', '日本語', '数据库', 'données', 'Ünïcödé', '🚀', '👩‍💻', '🇫🇷', 'ok!!!', '...', '--flag',
  'user@example.com', 'https://example.com/a/b?c=d&e=f', '0x7fffdeadbeef', 'NULL', 'null', 'true', 'σφάλμα', '¿qué?',
];
const functions = ['handleRequest', 'process_order', 'Pool.acquire', 'async_wait', '<anonymous>'];

export function makeCorpus(seed, lineCount) {
  let state = seed >>> 0;
  const next = () => (state = (Math.imul(state, 1664525) + 1013904223) >>> 0);
  const pick = (list) => list[next() % list.length];
  const pad2 = (value) => String(value).padStart(2, '0');
  const sentence = () => {
    const count = 2 + (next() % 9);
    const parts = [];
    for (let index = 0; index < count; index++) parts.push(pick(words));
    return parts.join(' ');
  };
  const timestamp = () =>
    `2026-12-${pad2(1 + (next() % 28))}T${pad2(next() % 24)}:${pad2(next() % 60)}:${pad2(next() % 60)}.${String(next() % 1000).padStart(3, '0')}Z`;
  const lines = [];
  for (let line = 0; line < lineCount; line++) {
    switch (next() % 5) {
      case 0:
        lines.push(`${timestamp()} ${pick(levels)} [${pick(services)}] ${sentence()} latency_ms=${next() % 100000} user_id=${next()}\n`);
        break;
      case 1:
        lines.push(`{"ts":"${timestamp()}","level":"${pick(levels)}","service":"${pick(services)}","message":"${sentence()}","count":${next() % 1000},"tags":["${pick(words)}","${pick(words)}"]}\n`);
        break;
      case 2:
        lines.push(`{\n  "trace_id": "${next()}${next()}",\n  "attributes": {\n\t"http.status": ${next() % 600},\n    "note": "${sentence()}"\n  }\n}\n`);
        break;
      case 3:
        lines.push(`    at ${pick(functions)} (/srv/app/src/${pick(services)}.js:${next() % 5000}:${next() % 120})\r\n`);
        break;
      default:
        lines.push(`${' '.repeat(next() % 12)}${sentence()}${'\t'.repeat(next() % 3)}${'\n'.repeat(1 + (next() % 3))}`);
        break;
    }
  }
  return lines.join('');
}
