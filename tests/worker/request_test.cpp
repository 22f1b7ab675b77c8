// One request from its line to its reply, the log format, and the protocol
// writer's guarantees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/log_gathering.h"
#include "common/text.h"
#include "worker/dispatcher.h"
#include "worker/logging.h"
#include "worker/protocol_writer.h"
#include "worker/request_loop.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "worker_test_support.h"

namespace morvane::worker {
namespace request_test {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh context and a dispatcher built on it.
class AnswerRequest : public ::testing::Test {
 protected:
  // Runs one line through answer_request under the thread name "Thread-9" and parses the reply.
  OrderedJson answer(std::string_view line) { return OrderedJson::parse(answer_request(line, dispatcher, test.log, "Thread-9")); }

  testing::TestContext test;
  Dispatcher dispatcher{test.context};
};

TEST_F(AnswerRequest, RepliesCarryTheIdAndTheOutcome) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // The id is echoed whatever its JSON type, even an object, and becomes null when absent. A
  // missing method is reported as "None" in the error but "unknown" in the trace. A top-level
  // array is refused without reading the id inside it.
  const std::vector<Case> cases = {
      {R"({"id": 1, "method": "ping"})", R"({"id": 1, "ok": true, "result": {"status": "ok", "message": "pong"}})"},
      {R"({"method": "ping"})", R"({"id": null, "ok": true, "result": {"status": "ok", "message": "pong"}})"},
      {R"({"id": {"n": [1]}, "method": "ping"})", R"({"id": {"n": [1]}, "ok": true, "result": {"status": "ok", "message": "pong"}})"},
      {R"({"id": "a", "method": "Ping"})",
       R"({"id": "a", "ok": false, "error": "Unknown method: Ping", "trace": "handle_message(Ping): morvane::worker::MethodFailure"})"},
      {R"({"id": 2})",
       R"({"id": 2, "ok": false, "error": "Unknown method: None", "trace": "handle_message(unknown): morvane::worker::MethodFailure"})"},
      {R"([{"id": 3, "method": "ping"}])",
       R"({"id": null, "ok": false, "error": "Invalid request: expected a JSON object, got array", "trace": "process_request: morvane::worker::MethodFailure"})"},
  };
  for (const auto& test_case : cases) {
    // The exact strings are compared, including key order and separators.
    EXPECT_EQ(answer_request(test_case.line, dispatcher, test.log, "Thread-9"), test_case.expected);
  }
}

TEST_F(AnswerRequest, InvalidJsonIsAnsweredWithIdNull) {
  // A non-JSON line, an unclosed object, and a string holding a byte that is not valid UTF-8.
  for (const char* line : {"not json", R"({"id": 5, "method": "ping")", "{\"id\": 6, \"method\": \"p\xFFng\"}"}) {
    const OrderedJson reply = answer(line);
    EXPECT_TRUE(reply["id"].is_null()) << line;
    EXPECT_EQ(reply["ok"], false);
    const std::string error = reply["error"];
    // All three fail as parse errors, and even the unclosed object, which has an id, gets a null
    // id.
    EXPECT_TRUE(error.starts_with("Invalid JSON: parse error at line 1")) << error;
    // A parse failure also carries a trace.
    EXPECT_FALSE(reply["trace"].get<std::string>().empty());
  }
}

TEST_F(AnswerRequest, LogsEachStepUnderTheThreadName) {
  answer(R"({"id": 1, "method": "ping"})");
  answer(R"({"id": 2})");
  std::vector<std::string> messages;
  // Drops the timestamp, keeping everything after the first "] ".
  for (const auto& line : test.log_file.lines()) messages.push_back(line.substr(line.find("] ") + 2));
  // The failed request logs no "Sending response" line. It is named "unknown" when processing
  // starts but "None" once received.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "INFO: 🧵 [Thread-9] Processing: ping",
                          "INFO: 📨 Received method: ping with params: []",
                          "INFO: ✅ [Thread-9] Method ping executed successfully",
                          "INFO: 📤 [Thread-9] Sending response for ping",
                          "INFO: 🧵 [Thread-9] Processing: unknown",
                          "INFO: 📨 Received method: None with params: []",
                          "ERROR: ❌ Error handling request: Unknown method: None",
                      }));
}

