#include "worker/context_compaction/line_sampling.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "common/utf8.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker::context_compaction {
namespace {

constexpr std::size_t kCutLineCharacters = 15000;
constexpr std::size_t kLinesPerSampleDefault = 5;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the first `characters` code points of valid UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t characters) {
  std::size_t position = 0;
  for (std::size_t count = 0; count < characters && position < text.size(); ++count) {
    ++position;
    while (position < text.size() && is_continuation_byte(text[position])) ++position;
  }
  return position;
}

// `bytes` moved back to the start of the character it falls in.
std::size_t character_start(std::string_view text, std::size_t bytes) {
  while (bytes > 0 && bytes < text.size() && is_continuation_byte(text[bytes])) --bytes;
  return bytes;
}

// The lines (0-based) the samples show, in order, each once.
std::vector<std::size_t> shown_lines(std::size_t total, std::size_t samples, std::size_t lines_per_sample) {
  std::vector<std::size_t> shown;
  for (std::size_t start : sample_starts(total, samples, lines_per_sample)) {
    const std::size_t from = shown.empty() ? start : std::max(start, shown.back() + 1);
    for (std::size_t index = from; index < std::min(start + lines_per_sample, total); ++index) shown.push_back(index);
  }
  return shown;
}

constexpr std::size_t kRememberedFrom = 64 * 1024;
// Every text of kRememberedFrom or more that one run keeps whole (192 MiB at
// most): a next question's first request finds each earlier result's count
// instead of reading it again.
constexpr std::size_t kRememberedCounts = 3072;

}  // namespace

std::size_t count_output_tokens(std::string_view text) {
  if (text.size() < kRememberedFrom) return count_tokens(text);
  return count_output_tokens(text, std::hash<std::string_view>{}(text));
}

namespace {

// The counts of the most recent large texts, by length and hash.
class RememberedCounts {
 public:
  std::optional<std::size_t> find(std::size_t size, std::size_t hash) {
    std::lock_guard lock(mutex_);
    for (const auto& [known, tokens] : remembered_) {
      if (known == Key{size, hash}) return tokens;
    }
    return std::nullopt;
  }
  void keep(std::size_t size, std::size_t hash, std::size_t tokens) {
    std::lock_guard lock(mutex_);
    remembered_.emplace_back(Key{size, hash}, tokens);
    if (remembered_.size() > kRememberedCounts) remembered_.pop_front();
  }

 private:
  using Key = std::pair<std::size_t, std::size_t>;
  std::mutex mutex_;
  std::deque<std::pair<Key, std::size_t>> remembered_;
};

RememberedCounts& remembered_counts() {
  static RememberedCounts counts;
  return counts;
}

}  // namespace

std::size_t count_output_tokens(std::string_view text, std::size_t hash) {
  if (text.size() < kRememberedFrom) return count_tokens(text);
  if (const auto known = remembered_counts().find(text.size(), hash)) return *known;
  const std::size_t tokens = count_tokens(text);
  remembered_counts().keep(text.size(), hash, tokens);
  return tokens;
}

std::optional<std::size_t> kept_output_tokens(std::string_view text, std::size_t hash) {
  if (text.size() < kRememberedFrom) return std::nullopt;
  return remembered_counts().find(text.size(), hash);
}

ContentLines::ContentLines(std::string text) : text_(std::move(text)) { split(); }

ContentLines::ContentLines(std::shared_ptr<const void> owner, std::string_view text)
    : owner_(std::move(owner)), held_(text) {
  if (!owner_) text_ = std::string(text);
  split();
}

