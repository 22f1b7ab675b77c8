// The record of a run in progress, and the sealing of the turns whose worker
// ended in the middle of a run (see InvestigationDB::checkpoint_run).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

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

//! Whether process `pid` has ended: there is no such process, or only its
//! exit status is left (a zombie that its parent has not collected yet).
//! This process and a process of another user count as running.
bool process_gone(int64_t pid) {
  if (pid <= 0) return false;
  if (pid == static_cast<int64_t>(::getpid())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (name) S ...": the state follows the name's closing parenthesis.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
  const char state = line[name_end + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

void InvestigationDB::checkpoint_run(int64_t record_id, const OrderedJson& conversation,
                                     const WhileWritten& while_written) {
  sqlite::Connection& db = connection();
  sqlite::ImmediateTransaction transaction(db);
  OrderedJson metadata = OrderedJson::object();
  {
    auto row = db.prepare("SELECT metadata FROM explorer_chats WHERE id = ?");
    row.bind(1, record_id);
    if (!row.step()) return;
    metadata = parse_progress_or(row.text_view(0), OrderedJson::object());
  }
  const std::string now = utc_now_text();
  // The conversation's text is written once, from where it lies.
  write_lending(conversation, while_written, [&](const std::string& text) {
    db.prepare("UPDATE explorer_chats SET full_conversation = ?, investigation_status = ?, updated_at = ? WHERE id = ?")
        .bind_in_place(1, text)
        .bind(2, investigation_status::kInProgress)
        .bind(3, now)
        .bind(4, record_id)
        .run();
  });
  summaries::store_summary(db, record_id, metadata, conversation);
  db.prepare("INSERT INTO explorer_chat_progress (record_id, worker_pid, streamed, updated_at) VALUES (?, ?, '', ?) "
             "ON CONFLICT(record_id) DO UPDATE SET worker_pid = excluded.worker_pid, streamed = '', "
             "updated_at = excluded.updated_at")
      .bind(1, record_id)
      .bind(2, static_cast<int64_t>(::getpid()))
      .bind(3, now)
      .run();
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

std::size_t InvestigationDB::seal_cut_runs() {
  sqlite::Connection& db = connection();
  std::vector<int64_t> cut;
  {
    auto rows = db.prepare("SELECT record_id, worker_pid FROM explorer_chat_progress");
    while (rows.step()) {
      if (process_gone(rows.integer(1))) cut.push_back(rows.integer(0));
    }
  }
  std::size_t sealed = 0;
  for (const int64_t record_id : cut) {
    try {
      sqlite::ImmediateTransaction transaction(db);
      std::string streamed;
      {
        // Read again under the write lock: a worker that started at the same
        // time may have sealed it already.
        auto progress = db.prepare("SELECT streamed FROM explorer_chat_progress WHERE record_id = ?");
        progress.bind(1, record_id);
        if (!progress.step()) continue;
        streamed = progress.text(0);
      }
      OrderedJson conversation = OrderedJson::array();
      OrderedJson metadata = OrderedJson::object();
      std::string investigation_id;
      {
        auto row = db.prepare("SELECT full_conversation, metadata, investigation_id FROM explorer_chats WHERE id = ?");
        row.bind(1, record_id);
        if (row.step()) {
          conversation = parse_progress_or(row.text_view(0), OrderedJson::array());
          metadata = parse_progress_or(row.text_view(1), OrderedJson::object());
          investigation_id = row.text(2);
        }
      }
      db.prepare("DELETE FROM explorer_chat_progress WHERE record_id = ?").bind(1, record_id).run();
      if (!investigation_id.empty()) {
        OrderedJson message = OrderedJson::object();
        message["role"] = "assistant";
        message["content"] = streamed;
        message["interrupted"] = kInterruptedNote;
        conversation.push_back(std::move(message));
        db.prepare("UPDATE explorer_chats SET full_conversation = ?, investigation_status = ?, updated_at = ? "
                   "WHERE id = ?")
            .bind(1, stored_json_text(conversation))
            .bind(2, investigation_status::kError)
            .bind(3, utc_now_text())
            .bind(4, record_id)
            .run();
        summaries::store_summary(db, record_id, metadata, conversation);
        log_.warning(fmt::format("⚠️ Investigation {} (record_id: {}) was cut short by a stopped worker; kept {} "
                                 "streamed byte(s)",
                                 investigation_id, record_id, streamed.size()));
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
