// The record of a run in progress, and the sealing of the turns whose worker
// ended in the middle of a run (see InvestigationDB::checkpoint_run).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/memory.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/investigation_db/investigation_summaries.h"
#include "worker/logging.h"

namespace morvane::worker {

namespace {

OrderedJson parse_progress_or(std::string_view text, OrderedJson fallback) {
  if (text.empty()) return fallback;
  OrderedJson parsed = parse_json_or_discarded<OrderedJson>(text);
  return parsed.is_discarded() || parsed.type() != fallback.type() ? fallback : parsed;
}

//! What /proc/<pid>/stat tells of a process: its state letter and its start
//! time (clock ticks after boot); none when there is no such process.
struct ProcessStat {
  char state = '?';
  std::optional<int64_t> started;
};

std::optional<ProcessStat> process_stat(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (name) S ppid ...": the fields follow the name's closing
  // parenthesis; the start time is the 22nd field, the 20th after the state.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 2));
  ProcessStat found;
  std::string field;
  for (int index = 0; fields >> field; ++index) {
    if (index == 0) found.state = field.empty() ? '?' : field[0];
    if (index == 19) {
      try {
        found.started = std::stoll(field);
      } catch (const std::exception&) {
      }
      break;
    }
  }
  return found;
}

//! This boot of the system, as the kernel names it; empty when unknown.
const std::string& this_boot() {
  static const std::string boot = [] {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }();
  return boot;
}

//! Who runs this process: its id, its start time and the boot it runs in.
//! A pid alone names another process after a reboot or once pids wrap.
struct WorkerIdentity {
  int64_t pid = 0;
  std::optional<int64_t> started;
  std::string boot;
};

WorkerIdentity this_worker() {
  WorkerIdentity identity;
  identity.pid = static_cast<int64_t>(::getpid());
  if (const auto stat = process_stat(identity.pid)) identity.started = stat->started;
  identity.boot = this_boot();
  return identity;
}

//! Whether the worker `recorded` has ended: the system booted since, there is
//! no such process, only its exit status is left (a zombie that its parent
//! has not collected yet), or the process with its pid started at another
//! time. A record without a start time or boot (written by an older worker)
//! is judged by its pid alone; a process of another user counts as running.
bool worker_gone(const WorkerIdentity& recorded) {
  if (recorded.pid <= 0) return false;
  if (!recorded.boot.empty() && !this_boot().empty() && recorded.boot != this_boot()) return true;
  if (::kill(static_cast<pid_t>(recorded.pid), 0) != 0 && errno == ESRCH) return true;
  const auto stat = process_stat(recorded.pid);
  if (!stat) return false;
  if (stat->state == 'Z' || stat->state == 'X') return true;
  return recorded.started && stat->started && *recorded.started != *stat->started;
}

//! Binds the progress row's columns (record_id, worker_pid, worker_started,
//! boot_id, updated_at) from `first`.
void bind_identity(sqlite::Statement& statement, int first, int64_t record_id, const std::string& now) {
  const WorkerIdentity identity = this_worker();
  statement.bind(first, record_id)
      .bind(first + 1, identity.pid)
      .bind_or_null(first + 2, identity.started)
      .bind_or_null(first + 3, identity.boot.empty() ? std::nullopt : std::optional<std::string>(identity.boot))
      .bind(first + 4, now);
}

constexpr const char* kStartProgress =
    "INSERT INTO explorer_chat_progress (record_id, worker_pid, worker_started, boot_id, updated_at, streamed, calls) "
    "VALUES (?, ?, ?, ?, ?, '', NULL) ";

std::string call_result_text(const char* error, const std::string& tool_name, bool outcome_unknown) {
  OrderedJson result = OrderedJson::object();
  result["success"] = false;
  result["error"] = error;
  if (outcome_unknown) result["outcome_unknown"] = true;
  if (!tool_name.empty()) result["tool_name"] = tool_name;
  return stored_json_text(result);
}

bool is_assistant_asking(const OrderedJson& message, const std::string& call_id) {
  if (!message.is_object() || message.value("role", OrderedJson()) != "assistant") return false;
  const auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array()) return false;
  for (const auto& call : *calls) {
    if (call.is_object() && call.value("id", OrderedJson()) == call_id) return true;
  }
  return false;
}

bool answers(const OrderedJson& message, const std::string& call_id) {
  return message.is_object() && message.value("role", OrderedJson()) == "tool" &&
         message.value("tool_call_id", OrderedJson()) == call_id;
}

//! Puts `message` (a tool message) after the results that already follow the
//! assistant message asking for its call; false when no message of
//! `conversation` asks for it or it is answered already.
bool place_after_owner(OrderedJson& conversation, const OrderedJson& message, const std::string& call_id) {
  for (size_t index = conversation.size(); index-- > 0;) {
    if (answers(conversation[index], call_id)) return true;
    if (!is_assistant_asking(conversation[index], call_id)) continue;
    size_t at = index + 1;
    while (at < conversation.size() && conversation[at].is_object() &&
           conversation[at].value("role", OrderedJson()) == "tool") {
      ++at;
    }
    conversation.insert(conversation.begin() + static_cast<std::ptrdiff_t>(at), message);
    return true;
  }
  return false;
}

}  // namespace

