// A PostgreSQL server reached with libpq: its settings passed as keyword
// arrays (nothing parsed from the values), the query sent alone through the
// extended protocol (one statement only) and read row by row. A call opens
// and closes a connection of its own, but for an unasked read (a use check):
// those share a few connections kept between them (kept_connections), each
// under a digest of everything it was made from, its session made what a
// new one is before each read; only a read that ended clean gives its
// connection back.
//
// Thread: a processor holds only its settings; a connection serves one call
// at a time. A running query is cancelled from a watchdog thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/framework/processor.h"
#include "families/sql/sql_task.h"

namespace morvane::toolkit {

//! The name the statement of an unasked read judged from the server's
//! printed analysis is prepared under (QueryOptions::UseCheck::Printed).
inline constexpr const char* kPrintedStatementName = "morvane_judged";

//! The longest an unasked read runs where its role may not bound the
//! temporary files it writes on the server.
inline constexpr int64_t kUnboundedTempFilesSeconds = 30;

class PostgresDBProcessor : public Processor {
 public:
  //! `database` may be empty; every call then fails with "Database name is
  //! required to connect to postgres". `port` is text, "5432" by default.
  PostgresDBProcessor(std::string host, std::string user, std::string password, std::string database = {},
                      std::string port = "5432");

  //! Runs "SELECT 1".
  bool test_connection() override;

  //! Names of the databases that are not templates.
  std::vector<std::string> fetch_databases();
  //! Per database, its public tables with their columns (column_name,
  //! data_type); a database that fails is logged and skipped.
  std::map<std::string, std::map<std::string, std::vector<Json>>> fetch_tables(
      const std::vector<std::string>& databases);

