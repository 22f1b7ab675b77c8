// The wire format and the text handling of the bridge's readers, without a
// worker process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge/detail/input_writer.h"
#include "shell/bridge/detail/line_reader.h"
#include "shell/bridge/detail/pending_requests.h"
#include "shell/bridge/detail/protocol.h"
#include "shell/bridge/detail/worker_process.h"

namespace shell::bridge::detail {
namespace bridge_protocol_test {
namespace {

// The expected text fixes the encoder's output: no spaces, the top-level members always `id`,
// `method`, `params` in that order, params members in key order (`a` before `investigation_id`
// though given second), and non-ASCII text kept as raw UTF-8 rather than escaped.
TEST(BridgeProtocol, RequestLinesAreCompactWithMembersInOrder) {
  auto line = encode_request("12", "get_investigation", Json{{"investigation_id", "inv-1"}, {"a", "ü"}});
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"id":"12","method":"get_investigation","params":{"a":"ü","investigation_id":"inv-1"}})");
  // Empty params encode as `{}`, not `null`, so every request line carries an object.
  EXPECT_EQ(*encode_request("1", "ping", Json::object()), R"({"id":"1","method":"ping","params":{}})");

  // A string ending in an incomplete UTF-8 sequence must make encoding fail rather than send a
  // line, with an error text that names UTF-8.
  auto invalid = encode_request("2", "ping", Json{{"text", "bad \xC3"}});
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().find("UTF-8"), std::string::npos) << invalid.error();
}

TEST(BridgeProtocol, LinesAreClassifiedAndRepliesReadStrictly) {
  // Each case is checked in two stages: `kind` is what `parse_worker_line` classifies the line as,
  // and `reply` is what `read_reply` then makes of it.
  struct Case {
    const char* line;
    std::optional<LineKind> kind;  // nullopt: not JSON
    std::optional<Json> reply;     // the value the request receives, when a readable reply
  };
  // The value a failed reply yields when it carries no string `error`: a missing or null `error`,
  // or `ok` false with only a `result`.
  const Json unknown_error = {{"error", "Unknown error"}};
  const Case cases[] = {
      {R"({"id": "7", "ok": true, "result": {"a": [1, 2]}})", LineKind::Reply, Json{{"a", {1, 2}}}},
      {R"({"id": "7", "ok": true})", LineKind::Reply, Json()},
      {R"({"id": "7", "ok": true, "result": null, "trace": "x", "extra": 1})", LineKind::Reply, Json()},
      {R"({"id": "7", "ok": false, "error": "boom", "trace": "..."})", LineKind::Reply, Json{{"error", "boom"}}},
      {R"({"id": "7", "ok": false})", LineKind::Reply, unknown_error},
      {R"({"id": "7", "ok": false, "error": null})", LineKind::Reply, unknown_error},
      // ok false ignores `result`; ok true ignores `error`.
      {R"({"id": "7", "ok": false, "result": 1})", LineKind::Reply, unknown_error},
      {R"({"id": "7", "ok": true, "error": "ignored"})", LineKind::Reply, Json()},
      // Duplicates deeper down are not the reply's own members: last one wins.
      {R"({"id": "7", "ok": true, "result": {"k": 1, "k": 2}})", LineKind::Reply, Json{{"k", 2}}},
      // Unreadable replies.
      {R"({"id": null, "ok": false, "error": "Invalid JSON"})", LineKind::Reply, std::nullopt},
      {R"({"id": 7, "ok": true})", LineKind::Reply, std::nullopt},
      {R"({"id": "7"})", LineKind::Reply, std::nullopt},
      {R"({"ok": true, "result": 1})", LineKind::Reply, std::nullopt},
      {R"({"id": "7", "ok": "true"})", LineKind::Reply, std::nullopt},
      {R"({"id": "7", "ok": 1})", LineKind::Reply, std::nullopt},
      {R"({"id": "7", "ok": false, "error": 42})", LineKind::Reply, std::nullopt},
      {R"({"id": "7", "ok": true, "id": "8"})", LineKind::Reply, std::nullopt},
      {R"({"id": "7", "ok": true, "result": 1, "result": 2})", LineKind::Reply, std::nullopt},
      {R"({"id": "7", "ok": true, "trace": "", "trace": ""})", LineKind::Reply, std::nullopt},
      // `method` with `id` is a reply; `method` alone a notification.
      {R"({"method": "investigation_chunk", "params": {}, "id": "3", "ok": true})", LineKind::Reply, Json()},
      {R"({"method": "investigation_chunk", "params": {"chunk": "c"}})", LineKind::Notification, std::nullopt},
      {R"({"method": "other", "params": {}})", LineKind::Notification, std::nullopt},
      {R"({"foo": 1})", LineKind::Other, std::nullopt},
      {R"([{"id": "7", "ok": true}])", LineKind::Other, std::nullopt},
      {R"("text")", LineKind::Other, std::nullopt},
      // Not one JSON value.
      {R"({"id": "7", "ok": true} {})", std::nullopt, std::nullopt},
      {R"({"id": "7", "ok": true}x)", std::nullopt, std::nullopt},
      {R"({"id": "7", "ok": true, "result": "\ud800"})", std::nullopt, std::nullopt},
      {"plain text", std::nullopt, std::nullopt},
  };
  // `read_reply` runs on every parsed line, including notifications and `Other`, and must give
  // nothing for those, so the kind alone does not make a line readable as a reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_worker_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind);
    auto reply = read_reply(*parsed);
    ASSERT_EQ(reply.has_value(), c.reply.has_value());
    if (!reply) continue;
    // The reply's id must be the line's own string `id` member, exactly as the JSON tree holds it.
    EXPECT_EQ(reply->id, parsed->value["id"]);
    EXPECT_EQ(reply->value, *c.reply);
  }
}