void start_run_record(sqlite::Connection& db, int64_t record_id, const std::string& now) {
  db.prepare("DELETE FROM explorer_chat_progress_calls WHERE record_id = ?").bind(1, record_id).run();
  auto progress = db.prepare(std::string(kStartProgress) +
                             "ON CONFLICT(record_id) DO UPDATE SET worker_pid = excluded.worker_pid, "
                             "worker_started = excluded.worker_started, boot_id = excluded.boot_id, streamed = '', "
                             "calls = NULL, updated_at = excluded.updated_at");
  bind_identity(progress, 1, record_id, now);
  progress.run();
}

void InvestigationDB::checkpoint_run(int64_t record_id, const OrderedJson& conversation,
                                     const WhileWritten& while_written) {
  sqlite::Connection& db = connection();
  sqlite::ImmediateTransaction transaction(db);
  OrderedJson metadata = OrderedJson::object();
  std::string investigation_id;
  {
    auto row = db.prepare("SELECT metadata, investigation_id FROM explorer_chats WHERE id = ?");
    row.bind(1, record_id);
    if (!row.step()) return;
    metadata = parse_progress_or(row.text_view(0), OrderedJson::object());
    investigation_id = row.text(1);
  }
  const std::string now = utc_now_text();
  // The conversation's text is written once, from where it lies.
  write_lending(db, investigation_id, conversation, while_written, [&](const std::string& text) {
    db.prepare("UPDATE explorer_chats SET full_conversation = ?, investigation_status = ?, updated_at = ? WHERE id = ?")
        .bind_in_place(1, text)
        .bind(2, investigation_status::kInProgress)
        .bind(3, now)
        .bind(4, record_id)
        .run();
  });
  summaries::store_summary(db, record_id, metadata, conversation);
  // The conversation holds every call made so far: the record starts again.
  start_run_record(db, record_id, now);
  transaction.commit();
}

void InvestigationDB::store_streamed(int64_t record_id, std::string_view streamed) {
  connection()
      .prepare("UPDATE explorer_chat_progress SET streamed = ?, updated_at = ? WHERE record_id = ?")
      .bind(1, streamed)
      .bind(2, utc_now_text())
      .bind(3, record_id)
      .run();
}

void InvestigationDB::store_turn_calls(int64_t record_id, const OrderedJson& tool_calls) {
  connection()
      .prepare("UPDATE explorer_chat_progress SET calls = ?, updated_at = ? WHERE record_id = ?")
      .bind(1, stored_json_text(tool_calls))
      .bind(2, utc_now_text())
      .bind(3, record_id)
      .run();
}

