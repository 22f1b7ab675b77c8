// The real worker executable over its pipes, as the shell drives it.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <regex>
#include <set>

#include "bridge_process.h"
#include "common/text.h"
#include "worker/json_encoding.h"

namespace morvane::worker {
namespace process_test {
namespace {

using testing::BridgeProcess;

// Each test gets a fresh temporary directory, used as the worker's working directory and removed
// afterwards.
class WorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-bridge-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so after the call the pattern holds the
    // created path. A null return means no directory was made, and the test stops.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts the worker executable in dir_ with MORVANE_CREDENTIALS set to the given path. The test
  // at 332 passes nullopt to run with no such variable.
  std::unique_ptr<BridgeProcess> start(std::optional<std::string> credentials) {
    return std::make_unique<BridgeProcess>(MORVANE_BRIDGE_PATH, dir_,
                                           std::map<std::string, std::optional<std::string>>{
                                               {"MORVANE_CREDENTIALS", std::move(credentials)}});
  }

  // One request line with only an id and a method. The trailing newline is needed because the
  // worker reads one request per line.
  static std::string ping(const OrderedJson& id) {
    OrderedJson request = OrderedJson::object();
    request["id"] = id;
    request["method"] = "ping";
    return request.dump() + "\n";
  }

  //! The reply whose id is `id`; fails the test when there is none.
  static OrderedJson reply_with_id(const std::vector<std::string>& lines, const OrderedJson& id) {
    // Replies can arrive in any order, so they are found by id rather than by position.
    for (const auto& line : lines) {
      OrderedJson reply = OrderedJson::parse(line);
      if (reply["id"] == id) return reply;
    }
    ADD_FAILURE() << "no reply with id " << id.dump();
    // Records the failure but returns null so the test keeps running.
    return nullptr;
  }

  std::filesystem::path dir_;
};

TEST_F(WorkerProcess, AnswersPingAndLogsInTheWorkerFormat) {
  // A path that does not exist, so the worker starts without credentials and logs the warnings
  // checked below.
  const std::string missing = (dir_ / "missing.yaml").string();
  auto worker = start(missing);
  worker->send(ping(1));
  auto lines = worker->wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  // The exact bytes are compared, so the key order id, ok, result and the ", " and ": " separators
  // are all part of what is tested.
  EXPECT_EQ(lines[0], R"({"id": 1, "ok": true, "result": {"status": "ok", "message": "pong"}})");

  worker->send(R"({"id": "s", "method": "sdk_status"})" "\n");
  // wait_for_lines counts every line so far, so the ping's reply is among the two; that is why the
  // reply is looked up by id.
  lines = worker->wait_for_lines(2);
  EXPECT_EQ(reply_with_id(lines, "s")["result"],
            OrderedJson::parse(R"({"sdk_available": false, "credentials_loaded": false, "supported_sources": [], )"
                        R"("configured_sources": []})"));

  // Closing standard input is the end of input; the worker must then exit with status 0.
  worker->close_stdin();
  EXPECT_EQ(worker->wait_for_exit(), 0);

  // Every stderr line must have the bracketed timestamp with three millisecond digits, and a level
  // of INFO, WARNING or ERROR.
  const std::regex format(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\] (INFO|WARNING|ERROR): .+)");
  const auto log = worker->stderr_lines();
  for (const auto& line : log) EXPECT_TRUE(std::regex_match(line, format)) << line;
  // Lines are matched by their endings because the timestamps vary from run to run.
  auto logged = [&](const std::string& tail) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.ends_with(tail); });
  };
  EXPECT_TRUE(logged("] WARNING: ⚠️ Credentials file not found: " + missing));
  EXPECT_TRUE(logged("] INFO: 🚀 Morvane SDK Worker starting..."));
  EXPECT_TRUE(logged("] INFO: 📂 Working directory: " + dir_.string()));
  EXPECT_TRUE(logged("] WARNING: ⚠️ Credentials not loaded - will return errors for most methods"));
  // A request with no params logs them as "[]".
  EXPECT_TRUE(logged("] INFO: 📨 Received method: ping with params: []"));
  EXPECT_TRUE(logged("] Response sent to stdout"));
}