// A vendor that answers in UTF-16 or in gzip bytes without saying so: the
// connection test's reply still encodes, keeping `connected` and the cause,
// whatever of the body it quotes.
TEST_F(AnswerRequest, AConnectionTestQuotingABodyThatIsNotUtf8StillAnswers) {
  // The directory holds the fixture files that the fake vendor serves as response bodies.
  const morvane::testing::TempDir dir("morvane-reply-bytes");
  const std::string utf16 = "\xFF\xFE{\0\"\0m\0\"\0:\0\xFF\xD8\0";
  const std::string gzip = "\x1F\x8B\x08\0\0\0\0\0\0\x03\xCB\xC8\x04\0\xAC\x2A\x93\xD8\x02\0\0\0";
  std::ofstream(dir.path() / "utf16.bin", std::ios::binary) << utf16;
  std::ofstream(dir.path() / "gzip.bin", std::ios::binary) << gzip;
  // Two routes: one answers 401 with the first fixture, the other answers 200, labelled
  // application/json, with the second.
  const morvane::testing::FakeVendor jenkins(
      dir.path(),
      Json{{"routes",
            {{"GET /utf16/api/json", {{"status", 401}, {"fixture", (dir.path() / "utf16.bin").string()}}},
             {"GET /gzip/api/json",
              {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}},
               {"fixture", (dir.path() / "gzip.bin").string()}}}}}});
  // Each prefix selects one route on the same fake server.
  for (const char* prefix : {"/utf16", "/gzip"}) {
    SCOPED_TRACE(prefix);
    const OrderedJson request = {
        {"id", 4},
        {"method", "test_connection"},
        {"params",
         {{"source", "jenkins"},
          {"credentials",
           {{"type", "JENKINS"}, {"url", jenkins.url(prefix)}, {"username", "ops"}, {"api_token", "11jenkins-token"}}}}}};
    const OrderedJson reply = answer(request.dump());
    // The method itself succeeds even though the connection does not; the failure is reported in
    // result.connected and result.error.
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["connected"], false) << reply.dump();
    const std::string error = reply["result"].value("error", "");
    // The error cites the status of the route it hit, 401 or 200.
    EXPECT_NE(error.find(prefix == std::string("/utf16") ? "401" : "200"), std::string::npos) << error;
    // The reply does not fall back to a "could not be encoded" text.
    EXPECT_EQ(reply.dump().find("could not be encoded"), std::string::npos) << reply.dump();
  }
}

TEST(StripLine, RemovesWhiteSpaceAtBothEnds) {
  // Leading spaces and the trailing carriage return go, but spaces inside the line stay.
  EXPECT_EQ(strip_line("  {\"id\": 1}\r"), "{\"id\": 1}");
  EXPECT_EQ(strip_line("\t\v\f x y \n"), "x y");
  // A line of only white space strips to empty, which is how blank request lines are recognised.
  EXPECT_EQ(strip_line(" \t \r"), "");
  EXPECT_EQ(strip_line(""), "");
}

TEST(LogFormat, OneLinePerRecordWithMillisecondsAndLevel) {
  std::tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so 11 is printed as month 12.
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 3;
  when.tm_hour = 4;
  when.tm_min = 5;
  when.tm_sec = 7;
  // The last argument is the milliseconds, padded to three digits: 481 gives ",481", 7 gives
  // ",007" and 0 gives ",000".
  EXPECT_EQ(format_log_line(LogLevel::info, "🚀 starting", when, 481), "[2026-12-03 04:05:07,481] INFO: 🚀 starting\n");
  EXPECT_EQ(format_log_line(LogLevel::warning, "w", when, 7), "[2026-12-03 04:05:07,007] WARNING: w\n");
  // A line feed or carriage return in a message is written as \n or \r, so each record stays on
  // one line.
  EXPECT_EQ(format_log_line(LogLevel::error, "two\nlines\r", when, 0), "[2026-12-03 04:05:07,000] ERROR: two\\nlines\\r\n");
}