namespace {

// Calls `emit(begin, length)` for every line of `whole` in order: the pieces
// between line feeds, a line longer than kMaxLineBytes broken after each
// escaped line feed of a JSON string ("\n") and then into pieces of at most
// kMaxLineBytes, preferably after a blank or a comma and never inside a
// character.
template <class Emit>
void walk_lines(std::string_view whole, Emit&& emit) {
  auto add_pieces = [&](std::size_t begin, std::size_t end) {
    while (end - begin > kMaxLineBytes) {
      std::size_t cut = begin + kMaxLineBytes;
      while (cut > begin && is_continuation_byte(whole[cut])) --cut;
      for (std::size_t at = cut; at > begin + kMaxLineBytes / 2; --at) {
        if (whole[at - 1] == ' ' || whole[at - 1] == ',') {
          cut = at;
          break;
        }
      }
      if (cut == begin) cut = begin + kMaxLineBytes;  // only for text that is not UTF-8
      emit(begin, cut - begin);
      begin = cut;
    }
    if (end > begin) emit(begin, end - begin);
  };
  auto add_line = [&](std::size_t begin, std::size_t end) {
    if (end - begin <= kMaxLineBytes) {
      emit(begin, end - begin);
      return;
    }
    // A JSON string's own lines: break after each "\n" escape (a backslash
    // escapes the character after it, so "\\n" is a backslash and an n).
    const std::string_view line = whole.substr(0, end);
    std::size_t piece = begin;
    for (std::size_t at = line.find('\\', begin); at != std::string_view::npos; at = line.find('\\', at)) {
      if (at + 1 >= end) break;
      if (line[at + 1] == 'n') {
        add_pieces(piece, at + 2);
        piece = at + 2;
      }
      at += 2;
    }
    add_pieces(piece, end);
  };
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = whole.find('\n', begin);
    if (end == std::string_view::npos) {
      add_line(begin, whole.size());
      break;
    }
    add_line(begin, end);
    begin = end + 1;
  }
}

}  // namespace

void ContentLines::split() {
  walk_lines(text(), [&](std::size_t begin, std::size_t length) { spans_.emplace_back(begin, length); });
}

namespace {

// Hands text that comes in pieces to walk_lines one whole line at a time:
// the lines and their pieces come out as walk_lines cuts the whole text,
// while only the line being read is held.
template <class Emit>
class LineFeed {
 public:
  explicit LineFeed(Emit& emit) : emit_(emit) {}

  void add(std::string_view piece) {
    std::size_t begin = 0;
    for (std::size_t end = piece.find('\n'); end != std::string_view::npos; end = piece.find('\n', begin)) {
      if (pending_.empty()) {
        line(piece.substr(begin, end - begin));
      } else {
        pending_.append(piece.substr(begin, end - begin));
        line(pending_);
        pending_.clear();
      }
      begin = end + 1;
    }
    pending_.append(piece.substr(begin));
  }

  void finish() {
    line(pending_);
    pending_.clear();
  }

 private:
  void line(std::string_view text) {
    walk_lines(text, [&](std::size_t begin, std::size_t length) { emit_(text.substr(begin, length)); });
  }

  Emit& emit_;
  std::string pending_;
};

}  // namespace

SampledLines::SampledLines(const std::function<void(const std::function<void(std::string_view)>&)>& write,
                           std::size_t hold_up_to) {
  auto count = [&](std::string_view) { ++total_; };
  LineFeed counting(count);
  // A text within `hold_up_to` is kept as it comes and read once; past it,
  // what was kept goes to the count and the rest follows piece by piece.
  std::string held;
  bool holding = hold_up_to > 0;
  // Room for all of it at once: a text that grows by copies of itself costs
  // each copy and fresh pages for each. Pages never written are not taken.
  if (holding) held.reserve(hold_up_to);
  write([&](std::string_view piece) {
    if (holding) {
      if (held.size() + piece.size() <= hold_up_to) {
        held.append(piece);
        return;
      }
      holding = false;
      counting.add(held);
      std::string().swap(held);
    }
    counting.add(piece);
  });
  if (holding) {
    take_shown(held);
    return;
  }
  counting.finish();
  samples_ = sample_count_for(total_);
  const std::vector<std::size_t> wanted = shown_lines(total_, samples_, kLinesPerSampleDefault);
  shown_.reserve(wanted.size());
  std::size_t index = 0;
  std::size_t next = 0;  // the next wanted line, as a position in `wanted`
  auto keep = [&](std::string_view line) {
    if (next < wanted.size() && wanted[next] == index) {
      shown_.emplace_back(index, std::string(line));
      ++next;
    }
    ++index;
  };
  LineFeed keeping(keep);
  write([&](std::string_view piece) { keeping.add(piece); });
  keeping.finish();
}

SampledLines::SampledLines(std::string_view text) { take_shown(text); }

void SampledLines::take_shown(std::string_view text) {
  total_ = 0;
  walk_lines(text, [&](std::size_t, std::size_t) { ++total_; });
  samples_ = sample_count_for(total_);
  const std::vector<std::size_t> wanted = shown_lines(total_, samples_, kLinesPerSampleDefault);
  shown_.reserve(wanted.size());
  std::size_t index = 0;
  std::size_t next = 0;  // the next wanted line, as a position in `wanted`
  walk_lines(text, [&](std::size_t begin, std::size_t length) {
    if (next < wanted.size() && wanted[next] == index) {
      shown_.emplace_back(index, std::string(text.substr(begin, length)));
      ++next;
    }
    ++index;
  });
}

