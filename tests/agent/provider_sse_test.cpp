// The event-stream reader, fed whole streams and the same streams cut at
// every byte position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/investigation_agent/sse_parser.h"

namespace morvane::worker::investigation_agent {
namespace provider_sse_test {
namespace {

// One stream and the events a parser must give for it. The three tests below share these cases, so
// each one is checked fed whole, split at every cut and fed one byte at a time. An event compares
// as an event name and its data.
struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<SseEvent> events;
};

// Where a stream has no event field, the expected name is "message". In "mixed line ends", CR LF
// counts as one line end and a lone CR as one, so "\r\n\n" ends a line and then gives the blank
// line. In "unterminated event held back", the last event has no blank line after it, so it is not
// among the events.
std::vector<StreamCase> stream_cases() {
  return {
      {"plain data", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {{"message", "{\"a\":1}"}, {"message", "[DONE]"}}},
      {"named events", "event: message_start\ndata: {}\n\nevent: ping\ndata: {\"type\": \"ping\"}\n\n",
       {{"message_start", "{}"}, {"ping", "{\"type\": \"ping\"}"}}},
      {"multi-line data joined by line feeds", "data: first\ndata:second\ndata:  third\n\n",
       {{"message", "first\nsecond\n third"}}},
      {"CRLF line ends", "event: a\r\ndata: x\r\n\r\ndata: y\r\n\r\n", {{"a", "x"}, {"message", "y"}}},
      {"CR line ends", "event: a\rdata: x\r\rdata: y\r\r", {{"a", "x"}, {"message", "y"}}},
      {"mixed line ends", "data: x\r\n\ndata: y\r\rdata: z\n\r\n", {{"message", "x"}, {"message", "y"}, {"message", "z"}}},
      {"comments and unknown fields ignored", ": keep-alive\nid: 7\nretry: 100\nfoo: bar\ndata: x\n\n:\n\n",
       {{"message", "x"}}},
      {"byte order mark at start", "\xEF\xBB\xBF" "data: x\n\n", {{"message", "x"}}},
      {"field without colon", "data\n\n", {{"message", ""}}},
      {"empty data field", "data:\n\n", {{"message", ""}}},
      {"event without data not dispatched", "event: lonely\n\ndata: x\n\n", {{"message", "x"}}},
      {"event name does not leak into the next event", "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"a", "1"}, {"message", "2"}}},
      {"colon inside the value kept", "data: {\"url\": \"http://x\"}\n\n", {{"message", "{\"url\": \"http://x\"}"}}},
      {"unterminated event held back", "data: x\n\ndata: y\n", {{"message", "x"}}},
      {"non-ASCII text", "data: caf\xC3\xA9 \xF0\x9F\x94\xA5\n\n", {{"message", "caf\xC3\xA9 \xF0\x9F\x94\xA5"}}},
  };
}

TEST(SseParser, WholeStreams) {
  for (const auto& test : stream_cases()) {
    SseParser parser;
    EXPECT_EQ(parser.feed(test.stream), test.events) << test.name;
  }
}

// The cut runs from 0 to the stream's size inclusive, so an empty first slice and an empty second
// slice are both fed. A cut can fall between a CR and its LF, and the LF that opens the next slice
// must not be read as a second, blank line. A cut can also fall inside a multi-byte character or
// the byte order mark.
TEST(SseParser, StreamsSplitAtEveryBytePosition) {
  for (const auto& test : stream_cases()) {
    for (size_t cut = 0; cut <= test.stream.size(); ++cut) {
      SseParser parser;
      auto events = parser.feed(test.stream.substr(0, cut));
      // The second slice's events are appended after the first slice's, so the order is checked as
      // well as the count.
      for (auto& event : parser.feed(test.stream.substr(cut))) events.push_back(std::move(event));
      EXPECT_EQ(events, test.events) << test.name << ", cut at " << cut;
    }
  }
}

// Each feed gets a one-character string. Every line end, field name and multi-byte character
// therefore arrives split across feeds.
TEST(SseParser, StreamsFedOneByteAtATime) {
  for (const auto& test : stream_cases()) {
    SseParser parser;
    std::vector<SseEvent> events;
    for (const char c : test.stream) {
      for (auto& event : parser.feed(std::string(1, c))) events.push_back(std::move(event));
    }
    EXPECT_EQ(events, test.events) << test.name;
  }
}

// The first feed already consumed the start of the stream. A mark at the head of the second slice
// is no longer at the stream start.
TEST(SseParser, ByteOrderMarkOnlyAtStreamStart) {
  SseParser parser;
  EXPECT_EQ(parser.feed("data: a\n\n"), (std::vector<SseEvent>{{"message", "a"}}));
  // Later, the mark belongs to the field name, which is then unknown.
  EXPECT_TRUE(parser.feed("\xEF\xBB\xBF" "data: b\n\n").empty());
}

// The parser reports a partial event while any event data is buffered. It stays true after a
// complete "data:" line with no blank line behind it, and turns false only once the blank line
// dispatches the event.
TEST(SseParser, ReportsAnUnfinishedEvent) {
  SseParser parser;
  EXPECT_FALSE(parser.has_partial_event());
  (void)parser.feed("data: {\"a\"");
  EXPECT_TRUE(parser.has_partial_event());
  (void)parser.feed(": 1}\n");
  EXPECT_TRUE(parser.has_partial_event());
  EXPECT_EQ(parser.feed("\n").size(), 1u);
  EXPECT_FALSE(parser.has_partial_event());
}

TEST(SseParser, EventsLargerThanTheLimitAreRefused) {
  // Inside the cases, "data: " + at_limit is kMaxEventBytes bytes of line, so each case's data
  // goes past the limit. One case adds 8 bytes, one adds a 4096-byte continuation with no line
  // end, and one adds a second data line of 16 bytes. The second case shows the limit is enforced
  // before a line ends.
  const std::string at_limit(SseParser::kMaxEventBytes - 6, 'x');  // "data: " is not kept
  struct Case {
    const char* name;
    std::vector<std::string> slices;
  };
  const Case cases[] = {
      {"one line in one slice", {"data: " + at_limit + "xxxxxxxx\n\n"}},
      {"a line that never ends", {"data: " + at_limit, std::string(4096, 'x')}},
      {"many data lines", {"data: " + at_limit + "\n", "data: " + std::string(16, 'x') + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser parser;
    // All slices of a case run inside one throw check, because the oversize error may come from
    // any feed, not only the first.
    EXPECT_THROW(
        {
          for (const auto& slice : c.slices) parser.feed(slice);
        },
        SseEventTooLarge);
  }
  // Up to the limit, and the same amount spread over many events, is read.
  SseParser parser;
  // The data here is kMaxEventBytes - 12 bytes, under the limit, and gives one event.
  EXPECT_EQ(parser.feed("data: " + at_limit.substr(6) + "\n\n").size(), 1u);
  // Each of the three events carries kMaxEventBytes - 1030 bytes, together more than the limit.
  // Each is still read, so the limit applies per event and the buffer is cleared after dispatch.
  for (int event = 0; event < 3; ++event) EXPECT_EQ(parser.feed("data: " + at_limit.substr(1024) + "\n\n").size(), 1u);
}

// This overload hands each event to a sink instead of returning them. When the sink throws on the
// first event, the exception passes out of feed and the second event of the same slice is never
// delivered.
TEST(SseParser, SinkExceptionStopsTheSlice) {
  SseParser parser;
  int seen = 0;
  EXPECT_THROW(parser.feed("data: 1\n\ndata: 2\n\n",
                           [&seen](SseEvent&&) {
                             ++seen;
                             throw std::runtime_error("stop");
                           }),
               std::runtime_error);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace provider_sse_test
}  // namespace morvane::worker::investigation_agent