TEST_F(WorkerProcess, AnswersAThousandConcurrentRequestsEachWithItsId) {
  auto worker = start(std::nullopt);
  std::string batch;
  // All 1000 pings go out in one write before any reply is read.
  for (int id = 0; id < 1000; ++id) batch += ping(id);
  worker->send(batch);
  const auto lines = worker->wait_for_lines(1000);
  ASSERT_EQ(lines.size(), 1000u);
  // With 1000 lines, 1000 distinct ids, a smallest of 0 and a largest of 999, every id from 0 to
  // 999 was answered exactly once.
  std::set<int> ids;
  for (const auto& line : lines) {
    const OrderedJson reply = OrderedJson::parse(line);
    EXPECT_EQ(reply["ok"], true) << line;
    EXPECT_EQ(reply["result"]["message"], "pong");
    ids.insert(reply["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), 999);
  worker->close_stdin();
  EXPECT_EQ(worker->wait_for_exit(), 0);
}

TEST_F(WorkerProcess, DeeplyNestedRequestsAreRefusedAndTheWorkerGoesOn) {
  auto worker = start(std::nullopt);
  // 100000 brackets nest far past the 512-level limit named in the refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  worker->send(R"({"id": "deep", "method": "ping", "params": )" + deep + "}\n");
  // This line never closes its brackets, yet it gets the same depth refusal under its own id. Its
  // id came before the nesting, so the reply carries it.
  worker->send(R"({"id": "open", "method": "ping", "params": )" + std::string(100000, '[') + "\n");
  worker->send(R"({"method": "ping", "params": )" + deep + R"(, "id": "late"})" "\n");
  worker->send(ping("after"));
  // Four lines: one refusal each for the three deep requests and the reply to "after".
  const auto lines = worker->wait_for_lines(4);
  ASSERT_EQ(lines.size(), 4u);

  const std::string refusal = "Invalid request: JSON nested more than 512 levels deep";
  for (const char* id : {"deep", "open"}) {
    const OrderedJson reply = reply_with_id(lines, id);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], refusal);
  }
  // The id came after the refusal, so it was never read.
  EXPECT_EQ(reply_with_id(lines, nullptr)["error"], refusal);
  // The worker keeps serving after the refusals.
  EXPECT_EQ(reply_with_id(lines, "after")["result"]["status"], "ok");
  worker->close_stdin();
  EXPECT_EQ(worker->wait_for_exit(), 0);
}

TEST_F(WorkerProcess, BlankLinesGetNoReplyAndBadLinesGetIdNull) {
  auto worker = start(std::nullopt);
  // Lines holding only spaces, tabs and a carriage return.
  worker->send("\n   \n\t \r\n");
  worker->send("this is not json\n");
  // A request without an id is answered with a null id.
  worker->send(R"({"method": "ping"})" "\n");
  worker->send(R"({"id": "caf\u00e9", "method": "Ping"})" "\n");
  const auto lines = worker->wait_for_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  worker->close_stdin();
  ASSERT_EQ(worker->wait_for_exit(), 0);
  // After exit, stdout_lines holds everything the worker wrote, so three lines mean the blank
  // lines produced no reply at all.
  EXPECT_EQ(worker->stdout_lines().size(), 3u);  // nothing for the blank lines

  int invalid_json = 0;
  int pong_without_id = 0;
  // Each reply is classed by its shape. A success with a null id is the id-less ping. A failure
  // with a null id is the non-JSON line. The remaining reply belongs to "Ping".
  for (const auto& line : lines) {
    const OrderedJson reply = OrderedJson::parse(line);
    if (reply["ok"] == true) {
      EXPECT_TRUE(reply["id"].is_null());
      ++pong_without_id;
    } else if (reply["id"].is_null()) {
      EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Invalid JSON: ")) << line;
      ++invalid_json;
    } else {
      EXPECT_EQ(line, R"({"id": "caf\u00e9", "ok": false, "error": "Unknown method: Ping", )"
                      R"("trace": "handle_message(Ping): morvane::worker::MethodFailure"})");
    }
  }
  EXPECT_EQ(invalid_json, 1);
  EXPECT_EQ(pong_without_id, 1);
}

TEST_F(WorkerProcess, AHugeMethodNameIsAnsweredAndLoggedInPart) {
  auto worker = start(std::nullopt);
  // Many times the read buffer, a pipe's capacity and what a log line holds.
  const std::string method(512 << 10, 'm');
  OrderedJson request = OrderedJson::object();
  request["id"] = "big";
  request["method"] = method;
  worker->send(request.dump() + "\n");
  const auto lines = worker->wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  // The reply carries the whole name; only the log cuts it.
  EXPECT_EQ(OrderedJson::parse(lines[0])["error"], "Unknown method: " + method);
  worker->close_stdin();
  ASSERT_EQ(worker->wait_for_exit(), 0);

  // Every record that quotes the name carries only the first part of it.
  size_t logged = 0;
  size_t cut = 0;
  for (const auto& line : worker->stderr_lines()) {
    logged += line.size();
    // Each line may exceed kLogTextLimit only by 200 bytes, leaving room for the timestamp, the
    // level and the cut marker.
    EXPECT_LE(line.size(), kLogTextLimit + 200) << line.substr(0, 200);
    if (line.ends_with(" more bytes cut]")) ++cut;
  }
  EXPECT_GE(cut, 1u);
  // All log lines together are shorter than the name, so no record holds it whole.
  EXPECT_LT(logged, method.size());
}

TEST_F(WorkerProcess, EndOfInputEndsTheWorkerWithRequestsStillRunning) {
  auto worker = start(std::nullopt);
  std::string batch;
  // 2000 pings, with standard input closed right after, so the end of input arrives while many are
  // still being answered.
  for (int id = 0; id < 2000; ++id) batch += ping(id);
  worker->send(batch);
  worker->close_stdin();
  EXPECT_EQ(worker->wait_for_exit(), 0);
  // Whatever was answered before the end was answered whole.
  const std::string output = worker->stdout_text();
  // Output that is not empty must end in a newline: no half-written reply at the end.
  EXPECT_TRUE(output.empty() || output.ends_with('\n'));
  // Every line that was written parses as JSON and is a success.
  for (const auto& line : worker->stdout_lines()) EXPECT_EQ(OrderedJson::parse(line)["ok"], true);
}

// End of input while many requests run on their threads (reading the store,
// opening the libraries that only some methods need, reloading credentials):
// the worker ends with status 0 and every line it wrote is whole. Under the
// sanitizers a request thread that touched what the end freed fails the
// status. Several rounds, since the end meets the requests at another point
// each time.
TEST_F(WorkerProcess, EndOfInputWhileManyRequestsRunEndsCleanly) {
  // Six rounds, each with a fresh worker.
  constexpr int kRounds = 6;
  // Seven methods, picked in turn by id % 7.
  const char* const kMethods[] = {"get_investigation_history", "get_investigation", "create_investigation",
                                  "reload_credentials",        "get_index_stats",   "get_approval_status",
                                  "ping"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round uses a missing credentials file and a data directory under dir_. The data
    // directory is kept from one round to the next.
    BridgeProcess worker(MORVANE_BRIDGE_PATH, dir_,
                         {{"MORVANE_CREDENTIALS", (dir_ / "missing.yaml").string()},
                          {"MORVANE_DATA_DIR", (dir_ / "data").string()}});
    std::string batch;
    for (int id = 0; id < 200; ++id) {
      OrderedJson request = OrderedJson::object();
      request["id"] = id;
      request["method"] = kMethods[id % std::size(kMethods)];
      // Every request gets the same params except investigation_id, which rotates over inv-0 to
      // inv-4, so several requests name the same investigation.
      request["params"] = {{"investigation_id", "inv-" + std::to_string(id % 5)}, {"user_message", "why?"},
                           {"approval_id", "ap"}};
      batch += request.dump() + "\n";
    }
    // The first answers show the requests under way; then the input ends.
    worker.send(batch.substr(0, batch.size() / 2));
    // Waiting for one reply ensures requests are already running before the second half arrives
    // and input ends.
    ASSERT_GE(worker.wait_for_lines(1).size(), 1u);
    worker.send(batch.substr(batch.size() / 2));
    worker.close_stdin();
    const auto status = worker.wait_for_exit();
    EXPECT_EQ(status, 0);
    // On a failed status, the test attaches the last 6000 characters of the log, with each line
    // cut to 300.
    if (status != 0) {
      std::string log;
      for (const auto& line : worker.stderr_lines()) log += line.substr(0, 300) + "\n";
      ADD_FAILURE() << "the worker's log:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    const std::string output = worker.stdout_text();
    EXPECT_TRUE(output.empty() || output.ends_with('\n'));
    // Every reply carries an id member, including failed ones.
    for (const auto& line : worker.stdout_lines()) EXPECT_TRUE(OrderedJson::parse(line).contains("id")) << line;
  }
}

TEST_F(WorkerProcess, AnExistingCredentialsFileInTheWorkingDirectoryIsRead) {
  // The file is written before the worker starts, so it is there when the worker looks for
  // credentials.
  std::ofstream(dir_ / "credentials.yaml") << "sentry:\n  api_key: k\n";
  auto worker = start(std::nullopt);  // no MORVANE_CREDENTIALS: the working directory's file
  worker->send(R"({"id": 1, "method": "sdk_status"})" "\n");
  const auto lines = worker->wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  // configured_sources lists the file's top-level key.
  EXPECT_EQ(OrderedJson::parse(lines[0])["result"]["configured_sources"], OrderedJson::parse(R"(["sentry"])"));
  worker->close_stdin();
  EXPECT_EQ(worker->wait_for_exit(), 0);
  const auto log = worker->stderr_lines();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    // The log names the file by its name alone.
    return line.ends_with("] INFO: ✅ Credentials loaded from credentials.yaml");
  }));
}