TEST(LogFormat, ALongMessageIsCutToABoundedLine) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  };
  // cut_for_log keeps at most limit bytes and appends " … [N more bytes cut]", where N is the
  // number of bytes dropped. For example, "ninechars" is 9 bytes, so with a limit of 8 one byte is
  // dropped.
  const Case cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"ninechars", 8, "ninechar … [1 more bytes cut]"},
      // "€" is three bytes: a cut never splits it.
      {"abcdefg\u20ac", 8, "abcdefg … [3 more bytes cut]"},
      {"abcdef\u20acz", 8, "abcdef … [4 more bytes cut]"},
  };
  // "abcdefg€" is 10 bytes and byte 8 falls inside €, so the cut moves back to 7 bytes and 3 are
  // dropped. In "abcdef€z", € fills bytes 7 to 9, so 6 bytes are kept and 4 dropped.
  for (const auto& c : cases) EXPECT_EQ(cut_for_log(c.text, c.limit), c.expected) << c.text;

  std::tm when{};
  // 20 << 20 gives a 20 MiB message; the formatted line still stays within kLogTextLimit + 100.
  const std::string line = format_log_line(LogLevel::info, "Processing: " + std::string(20 << 20, 'm'), when, 0);
  EXPECT_LE(line.size(), kLogTextLimit + 100);
  EXPECT_TRUE(line.ends_with(" more bytes cut]\n"));
}

TEST(LogFormat, LoggerStampsTheLocalTime) {
  testing::ScratchFile file;
  Logger log(file.fd());
  log.warning("⚠️ Credentials file not found: /x");
  // The pattern includes the trailing newline, so it must match the file's whole content.
  const std::regex expected(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\] WARNING: ⚠️ Credentials file not found: /x\n)");
  EXPECT_TRUE(std::regex_match(file.content(), expected)) << file.content();
}

TEST(LogFormat, AGatheredLogWritesEveryLineWholeInOrderWithoutBeingAsked) {
  testing::ScratchFile file;
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 300;
  // Counts complete lines by counting newlines.
  auto expected_lines = [&](const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  {
    // An interval far longer than the test: the lines go out because many
    // gather, or because the logger is flushed or destroyed, never by luck.
    Logger log(file.fd());
    LogGathering gathering(log, file.fd(), std::chrono::hours(1));
    std::vector<std::thread> threads;
    for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
      threads.emplace_back([&, thread_idx] {
        for (int line_idx = 0; line_idx < kLinesPerThread; ++line_idx) {
          log.info(fmt::format("thread {} line {} {}", thread_idx, line_idx, std::string(100, 'p')));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Over the gathering limit: most lines are out already, the rest wait.
    const int before_flush = expected_lines(file.content());
    EXPECT_GT(before_flush, 0);
    // Between one and all 2400 lines are out before the flush.
    EXPECT_LE(before_flush, kThreads * kLinesPerThread);
    // The flush writes every line that was still held.
    gathering.flush();
    EXPECT_EQ(expected_lines(file.content()), kThreads * kLinesPerThread);
    // Logged after the flush, so only the end of this scope writes it.
    log.warning("the last line");
  }
  // Its end wrote the last line.
  const auto lines = file.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread + 1));
  EXPECT_TRUE(lines.back().ends_with("] WARNING: the last line"));
  // next[t] is the line number thread t must show next. Each thread's lines must keep their order,
  // while threads may interleave freely.
  std::vector<int> next(kThreads, 0);
  const std::regex format(R"(\[[^\]]+\] INFO: thread (\d) line (\d+) p{100})");
  // Stops before the last line, which is the warning.
  for (size_t line_idx = 0; line_idx + 1 < lines.size(); ++line_idx) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[line_idx], match, format)) << lines[line_idx];
    const int thread = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[thread]++) << "thread " << thread;
  }
}

