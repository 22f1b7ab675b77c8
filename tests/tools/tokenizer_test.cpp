// The cl100k_base encoder against ids produced by the npm package tiktoken
// (tokenizer_golden.json, written by tokenizer_golden.mjs) and by the npm
// package gpt-tokenizer (the mixed 10 MB text), plus what the
// golden file cannot hold: ill-formed UTF-8, merge order on a small table,
// very long runs and concurrent use.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/tokenizer_corpus.h"
#include "common/regex.h"
#include "common/utf8.h"
#include "worker/tokenizer/byte_pair.h"
#include "worker/tokenizer/pre_tokenizer.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker {
namespace tokenizer_test {
namespace {

using tokenizer_detail::RankTable;

const nlohmann::json& golden() {
  static const nlohmann::json data = [] {
    std::ifstream file(MORVANE_TOKENIZER_GOLDEN);
    if (!file) throw std::runtime_error("cannot read " MORVANE_TOKENIZER_GOLDEN);
    return nlohmann::json::parse(file);
  }();
  return data;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int index = 0; index < length; ++index) {
    text.push_back(hex[digest[index] >> 4]);
    text.push_back(hex[digest[index] & 0xF]);
  }
  return text;
}

// SHA-256 of the ids as little-endian uint32s, as the golden file stores it.
std::string id_digest(const std::vector<uint32_t>& ids) {
  std::string bytes;
  bytes.reserve(ids.size() * 4);
  for (uint32_t id : ids)
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((id >> shift) & 0xFF));
  return sha256_hex(bytes);
}

TEST(Cl100kEncoding, MatchesTiktokenOnEdgeCases) {
  for (const auto& entry : golden().at("cases")) {
    std::string text = entry.at("text");
    std::vector<uint32_t> expected = entry.at("tokens");
    EXPECT_EQ(encode_cl100k(text), expected) << "text: " << nlohmann::json(text).dump();
    EXPECT_EQ(count_tokens(text), expected.size()) << "text: " << nlohmann::json(text).dump();
  }
}

TEST(Cl100kEncoding, MatchesTiktokenOnLongRuns) {
  for (const auto& run : golden().at("runs")) {
    std::string unit = run.at("unit");
    std::string text;
    for (int index = 0; index < run.at("repeat").get<int>(); ++index) text += unit;
    std::vector<uint32_t> ids = encode_cl100k(text);
    EXPECT_EQ(ids.size(), run.at("tokens").get<size_t>()) << "unit: '" << unit << "'";
    EXPECT_EQ(id_digest(ids), run.at("sha256").get<std::string>()) << "unit: '" << unit << "'";
  }
}

TEST(Cl100kEncoding, MatchesTiktokenOnMixedJsonAndLogCorpus) {
  const auto& expected = golden().at("corpus");
  std::string corpus = testing::make_tokenizer_corpus(expected.at("seed"), expected.at("lines"));
  ASSERT_EQ(corpus.size(), expected.at("bytes").get<size_t>()) << "the corpus generators disagree";
  std::vector<uint32_t> ids = encode_cl100k(corpus);
  EXPECT_EQ(ids.size(), expected.at("tokens").get<size_t>());
  EXPECT_EQ(id_digest(ids), expected.at("sha256").get<std::string>());
}

// The mixed 10 MB text of the benchmark (prose, JSON logs, code, Chinese,
// Japanese and Korean): its ids as the npm package gpt-tokenizer gives them,
// from tests/tools/tokenizer_mixed_digest.mjs.
TEST(Cl100kEncoding, MatchesGptTokenizerOnTheMixedTenMegabyteText) {
  const std::array<std::string, 4> quarters = testing::make_mixed_text(20261214, 2'500'000);
  std::string text;
  for (const std::string& quarter : quarters) text += quarter;
  ASSERT_EQ(text.size(), 10000236u) << "the text generators disagree";
  ASSERT_EQ(sha256_hex(text), "d94c05a4e70122bc18861610936e5c8a73c9de16f6f83e8b8fad7ab4fda8de54")
      << "the text generators disagree";
  std::vector<uint32_t> ids = encode_cl100k(text);
  EXPECT_EQ(ids.size(), 2905357u);
  EXPECT_EQ(id_digest(ids), "089e46d48f67e12f84c4638c1d71444eb75ece734c742a9be3f5a0044fe27209");
  EXPECT_EQ(count_tokens(text), 2905357u);
}