void InvestigationDB::start_tool_call(int64_t record_id, const std::string& tool_call_id, const std::string& tool_name,
                                      const std::optional<std::string>& badge) {
  sqlite::Connection& db = connection();
  const std::string now = utc_now_text();
  auto progress = db.prepare(std::string(kStartProgress) + "ON CONFLICT(record_id) DO NOTHING");
  bind_identity(progress, 1, record_id, now);
  progress.run();
  db.prepare("INSERT INTO explorer_chat_progress_calls (record_id, tool_call_id, tool_name, badge, content) "
             "VALUES (?, ?, ?, ?, NULL) ON CONFLICT(record_id, tool_call_id) DO UPDATE SET "
             "tool_name = excluded.tool_name, badge = excluded.badge, content = NULL")
      .bind(1, record_id)
      .bind(2, tool_call_id)
      .bind(3, tool_name)
      .bind_or_null(4, badge)
      .run();
}

void InvestigationDB::store_tool_output(int64_t record_id, const std::string& tool_call_id, std::string_view content) {
  sqlite::Connection& db = connection();
  if (content.size() < kLargeMessageBytes) {
    // The content is written once, from where it lies.
    db.prepare("UPDATE explorer_chat_progress_calls SET content = ? WHERE record_id = ? AND tool_call_id = ?")
        .bind_in_place(1, content)
        .bind(2, record_id)
        .bind(3, tool_call_id)
        .run();
    return;
  }
  // A long one is written into its row in pieces, never copied into one
  // record; the transaction leaves the row as it was when the write is cut.
  sqlite::ImmediateTransaction transaction(db);
  std::optional<int64_t> row;
  {
    auto update = db.prepare("UPDATE explorer_chat_progress_calls SET content = ? WHERE record_id = ? AND "
                             "tool_call_id = ? RETURNING id");
    update.bind_zeroblob(1, content.size()).bind(2, record_id).bind(3, tool_call_id);
    if (update.step()) row = update.integer(0);
    while (update.step()) {
    }
  }
  if (!row) return;
  db.write_in_pieces("explorer_chat_progress_calls", "content", *row, content);
  transaction.commit();
}

