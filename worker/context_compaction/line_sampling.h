// Lines of a tool output and evenly spaced samples of them.
//
// A content that is valid JSON text is read as its JSON re-written with an
// indentation of 2 blanks; any other content as it is. Lines are the pieces
// between line feeds (an empty content is one empty line); a line longer
// than kMaxLineBytes (a command's whole output in one JSON string, base64,
// minified JSON) is broken into several, so that samples, ranges and search
// context of any output stay small. Text that is not valid UTF-8 is repaired
// (each ill-formed part becomes U+FFFD), so every line can go into a JSON
// answer.
//
// Thread: pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/json_encoding.h"

namespace morvane::worker::context_compaction {

//! Tokens one line of a search answer or a sample may carry before it is cut.
inline constexpr std::size_t kMaxLineTokens = 5000;

//! The longest line, in bytes, that a content is read as. A longer line is
//! broken after each escaped line feed ("\n" in a JSON string) and then
//! into pieces of at most this many bytes, preferably after a blank or a
//! comma and never inside a character. A token covers at least one byte, so
//! this bounds a line's tokens as well.
inline constexpr std::size_t kMaxLineBytes = 1000;

//! Numbered lines that samples read: how many there are and line `index`.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual std::size_t size() const = 0;
  virtual std::string_view line(std::size_t index) const = 0;
};

//! The lines of one text, held as spans into the text itself.
class ContentLines final : public LineSource {
 public:
  ContentLines() = default;
  //! Splits `text` (already valid UTF-8) at line feeds, and long lines
  //! further as described above.
  explicit ContentLines(std::string text);
  //! The same over a text that `owner` holds (and keeps while the lines
  //! live), read in place instead of copied.
  ContentLines(std::shared_ptr<const void> owner, std::string_view text);

  std::size_t size() const override { return spans_.size(); }
  std::string_view operator[](std::size_t index) const {
    return text().substr(spans_[index].first, spans_[index].second);
  }
  std::string_view line(std::size_t index) const override { return (*this)[index]; }
  //! The whole text the lines were split from.
  std::string_view text() const { return owner_ ? held_ : std::string_view(text_); }

 private:
  void split();

  std::string text_;
  std::shared_ptr<const void> owner_;
  std::string_view held_;  // within what owner_ keeps, when it is set
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

//! The lines the evenly spaced samples of a text show, and their count,
//! without an entry for every line: what compaction keeps of an output of
//! any length is the count and at most `samples` x kLinesPerSample lines.
//! The text is read twice (count, then the shown lines) and not kept.
class SampledLines final : public LineSource {
 public:
  //! The lines split as ContentLines splits `text` (already valid UTF-8);
  //! the number of samples follows sample_count_for(line count).
  explicit SampledLines(std::string_view text);
  //! The same over the text that `write` hands to its argument in pieces
  //! (any cuts). A text of at most `hold_up_to` bytes is held as it comes
  //! and read once; a longer one is never held, only the line being read,
  //! and `write` is called twice (the count, then the shown lines).
  explicit SampledLines(const std::function<void(const std::function<void(std::string_view)>&)>& write,
                        std::size_t hold_up_to = 0);

  std::size_t size() const override { return total_; }
  //! One of the shown lines (sample_starts of the count); any other is empty.
  std::string_view line(std::size_t index) const override;
  std::size_t samples() const { return samples_; }
  //! How many lines are held.
  std::size_t held() const { return shown_.size(); }

 private:
  void take_shown(std::string_view text);

  std::size_t total_ = 0;
  std::size_t samples_ = 0;
  std::vector<std::pair<std::size_t, std::string>> shown_;  // by line index
};

//! `text` with every ill-formed UTF-8 part replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

//! `value` as JSON text indented by 2 blanks, non-ASCII escaped as \uXXXX.
//! `size_hint`, the size of the text it was read from if known, sets the
//! room the text is written into.
std::string indented_json(const OrderedJson& value, std::size_t size_hint = 0);

//! The value of `content` when it is valid JSON text (a parse that fails
//! leaves `parsed` untouched and answers false).
bool parse_json_text(std::string_view content, OrderedJson& parsed);

//! The lines of a content: its indented JSON when it is valid JSON text,
//! else the content split at line feeds.
ContentLines split_content_lines(std::string_view content);

//! The lines of an already parsed JSON content (its indented JSON text);
//! `size_hint` as for indented_json.
ContentLines json_content_lines(const OrderedJson& parsed, std::size_t size_hint = 0);

//! count_tokens of a tool output. Every model call of a run compacts the
//! whole conversation again, and every read of a stored output measures it,
//! so the counts of large texts are kept, keyed by length and hash, for the
//! most recent few.
std::size_t count_output_tokens(std::string_view text);
//! The same, with the text's std::hash<std::string_view> already at hand.
std::size_t count_output_tokens(std::string_view text, std::size_t hash);
//! The kept count of a text, when it is kept.
std::optional<std::size_t> kept_output_tokens(std::string_view text, std::size_t hash);

//! How many samples a content of `line_count` lines shows: 3 below 100
//! lines, 5 below 500, 7 below 1000, else 10.
std::size_t sample_count_for(std::size_t line_count);

//! The first line (0-based) of each sample block: evenly spaced, each within
//! 0..line_count - lines_per_sample, repeats dropped.
std::vector<std::size_t> sample_starts(std::size_t line_count, std::size_t samples,
                                       std::size_t lines_per_sample = 5);

//! One line as the answers number it: the 1-based number right-aligned in 6
//! characters, " | " and the line.
std::string numbered_line(std::size_t number, std::string_view line);

//! `line` itself when it has at most `max_tokens` tokens, else its first
//! 3 x `max_tokens` characters (15000 for the usual 5000), shortened further
//! until they have at most `max_tokens` tokens, and a note of the cut.
std::string cut_long_line(std::string_view line, std::size_t max_tokens = kMaxLineTokens);

//! The sample blocks of `lines` with numbered lines and "... (n lines hidden,
//! lines a-b) ..." markers for the gaps between and after them. A block that
//! overlaps the previous one shows only the lines after it, so no line is
//! shown twice. Each line is cut to `max_line_tokens`.
std::string sample_lines(const LineSource& lines, std::size_t samples, std::size_t lines_per_sample = 5,
                         std::size_t max_line_tokens = kMaxLineTokens);

//! The samples of `lines` as sample_lines makes them, with the lines cut
//! just enough for `fits` to accept the text: every sample stays, each
//! line shorter. When even the shortest cut does not fit, that cut.
std::string fitted_sample_lines(const LineSource& lines, std::size_t samples,
                                const std::function<bool(const std::string&)>& fits);

}  // namespace morvane::worker::context_compaction