// A megabyte of one letter is a single piece of 2^20 bytes; a quadratic merge
// would take minutes here. Every 8 letters of "a" become one token.
TEST(Cl100kEncoding, EncodesAMegabyteOfOneLetter) {
  std::vector<uint32_t> ids = encode_cl100k(std::string(1 << 20, 'a'));
  ASSERT_EQ(ids.size(), size_t{1} << 17);
  EXPECT_EQ(ids, std::vector<uint32_t>(ids.size(), encode_cl100k("aaaaaaaa").at(0)));
}

// Megabyte runs of whitespace, punctuation and digits are single long pieces
// or long matches too; the pattern must match them within its stack limits.
TEST(Cl100kEncoding, EncodesMegabyteRunsOfEveryCharacterClass) {
  for (std::string unit : {" ", "\n", "\r\n", " \n", "\t", "!", "7", "é", "日", "🚀"}) {
    std::string text;
    while (text.size() < (1 << 20)) text += unit;
    text += "x";
    std::vector<uint32_t> ids;
    ASSERT_NO_THROW(ids = encode_cl100k(text)) << "unit of " << unit.size() << " bytes";
    EXPECT_GT(ids.size(), 1u);
  }
}

TEST(Cl100kEncoding, ReplacesIllFormedUtf8ByReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case { std::string input, same_as; };
  const std::vector<Case> cases = {
      {"a\xFF" "b", "a" + replacement + "b"},                          // a byte that never occurs
      {"\x80\x80", replacement + replacement},                           // lone continuation bytes
      {"x\xE6\x97", "x" + replacement},                                  // a sequence cut at the end
      {"\xE6\x97z", replacement + "z"},                                  // cut in the middle
      {"\xC0\x80", replacement + replacement},                           // an overlong form
      {"\xED\xA0\x80", replacement + replacement + replacement},         // a surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
      {"ok \xF0\x9F\x9A", "ok " + replacement},                          // a cut emoji
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(encode_cl100k(entry.input), encode_cl100k(entry.same_as)) << "input bytes: " << entry.input.size();
    EXPECT_EQ(count_tokens(entry.input), encode_cl100k(entry.same_as).size());
  }
}

TEST(CountTokens, IsZeroForEmptyTextAndTheSameForEveryModelName) {
  EXPECT_EQ(count_tokens(""), 0u);
  EXPECT_EQ(count_tokens("", "gpt-3.5-turbo"), 0u);
  const std::string text = "SELECT count(*) FROM orders WHERE status = 'failed';";
  size_t expected = encode_cl100k(text).size();
  for (std::string_view model : {"gpt-4", "gpt-4o", "gpt-3.5-turbo", "claude-sonnet-4", ""})
    EXPECT_EQ(count_tokens(text, model), expected) << model;
}

