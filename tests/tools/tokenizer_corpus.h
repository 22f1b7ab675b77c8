// The mixed JSON and log corpus of the tokenizer tests; tokenizer_corpus.mjs
// writes the same bytes for the same seed, so expected ids can come from the
// npm package tiktoken.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::testing {

// Builds line_count lines, each in one of five shapes: a plain log line, a one-line JSON record, a
// pretty-printed JSON block, a stack-frame line, or a run of blanks around words. Every choice
// comes from one seeded LCG, so the same seed and count always give the same bytes. A count of
// zero or less gives an empty string.
inline std::string make_tokenizer_corpus(uint32_t seed, int line_count) {
  static constexpr std::array<std::string_view, 5> levels = {"INFO", "WARN", "ERROR", "DEBUG", "critical"};
  static constexpr std::array<std::string_view, 7> services = {"checkout", "payments-api", "auth", "edge_proxy", "db-pool", "ワーカー", "сервис"};
  static constexpr std::array<std::string_view, 30> words = {
      "request", "failed", "timeout", "connection", "refused", "upstream", "don't", "WE'RE", "it's", "they'll",
      "café", "naïve", "日本語", "数据库", "données", "Ünïcödé", "🚀", "👩‍💻", "🇫🇷", "ok!!!", "...", "--flag",
      "user@example.com", "https://example.com/a/b?c=d&e=f", "0x7fffdeadbeef", "NULL", "null", "true", "σφάλμα", "¿qué?"};
  static constexpr std::array<std::string_view, 5> functions = {"handleRequest", "process_order", "Pool.acquire", "async_wait", "<anonymous>"};

  uint32_t state = seed;
  // Each call sets state to state * 1664525 + 1013904223 modulo 2^32 through unsigned wrap and
  // returns it. All helpers share this state, so the order of draws fixes the output. With seed 0
  // the first draw is 1013904223, and 1013904223 % 5 is 3, so the first line is a stack-frame
  // line.
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  // One draw, reduced modulo the list size, picks an element and returns it as an owned string; a
  // draw of 12 on the 7 services gives index 5.
  auto pick = [&](const auto& list) { return std::string(list[next() % list.size()]); };
  // Zero-pads on the left up to width and never truncates: 7 at width 2 becomes 07, and 123 stays
  // 123.
  auto padded = [](uint32_t value, size_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
  };
  auto number = [](uint32_t value) { return std::to_string(value); };
  auto sentence = [&] {
    // One draw sets 2 to 10 words, then one draw per word; words are joined by single blanks, with
    // none at either end.
    uint32_t count = 2 + next() % 9;
    std::string text;
    for (uint32_t index = 0; index < count; ++index) {
      if (index > 0) text += ' ';
      text += pick(words);
    }
    return text;
  };
  auto timestamp = [&] {
    // Day 1 to 28 keeps the date valid in the fixed month; each later field takes its own draw in
    // fixed order and a fixed zero-padded width.
    std::string text = "2026-12-";
    text.append(padded(1 + next() % 28, 2)).append("T");
    text.append(padded(next() % 24, 2)).append(":");
    text.append(padded(next() % 60, 2)).append(":");
    text.append(padded(next() % 60, 2)).append(".");
    text.append(padded(next() % 1000, 3)).append("Z");
    return text;
  };

  std::string corpus;
  for (int line = 0; line < line_count; ++line) {
    // Remainders 0 to 3 select the cases below and 4 falls to default.
    switch (next() % 5) {
      case 0: {
        // Each statement here makes at most one draw, counting a helper call as one, so the draw
        // order never rests on how the operands of + are evaluated.
        std::string text = timestamp();
        text += " " + pick(levels);
        text += " [" + pick(services);
        text += "] " + sentence();
        text += " latency_ms=" + number(next() % 100000);
        // latency_ms stays below 100000, while user_id prints the full 32-bit draw, up to 10
        // digits.
        text += " user_id=" + number(next()) + "\n";
        corpus += text;
        break;
      }
      case 1: {
        // No pool holds a double quote or backslash, so the values stay JSON strings without
        // escaping.
        std::string text = "{\"ts\":\"" + timestamp();
        text += "\",\"level\":\"" + pick(levels);
        text += "\",\"service\":\"" + pick(services);
        text += "\",\"message\":\"" + sentence();
        text += "\",\"count\":" + number(next() % 1000);
        text += ",\"tags\":[\"" + pick(words);
        text += "\",\"" + pick(words) + "\"]}\n";
        corpus += text;
        break;
      }
      case 2: {
        // trace_id prints two full draws back to back with no separator; the block spans seven
        // lines and indents with both a tab and spaces.
        std::string text = "{\n  \"trace_id\": \"" + number(next());
        text += number(next());
        text += "\",\n  \"attributes\": {\n\t\"http.status\": " + number(next() % 600);
        text += ",\n    \"note\": \"" + sentence() + "\"\n  }\n}\n";
        corpus += text;
        break;
      }
      case 3: {
        // This is the only shape that ends in \r\n.
        std::string text = "    at " + pick(functions);
        text += " (/srv/app/src/" + pick(services);
        text += ".js:" + number(next() % 5000);
        text += ":" + number(next() % 120) + ")\r\n";
        corpus += text;
        break;
      }
      default: {
        // The leading-blank draw (0 to 11 blanks) comes before the sentence's draws, and the tab
        // draw (0 to 2) and newline draw (1 to 3) come after them.
        std::string text(next() % 12, ' ');
        text += sentence();
        text += std::string(next() % 3, '\t');
        text += std::string(1 + next() % 3, '\n');
        corpus += text;
        break;
      }
    }
  }
  return corpus;
}

}  // namespace morvane::testing