TEST(LogFormat, AGatheredLogWritesALoneLineWithinItsInterval) {
  testing::ScratchFile file;
  Logger log(file.fd());
  // A 2 ms interval.
  LogGathering gathering(log, file.fd(), std::chrono::milliseconds(2));
  log.info("alone");
  // Nothing flushes it but the logger's own thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (file.content().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(file.content().ends_with("] INFO: alone\n"));
}

TEST(LogFormat, NamesAreListedQuoted) {
  // An empty list prints as "[]".
  EXPECT_EQ(describe_names({}), "[]");
  EXPECT_EQ(describe_names({"sentry", "grafana"}), "['sentry', 'grafana']");
  // Names are single-quoted. A name holding a single quote but no double quote is double-quoted
  // instead. A name holding both is single-quoted with \' escaped, and a newline shows as \n.
  EXPECT_EQ(describe_names({"it's", "a'b\"c", "new\nline"}), R"(["it's", 'a\'b"c', 'new\nline'])");
}

TEST(ProtocolWriter, LinesFromManyThreadsArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  testing::ScratchFile log_file;
  Logger log(log_file.fd());
  ProtocolWriter writer(fds[1], log);

  // Lines far above the pipe's atomic write size, so only the lock keeps them whole.
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 50;
  std::string received;
  std::thread reader([&] {
    // The reader drains the pipe into received until read returns 0 at end of file.
    char buffer[65536];
    for (ssize_t count; (count = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, count);
  });
  std::vector<std::thread> writers;
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    writers.emplace_back([&, thread_idx] {
      for (int line_idx = 0; line_idx < kLinesPerThread; ++line_idx) {
        OrderedJson message = OrderedJson::object();
        message["id"] = thread_idx * 1000 + line_idx;
        // 20000 copies of one letter per thread, so any line mixed with another thread's line
        // shows a wrong padding.
        message["padding"] = std::string(20000, static_cast<char>('a' + thread_idx));
        EXPECT_TRUE(writer.send(message));
      }
    });
  }
  for (auto& thread : writers) thread.join();
  ::close(fds[1]);
  // Closing the write end lets the reader see end of file and finish.
  reader.join();
  ::close(fds[0]);

  std::set<int> ids;
  size_t start = 0;
  // Each newline-ended piece must parse, and its padding letter must match its id / 1000, the
  // thread that wrote it.
  for (size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    const OrderedJson line = OrderedJson::parse(received.substr(start, end - start));
    const int id = line["id"];
    EXPECT_EQ(line["padding"], std::string(20000, static_cast<char>('a' + id / 1000)));
    ids.insert(id);
  }
  // start reaching the end means the last byte was a newline, with no fragment left over.
  EXPECT_EQ(start, received.size());
  // 8 × 50 = 400 distinct ids: nothing lost or duplicated.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kLinesPerThread));
}

TEST(ProtocolWriter, RefusesLineBreaksInsideALine) {
  testing::ScratchFile output;
  testing::ScratchFile log_file;
  Logger log(log_file.fd());
  ProtocolWriter writer(output.fd(), log);
  // An embedded line feed or carriage return would split one message into two protocol lines, so
  // write_line throws std::invalid_argument.
  EXPECT_THROW(writer.write_line("{\"id\": 1}\n{\"id\": 2}"), std::invalid_argument);
  EXPECT_THROW(writer.write_line("a\rb"), std::invalid_argument);
  EXPECT_TRUE(writer.write_line(R"({"method": "investigation_chunk"})"));
  // write_line adds the newline itself.
  EXPECT_EQ(output.content(), "{\"method\": \"investigation_chunk\"}\n");
}

