/*
 * Turns byte slices of an event stream, cut anywhere, into SseEvents. feed drops a leading byte
 * order mark once, then splits each slice into lines at CR, LF or CRLF and hands every whole line
 * to take_line. take_line gathers "data" and "event" fields until a blank line dispatches them. A
 * line cut off at the end of a slice waits in pending_ and is joined to the first line of the next
 * slice. check_size caps everything held for one event.
 */
#include "worker/investigation_agent/sse_parser.h"

#include <utility>

namespace morvane::worker::investigation_agent {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

//! The position of the first CR or LF at or after `from`, or the size of
//! `bytes`: a scan for LF, then one for CR before it (CR is rare).
size_t line_end(std::string_view bytes, size_t from) {
  // The CR scan stops at the LF already found, so an LF-only stream is scanned once. For example,
  // "a\r\nb" from 0 finds LF at 2 and CR at 1, and answers 1.
  size_t end = bytes.find('\n', from);
  if (end == std::string_view::npos) end = bytes.size();
  const size_t cr = bytes.substr(0, end).find('\r', from);
  return cr == std::string_view::npos ? end : cr;
}

}  // namespace

void SseParser::feed(std::string_view bytes, const Sink& sink) {
  // This is a CRLF split across slices. The CR already ended the line, so a leading LF is dropped;
  // left in, it would read as an empty line and dispatch the event early.
  if (skip_line_feed_ && !bytes.empty()) {
    skip_line_feed_ = false;
    if (bytes.front() == '\n') bytes.remove_prefix(1);
  }
  // Bytes gather until they differ from the mark or hold all of it. An empty or still-matching
  // short slice returns with nothing read. The gathered bytes are then fed once more with
  // at_stream_start_ off, so they go through the line loop.
  if (at_stream_start_) {
    // The mark may itself be split across slices: hold its first bytes back.
    pending_.append(bytes);
    const std::string_view head(pending_);
    const size_t compared = std::min(head.size(), kByteOrderMark.size());
    if (head.substr(0, compared) == kByteOrderMark.substr(0, compared)) {
      if (compared < kByteOrderMark.size()) return;
      pending_.erase(0, kByteOrderMark.size());
    }
    at_stream_start_ = false;
    std::string held = std::exchange(pending_, std::string());
    feed(held, sink);
    return;
  }

  size_t line_start = 0;
  for (size_t position = 0; (position = line_end(bytes, position)) < bytes.size(); ++position) {
    const char c = bytes[position];
    std::string_view line = bytes.substr(line_start, position - line_start);
    if (!pending_.empty()) {
      pending_.append(line);
      std::string whole = std::exchange(pending_, std::string());
      take_line(whole, sink);
    } else {
      take_line(line, sink);
    }
    // A CR followed by LF in the same slice consumes both bytes. A CR as the last byte leaves
    // skip_line_feed_ to drop an LF that may open the next slice.
    if (c == '\r') {
      if (position + 1 < bytes.size()) {
        if (bytes[position + 1] == '\n') ++position;
      } else {
        skip_line_feed_ = true;
      }
    }
    line_start = position + 1;
  }
  // The unterminated tail, such as "data: x" with no line end, waits in pending_. Checking the
  // size here caps a line that never ends.
  pending_.append(bytes.substr(std::min(line_start, bytes.size())));
  check_size();
}

void SseParser::check_size() const {
  // The unfinished line, the gathered data and the event name count together, so an event spread
  // over many lines is capped too.
  if (pending_.size() + data_.size() + event_name_.size() > kMaxEventBytes) {
    throw SseEventTooLarge("stream event larger than " + std::to_string(kMaxEventBytes / (1024 * 1024)) + " MiB");
  }
}

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> events;
  feed(bytes, [&events](SseEvent&& event) { events.push_back(std::move(event)); });
  return events;
}

bool SseParser::has_partial_event() const { return has_fields_ || !pending_.empty(); }

void SseParser::take_line(std::string_view line, const Sink& sink) {
  // A blank line always resets the fields, but only an event that had a data field reaches the
  // sink. Its name stays "message" unless an event field set one.
  if (line.empty()) {
    const bool dispatch = has_data_;
    SseEvent event;
    if (!event_name_.empty()) event.event = std::move(event_name_);
    event.data = std::move(data_);
    event_name_.clear();
    data_.clear();
    has_data_ = false;
    has_fields_ = false;
    if (dispatch) sink(std::move(event));
    return;
  }
  if (line.front() == ':') return;

  // A line without a colon is a field name with an empty value, so a bare "data" line adds an
  // empty data line.
  std::string_view field = line;
  std::string_view value;
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // For example, "data: a" then "data: b" gives "a\nb".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
    has_fields_ = true;
    check_size();
  } else if (field == "event") {
    event_name_.assign(value);
    has_fields_ = true;
  }
}

}  // namespace morvane::worker::investigation_agent
