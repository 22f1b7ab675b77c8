// The mixed JSON and log corpus of the tokenizer tests; tokenizer_corpus.mjs
// writes the same bytes for the same seed, so expected ids can come from the
// npm package tiktoken.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::testing {

inline std::string make_tokenizer_corpus(uint32_t seed, int line_count) {
  static constexpr std::array<std::string_view, 5> levels = {"INFO", "WARN", "ERROR", "DEBUG", "critical"};
  static constexpr std::array<std::string_view, 7> services = {"checkout", "payments-api", "auth", "edge_proxy", "db-pool", "ワーカー", "сервис"};
  static constexpr std::array<std::string_view, 30> words = {
      "request", "failed", "timeout", "connection", "refused", "upstream", "don't", "WE'RE", "it's", "they'll",
      "café", "naïve", "日本語", "数据库", "données", "Ünïcödé", "🚀", "👩‍💻", "🇫🇷", "ok!!!", "...", "--flag",
      "user@example.com", "https://example.com/a/b?c=d&e=f", "0x7fffdeadbeef", "NULL", "null", "true", "σφάλμα", "¿qué?"};
  static constexpr std::array<std::string_view, 5> functions = {"handleRequest", "process_order", "Pool.acquire", "async_wait", "<anonymous>"};

  uint32_t state = seed;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  auto pick = [&](const auto& list) { return std::string(list[next() % list.size()]); };
  auto padded = [](uint32_t value, size_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
  };
  auto number = [](uint32_t value) { return std::to_string(value); };
  auto sentence = [&] {
    uint32_t count = 2 + next() % 9;
    std::string text;
    for (uint32_t index = 0; index < count; ++index) {
      if (index > 0) text += ' ';
      text += pick(words);
    }
    return text;
  };
  auto timestamp = [&] {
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
    switch (next() % 5) {
      case 0: {
        std::string text = timestamp();
        text += " " + pick(levels);
        text += " [" + pick(services);
        text += "] " + sentence();
        text += " latency_ms=" + number(next() % 100000);
        text += " user_id=" + number(next()) + "\n";
        corpus += text;
        break;
      }
      case 1: {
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
        std::string text = "{\n  \"trace_id\": \"" + number(next());
        text += number(next());
        text += "\",\n  \"attributes\": {\n\t\"http.status\": " + number(next() % 600);
        text += ",\n    \"note\": \"" + sentence() + "\"\n  }\n}\n";
        corpus += text;
        break;
      }
      case 3: {
        std::string text = "    at " + pick(functions);
        text += " (/srv/app/src/" + pick(services);
        text += ".js:" + number(next() % 5000);
        text += ":" + number(next() % 120) + ")\r\n";
        corpus += text;
        break;
      }
      default: {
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