// 100000 nested brackets go far past the 512-level limit, so the tree cannot be built; what
// matters is whether the id was already read when the limit was hit.
TEST(BridgeProtocol, AReplyNestedTooDeeplyStillEndsItsRequest) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // With its id read first, the waiting request gets an error.
  auto parsed = parse_worker_line(R"({"id": "9", "ok": true, "result": )" + deep + "}");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, LineKind::Reply);
  auto reply = read_reply(*parsed);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->id, "9");
  // The request named `9` gets this error value rather than waiting until its time-out.
  EXPECT_EQ(reply->value, (Json{{"error", "Worker reply could not be read: JSON nested more than 512 levels deep"}}));

  // Without an id first, or as a notification, the line is dropped.
  EXPECT_FALSE(parse_worker_line(R"({"ok": true, "result": )" + deep + R"(, "id": "9"})").has_value());
  // A notification nested too deeply has no request to end, so the line gives nothing.
  EXPECT_FALSE(parse_worker_line(R"({"method": "investigation_chunk", "params": )" + deep + "}").has_value());
  // A numeric id is not a usable reply id, as the shallow cases show, so even read first it cannot
  // end a request.
  EXPECT_FALSE(parse_worker_line(R"({"id": 9, "ok": true, "result": )" + deep + "}").has_value());
}

TEST(BridgeProtocol, OnlyInvestigationChunksWithParamsBecomeEvents) {
  // The lambda dereferences the parse result unchecked; every line below is valid JSON, so it
  // always parses.
  auto payload = [](const char* line) { return investigation_chunk_payload(*parse_worker_line(line)); };
  // Params come back unchanged, a null `investigation_id` included; only the exact, case-sensitive
  // method `investigation_chunk` with a `params` member yields a payload.
  EXPECT_EQ(payload(R"({"method": "investigation_chunk", "params": {"chunk": "c", "investigation_id": null}})"),
            (Json{{"chunk", "c"}, {"investigation_id", nullptr}}));
  EXPECT_EQ(payload(R"({"method": "investigation_chunk"})"), std::nullopt);
  EXPECT_EQ(payload(R"({"method": "Investigation_chunk", "params": {}})"), std::nullopt);
  EXPECT_EQ(payload(R"({"method": "other", "params": {}})"), std::nullopt);
}