namespace morvane::testing {

//! A mixed text of four quarters of at least `quarter_bytes` each: English
//! prose, JSON log lines, source code, and Chinese, Japanese and Korean
//! prose. tokenizer_corpus.mjs's makeMixedText writes the same bytes for the
//! same seed.
inline std::array<std::string, 4> make_mixed_text(uint32_t seed, size_t quarter_bytes) {
  static constexpr std::array<std::string_view, 40> english = {
      "the", "service", "request", "was", "slow", "because", "of", "a", "timeout", "in", "upstream", "database",
      "we", "don't", "know", "yet", "why", "it's", "failing", "after", "deploy", "they'll", "check", "memory",
      "pressure", "on", "every", "node", "and", "I'm", "sure", "latency", "rose", "sharply", "during", "peak",
      "traffic", "customers", "reported", "errors"};
  static constexpr std::array<std::string_view, 6> levels = {"INFO", "WARN", "ERROR", "DEBUG", "TRACE", "FATAL"};
  static constexpr std::array<std::string_view, 6> services = {"checkout", "payments-api", "auth", "edge_proxy",
                                                               "db-pool", "inventory"};
  static constexpr std::array<std::string_view, 8> names = {"order", "payment", "session", "cart",
                                                            "invoice", "refund", "shipment", "token"};
  static constexpr std::array<std::string_view, 6> fields = {"status", "retries", "deadline", "size", "owner", "flags"};
  static constexpr std::array<std::string_view, 40> chinese = {
      "数据库", "服务器", "连接", "超时", "请求", "失败", "用户", "订单", "支付", "系统", "错误", "日志", "监控", "告警",
      "网络", "延迟", "重试", "配置", "部署", "集群", "节点", "内存", "磁盘", "我们", "发现", "问题", "已经", "正在",
      "需要", "检查", "因为", "所以", "的", "了", "在", "是", "和", "这个", "那个", "时候"};
  static constexpr std::array<std::string_view, 32> japanese = {
      "データベース", "サーバー", "接続", "タイムアウト", "リクエスト", "失敗しました", "ユーザー", "注文",
      "決済", "システム", "エラー", "ログ", "監視", "ネットワーク", "遅延", "再試行", "設定", "デプロイ",
      "クラスタ", "ノード", "メモリ", "確認してください", "が", "を", "に", "は", "で", "の", "ます", "です",
      "問題", "発生しました"};
  static constexpr std::array<std::string_view, 27> korean = {
      "데이터베이스", "서버", "연결", "시간", "초과", "요청이", "실패했습니다", "사용자", "주문", "결제",
      "시스템", "오류가", "로그", "모니터링", "네트워크", "지연", "재시도", "설정을", "배포", "클러스터",
      "노드", "메모리", "확인하세요", "문제가", "발생했습니다", "그리고", "하지만"};

  // This is the same LCG, and its single state runs through all four quarters, so each quarter
  // depends on how many draws the quarters before it used.
  uint32_t state = seed;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  auto pick = [&](const auto& list) { return std::string(list[next() % list.size()]); };
  auto number = [](uint32_t value) { return std::to_string(value); };
  // Writes lowercase hex with no padding; the do-while makes 0 print as 0 rather than as an empty
  // string.
  auto hex = [](uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
      text.insert(text.begin(), digits[value % 16]);
      value /= 16;
    } while (value != 0);
    return text;
  };
  auto padded = [](uint32_t value, size_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
  };

