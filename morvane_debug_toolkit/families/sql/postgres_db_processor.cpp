#include "families/sql/postgres_db_processor.h"

#include <libpq-fe.h>

#include <poll.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include <memory>
#include <utility>

#include "common/text.h"
#include "core/framework/store_text.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kQueryCancelled = "57014";
constexpr std::string_view kInsufficientPrivilege = "42501";
constexpr std::string_view kDivisionByZero = "22012";

// The name a read judged from the server's printed analysis has its cursor's
// declaration prepared under.
constexpr const char* kDeclaredStatementName = "morvane_declared";

// The literal screen's statements, prepared once per kept connection, are
// planned once for any names: their answer is the same under any plan.
constexpr const char* kGenericPlans = "SET LOCAL plan_cache_mode = force_generic_plan; ";

// The most temporary file space an unasked read may fill on the server.
constexpr const char* kUnaskedTempFileLimit = "256MB";

// Whether a failure to analyse a statement is the statement's own fault (a
// typo, a missing column, a literal of the wrong form), told as it would be
// told when run, rather than the server's refusal to analyse it.
bool statement_fault(std::string_view state) {
  return (state.substr(0, 2) == "42" && state != kInsufficientPrivilege) || state.substr(0, 2) == "22";
}

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

struct CancelFreer {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};
using CancelPtr = std::unique_ptr<PGcancel, CancelFreer>;

// A connection kept between unasked reads: the statements prepared on it
// (each by its text), whether a temporary schema of its own was made in a
// committed transaction, and since when it waits unused.
struct KeptSession {
  ConnectionPtr connection;
  std::string key;
  std::chrono::steady_clock::time_point idle_since;
  std::map<std::string, std::string, std::less<>> statements;
  bool temporary_schema = false;
};

// The most statements prepared on one kept connection: the catalog walks
// (from a view, from a printed analysis) and the literal screen's two, with
// room to spare.
constexpr size_t kMaxKeptStatements = 8;
constexpr const char* kKeptStatementPrefix = "morvane_kept_";

// The most connections kept, and how long one is kept unused; the server
// ends a session idle for longer than kServerIdleSessionTimeout itself.
constexpr size_t kMaxKeptConnections = 4;
constexpr auto kKeptIdle = std::chrono::seconds(30);
constexpr const char* kServerIdleSessionTimeout = "60s";

// Whether a kept connection still looks usable: open, and nothing came from
// the server while it waited (a session the server ended says so, or just
// closes).
bool looks_usable(PGconn* connection) {
  if (connection == nullptr || PQstatus(connection) != CONNECTION_OK ||
      PQtransactionStatus(connection) != PQTRANS_IDLE) {
    return false;
  }
  pollfd socket{PQsocket(connection), POLLIN, 0};
  if (socket.fd < 0) return false;
  return ::poll(&socket, 1, 0) == 0;
}

// The connections kept between unasked reads, each under the key of
// everything it was made from; one read at a time takes one out and gives
// it back only when it ended clean. Closed at the worker's end.
class KeptConnections {
 public:
  static KeptConnections& instance() {
    static KeptConnections kept;
    return kept;
  }

  //! A kept connection made from `key`, if one is left that still looks
  //! usable; those kept too long, or found broken, are closed.
  std::unique_ptr<KeptSession> take(const std::string& key) {
    std::vector<std::unique_ptr<KeptSession>> closing;
    std::unique_ptr<KeptSession> found;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - (*it)->idle_since > kKeptIdle) {
          closing.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      // The one given back last first: the most likely to be alive.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->key != key) continue;
        found = std::move(*it);
        idle_.erase(std::next(it).base());
        break;
      }
    }
    if (found && !looks_usable(found->connection.get())) {
      closing.push_back(std::move(found));
    }
    return found;
  }

  void give_back(std::unique_ptr<KeptSession> session) {
    std::unique_ptr<KeptSession> closing;
    session->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxKeptConnections) {
      closing = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(session));
  }

  size_t size() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

  void close_all() {
    std::vector<std::unique_ptr<KeptSession>> closing;
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<KeptSession>> idle_;
};