TEST(Cl100kEncoding, GivesTheSameIdsFromConcurrentThreads) {
  std::string corpus = testing::make_tokenizer_corpus(7, 2000);
  std::vector<uint32_t> expected = encode_cl100k(corpus);
  std::vector<std::vector<uint32_t>> results(6);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&corpus, &result] { result = encode_cl100k(corpus); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

// A long text is counted in stretches on several threads; every cut, in a
// run of letters, blanks, line ends, digits, CJK or emoji, inside a
// character, in ill-formed UTF-8 or where a piece is longer than a stretch,
// gives the count of one walk.
TEST(CountTokens, CountsInStretchesAsInOneWalk) {
  std::vector<std::string> texts = {testing::make_tokenizer_corpus(3, 400)};
  for (const std::string& quarter : testing::make_mixed_text(9, 20'000)) texts.push_back(quarter);
  texts.push_back(std::string(5000, 'a') + " tail");
  texts.push_back("x" + std::string(3000, ' ') + "y\n\n" + std::string(2000, '\n') + "  z 12345678901234");
  texts.push_back(std::string(4000, '7') + "\xE6\x97" + std::string(300, '!') + "\xFF rest");
  std::string emoji;
  while (emoji.size() < 6000) emoji += "🚀日本語 ";
  texts.push_back(emoji);
  for (const std::string& text : texts) {
    const size_t expected = encode_cl100k(text).size();
    for (size_t parts : {2, 3, 8, 61}) {
      EXPECT_EQ(count_tokens_in_parts(text, parts), expected) << parts << " parts of " << text.size() << " bytes";
    }
  }
}

// The scanner splits exactly where the encoding's pattern does, run by
// PCRE2 from each piece's start.
TEST(PreTokenizer, SplitsWhereThePatternDoes) {
  const auto pattern = Regex::compile(
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
      RegexOptions{.match_limit = 10'000'000, .depth_limit = 10'000'000});
  ASSERT_TRUE(pattern);
  const tokenizer_detail::CharClasses classes;
  std::vector<std::string> texts = {
      "x'\xC5\xBF 'S 'Re 'vE 'LL 'lx 'd' '", "a  \n\n  b", " \t\r\n x", "trailing \u3000\u3000",
      "\xE3\x80\x80\xE6\x97\xA5\xE6\x9C\xAC", " {} !!\r\n\r\n?", "12345 \xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6",
      "\xC2\xA0nbsp \xE2\x80\xA8x", "\n", " ", "a", "\xF0\x9D\x94\x98\xF0\x9D\x9F\x99!"};
  for (const auto& entry : golden().at("cases")) texts.push_back(entry.at("text"));
  texts.push_back(testing::make_tokenizer_corpus(11, 3000));
  for (const std::string& quarter : testing::make_mixed_text(5, 200'000)) texts.push_back(quarter);
  for (const std::string& text : texts) {
    for (size_t offset = 0; offset < text.size();) {
      const Regex::Match expected = pattern.value().search(text, offset);
      ASSERT_EQ(expected.outcome, Regex::Outcome::found);
      ASSERT_EQ(expected.begin, offset);
      const size_t end = tokenizer_detail::piece_end(classes, text, offset);
      ASSERT_EQ(end, expected.end) << "at byte " << offset << " of " << nlohmann::json(text.substr(0, 200)).dump();
      offset = end;
    }
  }
}

// A ranks file of every single byte (rank = byte value) plus the given tokens.
std::string small_table_file(const std::vector<std::pair<std::string, uint32_t>>& tokens) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto base64 = [](const std::string& bytes) {
    std::string text;
    for (size_t index = 0; index < bytes.size(); index += 3) {
      uint32_t chunk = static_cast<unsigned char>(bytes[index]) << 16;
      if (index + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[index + 1]) << 8;
      if (index + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[index + 2]);
      for (size_t digit = 0; digit < 4; ++digit)
        text.push_back(digit <= bytes.size() - index ? alphabet[(chunk >> (18 - 6 * digit)) & 63] : '=');
    }
    return text;
  };
  std::ostringstream file;
  for (int byte = 0; byte < 256; ++byte) file << base64(std::string(1, static_cast<char>(byte))) << ' ' << byte << '\n';
  for (const auto& [bytes, rank] : tokens) file << base64(bytes) << ' ' << rank << '\n';
  return file.str();
}

RankTable small_table(const std::vector<std::pair<std::string, uint32_t>>& tokens) {
  return RankTable::parse(small_table_file(tokens));
}

// The plain definition of the merge: join the lowest-ranked adjacent pair,
// the leftmost among equals, until no pair is a token.
std::vector<uint32_t> plain_merge(const RankTable& table, std::string_view piece) {
  std::vector<std::string> parts;
  for (char c : piece) parts.emplace_back(1, c);
  while (parts.size() > 1) {
    int64_t best_rank = -1;
    size_t best = 0;
    for (size_t index = 0; index + 1 < parts.size(); ++index) {
      const int64_t rank = table.rank(parts[index] + parts[index + 1]);
      if (rank >= 0 && (best_rank < 0 || rank < best_rank)) {
        best_rank = rank;
        best = index;
      }
    }
    if (best_rank < 0) break;
    parts[best] += parts[best + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  std::vector<uint32_t> ids;
  for (const std::string& part : parts) ids.push_back(static_cast<uint32_t>(table.rank(part)));
  return ids;
}

TEST(BytePairMerge, MergesTheLowestRankFirstAndTheLeftmostAmongEquals) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> tokens;
    std::string piece;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"leftmost of equal pairs", {{"aa", 300}}, "aaa", {300, 'a'}},
      {"lower rank wins over position", {{"ab", 301}, {"bc", 300}}, "abc", {'a', 300}},
      {"merged parts merge again", {{"aa", 300}, {"aaaa", 301}}, "aaaaa", {301, 'a'}},
      {"a merge makes a new left pair", {{"bc", 300}, {"abc", 301}, {"abcd", 302}}, "abcde", {302, 'e'}},
      {"no pair is a token", {}, "xyz", {'x', 'y', 'z'}},
      {"whole piece is a token", {{"xy", 300}, {"xyz", 305}}, "xyz", {305}},
      // The same two ids join to another rank in the next table: nothing of
      // the table before may be remembered.
      {"a pair in one table", {{"ab", 300}, {"abc", 301}}, "abcx", {301, 'x'}},
      {"the same pair in another", {{"ab", 300}, {"abc", 302}}, "abcx", {302, 'x'}},
  };
  for (const Case& entry : cases) {
    RankTable table = small_table(entry.tokens);
    std::vector<uint32_t> ids;
    tokenizer_detail::byte_pair_encode(table, entry.piece, ids);
    EXPECT_EQ(ids, entry.expected) << entry.name;
  }
}

// Short pieces are merged in place and long ones through a queue; both must
// give what the plain definition gives: merge the lowest-ranked adjacent pair,
// the leftmost among equals, until none is a token.
TEST(BytePairMerge, AgreesWithThePlainDefinitionOnShortAndLongPieces) {
  const std::vector<std::pair<std::string, uint32_t>> tokens = {
      {"ab", 300}, {"ba", 301}, {"aa", 302}, {"abc", 303}, {"cab", 304}, {"aab", 305}, {"bb", 306},
      {"abab", 307}, {"aaaa", 308}, {"ca", 309}, {"bc", 310}, {"abcab", 311}, {"aabaab", 312}, {"cc", 313}};
  const RankTable table = small_table(tokens);
  auto plain = [&](const std::string& piece) { return plain_merge(table, piece); };
  std::mt19937 random(7);
  for (size_t length : {1, 2, 3, 5, 17, 63, 64, 65, 255, 256, 257, 400, 1000}) {
    for (int round = 0; round < 20; ++round) {
      std::string piece;
      for (size_t index = 0; index < length; ++index) piece.push_back("aabbc"[random() % 5]);
      std::vector<uint32_t> ids;
      tokenizer_detail::byte_pair_encode(table, piece, ids);
      ASSERT_EQ(ids, plain(piece)) << piece;
    }
  }
}

// Long pieces are cut between characters that no token spans and merged
// stretch by stretch. Each table below has a token across the boundary of
// 日 (E6 97 A5) and 本 (E6 9C AC), whole or in part, that the merge of the
// piece makes: merging character by character would give other ids.
TEST(BytePairMerge, CutsLongPiecesOnlyWhereNoTokenSpansTwoCharacters) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> tokens;
    std::string piece;
  };
  const std::string ri = "\xE6\x97\xA5", ben = "\xE6\x9C\xAC";
  const std::string text = ri + ben + ri + ben + ri + ben + ri;
  const std::vector<Case> cases = {
      {"two whole characters", {{"\xE6\x97", 300}, {ri, 301}, {"\xE6\x9C", 302}, {ben, 303}, {ri + ben, 304}}, text},
      // The same stretches to other ids: nothing of the table before may be
      // remembered.
      {"the same in another table", {{"\xE6\x97", 300}, {ri, 301}, {"\xE6\x9C", 302}, {ben, 303}, {ri + ben, 310}}, text},
      {"the end of one, a whole one", {{"\xE6\x97", 300}, {"\xE6\x9C", 301}, {ben, 302}, {"\xA5" + ben, 303}, {ri, 304}}, text},
      {"a whole one, the start of one", {{"\xE6\x97", 300}, {ri, 301}, {ri + "\xE6", 302}, {"\x9C\xAC", 303}}, text},
      {"the end of one, the start of one", {{"\xA5\xE6", 300}, {"\xE6\x97", 301}}, text},
      {"a cut before ill-formed bytes", {{"\xE6\x97", 300}, {ri, 301}, {"\xE6\x9C", 302}, {ben, 303}, {ri + ben, 304}},
       text + ben + "\xFF" + ri + "\xE6"},
      // C1 BF reads as a character of two bytes (an overlong form of DEL):
      // its end joins the letter after it.
      {"the end of an overlong character, an ASCII one", {{"\xBF" "a", 300}}, "xxxx\xC1\xBF" "axxxxxx"},
      {"a cut before a lone continuation byte",
       {{"\xE6\x97", 300}, {ri, 301}, {"\xE6\x9C", 302}, {ben, 303}, {ri + ben, 304}}, text + "\x9C\xAC" + ri},
  };
  for (const Case& entry : cases) {
    const RankTable table = small_table(entry.tokens);
    const std::vector<uint32_t> expected = plain_merge(table, entry.piece);
    // The fixture shows the fault: character by character is wrong.
    std::vector<uint32_t> by_character;
    for (size_t at = 0; at < entry.piece.size();) {
      size_t size = 1;
      while (at + size < entry.piece.size() && (static_cast<unsigned char>(entry.piece[at + size]) & 0xC0) == 0x80) ++size;
      const std::vector<uint32_t> ids = plain_merge(table, std::string_view(entry.piece).substr(at, size));
      by_character.insert(by_character.end(), ids.begin(), ids.end());
      at += size;
    }
    EXPECT_NE(by_character, expected) << entry.name;
    // Twice (the second time from what the first kept), after ids already
    // there, which stay.
    for (int round = 0; round < 2; ++round) {
      std::vector<uint32_t> ids = {7, 8};
      tokenizer_detail::byte_pair_encode(table, entry.piece, ids);
      ASSERT_GE(ids.size(), 2u) << entry.name;
      EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + 2), (std::vector<uint32_t>{7, 8})) << entry.name;
      EXPECT_EQ(std::vector<uint32_t>(ids.begin() + 2, ids.end()), expected) << entry.name << ", round " << round;
    }
  }
}