// A notification read from its text must give the event the JSON tree
// gives; a line the text reading is not sure of goes the tree's way.
TEST(BridgeProtocol, ChunkNotificationsReadFromTheirTextGiveTheTreesPayload) {
  // `read_as_text` says whether the text reader accepts the line; when it does, its payload must
  // equal the one built from the parsed tree.
  struct Case {
    const char* name;
    std::string chunk;  // the chunk's JSON text, quotes included
    std::string id;     // the id's JSON text
    bool read_as_text;
  };
  const Case cases[] = {
      {"a frame", R"("data: {\"type\": \"response.text.delta\", \"delta\": \"hi\"}\n\n")", "null", true},
      {"an id", R"("c")", R"("inv-\"7\"")", true},
      {"every short escape", R"("\"\\\/\b\f\n\r\t")", "null", true},
      {"escapes beyond ASCII", R"("\u00e9\u4E2D\ud83d\ude00\u0000")", "null", true},
      {"UTF-8 as it is", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "null", true},
      {"an empty chunk", R"("")", "null", true},
      {"a lone low surrogate", R"("\udc00")", "null", false},
      {"a high surrogate alone", R"("\ud83dx")", "null", false},
      {"a high surrogate before another", R"("\ud83d\ud83d")", "null", false},
      {"a short code", R"("\u12")", "null", false},
      {"an unknown escape", R"("\x41")", "null", false},
      {"a raw tab", "\"a\tb\"", "null", false},
      {"an unclosed string", R"("abc)", "null", false},
      {"a numeric id", R"("c")", "7", false},
      {"an object for a chunk", "{}", "null", false},
  };
  // The spacing here (`": "` and `", "`) is the only layout the text reader accepts; the compact
  // form further down is left to the tree.
  const std::string head = R"({"method": "investigation_chunk", "params": {"chunk": )";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the case "an id" this builds `{"method": "investigation_chunk", "params": {"chunk": "c",
    // "investigation_id": "inv-\"7\""}}`.
    const std::string line = head + c.chunk + R"(, "investigation_id": )" + c.id + "}}";
    const auto notification = read_chunk_notification(line);
    EXPECT_EQ(notification.has_value(), c.read_as_text);
    if (!notification) continue;
    const auto tree = parse_worker_line(line);
    ASSERT_TRUE(tree.has_value());
    // The text reader keeps the chunk and id as raw JSON text; parsing the payload built from them
    // must give the same value as the tree, escapes and surrogate pairs resolved alike.
    EXPECT_EQ(Json::parse(chunk_payload_json(notification->chunk_text, notification->id_json)),
              investigation_chunk_payload(*tree));
  }
  // Any other shape of the line is left to the tree.
  for (const char* other : {
           R"({"method":"investigation_chunk","params":{"chunk":"c","investigation_id":null}})",
           R"({"method": "investigation_chunk", "params": {"chunk": "c", "investigation_id": null, "x": 1}})",
           R"({"method": "investigation_chunk", "params": {"chunk": "c", "investigation_id": null}} )",
           R"({"method": "investigation_chunk", "params": {"chunk": "c", "investigation_id": nul}})",
           R"({"method": "investigation_chunk", "params": {"chunk": "c"}, "id": "1", "investigation_id": null}})",
       }) {
    // Rejected in turn: compact spacing, an extra params member, trailing space, a misspelled
    // `null`, and an extra top-level member.
    EXPECT_FALSE(read_chunk_notification(other).has_value()) << other;
  }
}

