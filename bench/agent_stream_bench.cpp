// Streaming latency of the investigation agent. The bench plays the OpenAI
// Chat Completions provider itself on 127.0.0.1 and times every text
// fragment from the moment its chunk has been written to the socket until
// the worker's `investigation_chunk` notification carrying it has been read
// from the worker's standard output. The figure therefore includes the
// loopback TCP socket, libcurl, the worker's event handling and the stdout
// pipe.
//
//   agent_stream_bench [runs] [chunks per run] [pause between chunks in us] [worker] [chunks per write]
//
// The worker is the one built beside the bench unless another executable is
// named (an earlier build, to compare).
// Modes: one stream with a pause between chunks; three workers streaming at
// the same time with the same pause; one stream written without any pause
// (the worker's throughput, and the queueing that comes with it); one stream
// in bursts, several chunks to a write, at the first mode's rate. Every
// worker first answers one unmeasured warm-up run (it creates its store then).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "common/json.h"
#include "common/process.h"
#include "fake_chat_provider.h"
#include "process_cost.h"
#include "stats.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::FakeChatProvider;
using bench::StreamPlan;
using morvane::Json;

constexpr auto kReplyBound = std::chrono::seconds(120);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "agent_stream_bench: %s\n", what.c_str());
  std::exit(1);
}

double micros_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// ---- The worker -------------------------------------------------------------

//! One `morvane_bridge` with its own data directory, talking to the
//! provider's stream `slot`. A reader thread stamps every read of its
//! standard output and matches the text notifications to their fragments.
class Worker {
 public:
  Worker(const std::string& program, int slot, const fs::path& root, int provider_port) : slot_(slot) {
    const fs::path home = root / ("worker" + std::to_string(slot));
    fs::create_directories(home / "xdg");
    log_path_ = home / "worker.log";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe2 failed");
    const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    morvane::SpawnOptions options;
    options.argv = {program};
    options.stdin_fd = in[0];
    options.stdout_fd = out[1];
    options.stderr_fd = log_fd;
    options.working_dir = home;
    options.env = {{"XDG_DATA_HOME", (home / "xdg").string()},
                   {"MORVANE_CREDENTIALS", (home / "credentials.yaml").string()},
                   {"MORVANE_OPENAI_BASE_URL", "http://127.0.0.1:" + std::to_string(provider_port) + "/s" +
                                                   std::to_string(slot)}};
    auto pid = morvane::spawn_process(options);
    ::close(in[0]);
    ::close(out[1]);
    ::close(log_fd);
    if (!pid) fail("the worker could not be started: " + pid.error());
    pid_ = *pid;
    stdin_fd_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
  }

  ~Worker() {
    ::close(stdin_fd_);  // the worker ends at the end of its input
    (void)morvane::wait_process(pid_);
    reader_.join();
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  int slot() const { return slot_; }
  pid_t pid() const { return pid_; }

  //! Sends an agent request for a run of `chunks` fragments; answers when the line was written.
  Clock::time_point start_run(int chunks) {
    {
      std::lock_guard lock(mutex_);
      arrived_.assign(static_cast<size_t>(chunks), Clock::time_point{});
      reply_.reset();
      request_id_ = ++next_id_;
    }
    Json request = {{"id", request_id_},
                    {"method", "investigation_agent_stream"},
                    {"params", {{"message", "Stream " + std::to_string(chunks) + " fragments."},
                                {"api_key", "k"},
                                {"provider", "openai"},
                                {"model", "gpt-4.1"}}}};
    const auto sent = Clock::now();
    if (morvane::write_all(stdin_fd_, request.dump() + "\n") != 0) fail("the worker's input is closed");
    return sent;
  }

  //! Waits for the reply of the current run; answers the arrival time of each fragment.
  std::vector<Clock::time_point> finish_run() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kReplyBound, [&] { return reply_.has_value() || output_closed_; }) || !reply_) {
      fail("no reply from worker " + std::to_string(slot_) + "; its log:\n" + log_tail());
    }
    if (reply_->value("ok", false) != true) {
      fail("worker " + std::to_string(slot_) + " failed: " + reply_->dump() + "\n" + log_tail());
    }
    for (size_t index = 0; index < arrived_.size(); ++index) {
      if (arrived_[index] == Clock::time_point{}) {
        fail("worker " + std::to_string(slot_) + " never notified fragment " + std::to_string(index));
      }
    }
    return arrived_;
  }

 private:
  std::string log_tail() const {
    std::ifstream in(log_path_);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  void read_output(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      const auto now = Clock::now();
      pending.append(buffer, static_cast<size_t>(count));
      size_t start = 0;
      for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        take_line(std::string_view(pending).substr(start, end - start), now);
      }
      pending.erase(0, start);
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    output_closed_ = true;
    changed_.notify_all();
  }

  void take_line(std::string_view line, Clock::time_point now) {
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) return;
    if (message.value("method", "") == "investigation_chunk") {
      const std::string frame = message["params"].value("chunk", "");
      if (frame.size() < 8 || !frame.starts_with("data: ")) return;
      const Json event = Json::parse(frame.substr(6, frame.size() - 8), nullptr, false);
      if (event.is_discarded() || event.value("type", "") != "response.text.delta") return;
      int slot = -1, index = -1;
      if (!bench::read_fragment(event.value("delta", ""), slot, index) || slot != slot_) return;
      std::lock_guard lock(mutex_);
      if (index >= 0 && static_cast<size_t>(index) < arrived_.size()) arrived_[static_cast<size_t>(index)] = now;
      return;
    }
    std::lock_guard lock(mutex_);
    if (message.contains("id") && message["id"] == request_id_) {
      reply_ = std::move(message);
      changed_.notify_all();
    }
  }

  int slot_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  fs::path log_path_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> arrived_;
  std::optional<Json> reply_;
  int request_id_ = 0;
  int next_id_ = 0;
  bool output_closed_ = false;
};