TEST(BytePairMerge, RejectsMalformedRankFiles) {
  EXPECT_THROW(RankTable::parse("YQ== 0\n"), std::runtime_error);  // single bytes missing
  const std::string valid = small_table_file({{"ab", 300}});
  EXPECT_EQ(RankTable::parse(valid).size(), 257u);
  for (std::string bad : {"YQ==\n", "YQ== x\n", "Y!Q= 3\n", "YQ== 3 4\n", " 5\n"})
    EXPECT_THROW(RankTable::parse(valid + bad), std::runtime_error) << bad;
}

// The ids of `raw` piece by piece: ill-formed UTF-8 repaired, split by the
// scanner, each piece merged by `merge` on the cl100k_base ranks. Nothing is
// cached.
template <class Merge>
std::vector<uint32_t> encode_piece_by_piece(std::string_view raw, Merge&& merge) {
  static const tokenizer_detail::CharClasses classes;
  const RankTable* ranks = tokenizer_detail::cl100k_ranks();
  if (ranks == nullptr) throw std::runtime_error("no cl100k_base ranks");
  const std::string text = to_valid_utf8(raw);
  std::vector<uint32_t> ids;
  for (size_t offset = 0; offset < text.size();) {
    const size_t end = tokenizer_detail::piece_end(classes, text, offset);
    merge(*ranks, std::string_view(text).substr(offset, end - offset), ids);
    offset = end;
  }
  return ids;
}

