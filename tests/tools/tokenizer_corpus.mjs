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

const english = [
  'the', 'service', 'request', 'was', 'slow', 'because', 'of', 'a', 'timeout', 'in', 'upstream', 'database',
  'we', "don't", 'know', 'yet', 'why', "it's", 'failing', 'after', 'deploy', "they'll", 'check', 'memory',
  'pressure', 'on', 'every', 'node', 'and', "I'm", 'sure', 'latency', 'rose', 'sharply', 'during', 'peak',
  'traffic', 'customers', 'reported', 'errors',
];
const logLevels = ['INFO', 'WARN', 'ERROR', 'DEBUG', 'TRACE', 'FATAL'];
const logServices = ['checkout', 'payments-api', 'auth', 'edge_proxy', 'db-pool', 'inventory'];
const names = ['order', 'payment', 'session', 'cart', 'invoice', 'refund', 'shipment', 'token'];
const fields = ['status', 'retries', 'deadline', 'size', 'owner', 'flags'];
const chinese = [
  '数据库', '服务器', '连接', '超时', '请求', '失败', '用户', '订单', '支付', '系统', '错误', '日志', '监控', '告警',
  '网络', '延迟', '重试', '配置', '部署', '集群', '节点', '内存', '磁盘', '我们', '发现', '问题', '已经', '正在',
  '需要', '检查', '因为', '所以', '的', '了', '在', '是', '和', '这个', '那个', '时候',
];
const japanese = [
  'データベース', 'サーバー', '接続', 'タイムアウト', 'リクエスト', '失敗しました', 'ユーザー', '注文',
  '決済', 'システム', 'エラー', 'ログ', '監視', 'ネットワーク', '遅延', '再試行', '設定', 'デプロイ',
  'クラスタ', 'ノード', 'メモリ', '確認してください', 'が', 'を', 'に', 'は', 'で', 'の', 'ます', 'です',
  '問題', '発生しました',
];
const korean = [
  '데이터베이스', '서버', '연결', '시간', '초과', '요청이', '실패했습니다', '사용자', '주문', '결제',
  '시스템', '오류가', '로그', '모니터링', '네트워크', '지연', '재시도', '설정을', '배포', '클러스터',
  '노드', '메모리', '확인하세요', '문제가', '발생했습니다', '그리고', '하지만',
];