TEST_F(WorkerProcess, OnlyAPrivateDescriptorReachesTheProtocolPipe) {
  auto worker = start(std::nullopt);
  worker->send(ping(1));
  ASSERT_EQ(worker->wait_for_lines(1).size(), 1u);

  // On Linux, /proc/<pid>/fd has one symlink per open descriptor, pointing at what the descriptor
  // refers to.
  const auto fd_dir = std::filesystem::path("/proc") / std::to_string(worker->pid()) / "fd";
  // Descriptor 1 now means standard error, so a stray print lands in the log.
  EXPECT_EQ(std::filesystem::read_symlink(fd_dir / "1"), std::filesystem::read_symlink(fd_dir / "2"));
  int protocol_descriptors = 0;
  // Counts the descriptors that point at the pipe the test reads replies from.
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    if (std::filesystem::read_symlink(entry.path()) != worker->stdout_pipe_name()) continue;
    const int fd = std::stoi(entry.path().filename().string());
    // The protocol descriptor must not be 0, 1 or 2.
    EXPECT_GE(fd, 3);
    std::ifstream info(std::filesystem::path("/proc") / std::to_string(worker->pid()) / "fdinfo" / std::to_string(fd));
    std::string key, flags;
    // fdinfo is a list of "key value" pairs; the loop stops once "flags:" has been read, leaving
    // its value in flags.
    while (info >> key >> flags && key != "flags:") {
    }
    // The flags value is octal, so it is parsed with base 8 before the O_CLOEXEC bit is tested.
    EXPECT_NE(std::stoi(flags, nullptr, 8) & O_CLOEXEC, 0) << "descriptor " << fd << " is inherited by children";
    ++protocol_descriptors;
  }
  // Exactly one descriptor reaches the protocol pipe.
  EXPECT_EQ(protocol_descriptors, 1);
  worker->close_stdin();
  EXPECT_EQ(worker->wait_for_exit(), 0);
}