// ---- The runs ---------------------------------------------------------------

struct Figures {
  std::vector<double> latency_micros;   // notification read − chunk written
  std::vector<double> start_micros;     // request line written − provider request read
  size_t chunks = 0;
  double stream_seconds = 0;            // first chunk written to last fragment read, summed over runs
  double worker_cpu_seconds = 0;        // the workers' processor time over the runs
};

//! One run on each of `workers` at the same time.
void run_once(FakeChatProvider& provider, const std::vector<Worker*>& workers, int chunks,
              std::chrono::microseconds pause, Figures* figures, int per_write = 1) {
  std::vector<Clock::time_point> sent;
  for (auto& worker : workers) provider.arm(worker->slot(), chunks, pause, per_write);
  for (auto& worker : workers) sent.push_back(worker->start_run(chunks));
  Clock::time_point first_write = Clock::time_point::max(), last_arrival{};
  for (size_t at = 0; at < workers.size(); ++at) {
    const auto arrived = workers[at]->finish_run();
    const StreamPlan plan = provider.finished(workers[at]->slot());
    if (!plan.error.empty()) fail(plan.error);
    if (figures == nullptr) continue;
    figures->start_micros.push_back(micros_between(sent[at], plan.request_read));
    for (size_t index = 0; index < arrived.size(); ++index) {
      figures->latency_micros.push_back(micros_between(plan.written[index], arrived[index]));
    }
    figures->chunks += arrived.size();
    first_write = std::min(first_write, plan.written.front());
    last_arrival = std::max(last_arrival, arrived.back());
  }
  if (figures != nullptr) figures->stream_seconds += micros_between(first_write, last_arrival) / 1e6;
}

void report(const char* label, const Figures& figures) {
  const auto& micros = figures.latency_micros;
  std::printf("%s: %zu chunks, p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us; %.0f chunks/s\n", label,
              micros.size(), percentile(micros, 50), percentile(micros, 90), percentile(micros, 99),
              percentile(micros, 100), static_cast<double>(figures.chunks) / figures.stream_seconds);
  std::printf("%s: worker processor time %.1f us per chunk, the whole run (start, save) included\n", label,
              figures.worker_cpu_seconds * 1e6 / static_cast<double>(figures.chunks));
  std::printf("%s: request line to provider request, p50 %.1f us, max %.1f us over %zu requests\n", label,
              percentile(figures.start_micros, 50), percentile(figures.start_micros, 100),
              figures.start_micros.size());
  std::fflush(stdout);
}

Figures measure(FakeChatProvider& provider, const std::vector<Worker*>& workers, int runs, int chunks,
                std::chrono::microseconds pause, int per_write = 1) {
  Figures figures;
  double cpu_before = 0, cpu_after = 0;
  for (const Worker* worker : workers) cpu_before += process_cost(worker->pid()).cpu_seconds;
  for (int run = 0; run < runs; ++run) run_once(provider, workers, chunks, pause, &figures, per_write);
  for (const Worker* worker : workers) cpu_after += process_cost(worker->pid()).cpu_seconds;
  figures.worker_cpu_seconds = cpu_after - cpu_before;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int chunks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  const std::chrono::microseconds pause(argc > 3 ? std::max(0, std::atoi(argv[3])) : 2000);
  const std::string program = argc > 4 ? fs::absolute(argv[4]).string() : MORVANE_BRIDGE_PATH;
  const int per_write = argc > 5 ? std::max(1, std::atoi(argv[5])) : 20;
  std::signal(SIGPIPE, SIG_IGN);

  std::string pattern = (fs::temp_directory_path() / "morvane-agent-stream-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary directory");
  const fs::path root = pattern;
  try {
    FakeChatProvider provider;
    std::vector<std::unique_ptr<Worker>> owned;
    std::vector<Worker*> all;
    for (int slot = 0; slot < 3; ++slot) {
      owned.push_back(std::make_unique<Worker>(program, slot, root, provider.port()));
      all.push_back(owned.back().get());
    }
    const std::vector<Worker*> first{all.front()};
    run_once(provider, all, 50, pause, nullptr);  // warm-up: every worker opens its store

    std::printf("agent stream: latency is the worker's notification read from its stdout pipe minus the chunk "
                "written to the loopback socket (TCP, libcurl, the worker and the pipe); %d runs of %d chunks, "
                "%lld us apart\n",
                runs, chunks, static_cast<long long>(pause.count()));
    report("one stream", measure(provider, first, runs, chunks, pause));
    report("three streams at once", measure(provider, all, runs, chunks, pause));
    report("one stream, no pause", measure(provider, first, runs, chunks, std::chrono::microseconds(0)));
    const std::string bursts = "one stream, " + std::to_string(per_write) + " chunks per write " +
                               std::to_string(pause.count() * per_write) + " us apart";
    report(bursts.c_str(), measure(provider, first, runs, chunks, pause * per_write, per_write));
  } catch (const std::exception& error) {
    fail(error.what());
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