  // Each loop stops only once its quarter holds at least quarter_bytes, so a quarter can overshoot
  // by one sentence or record. A quarter_bytes of 0 leaves all four empty and makes no draws.
  std::array<std::string, 4> quarters;
  std::string& prose = quarters[0];
  // sentence counts the sentences written, so sentences 5, 11, 17 and so on each close a paragraph
  // with a blank line.
  for (uint32_t sentence = 0; prose.size() < quarter_bytes; ++sentence) {
    const uint32_t count = 5 + next() % 14;
    std::string text;
    for (uint32_t index = 0; index < count; ++index) {
      std::string word = pick(english);
      if (index == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
      // The first word skips this separator draw; one gap in nine is a comma followed by a blank.
      if (index > 0) text += next() % 9 == 0 ? ", " : " ";
      text += word;
      // Roughly one word in 17 is followed by a number below 10000, whose draw happens only on
      // that branch.
      if (next() % 17 == 0) text += " " + number(next() % 10000);
    }
    static constexpr std::array<std::string_view, 3> ends = {". ", "? ", "! "};
    text += pick(ends);
    if (sentence % 6 == 5) text += "\n\n";
    prose += text;
  }

  std::string& logs = quarters[1];
  // One draw per statement: the operands of + are not evaluated in order.
  while (logs.size() < quarter_bytes) {
    std::string text = "{\"ts\":\"2026-12-";
    text.append(padded(1 + next() % 28, 2)).append("T");
    text.append(padded(next() % 24, 2)).append(":");
    text.append(padded(next() % 60, 2)).append(":");
    text.append(padded(next() % 60, 2)).append(".");
    text.append(padded(next() % 1000, 3)).append("Z\"");
    text += ",\"level\":\"" + pick(levels);
    text += "\",\"service\":\"" + pick(services);
    text += "\",\"msg\":\"" + pick(english);
    text += " " + pick(english);
    text += " " + pick(english);
    text += "\",\"duration_ms\":" + number(next() % 30000);
    // trace joins two unpadded hex draws, so its length ranges from 2 to 16 digits.
    text += ",\"trace\":\"" + hex(next());
    text += hex(next());
    text += next() % 4 == 0 ? "\",\"ok\":false}\n" : "\",\"ok\":true}\n";
    logs += text;
  }

  std::string& code = quarters[2];
  while (code.size() < quarter_bytes) {
    // Name, field and limit take three draws in that order, then one more picks the Python-like or
    // the C-like shape; limit appears both in the function name and in its bound.
    const std::string name = pick(names);
    const std::string field = pick(fields);
    const std::string limit = number(next() % 1000);
    if (next() % 2 == 0) {
      code += "def process_" + name + "_" + limit + "(items, limit=" + limit + "):\n";
      code += "    result = []\n    for item in items:\n        if item." + field + " > limit:\n";
      code += "            result.append(item)\n    return result\n\n";
    } else {
      code += "static int handle_" + name + "(struct request *req) {\n";
      // The C-like shape indents with tabs and the Python-like shape with four spaces.
      code += "\tif (!req->" + field + " || req->" + field + " >= " + limit + ") {\n";
      code += "\t\treturn -EINVAL;  // " + pick(english);
      code += " " + pick(english) + "\n\t}\n";
      code += "\treturn " + number(next() % 100) + ";\n}\n\n";
    }
  }

  std::string& cjk = quarters[3];
  for (uint32_t sentence = 0; cjk.size() < quarter_bytes; ++sentence) {
    // Each sentence keeps one language throughout (0 Chinese, 1 Japanese, 2 Korean) and has 6 to
    // 20 words.
    const uint32_t language = next() % 3;
    const uint32_t count = 6 + next() % 15;
    std::string text;
    for (uint32_t index = 0; index < count; ++index) {
      // Chinese and Japanese words join with no blank, with a comma after roughly one word in
      // seven; only Korean words are separated by blanks.
      if (language == 0) {
        text += pick(chinese);
        if (next() % 7 == 0) text += "，";
      } else if (language == 1) {
        text += pick(japanese);
        if (next() % 7 == 0) text += "、";
      } else {
        if (index > 0) text += " ";
        text += pick(korean);
      }
      if (next() % 23 == 0) text += number(next() % 100);
    }
    // Korean sentences end with a period and a blank, the others with an ideographic full stop;
    // every fifth sentence also ends the line.
    text += language == 2 ? ". " : "。";
    if (sentence % 5 == 4) text += "\n";
    cjk += text;
  }
  return quarters;
}

}  // namespace morvane::testing