TEST_F(WorkerProcess, AClosedOutputIsLoggedOnceAndTheWorkerGoesOn) {
  // The test never reads the worker's standard output; the log lines awaited below show the
  // worker's writes failing with Broken pipe.
  BridgeProcess worker(MORVANE_BRIDGE_PATH, dir_, {}, /*read_stdout=*/false);
  worker.send(ping(1));
  // wait_for_log waits for a stderr line containing the given text.
  ASSERT_TRUE(worker.wait_for_log("Could not write to standard output"));
  worker.send(ping(2));
  // The second request is still taken up and answered, under the next thread name.
  ASSERT_TRUE(worker.wait_for_log("[Thread-2] Sending response for ping"));
  worker.close_stdin();
  EXPECT_EQ(worker.wait_for_exit(), 0);  // not ended by SIGPIPE
  const auto log = worker.stderr_lines();
  // Two failed writes produce exactly one error line.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) {
                            return line.find("ERROR: ❌ Could not write to standard output: Broken pipe") !=
                                   std::string::npos;
                          }),
            1);
}

TEST_F(WorkerProcess, AnInterruptEndsTheWorkerWithStatusZero) {
  auto worker = start(std::nullopt);
  worker->send(ping(1));
  ASSERT_EQ(worker->wait_for_lines(1).size(), 1u);  // serving, so the interrupt handler is in place
  ::kill(worker->pid(), SIGINT);
  EXPECT_EQ(worker->wait_for_exit(), 0);
  // The ping's thread may still log its "sent" line after the interrupt's.
  const auto log = worker->stderr_lines();
  // The shutting-down line must appear somewhere in the log, not necessarily last.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& line) { return line.ends_with("] INFO: 👋 Worker shutting down..."); }));
}