std::size_t InvestigationDB::seal_cut_runs() {
  sqlite::Connection& db = connection();
  std::vector<int64_t> cut;
  {
    auto rows = db.prepare("SELECT record_id, worker_pid, worker_started, boot_id FROM explorer_chat_progress");
    while (rows.step()) {
      WorkerIdentity recorded;
      recorded.pid = rows.integer(1);
      if (!rows.is_null(2)) recorded.started = rows.integer(2);
      recorded.boot = rows.text(3);
      if (worker_gone(recorded)) cut.push_back(rows.integer(0));
    }
  }
  std::size_t sealed = 0;
  for (const int64_t record_id : cut) {
    try {
      sqlite::ImmediateTransaction transaction(db);
      std::string streamed;
      OrderedJson turn_calls = OrderedJson::array();
      {
        // Read again under the write lock: a worker that started at the same
        // time may have sealed it already.
        auto progress = db.prepare("SELECT streamed, calls FROM explorer_chat_progress WHERE record_id = ?");
        progress.bind(1, record_id);
        if (!progress.step()) continue;
        streamed = progress.text(0);
        turn_calls = parse_progress_or(progress.text_view(1), OrderedJson::array());
      }
      // The calls made since the checkpoint, with their results as made;
      // none for a call that did not finish.
      struct MadeCall {
        std::string tool_call_id;
        std::string tool_name;
        std::optional<std::string> badge;
        std::optional<std::string> content;
      };
      std::vector<MadeCall> made;
      {
        auto calls = db.prepare("SELECT tool_call_id, tool_name, badge, content FROM explorer_chat_progress_calls "
                                "WHERE record_id = ? ORDER BY id");
        calls.bind(1, record_id);
        while (calls.step()) made.push_back({calls.text(0), calls.text(1), calls.optional_text(2), calls.optional_text(3)});
      }
      OrderedJson conversation = OrderedJson::array();
      OrderedJson metadata = OrderedJson::object();
      std::string investigation_id;
      {
        auto row = db.prepare("SELECT full_conversation, metadata, investigation_id FROM explorer_chats WHERE id = ?");
        row.bind(1, record_id);
        if (row.step()) {
          conversation = parse_stored_conversation(row.text_view(0), stored_output_reader(db));
          if (conversation.is_discarded() || !conversation.is_array()) conversation = OrderedJson::array();
          metadata = parse_progress_or(row.text_view(1), OrderedJson::object());
          investigation_id = row.text(2);
        }
      }
      db.prepare("DELETE FROM explorer_chat_progress WHERE record_id = ?").bind(1, record_id).run();
      if (!investigation_id.empty()) {
        // The model's answer as far as it came, with the calls it asked for.
        OrderedJson message = OrderedJson::object();
        message["role"] = "assistant";
        message["content"] = streamed;
        std::set<std::string> asked;
        OrderedJson asked_calls = OrderedJson::array();
        for (const auto& call : turn_calls) {
          if (!call.is_object() || !call.contains("id") || !call["id"].is_string()) continue;
          asked_calls.push_back(call);
          asked.insert(call["id"].get<std::string>());
        }
        if (!asked_calls.empty()) message["tool_calls"] = asked_calls;
        message["interrupted"] = kInterruptedNote;

        // Each call has its one result: the one made, else what is known.
        std::vector<OrderedJson> answers_of_turn;
        std::map<std::string, OrderedJson> answer_of;
        for (auto& call : made) {
          OrderedJson answer = OrderedJson::object();
          answer["role"] = "tool";
          answer["tool_call_id"] = call.tool_call_id;
          answer["content"] = call.content ? std::move(*call.content)
                                           : call_result_text(kOutcomeUnknownNote, call.tool_name, true);
          if (call.badge) answer["morvane_show_error_badge"] = *call.badge;
          if (asked.contains(call.tool_call_id)) {
            answer_of[call.tool_call_id] = std::move(answer);
          } else if (!place_after_owner(conversation, answer, call.tool_call_id)) {
            answers_of_turn.push_back(std::move(answer));
          }
        }
        conversation.push_back(std::move(message));
        for (const auto& call : asked_calls) {
          const std::string call_id = call["id"].get<std::string>();
          if (auto found = answer_of.find(call_id); found != answer_of.end()) {
            conversation.push_back(std::move(found->second));
            continue;
          }
          const OrderedJson function = call.value("function", OrderedJson::object());
          const OrderedJson name_value = function.is_object() ? function.value("name", OrderedJson()) : OrderedJson();
          const std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
          OrderedJson answer = OrderedJson::object();
          answer["role"] = "tool";
          answer["tool_call_id"] = call_id;
          answer["content"] = call_result_text(kNotStartedNote, name, false);
          conversation.push_back(std::move(answer));
        }
        for (auto& answer : answers_of_turn) conversation.push_back(std::move(answer));

        db.prepare("UPDATE explorer_chats SET full_conversation = ?, investigation_status = ?, updated_at = ? "
                   "WHERE id = ?")
            .bind(1, stored_conversation_text(db, investigation_id, conversation))
            .bind(2, investigation_status::kError)
            .bind(3, utc_now_text())
            .bind(4, record_id)
            .run();
        summaries::store_summary(db, record_id, metadata, conversation);
        log_.warning(fmt::format("⚠️ Investigation {} (record_id: {}) was cut short by a stopped worker; kept {} "
                                 "streamed byte(s) and {} tool result(s)",
                                 investigation_id, record_id, streamed.size(), made.size()));
        ++sealed;
      }
      transaction.commit();
    } catch (const std::exception& error) {
      // Left for the next worker; the store opens all the same.
      log_.warning(fmt::format("⚠️ Could not keep the unfinished turn {}: {}", record_id, error.what()));
    }
  }
  return sealed;
}

}  // namespace morvane::worker