// The key a kept connection is filed under: a digest of every value it was
// made from, each behind its length, so that no two sets of values share
// one; the password is never kept in the clear beside the connection.
std::string connection_key(const std::vector<std::pair<std::string_view, std::string_view>>& values) {
  std::string joined;
  for (const auto& [name, value] : values) {
    for (std::string_view part : {name, value}) {
      joined += std::to_string(part.size());
      joined += ':';
      joined += part;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // Without a digest no connection is filed under this key.
    return {};
  }
  std::fill(joined.begin(), joined.end(), '\0');
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string first_line(const char* text) {
  if (text == nullptr) return {};
  std::string_view view(text);
  view = trim(view);
  return std::string(view.substr(0, view.find('\n')));
}

// Runs `sql` alone and waits for its whole answer: the first value of its
// first row, or the server's error (its SQLSTATE beside it).
struct SimpleAnswer {
  bool ok = false;
  std::optional<std::string> value;
  std::string error;
  std::string state;
};
SimpleAnswer collect(PGconn* connection, size_t byte_cap);

// `several`: `sql` is the program's own text of several statements, sent
// through the simple protocol; else it is one statement, which the extended
// protocol keeps alone.
// `parameter`: the one statement's $1, as text.
SimpleAnswer run_simple(PGconn* connection, const std::string& sql, size_t byte_cap, bool several = false,
                        const std::string* parameter = nullptr) {
  SimpleAnswer answer;
  const char* values[] = {parameter != nullptr ? parameter->c_str() : nullptr};
  const int sent = several ? PQsendQuery(connection, sql.c_str())
                           : PQsendQueryParams(connection, sql.c_str(), parameter != nullptr ? 1 : 0, nullptr,
                                               values, nullptr, nullptr, 0);
  if (sent == 0) {
    answer.error = first_line(PQerrorMessage(connection));
    return answer;
  }
  return collect(connection, byte_cap);
}

// The columns `statement` answers, as the server describes it: analysed,
// never planned or run. nullopt with the server's error in `failure`.
struct Described {
  std::vector<std::string> names;
  std::vector<std::uint32_t> types;
};
std::optional<Described> describe(PGconn* connection, const std::string& statement, SimpleAnswer& failure) {
  if (PQsendPrepare(connection, "", statement.c_str(), 0, nullptr) == 0) {
    failure.error = first_line(PQerrorMessage(connection));
    return std::nullopt;
  }
  failure = collect(connection, 0);
  if (!failure.ok) return std::nullopt;
  if (PQsendDescribePrepared(connection, "") == 0) {
    failure.ok = false;
    failure.error = first_line(PQerrorMessage(connection));
    return std::nullopt;
  }
  std::optional<Described> names;
  while (ResultPtr part{PQgetResult(connection)}) {
    if (PQresultStatus(part.get()) != PGRES_COMMAND_OK || names) continue;
    names.emplace();
    for (int column = 0; column < PQnfields(part.get()); ++column) {
      names->names.emplace_back(PQfname(part.get(), column));
      names->types.push_back(PQftype(part.get(), column));
    }
  }
  if (!names) {
    failure.ok = false;
    failure.error = "the server did not describe it";
  }
  return names;
}

// One statement of a pipeline: `text`, or, with `name` set, the statement
// prepared under that name (prepared from `text` in the same pipeline first
// when `prepare` is set); its $1, $2, ... are `parameters`, and its answer's
// first value is kept up to `byte_cap` bytes.
struct Step {
  explicit Step(std::string statement) : text(std::move(statement)) {}
  std::string text;
  std::string name;
  bool prepare = false;
  std::vector<std::string> parameters;
  size_t byte_cap = 0;
};

// What a pipeline answered: the first failure, `failed` its place, else the
// answer of the step `answer_at`; `prepared` whether each step's own
// preparing (where it had one) succeeded.
struct PipelineAnswer {
  SimpleAnswer answer;
  size_t failed = 0;
  std::vector<bool> prepared;
};

// Sends `steps` in one pipeline: the server runs them back to back, in the
// order given, and after one fails it skips the rest.
PipelineAnswer run_steps(PGconn* connection, const std::vector<Step>& steps, size_t answer_at) {
  PipelineAnswer result;
  result.prepared.assign(steps.size(), false);
  bool sent = PQenterPipelineMode(connection) != 0;
  for (const auto& step : steps) {
    std::vector<const char*> values;
    for (const auto& parameter : step.parameters) values.push_back(parameter.c_str());
    const int count = static_cast<int>(values.size());
    if (step.name.empty()) {
      sent = sent &&
             PQsendQueryParams(connection, step.text.c_str(), count, nullptr, values.data(), nullptr, nullptr, 0) != 0;
      continue;
    }
    if (step.prepare) sent = sent && PQsendPrepare(connection, step.name.c_str(), step.text.c_str(), 0, nullptr) != 0;
    sent = sent && PQsendQueryPrepared(connection, step.name.c_str(), count, values.data(), nullptr, nullptr, 0) != 0;
  }
  if (!sent || PQpipelineSync(connection) == 0) {
    result.answer.error = first_line(PQerrorMessage(connection));
    // Nothing is known to have been sent whole: the connection is not
    // used again (PQexitPipelineMode fails while results are pending).
    PQexitPipelineMode(connection);
    return result;
  }
  // Each statement's results (a preparing's too) end with a null; the
  // pipeline with its sync.
  result.answer.ok = true;
  for (size_t at = 0; at < steps.size(); ++at) {
    if (steps[at].prepare) {
      const SimpleAnswer prepared = collect(connection, 0);
      result.prepared[at] = prepared.ok;
      if (result.answer.ok && !prepared.ok) {
        result.answer = prepared;
        result.failed = at;
      }
    }
    SimpleAnswer part = collect(connection, steps[at].byte_cap);
    if (result.answer.ok && !part.ok) {
      result.answer = std::move(part);
      result.failed = at;
    } else if (result.answer.ok && at == answer_at) {
      result.answer = std::move(part);
    }
  }
  while (ResultPtr part{PQgetResult(connection)}) {
    if (PQresultStatus(part.get()) == PGRES_PIPELINE_SYNC) break;
  }
  if (PQexitPipelineMode(connection) == 0 && result.answer.ok) {
    result.answer.ok = false;
    result.answer.error = first_line(PQerrorMessage(connection));
    result.failed = steps.size();
  }
  return result;
}

// Sends `statements`, one each, in one pipeline (run_steps). The answer is
// the first failure, `failed` its place; else the last statement's answer.
SimpleAnswer run_pipeline(PGconn* connection, const std::vector<std::string>& statements, size_t& failed) {
  std::vector<Step> steps;
  steps.reserve(statements.size());
  for (const auto& statement : statements) steps.push_back(Step{statement});
  PipelineAnswer result = run_steps(connection, steps, statements.empty() ? 0 : statements.size() - 1);
  failed = result.failed;
  return std::move(result.answer);
}

// Runs `text`, one statement (its $1, $2, ... `parameters`), between the
// statements `before` and `after`, in one pipeline. On a kept connection
// `text` is prepared once, the first time it is sent, and run by its name
// after: planned once per session, not per judging.
SimpleAnswer run_between(PGconn* connection, KeptSession* session, const std::vector<std::string>& before,
                         const std::string& text, const std::vector<std::string>& after, size_t byte_cap,
                         const std::vector<std::string>& parameters = {}) {
  std::vector<Step> steps;
  for (const auto& statement : before) steps.push_back(Step{statement});
  Step main{text};
  main.parameters = parameters;
  main.byte_cap = byte_cap;
  if (session != nullptr) {
    if (const auto known = session->statements.find(text); known != session->statements.end()) {
      main.name = known->second;
    } else if (session->statements.size() < kMaxKeptStatements) {
      main.name = kKeptStatementPrefix + std::to_string(session->statements.size() + 1);
      main.prepare = true;
    }
  }
  steps.push_back(main);
  for (const auto& statement : after) steps.push_back(Step{statement});
  PipelineAnswer result = run_steps(connection, steps, before.size());
  if (main.prepare && result.prepared[before.size()]) session->statements.emplace(text, main.name);
  return std::move(result.answer);
}

// The statements of `several` (the program's own text, statements apart at
// "; ", no literal holding one), one each.
std::vector<std::string> statements_of(std::string_view several) {
  std::vector<std::string> statements;
  for (size_t at = 0; at <= several.size();) {
    const size_t end = std::min(several.find("; ", at), several.size());
    if (end > at) statements.emplace_back(several.substr(at, end - at));
    at = end + 2;
  }
  return statements;
}

SimpleAnswer collect(PGconn* connection, size_t byte_cap) {
  SimpleAnswer answer;
  bool failed = false;
  while (ResultPtr part{PQgetResult(connection)}) {
    const ExecStatusType status = PQresultStatus(part.get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      if (!answer.value && PQntuples(part.get()) > 0 && PQnfields(part.get()) > 0 &&
          PQgetisnull(part.get(), 0, 0) == 0) {
        const size_t length = static_cast<size_t>(PQgetlength(part.get(), 0, 0));
        if (length <= byte_cap) answer.value.emplace(PQgetvalue(part.get(), 0, 0), length);
      }
    } else if (!failed) {
      failed = true;
      const char* state = PQresultErrorField(part.get(), PG_DIAG_SQLSTATE);
      answer.state = state != nullptr ? state : "";
      const char* primary = PQresultErrorField(part.get(), PG_DIAG_MESSAGE_PRIMARY);
      answer.error = first_line(primary != nullptr ? primary : PQresultErrorMessage(part.get()));
    }
  }
  answer.ok = !failed;
  return answer;
}


// Keeps the trees the server prints of the statements it analyses (LOG
// messages whose primary text is `message`, each tree the detail) while it
// is set on a connection, up to `byte_cap` bytes in all; the rest of the
// printing's LOG messages are dropped, any other message goes on to the
// receiver it replaced.
class PrintedTrees {
 public:
  PrintedTrees(PGconn* connection, std::string message, size_t byte_cap)
      : connection_(connection), message_(std::move(message)), byte_cap_(byte_cap) {
    previous_ = PQsetNoticeReceiver(connection_, receive, this);
  }
  ~PrintedTrees() { PQsetNoticeReceiver(connection_, previous_, nullptr); }
  PrintedTrees(const PrintedTrees&) = delete;
  PrintedTrees& operator=(const PrintedTrees&) = delete;

  //! The trees printed since the last take; nullopt when they were more
  //! than the cap.
  std::optional<std::vector<std::string>> take() {
    std::optional<std::vector<std::string>> trees;
    if (!over_cap_) trees = std::move(trees_);
    trees_.clear();
    bytes_ = 0;
    over_cap_ = false;
    return trees;
  }

 private:
  static void receive(void* argument, const PGresult* result) {
    auto* self = static_cast<PrintedTrees*>(argument);
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (severity != nullptr && std::string_view(severity) == "LOG") {
      if (primary == nullptr || self->message_ != primary) return;
      const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
      const std::string_view tree = detail != nullptr ? detail : "";
      if (self->bytes_ + tree.size() > self->byte_cap_) {
        self->over_cap_ = true;
        return;
      }
      self->bytes_ += tree.size();
      self->trees_.emplace_back(tree);
      return;
    }
    if (self->previous_ != nullptr) self->previous_(nullptr, result);
  }

  PGconn* connection_;
  std::string message_;
  size_t byte_cap_;
  PQnoticeReceiver previous_ = nullptr;
  std::vector<std::string> trees_;
  size_t bytes_ = 0;
  bool over_cap_ = false;
};

// The catalog walk runs with these, each a statement of its own: its names
// are all qualified, and it is planned as written, each join an index
// look-up.
constexpr std::string_view kWalkSettings =
    "SET LOCAL search_path = pg_catalog, pg_temp; SET LOCAL jit = off; SET LOCAL work_mem = '64kB'; "
    "SET LOCAL join_collapse_limit = 1; SET LOCAL from_collapse_limit = 1; "
    "SET LOCAL enable_mergejoin = off; SET LOCAL enable_hashjoin = off";
constexpr std::string_view kWalkDefaults =
    "SET LOCAL search_path TO DEFAULT; SET LOCAL jit TO DEFAULT; SET LOCAL work_mem TO DEFAULT; "
    "SET LOCAL join_collapse_limit TO DEFAULT; SET LOCAL from_collapse_limit TO DEFAULT; "
    "SET LOCAL enable_mergejoin TO DEFAULT; SET LOCAL enable_hashjoin TO DEFAULT";

// Asks (throws sql::NeedsApproval) when a literal of the read may be read as
// a type whose reading runs code of the database's own, or when the server
// could not tell; `timed_out` throws first when the judging's time ran out.
// The whole screen runs only once its cheap start answered a row.
void screen_literals(PGconn* connection, KeptSession* session,
                     const PostgresDBProcessor::QueryOptions::UseCheck& check,
                     const std::function<void(const SimpleAnswer&)>& timed_out) {
  if (check.screen.empty()) return;
  auto unscreened = [&](const SimpleAnswer& answer) {
    timed_out(answer);
    return sql::NeedsApproval("the server could not tell the types its literals may be read as");
  };
  if (!check.screen_start.empty()) {
    const SimpleAnswer started = run_between(connection, session, {}, check.screen_start, {}, 16, {check.screen_names});
    if (!started.ok) throw unscreened(started);
    if (!started.value) return;
  }
  const SimpleAnswer screened = run_between(connection, session, {}, check.screen, {}, 1024, {check.screen_names});
  if (!screened.ok) throw unscreened(screened);
  if (screened.value && check.screens_modified_types) {
    throw sql::NeedsApproval("a type it writes with a modifier may be " + *screened.value +
                             ", a type of this database's own whose code the server runs to read the modifier, so "
                             "the server could not analyse it without running that code");
  }
  if (screened.value) {
    throw sql::NeedsApproval("a literal in it may be read as " + *screened.value +
                             " or a type holding it, whose reading runs code of this database's own, so the "
                             "server could not analyse it without running that code");
  }
}

// What judging a read from the server's printed analysis of it found: the
// objects its tree names, the look to run again once the cursor is
// declared and its answer, and whether the role may bound the read's
// temporary files.
struct PrintedJudgement {
  std::string objects;
  std::string look;
  std::string looked;
  bool may_bound_temp_files = false;
  //! The read's time-out, and whether it was shortened because the role
  //! may not bound its temporary files.
  int64_t run_timeout = 0;
  bool temp_files_unbounded = false;
};

// How the judging tells the server's failures (the processor's own).
struct AnalysisFailures {
  std::function<void(const SimpleAnswer&)> timed_out;
  std::function<sql::NeedsApproval(const SimpleAnswer&)> cannot_analyse;
  std::function<void(const SimpleAnswer&)> failed;
};

// Judges a read where nothing can be defined, from the server's printed
// analysis of it (PostgresDBProcessor::QueryOptions::UseCheck::Printed), in
// a read-only transaction that is rolled back as the view's is: it writes
// nothing and takes no transaction id. The printing is on again when it
// returns, for a cursor's declaration. The server also writes what it
// prints, with the statement, to its own log, unless the role may turn that
// off: a superuser's connection does, and its log then keeps only fatal
// errors of the read.
PrintedJudgement judge_printed(PGconn* connection, KeptSession* session,
                               const PostgresDBProcessor::QueryOptions::UseCheck& check,
                               int64_t timeout, bool superuser, PrintedTrees& trees, const AnalysisFailures& failures) {
  const auto& printed = *check.printed;
  const SimpleAnswer begun =
      run_simple(connection,
                 std::string("BEGIN READ ONLY ISOLATION LEVEL READ COMMITTED; ") + kGenericPlans +
                     (superuser ? "SET LOCAL log_min_messages = fatal; " : "") + printed.print,
                 0, true);
  if (!begun.ok) throw failures.cannot_analyse(begun);
  screen_literals(connection, session, check, failures.timed_out);
  // Prepared, the statement is analysed and what it reads is locked until
  // the transaction ends; nothing of it is planned or run.
  trees.take();
  if (PQsendPrepare(connection, kPrintedStatementName, check.statement.c_str(), 0, nullptr) == 0) {
    SimpleAnswer unsent;
    unsent.error = first_line(PQerrorMessage(connection));
    throw failures.cannot_analyse(unsent);
  }
  const SimpleAnswer prepared = collect(connection, 0);
  if (!prepared.ok) failures.failed(prepared);
  const auto analysed = trees.take();
  if (!analysed) throw sql::NeedsApproval("the server's analysis of it is too large to judge");
  if (analysed->size() != 1) {
    throw sql::NeedsApproval("the server did not show its analysis of it, so what it runs could not be judged");
  }
  auto reading = printed.read(analysed->front());
  if (reading.refusal) throw sql::NeedsApproval("the server's analysis of it " + *reading.refusal);
  // The printing stops first; the walk is the same statement for every
  // tree, prepared once per kept connection as the view's walk is.
  std::vector<std::string> before = statements_of(printed.stop);
  for (auto& setting : statements_of(kWalkSettings)) before.push_back(std::move(setting));
  const SimpleAnswer uses = run_between(connection, session, before, reading.uses, statements_of(kWalkDefaults),
                                        check.max_uses_bytes, reading.uses_parameters);
  if (!uses.ok) {
    failures.timed_out(uses);
    throw sql::NeedsApproval("the server could not tell what it uses");
  }
  if (!uses.value) throw sql::NeedsApproval("the server's record of it uses too much to judge");
  const auto judgement = check.judge(*uses.value);
  if (judgement.refusal) throw sql::NeedsApproval("the server's record of it " + *judgement.refusal);
  if (check.plans_and_runs_at_once) {
    throw sql::NeedsApproval(
        "EXPLAIN ANALYZE plans and runs it in one step, with no moment between to look again at what the "
        "tables it reads have, so an index, child table or operator class made meanwhile could run code that "
        "was never judged");
  }
  PrintedJudgement judged;
  judged.run_timeout = timeout;
  judged.objects = std::move(reading.objects);
  // The look runs once the cursor is declared: the printing stops first.
  judged.look = printed.stop + "; " + judgement.look;
  judged.looked = judgement.looked;
  judged.may_bound_temp_files = judgement.may_bound_temp_files;
  // Its temporary files bounded, else its time; then what the server
  // analyses to run it is printed: the cursor's declaration, or, for an
  // EXPLAIN, the judged statement should the server analyse it again.
  std::string turned;
  if (judged.may_bound_temp_files) {
    turned = std::string("SET LOCAL temp_file_limit = '") + kUnaskedTempFileLimit + "'; ";
  } else if (timeout > kUnboundedTempFilesSeconds) {
    judged.run_timeout = kUnboundedTempFilesSeconds;
    judged.temp_files_unbounded = true;
    turned = "SET LOCAL statement_timeout = '" + std::to_string(judged.run_timeout) + "s'; ";
  }
  const SimpleAnswer printing =
      run_simple(connection, turned + printed.print, 0, true);
  if (!printing.ok) throw failures.cannot_analyse(printing);
  // What was printed meanwhile (the walk's own statements) is not the
  // cursor's.
  trees.take();
  return judged;
}
// Three words, t or f: in recovery, may create temporary objects, a
// superuser.
constexpr const char* kFacts =
    "SELECT pg_catalog.concat(pg_catalog.pg_is_in_recovery(), ' ', "
    "pg_catalog.has_database_privilege(pg_catalog.current_database(), 'TEMPORARY'), ' ', "
    "(SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) CURRENT_USER))";

// Opens an unasked read in one pipeline: on a kept connection (`kept`), its
// session is first made what a new one is, whatever the read before left
// (cursors, the session's role and settings, notifications listened for,
// session advisory locks, temporary objects, sequences' state), keeping
// only the statements prepared on it for the judging, and the read fails
// should anything else remain (a statement prepared, a cursor other than
// the unnamed one running this, a channel, another role); then the read's time-out and the server's own end of an
// idle session are set, and the server's facts (kFacts) answered.
SimpleAnswer open_read(PGconn* connection, const KeptSession* kept, int64_t timeout) {
  std::vector<Step> steps;
  if (kept != nullptr) {
    for (const char* reset : {"CLOSE ALL", "SET SESSION AUTHORIZATION DEFAULT", "RESET ROLE", "RESET ALL",
                              "UNLISTEN *", "SELECT pg_catalog.pg_advisory_unlock_all()", "DISCARD TEMP",
                              "DISCARD SEQUENCES"}) {
      steps.push_back(Step{reset});
    }
    std::string names;
    for (const auto& [text, name] : kept->statements) names += (names.empty() ? "" : ",") + name;
    // Counted, not folded: the divisor is 0 only where something is left.
    steps.push_back(Step{
        "SELECT pg_catalog.int4div(1, (pg_catalog.count(*) OPERATOR(pg_catalog.=) 0)::pg_catalog.int4) FROM ("
        "SELECT s.name FROM pg_catalog.pg_prepared_statements s "
        "WHERE s.name OPERATOR(pg_catalog.<>) ALL ('{" + names + "}'::pg_catalog.text[]) "
        "UNION ALL SELECT c.name FROM pg_catalog.pg_cursors c WHERE c.name OPERATOR(pg_catalog.<>) '' "
        "UNION ALL SELECT l.channel FROM pg_catalog.pg_listening_channels() AS l(channel) "
        "UNION ALL SELECT 'role' WHERE CURRENT_USER OPERATOR(pg_catalog.<>) SESSION_USER) AS left_over"});
  }
  steps.push_back(Step{"SET statement_timeout = " + std::to_string(timeout * 1000)});
  if (PQserverVersion(connection) >= 140000) {
    steps.push_back(Step{std::string("SET idle_session_timeout = '") + kServerIdleSessionTimeout + "'"});
  }
  steps.push_back(Step{kFacts});
  steps.back().byte_cap = 16;
  return run_steps(connection, steps, steps.size() - 1).answer;
}
}  // namespace

PostgresDBProcessor::PostgresDBProcessor(std::string host, std::string user, std::string password,
                                         std::string database, std::string port)
    : host_(std::move(host)),
      user_(std::move(user)),
      password_(std::move(password)),
      database_(std::move(database)),
      port_(port.empty() ? "5432" : std::move(port)) {}

sql::QueryResult PostgresDBProcessor::run(const std::string& database, const std::string& query,
                                          const std::vector<std::string>& params, const QueryOptions& options) {
  sql::QueryResult result;
  result.byte_cap = options.byte_cap;
  sql::QueryResultSink sink(result);
  read(database, query, params, options, sink);
  return result;
}

void PostgresDBProcessor::read(const std::string& database, const std::string& query,
                               const std::vector<std::string>& params, const QueryOptions& options,
                               sql::RowSink& sink) {
  if (database.empty()) throw ToolkitError("Database name is required to connect to postgres");
  const int64_t timeout = options.timeout_seconds > 0 ? options.timeout_seconds : sql::kDefaultTimeoutSeconds;
  const std::string connect_timeout = std::to_string(timeout);
  // An unasked read runs on a connection kept between such reads, whose
  // time-out is set for each read; any other on a connection of its own.
  const bool keeps = options.use_check.has_value();
  // Only numbers and fixed words go into the server options; every value
  // from outside travels as its own keyword, and dbname is never expanded.
  std::string server_options = keeps ? "" : "-c statement_timeout=" + std::to_string(timeout * 1000);
  if (options.read_only) server_options += " -c default_transaction_read_only=on";
  auto connect = [&] {
    std::vector<const char*> keywords = {"host",    "port",       "user",           "password",
                                         "dbname",  "connect_timeout", "options",   "application_name",
                                         "keepalives", "keepalives_idle"};
    std::vector<const char*> values = {host_.c_str(),     port_.c_str(),          user_.c_str(),
                                       password_.c_str(), database.c_str(),       connect_timeout.c_str(),
                                       server_options.c_str(), "morvane",         "1",
                                       "30"};
    for (const auto& [name, value] : connection_options_) {
      keywords.push_back(name.c_str());
      values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    ConnectionPtr made(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (!made) throw ToolkitError("Could not allocate a PostgreSQL connection");
    if (PQstatus(made.get()) != CONNECTION_OK) {
      throw ToolkitError(hide_secrets(first_line(PQerrorMessage(made.get())), {password_}));
    }
    return made;
  };
  ConnectionPtr connection;
  // The kept connection's own record (its prepared statements), and the
  // server's facts for an unasked read (kFacts), read in the pipeline that
  // opens the read.
  std::unique_ptr<KeptSession> session;
  SimpleAnswer facts_answer;
  if (keeps) {
    std::vector<std::pair<std::string_view, std::string_view>> made_from = {
        {"host", host_}, {"port", port_}, {"user", user_}, {"password", password_}, {"dbname", database},
        {"options", server_options}};
    for (const auto& [name, value] : connection_options_) made_from.emplace_back(name, value);
    const std::string key = connection_key(made_from);
    if (auto reused = key.empty() ? nullptr : KeptConnections::instance().take(key)) {
      // A kept connection the server closed meanwhile fails here, before
      // anything of the read ran: the read starts again on a new one.
      facts_answer = open_read(reused->connection.get(), reused.get(), timeout);
      if (facts_answer.ok) session = std::move(reused);
    }
    if (!session) {
      session = std::make_unique<KeptSession>();
      session->key = key;
      session->connection = connect();
      facts_answer = open_read(session->connection.get(), nullptr, timeout);
    }
    connection = std::move(session->connection);
  } else {
    connection = connect();
  }
  // Whether a cancel may have been sent on the connection: one that arrives
  // late could stop a later statement, so the connection is not kept.
  std::atomic<bool> cancel_sent = false;

  // What the statement is run with: its time-out, and the names of its
  // columns when it is read through the judged view.
  int64_t run_timeout = timeout;
  bool temp_files_unbounded = false;
  std::vector<std::string> column_names;
  // What the look taken once the read is planned runs, and what it must
  // answer: the judgement's own look, else the whole catalog query.
  std::string look;
  std::string looked;
  // Set when the read was judged from the server's printed analysis of it:
  // the trees printed, and the objects the judged one names.
  std::optional<PrintedTrees> printed_trees;
  std::string printed_objects;
  if (options.use_check) {
    const auto& check = *options.use_check;
    CancelPtr judge_cancel(PQgetCancel(connection.get()));
    sql::QueryDeadline deadline(timeout, [handle = judge_cancel.get(), &cancel_sent] {
      cancel_sent = true;
      if (handle == nullptr) return;
      std::array<char, 256> error{};
      PQcancel(handle, error.data(), static_cast<int>(error.size()));
    });
    auto timed_out = [&](const SimpleAnswer& answer) {
      if (answer.state == kQueryCancelled || deadline.expired()) throw sql::QueryTimeout("execute_sql_query", timeout);
    };
    auto cannot_analyse = [&](const SimpleAnswer& answer) {
      timed_out(answer);
      return sql::NeedsApproval("the server could not analyse it (" + hide_secrets(answer.error, {password_}) + ")");
    };
    // A fault of the statement is told as when it runs; anything else that
    // keeps the server from analysing it asks.
    auto analysis_failed = [&](const SimpleAnswer& answer) {
      timed_out(answer);
      if (statement_fault(answer.state)) throw ToolkitError(hide_secrets(answer.error, {password_}));
      throw cannot_analyse(answer);
    };
    // Fails, dividing by zero, when an event trigger is enabled (or, with
    // `any`, when one exists at all): sent with the view's definition in one
    // pipeline, it keeps the server from defining it.
    auto no_event_trigger = [](bool any) {
      // The one divisor is 0 on every row found, but only found rows tell.
      return std::string(any ? "SELECT pg_catalog.int4div(1, (e.oid OPERATOR(pg_catalog.=) "
                               "'0'::pg_catalog.oid)::pg_catalog.int4) FROM pg_catalog.pg_event_trigger e"
                             : "SELECT pg_catalog.int4div(1, (e.evtenabled OPERATOR(pg_catalog.=) "
                               "'D'::pg_catalog.\"char\")::pg_catalog.int4) FROM pg_catalog.pg_event_trigger e "
                               "WHERE e.evtenabled OPERATOR(pg_catalog.<>) 'D'::pg_catalog.\"char\"");
    };
    // A standby's transactions cannot write, and a role without TEMP cannot
    // define the view: those ask, saying why.
    if (!facts_answer.ok) throw cannot_analyse(facts_answer);
    const std::string facts = facts_answer.value.value_or("");
    auto fact = [&](size_t index) { return facts.size() == 5 && facts[index * 2] == 't'; };
    // Where nothing can be defined, the server's printed analysis of the
    // read is judged instead of a view, when the caller can read it.
    if (check.printed && (fact(0) || (facts.size() == 5 && !fact(1)))) {
      printed_trees.emplace(connection.get(), check.printed->message, check.max_uses_bytes);
      const PrintedJudgement judged =
          judge_printed(connection.get(), session.get(), check, timeout, fact(2), *printed_trees,
                        {timed_out, cannot_analyse, analysis_failed});
      printed_objects = judged.objects;
      look = judged.look;
      looked = judged.looked;
      run_timeout = judged.run_timeout;
      temp_files_unbounded = judged.temp_files_unbounded;
    }
    // Else a view of it is judged.
    if (!printed_trees) {
    if (fact(0)) {
      throw sql::NeedsApproval(
          "the server is a standby in recovery, where nothing can be defined to have it analysed, so what it runs "
          "could not be judged");
    }
    if (facts.size() == 5 && !fact(1)) {
      throw sql::NeedsApproval(
          "the connector's role may not create temporary objects in this database, which having it analysed "
          "takes, so what it runs could not be judged");
    }
    // The view is defined in a transaction that may write; it is rolled
    // back whatever happens (by the connection's end, or by ROLLBACK before
    // a clean read gives a kept connection back). Only a superuser may enable an
    // event trigger; a superuser's connection keeps any from being enabled
    // until it ends. Each statement sees what was committed before it
    // started, whatever isolation the role is set to: the catalog query and
    // the look after planning read the catalog as the planner does, at its
    // newest.
    if (!session->temporary_schema) {
      // Once per kept connection, its temporary schema is made in a
      // transaction of its own that commits, as the view's definition is
      // guarded: the schema then stays, and the server does not drop the
      // plans of the statements prepared on the connection each time a read
      // makes it again. Where it cannot be made at once (an event trigger,
      // or a lock held elsewhere on a catalog its making writes), the read
      // goes on all the same, and the next read tries again.
      std::vector<std::string> making = {"BEGIN READ WRITE ISOLATION LEVEL READ COMMITTED",
                                         "SET LOCAL lock_timeout = '50ms'"};
      if (fact(2)) making.emplace_back("LOCK TABLE pg_catalog.pg_event_trigger IN SHARE MODE");
      making.push_back(no_event_trigger(!fact(2)));
      making.emplace_back("CREATE TEMPORARY VIEW morvane_kept AS SELECT");
      making.emplace_back("DROP VIEW pg_temp.morvane_kept");
      if (!fact(2)) making.push_back(no_event_trigger(true));
      making.emplace_back("COMMIT");
      size_t failed_at = 0;
      session->temporary_schema = run_pipeline(connection.get(), making, failed_at).ok;
      if (PQtransactionStatus(connection.get()) != PQTRANS_IDLE) {
        const SimpleAnswer undone = run_simple(connection.get(), "ROLLBACK", 0);
        if (!undone.ok) throw cannot_analyse(undone);
      }
    }
    const SimpleAnswer begun = run_simple(
        connection.get(),
        std::string("BEGIN READ WRITE ISOLATION LEVEL READ COMMITTED; ") + kGenericPlans +
            (fact(2) ? "LOCK TABLE pg_catalog.pg_event_trigger IN SHARE MODE" : "SELECT"),
        0, true);
    if (!begun.ok) throw cannot_analyse(begun);
    auto event_trigger = [superuser = fact(2)] {
      if (superuser) {
        return sql::NeedsApproval(
            "this database runs code of its own when anything is defined (an event trigger), so the server could "
            "not analyse it without running that code");
      }
      return sql::NeedsApproval(
          "this database has code of its own to run when anything is defined (an event trigger, enabled or not, "
          "which only a superuser's connection can keep from being enabled meanwhile), so the server could not "
          "analyse it without the risk of running that code");
    };
    screen_literals(connection.get(), session.get(), check, timed_out);
    SimpleAnswer described_failure;
    const auto described = describe(connection.get(), check.statement, described_failure);
    if (!described) analysis_failed(described_failure);
    column_names = described->names;
    // A superuser's connection holds the event triggers as they are: it
    // looks for an enabled one. Any other may see one enabled, or made,
    // after it looked: it asks while one exists at all, and looks again
    // once the view is defined, so that one that came and fired meanwhile
    // keeps the read from running.
    std::vector<std::string> defining = {no_event_trigger(!fact(2)), check.define(described->types)};
    if (!fact(2)) defining.push_back(no_event_trigger(true));
    // Then, in the same pipeline, the lock below.
    const size_t lock_at = defining.size();
    defining.push_back(check.lock);
    size_t failed_at = 0;
    const SimpleAnswer defined = run_pipeline(connection.get(), defining, failed_at);
    if (!defined.ok && failed_at == lock_at) throw cannot_analyse(defined);
    if (!defined.ok && failed_at != 1 && defined.state == kDivisionByZero) throw event_trigger();
    if (!defined.ok) analysis_failed(defined);
    // The lock holds what the view reads, and their definitions, rules,
    // policies and checks, until the read ends. It does not hold off a new
    // index, statistics object or inheritance child of a table (nor a
    // partition attached), a domain's new check, nor an operator class or
    // family or a member of one: making those takes no lock a reader's
    // conflicts with (only locks that keep vacuum, or writers, off the
    // tables, or a superuser's on whole catalogs, would), and the planner
    // reads the newest catalog, not the one the walk read. Statistics
    // objects, domain checks and family members may also be dropped and
    // made again meanwhile. So the walk also answers, in its own snapshot,
    // which of those the objects it found have, each by its number, and
    // that look runs again once the cursor's plan is made, before a row is
    // fetched, and must answer the same: whatever the planner read was committed before
    // that look began, and an index or child it planned with stays, since
    // dropping either waits for this read's locks. What that leaves:
    // - code the planner runs while it plans with such a newcomer: the
    //   server's folding of IMMUTABLE functions with constant arguments in
    //   a new index's expressions or predicate, a new child's checks and a
    //   new statistics object's expressions; a new index's operator class
    //   when it proves a partial index's predicate or probes the index for
    //   a column's actual bounds; a new index's or child's access method,
    //   or a new foreign child's wrapper, as it costs them; the partition
    //   key's (judged) comparison of a new partition's bounds;
    // - what declaring the cursor starts before the look: a new foreign
    //   child's wrapper begins its scan (file_fdw starts its program,
    //   postgres_fdw connects), a new index's access method begins a bitmap
    //   scan;
    // - what the executor looks up only as rows are fetched, after the
    //   look: a member an operator family gains then, which a sort or an
    //   index scan may fetch as it starts, and a domain's check added then,
    //   which reading a value into the domain (not a cast in the plan,
    //   fixed when it was made) picks up.
    // Compiling the catalog query would cost more than running it, and its
    // hash tables, sized by estimates far above the few objects it finds,
    // would take megabytes they never fill: it is planned as written, each
    // join an index look-up.
    // Prepared once per kept connection, it is planned once (no parameter
    // makes a plan of its own worth making), under these settings, and its
    // plan kept until the server drops it for a change to the catalogs'
    // own definitions, when it is planned again as it runs.
    const std::string walk = std::string(kWalkSettings) + "; " + check.uses + "; " + std::string(kWalkDefaults);
    const SimpleAnswer uses = run_between(connection.get(), session.get(), statements_of(kWalkSettings), check.uses,
                                          statements_of(kWalkDefaults), check.max_uses_bytes);
    if (!uses.ok) {
      timed_out(uses);
      throw sql::NeedsApproval("the server could not tell what it uses");
    }
    if (!uses.value) throw sql::NeedsApproval("the server's record of it uses too much to judge");
    const auto judgement = check.judge(*uses.value);
    if (judgement.refusal) throw sql::NeedsApproval("the server's record of it " + *judgement.refusal);
    look = judgement.look.empty() ? walk : judgement.look;
    looked = judgement.look.empty() ? *uses.value : judgement.looked;
    if (check.plans_and_runs_at_once) {
      throw sql::NeedsApproval(
          "EXPLAIN ANALYZE plans and runs it in one step, with no moment between to look again at what the "
          "tables it reads have, so an index, child table or operator class made meanwhile could run code that "
          "was never judged");
    }
    std::string turned = "SET TRANSACTION READ ONLY";
    if (judgement.may_bound_temp_files) {
      turned += std::string("; SET LOCAL temp_file_limit = '") + kUnaskedTempFileLimit + "'";
    } else if (timeout > kUnboundedTempFilesSeconds) {
      // The server's disk is bounded by time instead.
      run_timeout = kUnboundedTempFilesSeconds;
      temp_files_unbounded = true;
      turned += "; SET LOCAL statement_timeout = '" + std::to_string(run_timeout) + "s'";
    }
    const SimpleAnswer read_only = run_simple(connection.get(), turned, 0, true);
    if (!read_only.ok) {
      timed_out(read_only);
      throw ToolkitError(hide_secrets(read_only.error, {password_}));
    }
    }  // the view judged
  }
  auto run_timed_out = [&] {
    if (!temp_files_unbounded) return sql::QueryTimeout("execute_sql_query", run_timeout);
    return sql::QueryTimeout(
        std::string(sql::QueryTimeout("execute_sql_query", run_timeout).what()) +
        " (an unasked read runs at most " + std::to_string(kUnboundedTempFilesSeconds) +
        " seconds where the connector's role may not bound the temporary files it writes on the server; call with "
        "read_only=false to run it longer with the user's approval)");
  };

  std::vector<const char*> param_values;
  param_values.reserve(params.size());
  for (const auto& param : params) param_values.push_back(param.c_str());
  // A read that passed its judgement runs from the judged view. Its rows
  // are read through a cursor, a thousand a round: libpq then holds one
  // round at a time, not a result per row.
  const bool through_cursor = options.use_check && options.use_check->through_cursor;
  const std::string& statement = !options.use_check ? query
                                 : printed_trees   ? options.use_check->printed->run
                                                   : options.use_check->run;
  if (through_cursor) {
    const std::string declare = "DECLARE morvane_rows NO SCROLL CURSOR FOR " + statement;
    if (printed_trees) {
      // The declaration is analysed again from the text, alone: prepared,
      // it is analysed and printed, and nothing of it is planned yet. It
      // must name what was judged before the server plans it, since the
      // planner runs what it folds (a falsely IMMUTABLE function a name
      // reaches since the judging, say).
      if (PQsendPrepare(connection.get(), kDeclaredStatementName, declare.c_str(), 0, nullptr) == 0) {
        throw ToolkitError(hide_secrets(first_line(PQerrorMessage(connection.get())), {password_}));
      }
      const SimpleAnswer analysed = collect(connection.get(), 0);
      if (!analysed.ok) throw ToolkitError(hide_secrets(analysed.error, {password_}));
      const auto declared_trees = printed_trees->take();
      if (!declared_trees || declared_trees->size() != 1 ||
          options.use_check->printed->read(declared_trees->front()).objects != printed_objects) {
        throw sql::NeedsApproval(
            "what the server analysed to run it was not what it judged (a name in it reached something else "
            "once it ran), so it was not run");
      }
      // Run, the prepared declaration plans that very analysis. The server
      // analyses it again first only where a change it was told of since
      // made it drop the analysis (a table the read reads, an operator or
      // a schema changed): that analysis is printed too, and the read then
      // asks before a row is fetched.
      if (PQsendQueryPrepared(connection.get(), kDeclaredStatementName, 0, nullptr, nullptr, nullptr, 0) == 0) {
        throw ToolkitError(hide_secrets(first_line(PQerrorMessage(connection.get())), {password_}));
      }
      const SimpleAnswer declared = collect(connection.get(), 0);
      if (!declared.ok) throw ToolkitError(hide_secrets(declared.error, {password_}));
      const auto again = printed_trees->take();
      if (!again || !again->empty()) {
        throw sql::NeedsApproval(
            "the server analysed it again between judging and running it (something it reads changed "
            "meanwhile), so the plan made for it may use what was never judged");
      }
    } else {
      const SimpleAnswer declared = run_simple(connection.get(), declare, 0);
      if (!declared.ok) throw ToolkitError(hide_secrets(declared.error, {password_}));
    }
    // The cursor's plan is made: the look, over the objects found, must
    // answer what it answered in the judging's own snapshot (each object
    // by its number), else something the planner may have used came after
    // it was judged, and the read asks without fetching a row. The planner
    // reads nothing committed after this look started, which sees all it
    // read.
    if (!look.empty()) {
      const SimpleAnswer again = run_simple(connection.get(), look, options.use_check->max_uses_bytes, true);
      if (!again.ok && again.state == kQueryCancelled) throw sql::QueryTimeout("execute_sql_query", run_timeout);
      if (!again.ok || !again.value || *again.value != looked) {
        throw sql::NeedsApproval(
            "a table it reads, or what reading one may run (its indexes, statistics, child tables, checks or "
            "operator classes), changed while it was judged, so the server's plan for it may use what was never "
            "judged");
      }
    }
  }
  // An EXPLAIN judged from the printed analysis explains the judged
  // prepared statement, whose stored analysis the server plans as it is,
  // unless a change it was told of since (a table it reads, an operator or
  // a schema changed) made it drop that analysis: described first, the
  // statement is then analysed again, and printed, before anything plans
  // it, and must name what was judged.
  const bool explains_printed = printed_trees && !through_cursor;
  if (explains_printed) {
    if (PQsendDescribePrepared(connection.get(), kPrintedStatementName) == 0) {
      throw ToolkitError(hide_secrets(first_line(PQerrorMessage(connection.get())), {password_}));
    }
    const SimpleAnswer described = collect(connection.get(), 0);
    if (!described.ok) throw ToolkitError(hide_secrets(described.error, {password_}));
    const auto again = printed_trees->take();
    if (!again || again->size() > 1 ||
        (again->size() == 1 && options.use_check->printed->read(again->front()).objects != printed_objects)) {
      throw sql::NeedsApproval(
          "what the server analysed to explain it was not what it judged (a name in it reached something else "
          "once it ran), so it was not explained");
    }
  }
  const std::string fetch = "FETCH FORWARD 1000 FROM morvane_rows";
  auto send = [&] {
    const int sent = through_cursor ? PQsendQueryParams(connection.get(), fetch.c_str(), 0, nullptr, nullptr,
                                                        nullptr, nullptr, 0)
                                    : PQsendQueryParams(connection.get(), statement.c_str(),
                                                        static_cast<int>(param_values.size()), nullptr,
                                                        param_values.data(), nullptr, nullptr, 0);
    if (sent == 0) throw ToolkitError(hide_secrets(first_line(PQerrorMessage(connection.get())), {password_}));
    if (!through_cursor) PQsetSingleRowMode(connection.get());
  };

  CancelPtr cancel(PQgetCancel(connection.get()));
  auto send_cancel = [handle = cancel.get(), &cancel_sent] {
    cancel_sent = true;
    if (handle == nullptr) return;
    std::array<char, 256> error{};
    PQcancel(handle, error.data(), static_cast<int>(error.size()));
  };
  std::optional<std::string> error;
  std::string error_state;
  bool capped = false;
  bool named = false;
  // One row's values, viewed in libpq's result; reused from row to row.
  std::vector<std::optional<std::string_view>> values_of_row;
  {
    sql::QueryDeadline deadline(run_timeout, send_cancel);
    for (bool more = true; more;) {
    send();
    size_t rows_this_round = 0;
    while (ResultPtr part{PQgetResult(connection.get())}) {
      const ExecStatusType status = PQresultStatus(part.get());
      if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
        const int fields = PQnfields(part.get());
        if (!named) {
          std::vector<std::string> names;
          names.reserve(static_cast<size_t>(fields));
          for (int column = 0; column < fields; ++column) names.emplace_back(PQfname(part.get(), column));
          // The judged view names its columns c1, c2, ...: the statement's
          // own names are told.
          if (through_cursor && column_names.size() == names.size()) names = column_names;
          sink.columns(std::move(names));
          named = true;
        }
        if (capped) continue;
        rows_this_round += static_cast<size_t>(PQntuples(part.get()));
        for (int row = 0; row < PQntuples(part.get()); ++row) {
          values_of_row.clear();
          for (int column = 0; column < fields; ++column) {
            if (PQgetisnull(part.get(), row, column) != 0) {
              values_of_row.emplace_back(std::nullopt);
            } else {
              values_of_row.emplace_back(std::in_place, PQgetvalue(part.get(), row, column),
                                         static_cast<size_t>(PQgetlength(part.get(), row, column)));
            }
          }
          if (!sink.row(values_of_row)) {
            // The rest is not wanted: stop the server sending it.
            capped = true;
            send_cancel();
            break;
          }
        }
      } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && !capped && !error) {
        const char* state = PQresultErrorField(part.get(), PG_DIAG_SQLSTATE);
        error_state = state != nullptr ? state : "";
        const char* primary = PQresultErrorField(part.get(), PG_DIAG_MESSAGE_PRIMARY);
        error = first_line(primary != nullptr ? primary : PQresultErrorMessage(part.get()));
      }
    }
    more = through_cursor && !capped && !error && rows_this_round > 0 && !deadline.expired();
    }
    // The EXPLAIN's own analysis is printed; a second tree is the judged
    // statement's, analysed again since it was described.
    if (explains_printed && !error) {
      const auto explained = printed_trees->take();
      if (!explained || explained->size() != 1) {
        throw sql::NeedsApproval(
            "the server analysed it again between judging and explaining it (something it reads changed "
            "meanwhile), so the plan shown may use what was never judged");
      }
    }
    // Between two rounds a cancel finds nothing to stop: the time-out is
    // told all the same.
    if (through_cursor && !capped && deadline.expired()) throw run_timed_out();
    if (error && (error_state == kQueryCancelled || deadline.expired())) throw run_timed_out();
  }
  if (error) throw ToolkitError(hide_secrets(*error, {password_}));
  // Only an unasked read that ended clean gives its connection back: its
  // transaction rolled back, the statements it prepared for itself
  // dropped, and no cancel on its way. Any other ends with the connection.
  if (!session || session->key.empty() || capped || cancel_sent) return;
  const bool printed = printed_trees.has_value();
  printed_trees.reset();
  std::string ending = "ROLLBACK";
  if (printed) ending += std::string("; DEALLOCATE ") + kPrintedStatementName;
  if (printed && through_cursor) ending += std::string("; DEALLOCATE ") + kDeclaredStatementName;
  const SimpleAnswer ended = run_simple(connection.get(), ending, 0, true);
  if (!ended.ok || PQtransactionStatus(connection.get()) != PQTRANS_IDLE || cancel_sent) return;
  session->connection = std::move(connection);
  KeptConnections::instance().give_back(std::move(session));
}

size_t PostgresDBProcessor::kept_connections() { return KeptConnections::instance().size(); }

void PostgresDBProcessor::close_kept_connections() { KeptConnections::instance().close_all(); }

bool PostgresDBProcessor::test_connection() {
  run(database_, "SELECT 1", {}, QueryOptions{});
  return true;
}

std::vector<std::string> PostgresDBProcessor::fetch_databases() {
  const auto result = run(database_, "SELECT datname FROM pg_database WHERE datistemplate = false", {}, {});
  std::vector<std::string> names;
  for (const auto& row : result.rows) {
    if (!row.empty() && row[0]) names.push_back(*row[0]);
  }
  return names;
}

std::map<std::string, std::map<std::string, std::vector<Json>>> PostgresDBProcessor::fetch_tables(
    const std::vector<std::string>& databases) {
  std::map<std::string, std::map<std::string, std::vector<Json>>> listing;
  for (const auto& database : databases) {
    try {
      std::map<std::string, std::vector<Json>> tables;
      const auto table_rows = run(database,
                                  "SELECT table_name FROM information_schema.tables WHERE table_catalog = $1 "
                                  "AND table_schema = 'public'",
                                  {database}, {});
      for (const auto& table_row : table_rows.rows) {
        if (table_row.empty() || !table_row[0]) continue;
        const std::string& table = *table_row[0];
        const auto column_rows = run(database,
                                     "SELECT column_name, data_type FROM information_schema.columns "
                                     "WHERE table_catalog = $1 AND table_name = $2",
                                     {database, table}, {});
        auto& columns = tables[table];
        for (const auto& column : column_rows.rows) {
          columns.push_back(Json{{"column_name", column.size() > 0 ? column[0].value_or("") : ""},
                                 {"data_type", column.size() > 1 ? column[1].value_or("") : ""}});
        }
      }
      listing[database] = std::move(tables);
    } catch (const std::exception& failure) {
      log_error("Error fetching tables for database " + database + ": " + failure.what());
    }
  }
  return listing;
}

sql::QueryResult PostgresDBProcessor::get_query_result(const std::string& query, const QueryOptions& options) {
  return run(database_, query, {}, options);
}

sql::QueryResult PostgresDBProcessor::get_query_result(const std::string& query, const std::vector<std::string>& params,
                                                       const QueryOptions& options) {
  return run(database_, query, params, options);
}

void PostgresDBProcessor::read_query(const std::string& query, const QueryOptions& options, sql::RowSink& sink) {
  read(database_, query, {}, options, sink);
}

std::optional<std::string> PostgresDBProcessor::get_query_result_fetch_one(const std::string& query,
                                                                           int64_t timeout_seconds) {
  QueryOptions options;
  options.timeout_seconds = timeout_seconds;
  const auto result = run(database_, query, {}, options);
  if (result.rows.empty() || result.rows.front().empty()) return std::nullopt;
  return result.rows.front().front();
}

}  // namespace morvane::toolkit
