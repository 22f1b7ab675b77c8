// Which statements of the PostgreSQL tool run without asking when the call
// keeps `read_only`: a read-only session stops writes to tables, but not
// what a function does beside its result (large objects, signals to other
// sessions, dblink's own connections, advisory locks, file reads). So a
// statement runs unasked only when it is one read statement that calls
// nothing but functions known to have no side effect; everything else waits
// for the user's approval like any write. What the text cannot show (a view,
// an operator or a cast the database defines, calling any function) the
// read-only session alone still fences.
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::worker::tools {

//! Whether `query` may run under read_only without asking. It is read as
//! the server reads it: blanks, `--` and nested `/* */` comments, strings
//! ('...', E'...', U&'...', B'...', X'...', N'...', $tag$...$tag$) and
//! quoted identifiers ("..."), so that names inside them are not calls. It
//! passes only when all of these hold:
//! - at most 64 KiB long, parentheses at most 128 deep, every string,
//!   comment and quoted identifier closed, no parameter ($1), no backslash in
//!   a plain string (whose meaning would depend on the server's
//!   standard_conforming_strings), no character the server's lexer would
//!   not take;
//! - one statement (`;` only at the end), whose first word is SELECT, WITH,
//!   VALUES, TABLE, SHOW or EXPLAIN, with no INSERT, UPDATE, DELETE, MERGE,
//!   INTO, SHARE (a locking clause) anywhere;
//! - SHOW only of a setting on a table of harmless ones (no ALL, no
//!   connection string, command or file place);
//! - every catalog relation it names (a name that starts with pg_ and is no
//!   call, any name after information_schema.) on a table of the statistics,
//!   activity, lock and structure views an investigation reads: pg_authid,
//!   pg_shadow, pg_settings, pg_file_settings, pg_hba_file_rules,
//!   pg_user_mappings, pg_subscription, pg_largeobject and their kin ask;
//! - every name followed by `(` is either grammar (IN, EXISTS, OVER, FILTER,
//!   AS alias(columns), a `::` type's modifier, a WITH [RECURSIVE] name's
//!   columns, ...) or an unqualified function of the side-effect-free table
//!   (count, now, coalesce, lower, to_char, jsonb_build_object,
//!   pg_size_pretty, generate_series, ...). A schema-qualified name, a
//!   quoted name that is not written exactly as the table has it, or any
//!   other function asks.
bool is_known_read_query(std::string_view query);

//! The most bytes of a plan that plan_refusal reads.
inline constexpr std::size_t kMaxPlanBytes = 4 * 1024 * 1024;

//! What the server must plan before `query`, a known read, runs unasked:
//! the statement itself, or the one an EXPLAIN explains (EXPLAIN ANALYZE
//! runs it). None for SHOW, which names a setting and has no plan.
std::optional<std::string_view> planned_statement(std::string_view query);

//! Why the server's plan of a statement (the text of EXPLAIN (VERBOSE,
//! FORMAT JSON), which shows views and rules expanded) is no known read,
//! as words that follow "the server's plan ": it "reads" a catalog table
//! off the table of those the statistics, activity, lock and structure
//! views are made of (pg_authid only without its password column or whole
//! row), or it "calls" a function off the side-effect-free table and the
//! readers those views call. None when everything in it is on the tables;
//! a plan that cannot be read, or one larger than kMaxPlanBytes, is refused.
//! When it passes, `called` (if given) gets the names of the functions it
//! calls as the plan writes them: unqualified, found on the search path.
std::optional<std::string> plan_refusal(std::string_view plan_json, std::vector<std::string>* called = nullptr);

//! A statement whose parameter $1 is a text array of function names: it
//! answers a row when the database defines a function of one of those names
//! outside pg_catalog and the information schema, which a plan's
//! unqualified call may be (an overload for other argument types).
std::string same_named_functions_query();

}  // namespace morvane::worker::tools