std::vector<uint32_t> encode_plainly(std::string_view raw) {
  return encode_piece_by_piece(raw, [](const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& ids) {
    const std::vector<uint32_t> merged = plain_merge(ranks, piece);
    ids.insert(ids.end(), merged.begin(), merged.end());
  });
}

// The encoder (its merges in place and through a queue, its cache of pieces
// met before) against the plain merge on the real ranks, on text where the
// shortcuts could go wrong: runs of one CJK character or emoji around the
// length where the merge changes method, joined emoji, flags and skin tones,
// ill-formed bytes, and pieces met a second time (from the cache).
TEST(Cl100kEncoding, AgreesWithThePlainMergeOnAwkwardText) {
  auto repeat = [](std::string_view unit, size_t times) {
    std::string text;
    for (size_t index = 0; index < times; ++index) text += unit;
    return text;
  };
  struct Case {
    std::string name, text;
  };
  std::vector<Case> cases = {
      {"85 x one CJK character (255 bytes)", repeat("日", 85)},
      {"86 x one CJK character (258 bytes)", repeat("日", 86)},
      {"250 x a rare CJK character", repeat("龘", 250)},
      {"a CJK word run past the in-place limit", repeat("数据库", 100)},
      {"joined emoji", repeat("👨‍👩‍👧‍👦", 40)},
      {"flags and skin tones", repeat("🇫🇷🇯🇵👍🏽👋🏿", 30)},
      {"keycaps and variation selectors", repeat("1️⃣#️⃣⚠️❤️‍🔥", 25)},
      {"ill-formed bytes between CJK", repeat("日\xFF\xFE本\xE6\x97", 60)},
      {"mixed scripts", "日本語のテキストと한국어와 English, ελληνικά, עברית, العربية, हिन्दी 😀👍🏽 e\xCC\x81\xCC\x81 "
                        "ﬁ ＡＢＣ１２３ 𝔘𝔫𝔦"},
      {"a long run of one letter", repeat("é", 400)},
  };
  // Random strings of awkward units, each twice so that the second one
  // comes from the cache.
  static constexpr std::array<std::string_view, 22> units = {
      "日", "本", "語", "한", "국", "テ", "ス", "👩‍💻", "🇫🇷", "👍🏽", "❤️‍🔥", "\xFF", "\xE6\x97", "\x80",
      " ", "\n", "a", "Z", "7", "!", "é", "\xCC\x81"};
  std::mt19937 random(38);
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const size_t length = 1 + random() % (round % 3 == 0 ? 400 : 60);
    for (size_t index = 0; index < length; ++index) text += units[random() % units.size()];
    cases.push_back({"random text " + std::to_string(round), text + "\n" + text});
  }
  for (const Case& entry : cases) {
    const std::vector<uint32_t> expected = encode_plainly(entry.text);
    EXPECT_EQ(encode_cl100k(entry.text), expected) << entry.name;
    EXPECT_EQ(count_tokens(entry.text), expected.size()) << entry.name;
  }
}