  //! How a query's session is set up.
  struct QueryOptions {
    int64_t timeout_seconds = sql::kDefaultTimeoutSeconds;
    //! Opens the session with default_transaction_read_only=on, so that no
    //! statement (a data-modifying WITH included) writes.
    bool read_only = false;
    size_t byte_cap = sql::kMaxResultBytes;
    //! Set for a statement that runs unasked. In one transaction, before
    //! anything of it runs: a database with an enabled event trigger, whose
    //! code a definition would run, asks (looked at in one pipeline with the
    //! definition, which it stops; a superuser's connection first locks the
    //! event triggers so that none is enabled meanwhile; any other cannot,
    //! and asks while an event trigger exists at all, looked at again after
    //! the definition); so does
    //! a statement whose literals the server could only read with code of
    //! the database's own (`screen`, run with `screen_names` as its one
    //! parameter, answers the type; only once `screen_start`, when set, run
    //! with the same parameter, answered a row: a cheaper statement that
    //! answers none only when the screen would answer nothing); then the
    //! server describes `statement`
    //! (its columns), analyses it into a temporary view (`define` with the
    //! columns' types; nothing is planned or run), locks what the view
    //! reads (`lock`), answers what it uses (`uses`, run with search_path
    //! set to pg_catalog alone) and `judge` judges that answer. A refusal,
    //! or an answer that cannot be had, throws sql::NeedsApproval and
    //! nothing runs. Then the transaction turns read-only, its temporary
    //! files are bounded where the role may set that (else its time-out is
    //! at most kUnboundedTempFilesSeconds), and `run` runs in it: the
    //! judged view itself, its columns named as the statement names them. A
    //! fault of the statement itself (a typo, a missing column) is told as
    //! it would be when run.
    struct UseCheck {
      std::string screen_start;
      std::string screen;
      std::string screen_names;
      //! The screen's names are types written with a modifier, the
      //! statement holding no literal: an answer is told as such a type.
      bool screens_modified_types = false;
      std::string statement;
      std::function<std::string(const std::vector<std::uint32_t>& column_types)> define;
      std::string lock;
      std::string uses;
      size_t max_uses_bytes = 0;
      struct Judgement {
        std::optional<std::string> refusal;
        bool may_bound_temp_files = false;
        //! A statement run once the cursor's plan is made, which must then
        //! answer `looked` (what it answered in the judging's own snapshot),
        //! else the read asks. Without one, `uses` runs again and must
        //! answer as it did when judged.
        std::string look;
        std::string looked;
      };
      std::function<Judgement(std::string_view uses_answer)> judge;
      std::string run;
      //! `run` is the judged read itself (no EXPLAIN): its rows are fetched
      //! through a cursor, a round at a time. Once the cursor is declared
      //! (its plan made) and before a row is fetched, the judgement's look
      //! runs and must answer as it did when judged, else the read asks.
      bool through_cursor = false;
      //! `run` plans and runs the read in one statement (EXPLAIN ANALYZE),
      //! leaving no moment to look between: a read that passes asks all the
      //! same, saying why.
      bool plans_and_runs_at_once = false;
      //! Where nothing can be defined (a standby in recovery, a role without
      //! TEMP): when set, the read is judged from the server's own analysis
      //! of it, printed, rather than asking. In a read-only transaction the
      //! literals are screened as above; `print` has the server print each
      //! tree it analyses (a LOG message whose primary text is `message`,
      //! the tree its detail); the statement is prepared as
      //! kPrintedStatementName, which analyses it and locks what it reads;
      //! `read` reads the one tree printed and answers a refusal, or the
      //! objects it names and the walk over them (run as `uses` is and
      //! judged by `judge`). The read then runs `run`: through a cursor, whose
      //! declaration is prepared first (analysed again and printed, nothing
      //! planned) and must name the same objects before it runs and is
      //! planned, then the judgement's look; else (an EXPLAIN) it explains
      //! the prepared statement itself, described first so that an analysis
      //! the server made again since is printed, and must name the same
      //! objects, before anything plans it. An analysis printed while the
      //! declaration or the EXPLAIN runs (the server dropped the stored one
      //! meanwhile) makes the read ask before a row is read.
      struct Printed {
        std::string print;
        std::string stop;
        std::string message;
        struct Reading {
          std::optional<std::string> refusal;
          std::string objects;
          std::string uses;
          //! `uses`'s $1, $2, ... as text.
          std::vector<std::string> uses_parameters;
        };
        std::function<Reading(std::string_view tree)> read;
        std::string run;
      };
      std::optional<Printed> printed;
    };
    std::optional<UseCheck> use_check;
  };
  //! Runs one statement with `statement_timeout` set to the time-out and a
  //! watchdog that cancels it past the time-out; rows are read in single-row
  //! mode up to the byte cap (the rest cancelled). A time-out throws
  //! sql::QueryTimeout naming execute_sql_query; other failures ToolkitError
  //! with the server's text (never the password).
  sql::QueryResult get_query_result(const std::string& query, const QueryOptions& options);
  sql::QueryResult get_query_result(const std::string& query) { return get_query_result(query, QueryOptions{}); }
  //! The same with `params` bound to $1, $2, ... as text values: what comes
  //! from outside never becomes part of the statement.
  sql::QueryResult get_query_result(const std::string& query, const std::vector<std::string>& params,
                                    const QueryOptions& options);
  //! get_query_result, with the columns and rows handed to `sink` as they
  //! are read (no QueryResult is kept); the sink's refusal of a row stops
  //! the query as the byte cap does.
  void read_query(const std::string& query, const QueryOptions& options, sql::RowSink& sink);
  //! The first value of the first row, if any.
  std::optional<std::string> get_query_result_fetch_one(const std::string& query,
                                                        int64_t timeout_seconds = sql::kDefaultTimeoutSeconds);

  const std::string& database() const { return database_; }

  //! How many connections are kept for unasked reads, unused now: at most
  //! four, each closed once unused for 30 seconds (the server ends it after
  //! 60).
  static size_t kept_connections();
  //! Closes the connections kept for unasked reads.
  static void close_kept_connections();

  //! Further libpq connection keywords (sslmode and the like), each passed as
  //! its own keyword; the caller decides which names are allowed.
  void set_connection_options(std::vector<std::pair<std::string, std::string>> options) {
    connection_options_ = std::move(options);
  }

 private:
  sql::QueryResult run(const std::string& database, const std::string& query, const std::vector<std::string>& params,
                       const QueryOptions& options);
  void read(const std::string& database, const std::string& query, const std::vector<std::string>& params,
            const QueryOptions& options, sql::RowSink& sink);

  std::string host_, user_, password_, database_, port_;
  std::vector<std::pair<std::string, std::string>> connection_options_;
};

}  // namespace morvane::toolkit