TEST(ProtocolWriter, AClosedReaderIsReportedOnceAndNothingIsWrittenAfterExit) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  testing::ScratchFile log_file;
  Logger log(log_file.fd());
  ProtocolWriter writer(fds[1], log);
  // SIGPIPE is ignored by the worker; the test process may not ignore it.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // The read end is already closed, so both writes fail and return false, yet the log check below
  // finds only one error line.
  EXPECT_FALSE(writer.write_line("{}"));
  EXPECT_FALSE(writer.write_line("{}"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(fds[1]);
  const auto lines = log_file.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR: ❌ Could not write to standard output: Broken pipe"), std::string::npos) << lines[0];

  testing::ScratchFile output;
  ProtocolWriter closing(output.fd(), log);
  EXPECT_TRUE(closing.write_line("{\"id\": 1}"));
  // After close_for_exit, write_line returns false and writes nothing.
  closing.close_for_exit(1s);
  EXPECT_FALSE(closing.write_line("{\"id\": 2}"));
  EXPECT_EQ(output.content(), "{\"id\": 1}\n");
}

TEST(ServeRequests, ReadsLinesOfAnySizeAndALastLineWithoutBreak) {
  // Detached request threads may outlive this test's scope, as they outlive
  // the request loop in the worker: the context is never destroyed (and stays
  // reachable, so the leak checker does not take it for a leak).
  static auto* const test = new testing::TestContext;
  static auto* const dispatcher = new Dispatcher(test->context);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);

  std::string input;
  // A 1 MiB request ending in CRLF, lines of only white space, a CRLF line, and a last line with
  // no line break.
  input += R"({"id": "big", "method": "ping", "params": {"blob": ")" + std::string(1 << 20, 'x') + "\"}}\r\n";
  input += "\n  \t\n";
  input += R"({"id": "crlf", "method": "ping"})" "\r\n";
  input += R"({"id": "last", "method": "ping"})";
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // At most 7000 bytes per write, so the big line arrives over many reads.
      const ssize_t count = ::write(fds[1], rest.data(), std::min<size_t>(rest.size(), 7000));
      ASSERT_GT(count, 0);
      rest.remove_prefix(count);
    }
    ::close(fds[1]);
  });
  // serve_requests reads the descriptor until end of file and then returns; replies go to
  // test->output_file.
  serve_requests(fds[0], test->context, *dispatcher);
  feeder.join();
  ::close(fds[0]);
  // No request thread outlives the test: the process's end would destroy
  // what they still use.
  wait_for_requests();

  std::set<std::string> ids;
  // Polls for up to 600 × 50 ms = 30 s until all three ids are seen.
  for (int attempt = 0; attempt < 600 && ids.size() < 3; ++attempt) {
    std::this_thread::sleep_for(50ms);
    ids.clear();
    for (const auto& line : test->output_file.lines()) {
      // With exceptions off, a bad parse gives a discarded value rather than throwing, and
      // is_object skips it.
      const OrderedJson reply = OrderedJson::parse(line, nullptr, false);  // a line still being written is skipped
      if (reply.is_object()) ids.insert(reply["id"].get<std::string>());
    }
  }
  EXPECT_EQ(ids, (std::set<std::string>{"big", "crlf", "last"}));
  EXPECT_EQ(test->output_file.lines().size(), 3u);  // the blank lines got no reply
}