// The mixed text of tokenizer_corpus.h's make_mixed_text, as its four
// quarters: English prose, JSON log lines, source code, and Chinese,
// Japanese and Korean prose, each at least quarterBytes long.
export function makeMixedText(seed, quarterBytes) {
  let state = seed >>> 0;
  const next = () => (state = (Math.imul(state, 1664525) + 1013904223) >>> 0);
  const pick = (list) => list[next() % list.length];
  const padded = (value, width) => String(value).padStart(width, '0');
  // Appends pieces and keeps the UTF-8 length, as the C++ side measures it.
  const quarter = () => {
    const parts = [];
    let bytes = 0;
    return {
      add(text) { parts.push(text); bytes += Buffer.byteLength(text, 'utf8'); },
      get bytes() { return bytes; },
      text: () => parts.join(''),
    };
  };

  const prose = quarter();
  for (let sentence = 0; prose.bytes < quarterBytes; sentence++) {
    const count = 5 + (next() % 14);
    let text = '';
    for (let index = 0; index < count; index++) {
      let word = pick(english);
      if (index === 0 && word[0] >= 'a' && word[0] <= 'z') word = word[0].toUpperCase() + word.slice(1);
      if (index > 0) text += next() % 9 === 0 ? ', ' : ' ';
      text += word;
      if (next() % 17 === 0) text += ` ${next() % 10000}`;
    }
    text += pick(['. ', '? ', '! ']);
    if (sentence % 6 === 5) text += '\n\n';
    prose.add(text);
  }

  const logs = quarter();
  while (logs.bytes < quarterBytes) {
    let text = `{"ts":"2026-12-${padded(1 + (next() % 28), 2)}T${padded(next() % 24, 2)}:${padded(next() % 60, 2)}:${padded(next() % 60, 2)}.${padded(next() % 1000, 3)}Z"`;
    text += `,"level":"${pick(logLevels)}","service":"${pick(logServices)}"`;
    text += `,"msg":"${pick(english)} ${pick(english)} ${pick(english)}"`;
    text += `,"duration_ms":${next() % 30000},"trace":"${next().toString(16)}${next().toString(16)}"`;
    text += `,"ok":${next() % 4 === 0 ? 'false' : 'true'}}\n`;
    logs.add(text);
  }

  const code = quarter();
  while (code.bytes < quarterBytes) {
    const name = pick(names);
    const field = pick(fields);
    const limit = String(next() % 1000);
    if (next() % 2 === 0) {
      code.add(`def process_${name}_${limit}(items, limit=${limit}):\n`);
      code.add(`    result = []\n    for item in items:\n        if item.${field} > limit:\n`);
      code.add('            result.append(item)\n    return result\n\n');
    } else {
      code.add(`static int handle_${name}(struct request *req) {\n`);
      code.add(`\tif (!req->${field} || req->${field} >= ${limit}) {\n`);
      code.add(`\t\treturn -EINVAL;  // ${pick(english)} ${pick(english)}\n\t}\n`);
      code.add(`\treturn ${next() % 100};\n}\n\n`);
    }
  }

  const cjk = quarter();
  for (let sentence = 0; cjk.bytes < quarterBytes; sentence++) {
    const language = next() % 3;
    const count = 6 + (next() % 15);
    let text = '';
    for (let index = 0; index < count; index++) {
      if (language === 0) {
        text += pick(chinese);
        if (next() % 7 === 0) text += '，';
      } else if (language === 1) {
        text += pick(japanese);
        if (next() % 7 === 0) text += '、';
      } else {
        if (index > 0) text += ' ';
        text += pick(korean);
      }
      if (next() % 23 === 0) text += String(next() % 100);
    }
    text += language === 2 ? '. ' : '。';
    if (sentence % 5 === 4) text += '\n';
    cjk.add(text);
  }
  return [prose.text(), logs.text(), code.text(), cjk.text()];
}

// Emoji text, as tokenizer_corpus.h's make_emoji_text writes it.
const emoji = [
  '🚀', '🔥', '✅', '❌', '⚠️', '😀', '😂', '🙏', '👍🏽', '👋🏿', '👩‍💻', '👨‍👩‍👧‍👦',
  '🏳️‍🌈', '🧑🏻‍🚒', '❤️‍🔥', '🇫🇷', '🇯🇵', '🇺🇸', '1️⃣', '#️⃣', '🐛', '📈', '🕐', '☕',
];
const emojiWords = ['ok', 'deploy', 'fixed', 'p99', 'ship', 'retry', 'lgtm', 'oops'];

export function makeEmojiText(seed, bytes) {
  let state = seed >>> 0;
  const next = () => (state = (Math.imul(state, 1664525) + 1013904223) >>> 0);
  const parts = [];
  let size = 0;
  const add = (text) => { parts.push(text); size += Buffer.byteLength(text, 'utf8'); };
  while (size < bytes) {
    const run = 1 + (next() % 6);
    for (let index = 0; index < run; index++) add(emoji[next() % emoji.length]);
    switch (next() % 4) {
      case 0: add(' '); break;
      case 1: add(` ${emojiWords[next() % emojiWords.length]} `); break;
      case 2: add('\n'); break;
      default: break;
    }
  }
  return parts.join('');
}

// Random bytes as a Buffer, as tokenizer_corpus.h's make_random_bytes writes them.
export function makeRandomBytes(seed, bytes) {
  let state = seed >>> 0;
  const buffer = Buffer.alloc(bytes);
  for (let index = 0; index < bytes; index++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    buffer[index] = state >>> 24;
  }
  return buffer;
}