// The tokens of the cl100k_base ranks file, by rank.
const std::vector<std::string>& cl100k_tokens() {
  static const std::vector<std::string> tokens = [] {
    std::ifstream file(MORVANE_CL100K_RANKS);
    if (!file) throw std::runtime_error("cannot read " MORVANE_CL100K_RANKS);
    std::vector<std::string> by_rank;
    std::string line;
    while (std::getline(file, line)) {
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string bytes(space, '\0');
      const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                          reinterpret_cast<const unsigned char*>(line.data()), static_cast<int>(space));
      if (decoded < 0) throw std::runtime_error("bad base64 in the ranks file");
      size_t size = static_cast<size_t>(decoded);
      for (size_t at = space; at > 0 && line[at - 1] == '='; --at) --size;
      bytes.resize(size);
      const size_t rank = std::stoul(line.substr(space + 1));
      if (by_rank.size() <= rank) by_rank.resize(rank + 1);
      by_rank[rank] = bytes;
    }
    return by_rank;
  }();
  return tokens;
}

std::string utf8_of(uint32_t code_point) {
  std::string text;
  append_utf8(text, code_point);
  return text;
}

// Every token of the table is its own merge: a piece, or a stretch of one,
// that is a token can be taken as that one id.
TEST(Cl100kEncoding, MergesEveryTokenOfTheTableToItself) {
  const RankTable& ranks = *tokenizer_detail::cl100k_ranks();
  const std::vector<std::string>& tokens = cl100k_tokens();
  ASSERT_EQ(tokens.size(), ranks.size());
  for (size_t rank = 0; rank < tokens.size(); ++rank)
    ASSERT_EQ(plain_merge(ranks, tokens[rank]), std::vector<uint32_t>{static_cast<uint32_t>(rank)}) << "rank " << rank;
}