// Only upper-case words count: "Exception" in a WARNING line raises it to error, "Traceback" means
// error, and lower-case words or an empty line fall back to info.
TEST(BridgeProtocol, LogLevelsFollowTheWordsInTheLine) {
  struct Case {
    const char* line;
    const char* level;
  };
  const Case cases[] = {
      {"[2025-01-01 10:00:00,000] INFO: 🚀 Morvane SDK Worker starting...", "info"},
      {"[2025-01-01 10:00:00,000] WARNING: ⚠️ Credentials file not found", "warn"},
      {"WARN: short form", "warn"},
      {"[2025-01-01 10:00:00,000] WARNING: caught an Exception", "error"},
      {"[2025-01-01 10:00:00,000] ERROR: ❌ failed", "error"},
      {"Traceback (most recent call last):", "error"},
      {"a warning in lower case", "info"},
      {"error in lower case", "info"},
      {"exception", "info"},
      {"", "info"},
  };
  // `log_level_of` returns the level word compared here as text: `info`, `warn` or `error`.
  for (const auto& c : cases) EXPECT_EQ(log_level_of(c.line), c.level) << c.line;
}

TEST(BridgeProtocol, BridgeLogPayloadsKeepTheirMemberOrder) {
  // The payload's members must come out compact and in the order level, message, source.
  EXPECT_EQ(morvane::to_json_text(bridge_log_payload("warn", "careful", "bridge")),
            R"({"level":"warn","message":"careful","source":"bridge"})");
}

// Each ill-formed piece becomes U+FFFD: one for a truncated sequence's maximal valid prefix, one
// per byte for overlong forms, surrogates, values above U+10FFFF and stray continuation bytes.
TEST(BridgeText, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"grüße ✓ 😀", "grüße ✓ 😀"},
      {"a\xFF" "b", "a\uFFFDb"},
      {"\xC3", "\uFFFD"},                        // cut off at the end
      {"\xE2\x82" "x", "\uFFFDx"},               // one U+FFFD for the maximal subpart
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},              // overlong lead, lone continuation
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},    // overlong three-byte form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  // The last case builds both strings with an explicit length of 10, so the NUL byte is part of
  // the data and must survive decoding.
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
}

// Trimming removes Unicode white space such as no-break space, ideographic space, em space and
// medium mathematical space, but not the zero-width space, and never touches inner spaces.
TEST(BridgeText, TrimmingRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"  line \r", "line"},
      {"\t\v\f line\n", "line"},
      {"\u00A0\u3000wide\u2003\u205F", "wide"},
      {"inner  space", "inner  space"},
      {" \t\r ", ""},
      {"", ""},
      {"é", "é"},
      {"\u200Bzero width is not white space", "\u200Bzero width is not white space"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

TEST(BridgeText, LinesSplitAtLineFeedsAcrossChunks) {
  std::vector<std::string> lines;
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  // The splitter keeps an unfinished tail between `feed` calls and hands over only complete lines.
  LineSplitter splitter;
  splitter.feed("first\nsec", collect);
  splitter.feed("ond", collect);
  // Only `\n` ends a line, so `\r` stays in `third\r`; the blank line between two feeds is
  // delivered as an empty string.
  splitter.feed("\n\nthird\r\nlast without feed", collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "third\r"}));
  // `finish` delivers the text still held that had no line feed after it.
  splitter.finish(collect);
  EXPECT_EQ(lines.back(), "last without feed");
}