namespace morvane::testing {

//! Emoji text of at least `bytes` bytes: single emoji, skin tones, joined
//! (ZWJ) sequences, flags and keycaps in runs, between short words, blanks
//! and line ends. tokenizer_corpus.mjs's makeEmojiText writes the same bytes
//! for the same seed.
inline std::string make_emoji_text(uint32_t seed, size_t bytes) {
  static constexpr std::array<std::string_view, 24> emoji = {
      "🚀", "🔥", "✅", "❌", "⚠️", "😀", "😂", "🙏", "👍🏽", "👋🏿", "👩‍💻", "👨‍👩‍👧‍👦",
      "🏳️‍🌈", "🧑🏻‍🚒", "❤️‍🔥", "🇫🇷", "🇯🇵", "🇺🇸", "1️⃣", "#️⃣", "🐛", "📈", "🕐", "☕"};
  static constexpr std::array<std::string_view, 8> words = {"ok", "deploy", "fixed", "p99", "ship", "retry", "lgtm", "oops"};
  uint32_t state = seed;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  std::string text;
  // Each pass adds a run of 1 to 6 emoji and then a separator, so the text can overshoot bytes by
  // one pass; a bytes of 0 gives an empty string.
  while (text.size() < bytes) {
    const uint32_t run = 1 + next() % 6;
    for (uint32_t index = 0; index < run; ++index) text += emoji[next() % emoji.size()];
    // When no separator is added, the next run joins this one with no gap.
    switch (next() % 4) {
      case 0: text += " "; break;
      case 1: text += " " + std::string(words[next() % words.size()]) + " "; break;
      case 2: text += "\n"; break;
      default: break;
    }
  }
  return text;
}

//! `bytes` bytes of an LCG's high bytes: mostly ill-formed UTF-8.
//! tokenizer_corpus.mjs's makeRandomBytes writes the same bytes.
inline std::string make_random_bytes(uint32_t seed, size_t bytes) {
  uint32_t state = seed;
  std::string text(bytes, '\0');
  for (char& byte : text) {
    state = state * 1664525u + 1013904223u;
    // Each byte keeps the top 8 bits of one LCG step; the lowest bit of this LCG only alternates,
    // while the high bits vary far more.
    byte = static_cast<char>(state >> 24);
  }
  return text;
}

}  // namespace morvane::testing