// The merge of long pieces, cut where no token spans two characters, against
// the plain merge: every character the table holds whole, alone and among
// others, in pieces around the lengths where the merge changes method; every
// token that starts or ends inside a character, completed and set among
// others; characters of 2, 3 and 4 bytes the table holds in parts only; and
// ill-formed bytes, where nothing may be cut.
TEST(Cl100kEncoding, MergesLongPiecesAsThePlainMergeAroundEveryCharacterOfTheTable) {
  const RankTable& ranks = *tokenizer_detail::cl100k_ranks();
  auto size_of = [](unsigned char first) -> size_t {
    return first < 0x80 ? 1 : first < 0xC0 ? 0 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : first < 0xF8 ? 4 : 0;
  };
  auto is_continuation = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
  // The whole characters beyond ASCII in tokens, and the tokens that hold
  // the end or the start of a character with more after or before it,
  // completed to whole characters by random bytes.
  std::mt19937 random(2026);
  auto continuation = [&] { return static_cast<char>(0x80 + random() % 64); };
  std::vector<std::string> characters;
  std::vector<std::string> partial_tokens;
  for (const std::string& token : cl100k_tokens()) {
    size_t tail = 0;
    while (tail < token.size() && is_continuation(static_cast<unsigned char>(token[tail]))) ++tail;
    if (tail > 3) continue;
    bool well_formed = true;
    size_t head_missing = 0, head_at = token.size();
    for (size_t at = tail; well_formed && at < token.size();) {
      const size_t size = size_of(static_cast<unsigned char>(token[at]));
      well_formed = size > 0;
      for (size_t index = 1; well_formed && index < size && at + index < token.size(); ++index)
        well_formed = is_continuation(static_cast<unsigned char>(token[at + index]));
      if (well_formed && at + size > token.size()) {
        head_missing = at + size - token.size();
        head_at = at;
      }
      else if (well_formed && size > 1) characters.push_back(token.substr(at, size));
      at += size;
    }
    if (!well_formed || (tail == 0 && head_missing == 0) || tail == token.size()) continue;
    if (head_at == 0) continue;  // the start of one character alone: no boundary inside
    std::string completed;
    if (tail > 0) {
      // A character of tail + 1 to 4 bytes ending with the tail.
      const size_t size = tail + 1 + random() % (4 - tail);
      completed.push_back(static_cast<char>(size == 2 ? 0xD0 : size == 3 ? 0xE5 : 0xF1));
      for (size_t index = 1 + tail; index < size; ++index) completed.push_back(continuation());
    }
    completed += token;
    for (size_t index = 0; index < head_missing; ++index) completed.push_back(continuation());
    partial_tokens.push_back(completed);
  }
  std::sort(characters.begin(), characters.end());
  characters.erase(std::unique(characters.begin(), characters.end()), characters.end());
  ASSERT_GT(characters.size(), 1000u);
  ASSERT_GT(partial_tokens.size(), 200u);

  // A character of 2, 3 or 4 bytes, mostly of those the table holds in
  // parts only.
  auto any_character = [&]() -> std::string {
    static constexpr std::array<std::pair<uint32_t, uint32_t>, 7> ranges = {{
        {0x400, 0x4FF}, {0xA0, 0xFF}, {0x3040, 0x30FF}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0x1F300, 0x1FAFF}, {0x20000, 0x2A6DF}}};
    if (random() % 3 == 0) return characters[random() % characters.size()];
    const auto [low, high] = ranges[random() % ranges.size()];
    return utf8_of(low + random() % (high - low + 1));
  };
  auto check = [&](const std::string& piece, const std::string& what) {
    std::vector<uint32_t> ids = {1};
    tokenizer_detail::byte_pair_encode(ranks, piece, ids);
    ids.erase(ids.begin());
    ASSERT_EQ(ids, plain_merge(ranks, piece)) << what << ": " << nlohmann::json(to_valid_utf8(piece)).dump();
  };
  // Pieces of 1 to 40 characters (up to 160 bytes), now and then of 90 (past
  // the merge in place), taking the table's characters in turn.
  for (size_t next = 0, round = 0; next < characters.size(); ++round) {
    const size_t length = round % 40 == 39 ? 90 : 1 + random() % 40;
    std::string piece;
    for (size_t index = 0; index < length; ++index) {
      if (random() % 2 == 0 && next < characters.size()) piece += characters[next++];
      else piece += any_character();
    }
    ASSERT_NO_FATAL_FAILURE(check(piece, "characters"));
  }
  for (const std::string& character : characters) ASSERT_NO_FATAL_FAILURE(check(character, "one character"));
  for (const std::string& token : partial_tokens) {
    std::string piece;
    for (size_t count = random() % 4; count > 0; --count) piece += any_character();
    piece += token;
    for (size_t count = random() % 4; count > 0; --count) piece += any_character();
    ASSERT_NO_FATAL_FAILURE(check(piece, "a token of parts of characters"));
  }
  // Ill-formed bytes among characters, early or late in the piece.
  static constexpr std::array<std::string_view, 6> ill_formed = {"\xFF", "\x80", "\xE6\x97", "\xF0\x9F\x9A", "\xC0", "\xBF\xBF"};
  for (int round = 0; round < 200; ++round) {
    std::string piece;
    const size_t length = 4 + random() % 30;
    const size_t bad_at = random() % length;
    for (size_t index = 0; index < length; ++index)
      piece += index == bad_at ? std::string(ill_formed[random() % ill_formed.size()]) : any_character();
    ASSERT_NO_FATAL_FAILURE(check(piece, "ill-formed"));
  }
}