TEST(BridgeText, ReadingAPipeStopsAtItsEndOrWhenCancelled) {
  int data[2], cancel[2];
  ASSERT_EQ(::pipe(data), 0);
  ASSERT_EQ(::pipe(cancel), 0);
  // Each `UniqueFd` owns one pipe end, so ends still open are closed when the test returns.
  UniqueFd data_read(data[0]), data_write(data[1]), cancel_read(cancel[0]), cancel_write(cancel[1]);

  // A line longer than one read arrives whole.
  std::string long_line(3 * kReadBufferSize + 17, 'x');
  // The input is longer than three read buffers, so the long line has to be joined across several
  // reads.
  std::string input = long_line + "\nshort\ntail";
  std::vector<std::string> lines;
  // The write runs on its own thread because a single write this large can fill the pipe and block
  // until `read_lines` drains it.
  std::thread writer([&] {
    ASSERT_EQ(::write(data_write.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Closing the write end is what lets `read_lines` see end of input.
    data_write.reset();
  });
  // `tail` has no line feed but still arrives, flushed at end of input.
  auto outcome = read_lines(data_read.get(), cancel_read.get(), [&](std::string_view line) { lines.emplace_back(line); });
  writer.join();
  EXPECT_EQ(outcome.end, ReadEnd::EndOfInput);
  EXPECT_EQ(lines, (std::vector<std::string>{long_line, "short", "tail"}));

  // A second data pipe whose write end stays open and which carries no data, so only the cancel
  // pipe can end the read.
  int open_pipe[2];
  ASSERT_EQ(::pipe(open_pipe), 0);
  UniqueFd open_read(open_pipe[0]), open_write(open_pipe[1]);
  // One byte on the cancel pipe is enough to make the read stop with `Cancelled` instead of
  // blocking.
  ASSERT_EQ(::write(cancel_write.get(), "x", 1), 1);
  EXPECT_EQ(read_lines(open_read.get(), cancel_read.get(), [](std::string_view) {}).end, ReadEnd::Cancelled);
}

// A slot that records what reached it; it stops waiting when told to.
struct RecordingSlot : ReplySlot {
  // Returning false tells `PendingRequests` the waiting request has gone, which it reports as
  // `ReceiverGone`.
  bool take(Json value) override {
    if (gave_up) return false;
    values.push_back(std::move(value));
    return true;
  }
  // A close without a reason is recorded as "(output ended)" so tests can tell it from a stop
  // message.
  void close(const std::optional<std::string>& stop) override {
    ++closes;
    stops.push_back(stop.value_or("(output ended)"));
  }
  std::vector<Json> values;
  int closes = 0;
  std::vector<std::string> stops;
  bool gave_up = false;
};

TEST(BridgeInput, LinesFromManyCallersReachTheWorkerWholeAndInQueueOrder) {
  int fds[2];
  // The reader thread below drains the read end until `read` returns 0, which happens only after
  // the writer closes the write end.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t count; (count = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, count);
  });

  // Short lines that fit the pipe at once and long ones that fill it, so
  // lines go out both from their callers and from the writer's thread.
  constexpr int kCallers = 6;
  constexpr int kLinesPerCaller = 300;
  std::atomic<int> done_calls{0};
  std::atomic<int> failures{0};
  std::mutex order_mutex;
  std::vector<std::string> queued;  // in the order enqueue() took them
  {
    InputWriter writer{UniqueFd(fds[1])};
    std::vector<std::thread> callers;
    for (int caller_idx = 0; caller_idx < kCallers; ++caller_idx) {
      callers.emplace_back([&, caller_idx] {
        for (int line_idx = 0; line_idx < kLinesPerCaller; ++line_idx) {
          const size_t padding = line_idx % 7 == 0 ? 100000 : 40;
          std::string line = std::to_string(caller_idx) + ":" + std::to_string(line_idx) + ":" +
                             std::string(padding, static_cast<char>('a' + caller_idx)) + "\n";
          // Queue order is what the bridge lock fixes for request lines.
          std::lock_guard lock(order_mutex);
          // Holding `order_mutex` across both the record and `enqueue` makes `queued` match the
          // order the writer took the lines in.
          queued.push_back(line);
          // The callback runs once per line, with an error text when the line could not be
          // written; both outcomes count as done.
          auto result = writer.enqueue(line, [&](std::optional<std::string> error) {
            if (error) ++failures;
            ++done_calls;
          });
          // A refused enqueue counts as a failure too.
          if (!result.ok()) ++failures;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    // The writer is destroyed at the end of this block, so the test waits up to 60 seconds for
    // every completion first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done_calls.load() < kCallers * kLinesPerCaller && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  // The writer's destruction closed the write end, so the reader's loop has ended and this join
  // returns.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(done_calls.load(), kCallers * kLinesPerCaller);
  EXPECT_EQ(failures.load(), 0);
  std::string expected;
  for (const auto& line : queued) expected += line;
  // Compared with `==` so a failure prints only the two sizes, not megabytes of text.
  EXPECT_TRUE(received == expected) << received.size() << " bytes received, " << expected.size() << " queued";
}

TEST(BridgePending, RepliesGoToTheirRequestAndAnEndedWorkerClosesItsOwn) {
  PendingRequests pending;
  auto first = std::make_shared<RecordingSlot>();
  auto second = std::make_shared<RecordingSlot>();
  auto later = std::make_shared<RecordingSlot>();
  // Entries are keyed by request id and tagged with a worker number; requests 1 and 2 belong to
  // worker 1, and 3 to worker 2.
  pending.add("1", 1, first);
  pending.add("2", 1, second);
  pending.add("3", 2, later);
  EXPECT_EQ(pending.size(), 3u);

  EXPECT_EQ(pending.deliver("2", "two"), PendingRequests::Delivery::Delivered);
  // A delivered entry is removed, so a second reply with the same id matches nothing.
  EXPECT_EQ(pending.deliver("2", "again"), PendingRequests::Delivery::NoMatch);
  EXPECT_EQ(second->values, std::vector<Json>{"two"});

  // Worker 1's output ends: its waiting request ends, worker 2's does not.
  pending.end_worker(1);
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(second->closes, 0);
  EXPECT_EQ(later->closes, 0);
  EXPECT_EQ(pending.size(), 1u);

  // Registering for a worker whose output has ended keeps nothing.
  auto too_late = std::make_shared<RecordingSlot>();
  // After worker 1 has ended, a new entry for it is closed at once and never stored.
  pending.add("4", 1, too_late);
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(too_late->closes, 1);

  // A request that gave up: the reply finds nobody, and the entry goes.
  later->gave_up = true;
  // `take` refuses the value, so the entry is dropped and the delivery is reported as
  // `ReceiverGone`.
  EXPECT_EQ(pending.deliver("3", "late"), PendingRequests::Delivery::ReceiverGone);
  EXPECT_EQ(pending.size(), 0u);
}

TEST(BridgePending, AWorkersStopReachesItsRequestsAlsoAfterItsOutputEnded) {
  PendingRequests pending;
  auto waiting = std::make_shared<RecordingSlot>();
  pending.add("1", 3, waiting);
  pending.add("2", 4, std::make_shared<RecordingSlot>());
  EXPECT_EQ(pending.deliver("2", "answer"), PendingRequests::Delivery::Delivered);
  // `answered` is per worker: true for worker 4 once a reply reached one of its requests, false
  // for worker 3.
  EXPECT_FALSE(pending.answered(3));
  EXPECT_TRUE(pending.answered(4));

  // The stop is told once the process is gone: its output may have ended first.
  pending.end_worker(3, "The Worker stopped (exited with status 1)");
  auto registered_after = std::make_shared<RecordingSlot>();
  pending.add("3", 3, registered_after);
  // A later end without a reason does not replace the stop text recorded for worker 3.
  pending.end_worker(3);  // the output's end, told late, keeps the stop
  auto last = std::make_shared<RecordingSlot>();
  pending.add("4", 3, last);
  // Each slot got exactly one close, all carrying the stop text rather than "(output ended)".
  for (const auto& slot : {waiting, registered_after, last}) {
    EXPECT_EQ(slot->stops, std::vector<std::string>{"The Worker stopped (exited with status 1)"});
  }
  EXPECT_EQ(pending.size(), 0u);
}

}  // namespace
}  // namespace bridge_protocol_test
}  // namespace shell::bridge::detail
