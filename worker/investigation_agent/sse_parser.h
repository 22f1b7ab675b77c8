// An incremental reader of server-sent events (the text/event-stream format
// that streaming model APIs answer with). Bytes go in as they arrive, in
// slices of any size; each complete event comes out once its terminating
// blank line has been read.
//
// Thread: one parser belongs to one stream; it is not shared.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::worker::investigation_agent {

//! One dispatched event.
struct SseEvent {
  //! The last "event:" field of the event, "message" when it had none.
  std::string event = "message";
  //! The "data:" fields, joined with "\n".
  std::string data;

  bool operator==(const SseEvent&) const = default;
};

//! An event (or a line) larger than SseParser::kMaxEventBytes.
class SseEventTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Lines end with CRLF, LF or CR (also when the CR and LF of one line end
//! arrive in different slices); a byte order mark at the very start is
//! skipped; lines starting with ":" are comments; a field value loses one
//! leading space; "id" and "retry" fields and unknown fields are ignored.
//! An event without any "data:" field is not dispatched.
class SseParser {
 public:
  using Sink = std::function<void(SseEvent&& event)>;

  //! The most bytes one event may hold, its unfinished line included; the
  //! model APIs send small deltas, so only a broken or hostile stream comes
  //! near. Beyond it feed throws SseEventTooLarge.
  static constexpr size_t kMaxEventBytes = 16 * 1024 * 1024;

  //! Reads `bytes` and calls `sink` for every event they complete, in order.
  //! An exception thrown by `sink` propagates; the rest of the slice is then
  //! left unread.
  void feed(std::string_view bytes, const Sink& sink);

  //! As feed, collecting the completed events.
  std::vector<SseEvent> feed(std::string_view bytes);

  //! True when bytes of an unfinished event are held (a stream that ends now
  //! ended in the middle of an event).
  bool has_partial_event() const;

 private:
  void take_line(std::string_view line, const Sink& sink);
  void check_size() const;

  std::string pending_;  // bytes of the line not yet ended
  bool at_stream_start_ = true;
  bool skip_line_feed_ = false;  // the previous slice ended with CR
  std::string event_name_;
  std::string data_;
  bool has_data_ = false;
  bool has_fields_ = false;
};

}  // namespace morvane::worker::investigation_agent
