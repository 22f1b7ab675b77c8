#include "families/sql/tools/postgresql_read_rules.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"

namespace morvane::worker::tools {

namespace postgresql_read_rules {

constexpr std::size_t kMaxJudgedBytes = 64 * 1024;
constexpr std::size_t kMaxParenDepth = 128;

// Functions of the server that compute a value and do nothing beside it: no
// write, lock, signal, connection, file or setting. Aggregates and window
// functions, times, text, numbers, arrays, JSON, sizes and catalogue
// look-ups. The names of types that take a modifier (`numeric(10, 2)`) are
// here too: written as calls they are casts.
constexpr std::string_view kSideEffectFreeFunctions[] = {
    // Aggregates and window functions.
    "count", "sum", "avg", "min", "max", "array_agg", "string_agg", "json_agg", "jsonb_agg", "json_object_agg",
    "jsonb_object_agg", "bool_and", "bool_or", "every", "bit_and", "bit_or", "stddev", "stddev_pop", "stddev_samp",
    "variance", "var_pop", "var_samp", "percentile_cont", "percentile_disc", "mode", "corr", "covar_pop",
    "covar_samp", "grouping", "row_number", "rank", "dense_rank", "percent_rank", "cume_dist", "ntile", "lag", "lead",
    "first_value", "last_value", "nth_value",
    // Times.
    "now", "current_timestamp", "current_time", "localtime", "localtimestamp", "clock_timestamp",
    "statement_timestamp", "transaction_timestamp", "timeofday", "date_trunc", "date_part", "date_bin", "extract",
    "age", "make_date", "make_time", "make_timestamp", "make_timestamptz", "make_interval", "to_timestamp", "to_date",
    "to_char", "to_number", "justify_days", "justify_hours", "justify_interval", "isfinite", "timezone",
    // Conditions.
    "coalesce", "nullif", "greatest", "least",
    // Text.
    "lower", "upper", "initcap", "length", "char_length", "character_length", "octet_length", "bit_length",
    "substring", "substr", "position", "strpos", "overlay", "trim", "btrim", "ltrim", "rtrim", "lpad", "rpad",
    "replace", "translate", "concat", "concat_ws", "left", "right", "reverse", "split_part", "starts_with", "format",
    "quote_ident", "quote_literal", "quote_nullable", "regexp_replace", "regexp_match", "regexp_matches",
    "regexp_split_to_array", "regexp_split_to_table", "regexp_count", "regexp_instr", "regexp_like", "regexp_substr",
    "string_to_array", "string_to_table", "array_to_string", "md5", "encode", "decode", "ascii", "chr", "to_hex",
    "to_tsvector", "to_tsquery", "plainto_tsquery", "phraseto_tsquery", "websearch_to_tsquery", "ts_rank",
    "ts_rank_cd", "ts_headline",
    // Numbers.
    "round", "abs", "ceil", "ceiling", "floor", "trunc", "mod", "power", "sqrt", "cbrt", "exp", "ln", "log", "log10",
    "sign", "div", "pi", "width_bucket",
    // Arrays and rows.
    "array_length", "array_upper", "array_lower", "array_dims", "array_ndims", "cardinality", "array_position",
    "array_positions", "array_append", "array_prepend", "array_cat", "array_remove", "array_replace", "unnest",
    "generate_series", "generate_subscripts",
    // JSON.
    "to_json", "to_jsonb", "row_to_json", "array_to_json", "json_build_object", "jsonb_build_object",
    "json_build_array", "jsonb_build_array", "json_object", "jsonb_object", "json_array_length", "jsonb_array_length",
    "json_each", "jsonb_each", "json_each_text", "jsonb_each_text", "json_extract_path", "jsonb_extract_path",
    "json_extract_path_text", "jsonb_extract_path_text", "json_object_keys", "jsonb_object_keys",
    "json_array_elements", "jsonb_array_elements", "json_array_elements_text", "jsonb_array_elements_text",
    "json_typeof", "jsonb_typeof", "jsonb_pretty", "json_strip_nulls", "jsonb_strip_nulls", "jsonb_set",
    "jsonb_insert", "jsonb_path_query", "jsonb_path_query_array", "jsonb_path_query_first", "jsonb_path_exists",
    "jsonb_path_match", "json_to_record", "jsonb_to_record", "json_to_recordset", "jsonb_to_recordset",
    // Sizes, the server and the catalogue.
    "pg_size_pretty", "pg_size_bytes", "pg_total_relation_size", "pg_relation_size", "pg_table_size",
    "pg_indexes_size", "pg_database_size", "pg_column_size", "version", "current_database", "current_schema",
    "current_schemas", "pg_backend_pid", "pg_postmaster_start_time", "pg_is_in_recovery",
    "pg_last_xact_replay_timestamp", "pg_current_wal_lsn", "pg_last_wal_receive_lsn", "pg_last_wal_replay_lsn",
    "pg_wal_lsn_diff", "pg_blocking_pids", "pg_typeof", "format_type", "to_regclass", "pg_get_viewdef",
    "pg_get_indexdef", "pg_get_constraintdef", "pg_get_triggerdef", "pg_get_expr", "pg_get_userbyid",
    "pg_table_is_visible", "obj_description", "col_description",
    // Types written with a modifier, and casts written as calls (`date(x)`).
    "numeric", "decimal", "dec", "varchar", "char", "character", "varying", "bit", "float", "time", "timestamp",
    "timestamptz", "interval", "date", "text"};


// The server's types written with a modifier (`varchar(10)`), whose
// modifier input function the server runs while it analyses the statement,
// before anything of it can be judged. Written as these grammar keywords
// (`numeric(10, 2)`, `timestamp(3)`, `character varying(5)`, `bit(8)`), a
// type is the server's own whatever the search path says.
constexpr std::string_view kKeywordTypes[] = {"bit",  "varying", "char",     "character", "nchar",
                                              "varchar", "dec",   "decimal", "numeric",   "float",
                                              "interval", "time", "timestamp"};
// The names of the server's own types that take a modifier. Written
// otherwise (`timestamptz(3)`, `"varchar"(10)`), a name is looked up
// through the search path, where a type of the database's own of that name
// may come first: such a statement is screened before it is analysed
// (LiteralNames::searched_types).
constexpr std::string_view kServerModifiedTypes[] = {"bpchar",    "varchar",     "time",     "timetz", "timestamp",
                                                     "timestamptz", "interval", "bit",      "varbit", "numeric"};

// Settings that SHOW may name unasked: sizes, limits, versions, encodings,
// times and switches an investigation reads. Connection strings
// (primary_conninfo), commands (archive_command), file places and ALL are
// not here and ask.
constexpr std::string_view kHarmlessSettings[] = {
    "server_version", "server_version_num", "server_encoding", "client_encoding", "timezone", "datestyle",
    "intervalstyle", "search_path", "max_connections", "superuser_reserved_connections", "shared_buffers",
    "work_mem", "maintenance_work_mem", "effective_cache_size", "temp_buffers", "wal_buffers", "statement_timeout",
    "lock_timeout", "idle_in_transaction_session_timeout", "idle_session_timeout", "deadlock_timeout",
    "default_transaction_isolation", "transaction_isolation", "default_transaction_read_only",
    "transaction_read_only", "max_wal_size", "min_wal_size", "wal_level", "wal_keep_size", "max_wal_senders",
    "max_replication_slots", "hot_standby", "hot_standby_feedback", "in_hot_standby", "synchronous_commit",
    "autovacuum", "autovacuum_max_workers", "autovacuum_naptime", "autovacuum_vacuum_threshold",
    "autovacuum_vacuum_scale_factor", "autovacuum_analyze_threshold", "autovacuum_analyze_scale_factor",
    "autovacuum_vacuum_cost_delay", "autovacuum_vacuum_cost_limit", "autovacuum_freeze_max_age",
    "vacuum_cost_delay", "vacuum_cost_limit", "log_min_duration_statement", "log_lock_waits",
    "random_page_cost", "seq_page_cost", "effective_io_concurrency", "max_worker_processes",
    "max_parallel_workers", "max_parallel_workers_per_gather", "max_parallel_maintenance_workers",
    "checkpoint_timeout", "checkpoint_completion_target", "max_locks_per_transaction",
    "max_pred_locks_per_transaction", "max_prepared_transactions", "track_activities", "track_counts",
    "track_io_timing", "track_functions", "block_size", "wal_block_size", "segment_size", "wal_segment_size",
    "lc_collate", "lc_ctype", "lc_messages", "lc_monetary", "lc_numeric", "lc_time", "integer_datetimes",
    "standard_conforming_strings", "jit", "huge_pages", "default_statistics_target", "data_checksums",
    "shared_preload_libraries", "archive_mode", "old_snapshot_threshold", "enable_seqscan",
    "enable_indexscan", "enable_bitmapscan", "enable_hashjoin", "enable_mergejoin", "enable_nestloop",
    "default_toast_compression", "max_stack_depth", "max_files_per_process", "port", "listen_addresses",
    "application_name", "is_superuser", "session_authorization"};

// SHOW's words that name a setting in two words.
constexpr std::pair<std::string_view, std::string_view> kTwoWordSettings[] = {
    {"time", "zone"}, {"transaction", "isolation"}, {"session", "authorization"}};

// Catalog relations a statement may name unasked: the statistics, activity
// and lock views and the catalogs of tables, indexes and types. Those that
// hold passwords, connection strings, server files or large objects
// (pg_authid, pg_shadow, pg_user_mappings, pg_subscription,
// pg_file_settings, pg_hba_file_rules, pg_largeobject, pg_settings...) are
// not here and ask.
constexpr std::string_view kCatalogRelations[] = {
    "pg_stat_activity", "pg_locks", "pg_stat_database", "pg_stat_database_conflicts", "pg_stat_all_tables",
    "pg_stat_user_tables", "pg_stat_sys_tables", "pg_stat_all_indexes", "pg_stat_user_indexes",
    "pg_stat_sys_indexes", "pg_statio_all_tables", "pg_statio_user_tables", "pg_statio_all_indexes",
    "pg_statio_user_indexes", "pg_statio_all_sequences", "pg_statio_user_sequences", "pg_stat_user_functions",
    "pg_stat_bgwriter", "pg_stat_wal", "pg_stat_archiver", "pg_stat_replication", "pg_stat_replication_slots",
    "pg_replication_slots", "pg_stat_progress_vacuum", "pg_stat_progress_analyze",
    "pg_stat_progress_create_index", "pg_stat_progress_cluster", "pg_stat_progress_basebackup",
    "pg_stat_progress_copy", "pg_stat_slru", "pg_stat_statements", "pg_prepared_xacts", "pg_class",
    "pg_namespace", "pg_index", "pg_indexes", "pg_tables", "pg_views", "pg_matviews", "pg_sequences",
    "pg_attribute", "pg_type", "pg_constraint", "pg_database", "pg_tablespace", "pg_inherits", "pg_am",
    "pg_extension", "pg_stats", "pg_stat_io", "pg_trigger", "pg_partitioned_table"};

// The information schema's views a statement may name unasked: tables and
// their columns, not the user mappings' options and the like.
constexpr std::string_view kInformationSchemaViews[] = {
    "tables", "columns", "schemata", "views", "table_constraints", "key_column_usage", "referential_constraints",
    "constraint_column_usage", "check_constraints", "sequences", "triggers"};

// Reserved words of the grammar (never a function's name when unquoted)
// that are followed by a parenthesis: subqueries, lists, casts, and the
// keywords that take their operands in parentheses.
constexpr std::string_view kGrammarWords[] = {
    "all",  "and",  "any",  "array",     "as",         "between", "case",  "cast",   "distinct", "else",
    "except", "exists", "for", "from",   "group",      "having",  "in",    "intersect", "lateral", "limit",
    "not",  "offset", "on", "only",      "or",         "row",     "select", "some",  "symmetric", "asymmetric",
    "then", "to",   "union", "using",    "values",     "when",    "where"};

// Words that may also name a function: grammar only right after the word
// that introduces them (`count(*) FILTER (`, `ORDER BY (`, `FETCH FIRST (`).
struct ContextualWord {
  std::string_view word;
  std::string_view after[7];  // ")" for a closing parenthesis
};
constexpr ContextualWord kContextualGrammarWords[] = {
    {"filter", {")"}},
    {"over", {")"}},
    {"by", {"group", "order", "partition"}},
    {"first", {"fetch"}},
    {"next", {"fetch"}},
    {"zone", {"time"}},
    {"sets", {"grouping"}},
    {"rollup", {"by"}},
    {"cube", {"by"}},
    {"materialized", {"as", "not"}},
    {"join", {"inner", "left", "right", "full", "outer", "cross", "natural"}},
    // TABLESAMPLE's built-in methods and its seed.
    {"system", {"tablesample"}},
    {"bernoulli", {"tablesample"}},
    {"repeatable", {")"}},
};

// Statements that only read.
constexpr std::string_view kReadStatements[] = {"select", "with", "values", "table", "show", "explain"};

// The words a parenthesised subquery starts with.
constexpr std::string_view kSubqueryStarts[] = {"select", "with", "values", "table"};

// Words that make a statement write or lock, wherever they stand: a
// data-modifying WITH, SELECT INTO (a new table), a locking clause.
constexpr std::string_view kWriteWords[] = {"insert", "update", "delete", "merge", "into", "share"};

template <typename List>
bool listed(const List& list, std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

enum class Kind { word, quoted_word, literal, open, close, comma, dot, semicolon, cast, other };

// The text of a literal token that is a quoted string (of any form), whose
// type the server infers from where it stands; a number's is empty.
constexpr const char kStringLiteral[] = "'";

struct Token {
  Kind kind;
  std::string text;  // words: lower-cased; quoted words: as written inside the quotes
  std::size_t at = 0;  // where it starts in the text
  // A quoted string's value as the server reads it, its escapes decoded;
  // unreadable where one could not be (a surrogate pair's half).
  std::string content = {};
  bool content_unreadable = false;
};

// Appends code point `code` as UTF-8; false for one no character has.
bool append_utf8(std::uint32_t code, std::string& out) {
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return true;
}

// Reads up to `most` digits of base `base` from `raw` at `at` (moved past
// them) into `value`; false when there are fewer than `least`.
bool read_digits(std::string_view raw, std::size_t& at, int base, std::size_t least, std::size_t most,
                 std::uint32_t& value) {
  value = 0;
  std::size_t count = 0;
  while (count < most && at < raw.size()) {
    const char c = static_cast<char>(raw[at] | 0x20);
    const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : base;
    if (digit >= base) break;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
    ++at;
    ++count;
  }
  return count >= least;
}

// The value of the quoted string `raw` (as written, with its prefix and
// quotes) into `token`: '' is a quote; E'...' decodes \b \f \n \r \t,
// octal, \x, \u and \U escapes and takes any other escaped character as
// itself; U&'...' decodes \XXXX, \+XXXXXX and \\ (a UESCAPE after it is
// the caller's to refuse).
void read_string_content(std::string_view raw, Token& token) {
  if (!raw.empty() && raw.front() == '$') {
    const std::size_t tag = raw.find('$', 1) + 1;
    token.content = std::string(raw.substr(tag, raw.size() - 2 * tag));
    return;
  }
  const std::size_t open = raw.find('\'');
  const char prefix = open > 0 ? static_cast<char>(raw.front() | 0x20) : '\0';
  const std::string_view body = raw.substr(open + 1, raw.size() - open - 2);
  std::string value;
  for (std::size_t at = 0; at < body.size();) {
    const char c = body[at++];
    if (c == '\'') {
      value += '\'';
      ++at;  // '' is one quote
      continue;
    }
    if (c != '\\' || (prefix != 'e' && prefix != 'u') || at >= body.size()) {
      value += c;
      continue;
    }
    std::uint32_t code = 0;
    bool decoded = true;
    const char escaped = body[at];
    if (prefix == 'u') {
      if (escaped == '\\') {
        value += '\\';
        ++at;
        continue;
      }
      const bool six = escaped == '+';
      if (six) ++at;
      decoded = read_digits(body, at, 16, six ? 6 : 4, six ? 6 : 4, code) && append_utf8(code, value);
    } else if (escaped >= '0' && escaped <= '7') {
      decoded = read_digits(body, at, 8, 1, 3, code);
      value += static_cast<char>(code & 0xFF);
    } else if (escaped == 'x' && at + 1 < body.size()) {
      ++at;
      decoded = read_digits(body, at, 16, 1, 2, code);
      value += static_cast<char>(code);
    } else if (escaped == 'u' || escaped == 'U') {
      ++at;
      const std::size_t digits = escaped == 'u' ? 4 : 8;
      decoded = read_digits(body, at, 16, digits, digits, code) && append_utf8(code, value);
    } else {
      value += std::string_view("bfnrt").find(escaped) != std::string_view::npos ? ' ' : escaped;
      ++at;
    }
    if (!decoded) {
      token.content_unreadable = true;
      return;
    }
  }
  token.content = std::move(value);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_operator_char(char c) { return std::string_view("~!@#^&|`?+-*/%<>=").find(c) != std::string_view::npos; }

// The server's lexer, as far as telling calls apart needs: the tokens of
// `sql`, or nullopt when a part of it cannot be read with certainty.
class Lexer {
 public:

  explicit Lexer(std::string_view sql) : sql_(sql) {}

  std::optional<std::vector<Token>> tokens() {
    std::vector<Token> out;
    while (at_ < sql_.size()) {
      const std::size_t count = out.size();
      const std::size_t start = at_;
      if (!next(out)) return std::nullopt;
      if (out.size() > count) {
        out.back().at = start;
        if (out.back().kind == Kind::literal && out.back().text == kStringLiteral) {
          read_string_content(sql_.substr(start, at_ - start), out.back());
        }
      }
    }
    return out;
  }

 private:
  bool next(std::vector<Token>& out) {
    {
      const char c = sql_[at_];
      if (is_blank(c)) {
        ++at_;
      } else if (starts("--")) {
        const auto end = sql_.find('\n', at_);
        at_ = end == std::string_view::npos ? sql_.size() : end + 1;
      } else if (starts("/*")) {
        if (!skip_block_comment()) return false;
      } else if (c == '\'') {
        if (!skip_string(Backslash::refused)) return false;
        out.push_back({Kind::literal, kStringLiteral});
      } else if (c == '"') {
        auto name = quoted_name();
        if (!name) return false;
        out.push_back({Kind::quoted_word, std::move(*name)});
      } else if (c == '$') {
        // A parameter ($1) has no value here; anything else must be a
        // dollar-quoted string.
        if (!skip_dollar_string()) return false;
        out.push_back({Kind::literal, kStringLiteral});
      } else if (is_ident_start(c)) {
        if (!word(out)) return false;
      } else if (is_digit(c) || (c == '.' && at_ + 1 < sql_.size() && is_digit(sql_[at_ + 1]))) {
        number();
        out.push_back({Kind::literal, {}});
      } else if (c == '(' || c == ')' || c == ',' || c == ';' || c == '.') {
        out.push_back({c == '(' ? Kind::open : c == ')' ? Kind::close : c == ',' ? Kind::comma
                                                         : c == ';'  ? Kind::semicolon
                                                                     : Kind::dot,
                       {}});
        ++at_;
      } else if (starts("::")) {
        out.push_back({Kind::cast, {}});
        at_ += 2;
      } else if (c == ':' || c == '[' || c == ']') {
        out.push_back({Kind::other, std::string(1, c)});
        ++at_;
      } else if (is_operator_char(c)) {
        // An operator ends where a comment begins.
        const std::size_t start = at_;
        while (at_ < sql_.size() && is_operator_char(sql_[at_]) && !starts("--") && !starts("/*")) ++at_;
        out.push_back({Kind::other, std::string(sql_.substr(start, at_ - start))});
      } else {
        return false;  // a backslash, a brace, a control character...
      }
    }
    return true;
  }

  bool starts(std::string_view text) const { return sql_.substr(at_, text.size()) == text; }

  // Block comments nest, as the server reads them.
  bool skip_block_comment() {
    int depth = 0;
    do {
      if (at_ + 1 >= sql_.size()) return false;
      if (starts("/*")) {
        ++depth;
        at_ += 2;
      } else if (starts("*/")) {
        --depth;
        at_ += 2;
      } else {
        ++at_;
      }
    } while (depth > 0);
    return true;
  }

  // What a backslash is inside a string: it takes the next character
  // (E'...'), it is a character (U&'...', which the server refuses outright
  // when standard_conforming_strings is off), or it is refused (a plain
  // string, which would end elsewhere with standard_conforming_strings off).
  enum class Backslash { escapes, character, refused };

  // A string from its opening quote: '' is a quote inside it.
  bool skip_string(Backslash backslash) {
    ++at_;
    while (at_ < sql_.size()) {
      const char c = sql_[at_];
      if (c == '\\' && backslash != Backslash::character) {
        if (backslash == Backslash::refused) return false;
        at_ += 2;
      } else if (c == '\'') {
        if (at_ + 1 < sql_.size() && sql_[at_ + 1] == '\'') {
          at_ += 2;
        } else {
          ++at_;
          return true;
        }
      } else {
        ++at_;
      }
    }
    return false;
  }

  std::optional<std::string> quoted_name() {
    ++at_;
    std::string name;
    while (at_ < sql_.size()) {
      if (sql_[at_] == '"') {
        if (at_ + 1 < sql_.size() && sql_[at_ + 1] == '"') {
          name += '"';
          at_ += 2;
          continue;
        }
        ++at_;
        if (name.empty()) return std::nullopt;
        return name;
      }
      name += sql_[at_++];
    }
    return std::nullopt;
  }

  // $tag$ ... $tag$, the tag empty or a name without `$`.
  bool skip_dollar_string() {
    std::size_t end = at_ + 1;
    if (end < sql_.size() && is_ident_start(sql_[end])) {
      while (end < sql_.size() && is_ident_char(sql_[end]) && sql_[end] != '$') ++end;
    }
    if (end >= sql_.size() || sql_[end] != '$') return false;
    const std::string_view delimiter = sql_.substr(at_, end - at_ + 1);
    const auto close = sql_.find(delimiter, end + 1);
    if (close == std::string_view::npos) return false;
    at_ = close + delimiter.size();
    return true;
  }

  // A name, or the prefix of a string or quoted name written right after it:
  // E'...', B'...', X'...', N'...', U&'...', U&"...".
  bool word(std::vector<Token>& out) {
    const std::size_t start = at_;
    while (at_ < sql_.size() && is_ident_char(sql_[at_])) ++at_;
    std::string text = ascii_lower(sql_.substr(start, at_ - start));
    const bool quote_follows = at_ < sql_.size() && sql_[at_] == '\'';
    if (quote_follows && text == "e") {
      if (!skip_string(Backslash::escapes)) return false;
      out.push_back({Kind::literal, kStringLiteral});
      return true;
    }
    if (quote_follows && (text == "b" || text == "x" || text == "n")) {
      if (!skip_string(Backslash::refused)) return false;
      out.push_back({Kind::literal, kStringLiteral});
      return true;
    }
    if (text == "u" && starts("&'")) {
      ++at_;
      if (!skip_string(Backslash::character)) return false;
      out.push_back({Kind::literal, kStringLiteral});
      return true;
    }
    if (text == "u" && starts("&\"")) {
      ++at_;
      // Escapes in the name are not decoded: it matches no listed function.
      auto name = quoted_name();
      if (!name) return false;
      out.push_back({Kind::quoted_word, "U&" + *name});
      return true;
    }
    out.push_back({Kind::word, std::move(text)});
    return true;
  }

  // Digits, a decimal point and an exponent; what follows is the next token.
  void number() {
    while (at_ < sql_.size() && (is_digit(sql_[at_]) || sql_[at_] == '.')) {
      if (sql_[at_] == '.' && at_ + 1 < sql_.size() && sql_[at_ + 1] == '.') break;
      ++at_;
    }
    if (at_ < sql_.size() && (sql_[at_] == 'e' || sql_[at_] == 'E')) {
      std::size_t after = at_ + 1;
      if (after < sql_.size() && (sql_[after] == '+' || sql_[after] == '-')) ++after;
      if (after < sql_.size() && is_digit(sql_[after])) {
        at_ = after;
        while (at_ < sql_.size() && is_digit(sql_[at_])) ++at_;
      }
    }
  }

  std::string_view sql_;
  std::size_t at_ = 0;
};


// What the server's own views on the tables call beside the side-effect-free
// table, the built-in sampling methods of TABLESAMPLE and the built-in text
// search templates.
constexpr std::string_view kServerViewFunctions[] = {
    "pg_lock_status", "pg_has_role", "has_table_privilege", "has_any_column_privilege", "has_column_privilege",
    "has_schema_privilege", "has_database_privilege", "has_sequence_privilege", "has_tablespace_privilege",
    "pg_is_other_temp_schema", "pg_my_temp_schema", "pg_get_replication_slots", "pg_prepared_xact",
    "pg_relation_is_updatable", "pg_column_is_updatable", "pg_tablespace_location", "pg_encoding_to_char",
    "pg_char_to_encoding", "array_to_string", "pg_get_partkeydef", "pg_get_statisticsobjdef",
    "pg_sequence_last_value", "pg_indexam_progress_phasename", "row_security_active", "system", "bernoulli",
    // The built-in snowball text search template's, which the built-in
    // configurations (english, french, ...) reach through their
    // dictionaries.
    "dsnowball_init", "dsnowball_lexize"};
// Prefixes of such functions: the statistics readers.
constexpr std::string_view kServerViewFunctionPrefixes[] = {"pg_stat_get_"};
// ...except those that show a connection string.
constexpr std::string_view kServerViewFunctionsRefused[] = {"pg_stat_get_wal_receiver", "pg_stat_get_subscription"};
// The information schema's own helpers, called by its views.
constexpr std::string_view kInformationSchemaFunctions[] = {
    "_pg_truetypid", "_pg_truetypmod", "_pg_char_max_length", "_pg_char_octet_length", "_pg_numeric_precision",
    "_pg_numeric_precision_radix", "_pg_numeric_scale", "_pg_datetime_precision", "_pg_interval_type",
    "_pg_expandarray", "_pg_index_position"};

// The catalog tables the server's own views on the tables are made of.
// pg_authid only so: those views leave its password column out.
constexpr std::string_view kServerViewCatalogTables[] = {
    "pg_class", "pg_namespace", "pg_index", "pg_attribute", "pg_type", "pg_constraint", "pg_database",
    "pg_tablespace", "pg_inherits", "pg_am", "pg_extension", "pg_trigger", "pg_partitioned_table", "pg_sequence",
    "pg_statistic", "pg_statistic_ext", "pg_collation", "pg_attrdef", "pg_depend", "pg_description", "pg_proc",
    "pg_authid"};

bool server_function_allowed(std::string_view schema, std::string_view name) {
  if (schema == "information_schema") return listed(kInformationSchemaFunctions, name);
  if (schema != "pg_catalog") return false;
  if (listed(kServerViewFunctionsRefused, name)) return false;
  if (listed(kSideEffectFreeFunctions, name) || listed(kServerViewFunctions, name)) return true;
  return std::any_of(std::begin(kServerViewFunctionPrefixes), std::end(kServerViewFunctionPrefixes),
                     [&](std::string_view prefix) { return name.rfind(prefix, 0) == 0; });
}

// Whether a name that may be a table's or an alias's stands at tokens[index]:
// `FROM a JOIN (`, `FROM (...) s JOIN (`.
bool ends_from_item(const std::vector<Token>& tokens, std::size_t index);

// Whether `name`, written with a modifier, may be one of the server's own
// types that take one: a grammar keyword, or a name of such a type (found
// through the search path, and screened).
bool takes_server_modifier(const Token& name) {
  return (name.kind == Kind::word && listed(kKeywordTypes, name.text)) || listed(kServerModifiedTypes, name.text);
}

// Whether tokens[index] stands directly inside CAST's parentheses.
bool inside_cast(const std::vector<Token>& tokens, std::size_t index) {
  std::size_t depth = 0;
  for (std::size_t at = index; at-- > 0;) {
    if (tokens[at].kind == Kind::close) {
      ++depth;
    } else if (tokens[at].kind == Kind::open) {
      if (depth == 0) return at > 0 && tokens[at - 1].kind == Kind::word && tokens[at - 1].text == "cast";
      --depth;
    }
  }
  return false;
}

// Whether the name at tokens[index], followed by `(`, is no call of a
// function outside the table.
bool parenthesis_is_allowed(const std::vector<Token>& tokens, std::size_t index) {
  const Token& name = tokens[index];
  const Token* before = index > 0 ? &tokens[index - 1] : nullptr;
  const std::string_view before_word =
      before == nullptr ? std::string_view() : before->kind == Kind::close ? ")"
                                           : before->kind == Kind::word ? std::string_view(before->text)
                                                                         : std::string_view();
  if (before != nullptr) {
    // schema.function(...): only the server's own schema, for a function
    // of the side-effect-free table; any other qualified name asks.
    if (before->kind == Kind::dot) {
      const Token* schema = index >= 2 ? &tokens[index - 2] : nullptr;
      const bool server_schema = schema != nullptr &&
                                 (schema->kind == Kind::word || schema->kind == Kind::quoted_word) &&
                                 schema->text == "pg_catalog";
      return server_schema &&
             (listed(kSideEffectFreeFunctions, name.text) || listed(kServerModifiedTypes, name.text));
    }
    // A type's modifier after `::` and CAST's AS (`AS numeric(10, 2)`):
    // only a type of the server's own that takes one, since the server runs
    // the type's modifier input function while it analyses the statement.
    // After any other AS, an alias's column list (`AS g(n)`); a WITH
    // query's columns.
    if (before->kind == Kind::cast) return takes_server_modifier(name);
    if (before_word == "as") return !inside_cast(tokens, index - 1) || takes_server_modifier(name);
    if (before_word == "with" || before_word == "recursive") return true;
  }
  if (name.kind == Kind::word) {
    if (listed(kGrammarWords, name.text)) return true;
    if (name.text == "explain") return index == 0;
    for (const auto& contextual : kContextualGrammarWords) {
      if (contextual.word != name.text) continue;
      if (!before_word.empty() && listed(contextual.after, before_word)) return true;
      // `FROM a JOIN (SELECT ...)`: a bare JOIN after a from-item is the
      // keyword only before a subquery; before anything else `join(` may be
      // a function of that name, and asks.
      if (name.text == "join" && index > 0 && ends_from_item(tokens, index - 1) && index + 2 < tokens.size() &&
          tokens[index + 2].kind == Kind::word && listed(kSubqueryStarts, tokens[index + 2].text)) {
        return true;
      }
    }
  }
  // A quoted name is the function of exactly that name.
  return listed(kSideEffectFreeFunctions, name.text);
}

bool ends_from_item(const std::vector<Token>& tokens, std::size_t index) {
  const Token& token = tokens[index];
  if (token.kind == Kind::close || token.kind == Kind::quoted_word) return true;
  return token.kind == Kind::word && !listed(kGrammarWords, token.text) && !listed(kReadStatements, token.text);
}

// EXPLAIN's options (a parenthesised list, or ANALYZE and VERBOSE): the
// index of the statement explained, which must itself be a read, since
// ANALYZE runs it. nullopt when the options do not close.
std::optional<std::size_t> explained_statement(const std::vector<Token>& tokens) {
  std::size_t index = 1;
  if (index < tokens.size() && tokens[index].kind == Kind::open) {
    while (index < tokens.size() && tokens[index].kind != Kind::close) ++index;
    if (index >= tokens.size()) return std::nullopt;
    return index + 1;
  }
  while (index < tokens.size() && tokens[index].kind == Kind::word &&
         (tokens[index].text == "analyze" || tokens[index].text == "analyse" || tokens[index].text == "verbose")) {
    ++index;
  }
  return index;
}


// SHOW NAME for a setting on the harmless table, nothing after it.
bool show_is_harmless(const std::vector<Token>& tokens) {
  if (tokens.size() == 3 && tokens[1].kind == Kind::word && tokens[2].kind == Kind::word) {
    for (const auto& [first, second] : kTwoWordSettings) {
      if (tokens[1].text == first && tokens[2].text == second) return true;
    }
    return false;
  }
  return tokens.size() == 2 && tokens[1].kind == Kind::word && listed(kHarmlessSettings, tokens[1].text);
}

// Whether every catalog relation the statement names is on the tables: a
// name that starts with pg_ and is no call, and any name after
// information_schema. A quoted name is compared as written.
bool catalog_names_allowed(const std::vector<Token>& tokens) {
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const Token& token = tokens[index];
    if (token.kind != Kind::word && token.kind != Kind::quoted_word) continue;
    const bool called = index + 1 < tokens.size() && tokens[index + 1].kind == Kind::open;
    if (called) continue;
    const bool after_information_schema = index >= 2 && tokens[index - 1].kind == Kind::dot &&
                                          ascii_lower(tokens[index - 2].text) == "information_schema";
    if (after_information_schema) {
      if (!listed(kInformationSchemaViews, token.text)) return false;
      continue;
    }
    if (ascii_lower(token.text).rfind("pg_", 0) == 0 && token.text != "pg_catalog" &&
        !listed(kCatalogRelations, token.text)) {
      return false;
    }
  }
  return true;
}

bool judge(std::string_view query) {
  if (query.size() > kMaxJudgedBytes) return false;
  auto lexed = Lexer(query).tokens();
  if (!lexed) return false;
  std::vector<Token>& tokens = *lexed;
  // One statement: `;` only at the end.
  const auto semicolon =
      std::find_if(tokens.begin(), tokens.end(), [](const Token& token) { return token.kind == Kind::semicolon; });
  if (std::any_of(semicolon, tokens.end(), [](const Token& token) { return token.kind != Kind::semicolon; })) {
    return false;
  }
  tokens.erase(semicolon, tokens.end());
  if (tokens.empty() || tokens.front().kind != Kind::word || !listed(kReadStatements, tokens.front().text)) {
    return false;
  }
  if (tokens.front().text == "show") return show_is_harmless(tokens);
  if (!catalog_names_allowed(tokens)) return false;
  if (tokens.front().text == "explain") {
    const auto explained = explained_statement(tokens);
    if (!explained || *explained >= tokens.size() || tokens[*explained].kind != Kind::word) return false;
    const std::string& word = tokens[*explained].text;
    if (word != "select" && word != "with" && word != "values" && word != "table") return false;
  }
  std::size_t depth = 0;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const Token& token = tokens[index];
    if (token.kind == Kind::open) {
      if (++depth > kMaxParenDepth) return false;
      continue;
    }
    if (token.kind == Kind::close) {
      if (depth == 0) return false;
      --depth;
      continue;
    }
    if (token.kind == Kind::word && listed(kWriteWords, token.text)) return false;
    const bool is_name = token.kind == Kind::word || token.kind == Kind::quoted_word;
    if (is_name && index + 1 < tokens.size() && tokens[index + 1].kind == Kind::open &&
        !parenthesis_is_allowed(tokens, index)) {
      return false;
    }
  }
  return depth == 0;
}

}  // namespace postgresql_read_rules

bool is_known_read_query(std::string_view query) { return postgresql_read_rules::judge(query); }

std::optional<std::string_view> judged_statement(std::string_view query) {
  using namespace postgresql_read_rules;
  auto lexed = Lexer(query).tokens();
  if (!lexed || lexed->empty() || lexed->front().kind != Kind::word) return query;
  const std::vector<Token>& tokens = *lexed;
  if (tokens.front().text == "show") return std::nullopt;
  if (tokens.front().text != "explain") return query;
  const auto explained = explained_statement(tokens);
  if (!explained || *explained >= tokens.size()) return query;
  return query.substr(tokens[*explained].at);
}

bool explain_runs_it(std::string_view query) {
  using namespace postgresql_read_rules;
  auto lexed = Lexer(query).tokens();
  if (!lexed) return true;
  const std::vector<Token>& tokens = *lexed;
  if (tokens.empty() || tokens.front().kind != Kind::word || tokens.front().text != "explain") return false;
  const auto explained = explained_statement(tokens);
  const std::size_t end = explained ? std::min(*explained, tokens.size()) : tokens.size();
  for (std::size_t index = 1; index < end; ++index) {
    const Token& token = tokens[index];
    if (token.kind != Kind::word || (token.text != "analyze" && token.text != "analyse")) continue;
    // In a parenthesised list, an option may be turned off by its value;
    // any other value, a number included, runs it.
    const bool listed_option = tokens[index - 1].kind == Kind::open || tokens[index - 1].kind == Kind::comma;
    const Token* value = index + 1 < end ? &tokens[index + 1] : nullptr;
    const bool turned_off = listed_option && value != nullptr && value->kind == Kind::word &&
                            (value->text == "false" || value->text == "off" || value->text == "no");
    if (!turned_off) return true;
  }
  return false;
}

namespace postgresql_read_rules {

// Whether the name at tokens[index] may be a type written with a modifier
// whose name the server looks up through the search path: followed by `(`,
// not qualified, no grammar keyword, and where a type stands: after `::`,
// after CAST's AS, or after a name (a column definition, `AS x(a t(3))`).
bool may_be_searched_type(const std::vector<Token>& tokens, std::size_t index) {
  const Token& name = tokens[index];
  if (name.kind != Kind::word && name.kind != Kind::quoted_word) return false;
  if (index + 1 >= tokens.size() || tokens[index + 1].kind != Kind::open || index == 0) return false;
  if (name.kind == Kind::word && (listed(kKeywordTypes, name.text) || listed(kGrammarWords, name.text))) {
    return false;
  }
  const Token& before = tokens[index - 1];
  if (before.kind == Kind::cast || before.kind == Kind::quoted_word) return true;
  if (before.kind != Kind::word) return false;
  if (before.text == "as") return inside_cast(tokens, index - 1);
  const bool grammar = listed(kGrammarWords, before.text) || listed(kReadStatements, before.text) ||
                       std::any_of(std::begin(kContextualGrammarWords), std::end(kContextualGrammarWords),
                                   [&](const ContextualWord& word) { return word.word == before.text; });
  return !grammar;
}

// Every word and quoted name in a string's value, as the server's lexer
// would read them were the value parsed as a name: a superset of the
// names it may hold.
void names_in_string(std::string_view value, LiteralNames& found) {
  auto add = [&](std::string name) {
    if (std::find(found.names.begin(), found.names.end(), name) == found.names.end()) {
      found.names.push_back(std::move(name));
    }
  };
  for (std::size_t at = 0; at < value.size();) {
    if (is_ident_start(value[at])) {
      const std::size_t start = at;
      while (at < value.size() && is_ident_char(value[at])) ++at;
      const std::string word = ascii_lower(value.substr(start, at - start));
      // U&"..." names a character by its code.
      if (word == "u" && value.substr(at, 2) == "&\"") found.unreadable = true;
      add(word);
    } else if (value[at] == '"') {
      std::string name;
      for (++at; at < value.size(); ++at) {
        if (value[at] != '"') {
          name += value[at];
        } else if (at + 1 < value.size() && value[at + 1] == '"') {
          name += '"';
          ++at;
        } else {
          ++at;
          break;
        }
      }
      if (!name.empty()) add(std::move(name));
    } else {
      ++at;
    }
  }
}

}  // namespace postgresql_read_rules

LiteralNames names_beside_literals(std::string_view query) {
  using namespace postgresql_read_rules;
  LiteralNames found;
  auto lexed = Lexer(query).tokens();
  if (!lexed) {
    found.literals = true;
    found.unreadable = true;
    return found;
  }
  const std::vector<Token>& tokens = *lexed;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const Token& token = tokens[index];
    if (may_be_searched_type(tokens, index) &&
        std::find(found.searched_types.begin(), found.searched_types.end(), token.text) ==
            found.searched_types.end()) {
      found.searched_types.push_back(token.text);
    }
    if (token.kind == Kind::literal && token.text == kStringLiteral) {
      found.literals = true;
      // A string read as a type's or a function's name (regtype,
      // regprocedure, regoperator) is parsed as one, a modifier's input
      // function run: every name in a string that holds a parenthesis is
      // screened too. A quoted name's UESCAPE may hide any character.
      if (token.content_unreadable) found.unreadable = true;
      if (token.content.find('(') != std::string::npos) names_in_string(token.content, found);
    }
    if (token.kind == Kind::word && token.text == "uescape") found.unreadable = true;
    if (token.kind == Kind::word && token.text == "null") found.literals = true;
    if (token.kind != Kind::word && token.kind != Kind::quoted_word) continue;
    // A name with Unicode escapes is kept as written, which is not the
    // name the server reads.
    if (token.kind == Kind::quoted_word && token.text.rfind("U&", 0) == 0) found.unreadable = true;
    if (std::find(found.names.begin(), found.names.end(), token.text) == found.names.end()) {
      found.names.push_back(token.text);
    }
  }
  return found;
}

bool server_function_is_known(std::string_view schema, std::string_view name) {
  return postgresql_read_rules::server_function_allowed(schema, name);
}

bool catalog_relation_is_known(std::string_view schema, std::string_view name, bool through_server_view) {
  using namespace postgresql_read_rules;
  if (schema == "information_schema") return through_server_view || listed(kInformationSchemaViews, name);
  if (schema != "pg_catalog") return false;
  return listed(kCatalogRelations, name) || (through_server_view && listed(kServerViewCatalogTables, name));
}

}  // namespace morvane::worker::tools