std::string_view SampledLines::line(std::size_t index) const {
  auto found = std::lower_bound(shown_.begin(), shown_.end(), index,
                                [](const auto& held, std::size_t wanted) { return held.first < wanted; });
  if (found == shown_.end() || found->first != index) return {};
  return found->second;
}

std::string valid_utf8(std::string_view text) { return to_valid_utf8(text); }

std::string indented_json(const OrderedJson& value, std::size_t size_hint) {
  // Written into room for about the text it came from, instead of a string
  // that doubles (and is copied) a dozen times for a text of megabytes.
  std::string text;
  text.reserve(size_hint + size_hint / 4);
  nlohmann::detail::serializer<OrderedJson> serializer(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                                OrderedJson::error_handler_t::replace);
  serializer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/true, /*indent_step=*/2);
  return text;
}

bool parse_json_text(std::string_view content, OrderedJson& parsed) {
  OrderedJson value = parse_json_or_discarded<OrderedJson>(content);
  if (value.is_discarded()) return false;
  parsed = std::move(value);
  return true;
}

ContentLines split_content_lines(std::string_view content) {
  OrderedJson parsed;
  if (parse_json_text(content, parsed)) return json_content_lines(parsed, content.size());
  return ContentLines(valid_utf8(content));
}

ContentLines json_content_lines(const OrderedJson& parsed, std::size_t size_hint) {
  return ContentLines(indented_json(parsed, size_hint));
}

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

std::string cut_long_line(std::string_view line, std::size_t max_tokens) {
  // A token covers at least one byte, so a short line cannot be over budget.
  if (line.size() <= max_tokens) return std::string(line);
  const std::size_t tokens = count_tokens(line);
  if (tokens <= max_tokens) return std::string(line);
  // About three characters a token; dense text (escapes, symbols, scripts
  // other than Latin) has fewer, so the prefix shrinks until it fits.
  std::string_view kept = line.substr(0, prefix_bytes(line, kCutLineCharacters / kMaxLineTokens * max_tokens));
  for (std::size_t kept_tokens = count_tokens(kept); kept_tokens > max_tokens; kept_tokens = count_tokens(kept)) {
    const std::size_t shorter = std::min(kept.size() - 1, kept.size() * max_tokens / kept_tokens);
    kept = kept.substr(0, character_start(kept, shorter));
  }
  return fmt::format("{}...[TRUNCATED: line was {} tokens, truncated to ~{} tokens]", kept, tokens, max_tokens);
}

std::string sample_lines(const LineSource& lines, std::size_t samples, std::size_t lines_per_sample,
                         std::size_t max_line_tokens) {
  const std::size_t total = lines.size();
  std::vector<std::string> parts;
  bool have_block = false;
  std::size_t previous_end = 0;
  for (std::size_t start : sample_starts(total, samples, lines_per_sample)) {
    const std::size_t end = std::min(start + lines_per_sample, total);
    // An overlapping block goes on after the lines already shown.
    const std::size_t from = have_block ? std::max(start, previous_end) : start;
    if (have_block && from >= end) continue;
    if (have_block && from > previous_end) {
      parts.push_back(fmt::format("\n... ({} lines hidden, lines {}-{}) ...\n", from - previous_end, previous_end + 1, from));
    }
    for (std::size_t index = from; index < end; ++index) {
      parts.push_back(numbered_line(index + 1, cut_long_line(lines.line(index), max_line_tokens)));
    }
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

std::string fitted_sample_lines(const LineSource& lines, std::size_t samples,
                                const std::function<bool(const std::string&)>& fits) {
  std::string text = sample_lines(lines, samples);
  if (fits(text)) return text;
  // Cuts at or above the longest line shown change nothing.
  std::size_t longest = 0;
  for (std::size_t index : shown_lines(lines.size(), samples, kLinesPerSampleDefault)) {
    longest = std::max(longest, count_tokens(lines.line(index)));
  }
  // The largest cut that fits: `low` fits (or is 0), `high` does not.
  std::size_t low = 0;
  std::size_t high = std::min(longest, kMaxLineTokens);
  std::string fitting;
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    std::string candidate = sample_lines(lines, samples, kLinesPerSampleDefault, middle);
    if (fits(candidate)) {
      low = middle;
      fitting = std::move(candidate);
    } else {
      high = middle;
    }
  }
  return low > 0 ? fitting : sample_lines(lines, samples, kLinesPerSampleDefault, 0);
}

}  // namespace morvane::worker::context_compaction