// The cache of pieces is bounded: it is emptied when its slots are half
// taken or its arenas are full. Ids met before and after must stay those of
// the merge itself.
TEST(Cl100kEncoding, KeepsIdsRightWhenThePieceCacheIsEmptied) {
  std::mt19937 random(9);
  auto word = [&](size_t letters, auto&& letter) {
    std::string text;
    for (size_t index = 0; index < letters; ++index) text += letter();
    return text;
  };
  // 40,000 distinct Korean words of three syllables (more pieces than the
  // slots hold), then the first ones again.
  std::vector<std::string> words;
  auto syllable = [&] {
    const uint32_t code_point = 0xAC00 + random() % 11172;
    return std::string{static_cast<char>(0xE0 | (code_point >> 12)), static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (code_point & 0x3F))};
  };
  for (int index = 0; index < 40000; ++index) words.push_back(" " + word(3, syllable));
  std::string many;
  for (const std::string& text : words) many += text;
  for (int index = 0; index < 3000; ++index) many += words[static_cast<size_t>(index)];
  // 12,000 distinct lines of 200 letters (more bytes than the arenas hold),
  // then the first ones again.
  auto letter = [&] { return std::string(1, static_cast<char>('a' + random() % 26)); };
  std::vector<std::string> lines;
  for (int index = 0; index < 12000; ++index) lines.push_back(word(200, letter) + "\n");
  std::string long_pieces;
  for (const std::string& line : lines) long_pieces += line;
  for (int index = 0; index < 2000; ++index) long_pieces += lines[static_cast<size_t>(index)];

  const auto merged = [](const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& ids) {
    tokenizer_detail::byte_pair_encode(ranks, piece, ids);
  };
  for (const std::string* text : {&many, &long_pieces}) {
    const std::vector<uint32_t> expected = encode_piece_by_piece(*text, merged);
    // The same thread encodes the text twice, the second time with a cache
    // filled and emptied by the first.
    std::vector<uint32_t> first, second;
    std::thread([&] {
      first = encode_cl100k(*text);
      second = encode_cl100k(*text);
    }).join();
    EXPECT_EQ(first, expected) << text->size() << " bytes";
    EXPECT_EQ(second, expected) << text->size() << " bytes";
  }
  // The merge itself, against the plain one, on a sample of the words.
  const RankTable& ranks = *tokenizer_detail::cl100k_ranks();
  for (size_t index = 0; index < words.size(); index += 97) {
    std::vector<uint32_t> ids;
    tokenizer_detail::byte_pair_encode(ranks, words[index], ids);
    ASSERT_EQ(ids, plain_merge(ranks, words[index])) << words[index];
  }
}

// Emoji text (joined sequences, flags, skin tones, keycaps) as the npm
// packages gpt-tokenizer and tiktoken encode it.
TEST(Cl100kEncoding, MatchesTheNpmPackagesOnEmojiText) {
  const std::string text = testing::make_emoji_text(7, 200'000);
  ASSERT_EQ(text.size(), 200005u) << "the text generators disagree";
  ASSERT_EQ(sha256_hex(text), "c46cb12806d77a13c1a9665f862a4c16c2a6228e48b45144ec938e7e6253373a")
      << "the text generators disagree";
  const std::vector<uint32_t> ids = encode_cl100k(text);
  EXPECT_EQ(ids.size(), 137927u);
  EXPECT_EQ(id_digest(ids), "0307074cc128b0e9ae4362963b0a3d4a19d36112835db69b417c8a48ee83a644");
}

}  // namespace
}  // namespace tokenizer_test
}  // namespace morvane::worker