// Short requests that only read memory are answered on the reading thread,
// each with its log lines handed over together; a long line still goes to a
// thread of its own. Every request is answered once either way.
TEST(ServeRequests, AnswersEveryRequestOnceAndKeepsAQuickRequestsLogLinesTogether) {
  // As above: request threads may outlive the test's scope.
  static auto* const test = new testing::TestContext;
  static auto* const dispatcher = new Dispatcher(test->context);
  // The worker gathers its log; a request's lines join the gathering at once.
  static auto* const gathering = new LogGathering(test->log, test->log_file.fd(), std::chrono::hours(1));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);

  constexpr int kPings = 50;
  std::string input;
  for (int ping_idx = 0; ping_idx < kPings; ++ping_idx) {
    // Doubled braces are literal braces in the fmt format string.
    input += fmt::format(R"({{"id": "p{}", "method": "ping"}})" "\n", ping_idx);
  }
  input += R"({"id": "s", "method": "sdk_status"})" "\n";
  input += "not json\n";
  input += R"({"id": "u", "method": "no_such_method"})" "\n";
  // The 8192-byte blob makes this the long line, so it goes to a thread of its own.
  input += R"({"id": "big", "method": "get_sources", "params": {"blob": ")" + std::string(8192, 'x') + "\"}}\n";
  std::thread feeder([&] {
    // The whole input goes in one write.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  });
  serve_requests(fds[0], test->context, *dispatcher);
  feeder.join();
  ::close(fds[0]);
  // No request thread outlives the test: the process's end would destroy
  // what they still use.
  wait_for_requests();

  // 50 pings plus sdk_status, the non-JSON line, the unknown method and "big": 54 requests.
  constexpr size_t kRequests = kPings + 4;
  auto count_sent = [&] {
    // With a one-hour interval, lines may still be held, so the gathering is flushed before
    // counting.
    gathering->flush();
    size_t sent = 0;
    for (const auto& line : test->log_file.lines()) sent += line.ends_with("Response sent to stdout");
    return sent;
  };
  // Polls for up to 1200 × 50 ms = 60 s.
  for (int attempt = 0; attempt < 1200 && count_sent() < kRequests; ++attempt) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(count_sent(), kRequests);

  std::map<std::string, OrderedJson> replies;
  const auto output = test->output_file.lines();
  EXPECT_EQ(output.size(), kRequests);
  for (const auto& line : output) {
    const OrderedJson reply = OrderedJson::parse(line);
    // The non-JSON line's reply has a null id and is keyed as "null".
    const std::string id = reply["id"].is_null() ? "null" : reply["id"].get<std::string>();
    // emplace returns false for an id already seen, which means the request was answered twice.
    EXPECT_TRUE(replies.emplace(id, reply).second) << "answered twice: " << id;
  }
  ASSERT_EQ(replies.size(), kRequests);
  for (int ping_idx = 0; ping_idx < kPings; ++ping_idx) {
    EXPECT_EQ(replies[fmt::format("p{}", ping_idx)]["result"]["message"], "pong");
  }
  EXPECT_EQ(replies["s"]["ok"], true);
  EXPECT_TRUE(replies["null"]["error"].get<std::string>().starts_with("Invalid JSON: "));
  EXPECT_EQ(replies["u"]["error"], "Unknown method: no_such_method");
  // The test context has no credentials, so get_sources fails with this text.
  EXPECT_EQ(replies["big"]["error"], "Credentials not loaded - check credentials file");

  // Each ping's five lines follow one another, under one thread name each.
  std::vector<std::string> messages;
  for (const auto& line : test->log_file.lines()) messages.push_back(line.substr(line.find("] ") + 2));
  std::set<std::string> names;
  // For each ping's first line, the next four must be that ping's remaining lines under the same
  // bracketed name, with nothing from another request in between.
  for (size_t at = 0; at < messages.size(); ++at) {
    if (!messages[at].ends_with("] Processing: ping")) continue;
    const size_t name_start = messages[at].find('[');
    // The name runs from the first '[' to the first ']', brackets included.
    const std::string name = messages[at].substr(name_start, messages[at].find(']') + 1 - name_start);
    ASSERT_LT(at + 4, messages.size());
    EXPECT_EQ(messages[at + 1], "INFO: 📨 Received method: ping with params: []");
    EXPECT_EQ(messages[at + 2], "INFO: ✅ " + name + " Method ping executed successfully");
    EXPECT_EQ(messages[at + 3], "INFO: 📤 " + name + " Sending response for ping");
    EXPECT_EQ(messages[at + 4], "INFO: ✉️ " + name + " Response sent to stdout");
    names.insert(name);
  }
  // 50 distinct names: each ping was logged under its own name.
  EXPECT_EQ(names.size(), static_cast<size_t>(kPings));
}

}  // namespace
}  // namespace request_test
}  // namespace morvane::worker