//! The file names of the shared objects `pid` has mapped.
std::set<std::string> mapped_shared_objects(pid_t pid) {
  // A set, because one library is mapped several times.
  std::set<std::string> names;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // In a maps line the path begins at the first '/'. Lines without one, such as anonymous
    // mappings, are skipped.
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = std::filesystem::path(line.substr(slash)).filename().string();
    // Matching ".so" anywhere in the name also catches versioned names such as libc.so.6.
    if (name.find(".so") != std::string::npos) names.insert(name);
  }
  return names;
}

// The libraries that only some methods need (the connectors' clients, the
// index engine with the Boost and ICU libraries under it, libcrypto, SQLite)
// are opened when first needed: a worker that has only started and answered
// a ping maps none of them.
TEST_F(WorkerProcess, AStartedWorkerMapsNoLibraryThatOnlySomeMethodsNeed) {
  auto worker = start(std::nullopt);
  worker->send(ping(1));
  ASSERT_EQ(worker->wait_for_lines(1).size(), 1u);
  const auto mapped = mapped_shared_objects(worker->pid());
  // The maps were read: the C library is always there.
  ASSERT_TRUE(std::any_of(mapped.begin(), mapped.end(),
                          [](const std::string& name) { return name.starts_with("libc.so"); }));
  // Prefixes, so "libboost_" and "libicu" cover whole families, and version suffixes do not
  // matter.
  for (const std::string client : {"libpq.so", "libmariadb.so", "libssh.so", "libcurl.so", "libmongoc-1.0.so",
                                    "liblucene++.so", "libboost_", "libicu", "libcrypto.so", "libssl.so",
                                    "libsqlite3.so"}) {
    // Every mapped name is checked against every prefix.
    for (const auto& name : mapped) EXPECT_FALSE(name.starts_with(client)) << name << " is mapped at start";
  }
  worker->close_stdin();
  EXPECT_EQ(worker->wait_for_exit(), 0);
}

}  // namespace
}  // namespace process_test
}  // namespace morvane::worker
