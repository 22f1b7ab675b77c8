#include "worker/context_compaction/line_sampling.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf8.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker::context_compaction {
namespace {

constexpr std::size_t kCutLineCharacters = 15000;

// The byte length of the first `characters` code points of valid UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t characters) {
  std::size_t position = 0;
  for (std::size_t count = 0; count < characters && position < text.size(); ++count) {
    ++position;
    while (position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80) ++position;
  }
  return position;
}

}  // namespace

ContentLines::ContentLines(std::string text) : text_(std::move(text)) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text_.find('\n', begin);
    if (end == std::string::npos) {
      spans_.emplace_back(begin, text_.size() - begin);
      break;
    }
    spans_.emplace_back(begin, end - begin);
    begin = end + 1;
  }
}

std::string valid_utf8(std::string_view text) { return to_valid_utf8(text); }

std::string indented_json(const Json& value) { return value.dump(2, ' ', true, Json::error_handler_t::replace); }

bool parse_json_text(std::string_view content, Json& parsed) {
  Json value = parse_json_or_discarded<Json>(content);
  if (value.is_discarded()) return false;
  parsed = std::move(value);
  return true;
}

ContentLines split_content_lines(std::string_view content) {
  Json parsed;
  if (parse_json_text(content, parsed)) return json_content_lines(parsed);
  return ContentLines(valid_utf8(content));
}

ContentLines json_content_lines(const Json& parsed) { return ContentLines(indented_json(parsed)); }

std::size_t sample_count_for(std::size_t line_count) {
  if (line_count < 100) return 3;
  if (line_count < 500) return 5;
  if (line_count < 1000) return 7;
  return 10;
}

std::vector<std::size_t> sample_starts(std::size_t line_count, std::size_t samples, std::size_t lines_per_sample) {
  const long long last_start = static_cast<long long>(line_count) - static_cast<long long>(lines_per_sample);
  std::vector<std::size_t> starts;
  auto add = [&](long long start) {
    start = std::max(0LL, std::min(start, last_start));
    const auto value = static_cast<std::size_t>(start);
    if (std::find(starts.begin(), starts.end(), value) == starts.end()) starts.push_back(value);
  };
  if (samples <= 1) {
    add(0);
    return starts;
  }
  const double spacing = static_cast<double>(last_start) / static_cast<double>(samples - 1);
  // The integer part, as a truncation toward zero.
  for (std::size_t index = 0; index < samples; ++index) add(static_cast<long long>(static_cast<double>(index) * spacing));
  return starts;
}

std::string numbered_line(std::size_t number, std::string_view line) { return fmt::format("{:>6} | {}", number, line); }

std::string cut_long_line(std::string_view line) {
  // A token covers at least one byte, so a short line cannot be over budget.
  if (line.size() <= kMaxLineTokens) return std::string(line);
  const std::size_t tokens = count_tokens(line);
  if (tokens <= kMaxLineTokens) return std::string(line);
  return fmt::format("{}...[TRUNCATED: line was {} tokens, truncated to ~{} tokens]",
                     line.substr(0, prefix_bytes(line, kCutLineCharacters)), tokens, kMaxLineTokens);
}

std::string sample_lines(const ContentLines& lines, std::size_t samples, std::size_t lines_per_sample) {
  const std::size_t total = lines.size();
  std::vector<std::string> parts;
  bool have_block = false;
  std::size_t previous_end = 0;
  for (std::size_t start : sample_starts(total, samples, lines_per_sample)) {
    if (have_block && start > previous_end) {
      parts.push_back(fmt::format("\n... ({} lines hidden, lines {}-{}) ...\n", start - previous_end, previous_end + 1, start));
    }
    const std::size_t end = std::min(start + lines_per_sample, total);
    for (std::size_t index = start; index < end; ++index) parts.push_back(numbered_line(index + 1, cut_long_line(lines[index])));
    have_block = true;
    previous_end = end;
  }
  if (have_block && previous_end < total) {
    parts.push_back(fmt::format("\n... ({} lines hidden, lines {}-{}) ...", total - previous_end, previous_end + 1, total));
  }
  std::string out;
  for (const std::string& part : parts) {
    if (&part != &parts.front()) out += '\n';
    out += part;
  }
  return out;
}

}  // namespace morvane::worker::context_compaction
