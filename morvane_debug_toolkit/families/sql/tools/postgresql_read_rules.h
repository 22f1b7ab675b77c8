// Which statements of the PostgreSQL tool run without asking when the call
// keeps `read_only`: a read-only session stops writes to tables, but not
// what a function does beside its result (large objects, signals to other
// sessions, dblink's own connections, advisory locks, file reads). So a
// statement runs unasked only when its text is one read statement that calls
// nothing but functions known to have no side effect, and then when the
// server's own record of what it uses (postgresql_uses.h) holds nothing of
// the database's own code; everything else waits for the user's approval
// like any write.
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
//!   AS alias(columns), a WITH [RECURSIVE] name's columns, ...), a type's
//!   modifier after `::` or CAST's AS for a type of the server's own that
//!   takes one (a grammar keyword such as varchar or numeric, or one of
//!   their names: timestamptz, bpchar, ...; any other type's modifier input
//!   function would run while the server analyses the statement), or an
//!   unqualified function of the side-effect-free table (count, now,
//!   coalesce, lower, to_char, jsonb_build_object, pg_size_pretty,
//!   generate_series, ...), also qualified with pg_catalog. A name qualified with any other schema, a quoted name that
//!   is not written exactly as the table has it, or any other function asks;
//! - TABLESAMPLE only with the built-in SYSTEM and BERNOULLI methods.
bool is_known_read_query(std::string_view query);

//! What the server must analyse before `query`, a known read, runs unasked:
//! the statement itself, or the one an EXPLAIN explains (EXPLAIN ANALYZE
//! runs it). None for SHOW, which names a setting and uses nothing.
std::optional<std::string_view> judged_statement(std::string_view query);

//! Whether `query` is an EXPLAIN that runs what it explains (ANALYZE, unless
//! a parenthesised list turns it off).
bool explain_runs_it(std::string_view query);

//! The names a statement writes, beside whether it holds a literal whose
//! type the server infers from where it stands or is told by a cast (a
//! quoted string of any form, or NULL), which it reads with that type's
//! input function while it analyses the statement.
struct LiteralNames {
  bool literals = false;
  //! A name, or a string, could not be read as the server reads it
  //! (Unicode escapes, or an escape that gives a character by its code),
  //! or the text could not be read at all.
  bool unreadable = false;
  //! Words lower-cased, quoted names as written, each once; also every
  //! word and quoted name inside a string that holds a parenthesis, which
  //! the server parses as a type with a modifier when it reads the string
  //! as a regtype (`'mytype(5)'::regtype`, a regtype column), a
  //! regprocedure or a regoperator.
  std::vector<std::string> names;
  //! Names written with a modifier where a type may stand (after `::`,
  //! CAST's AS, a column definition's name) that are no grammar keyword
  //! (`timestamptz(3)`, `"varchar"(10)`), as `names` has them: the server
  //! finds such a type through the search path and runs its modifier input
  //! function while it analyses the statement, so a type of the
  //! database's own of that name is screened as a literal's is.
  std::vector<std::string> searched_types;
};
LiteralNames names_beside_literals(std::string_view query);

//! Whether a function of the server's own (`schema` pg_catalog or
//! information_schema) may run in an unasked read: those of the
//! side-effect-free table, the readers the catalog views on the tables call
//! (the statistics readers but those that show a connection string), and the
//! built-in sampling methods.
bool server_function_is_known(std::string_view schema, std::string_view name);

//! Whether a relation of the server's own may be read unasked: named by the
//! statement or by a view of the database's own, only the catalog relations
//! and information schema views the text judge knows; reached through one of
//! the server's own views, also the catalog tables those views are made of
//! (pg_authid among them, whose password column those views leave out) and
//! the information schema's own relations.
bool catalog_relation_is_known(std::string_view schema, std::string_view name, bool through_server_view);

}  // namespace morvane::worker::tools
