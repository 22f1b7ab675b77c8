// The asset index on Lucene++ 3.0.8, the one unit that includes its headers.
//
// Lucene++ is built against Debian's Boost 1.74; its headers expose Boost
// containers (boost::unordered_map in PerFieldAnalyzerWrapper) whose layout
// changed in Boost 1.80, so any other Boost crashes at once.
#include <boost/version.hpp>
static_assert(BOOST_VERSION / 100 == 1074, "the index engine's library is built against Boost 1.74");

#include "worker/search/engine.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <mutex>

#include <LuceneHeaders.h>
#include <CharTokenizer.h>
#include <KeywordAnalyzer.h>
#include <MatchAllDocsQuery.h>
#include <MultiFieldQueryParser.h>
#include <PerFieldAnalyzerWrapper.h>
#include <TermAttribute.h>
#include <TermEnum.h>
#include <UnicodeUtils.h>

#include "common/utf8.h"
#include "worker/search/schema.h"

namespace morvane::worker::search {

namespace {

using namespace Lucene;

String widen(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  return StringUtils::toUnicode(valid);
}

std::string narrow(const String& text) { return StringUtils::toUTF8(text); }

std::string exception_text(const LuceneException& error) {
  std::string text = narrow(error.getError());
  return text.empty() ? "index engine error" : text;
}

// Lower-casing beyond ASCII needs a UTF-8 character type; the process may run
// in the "C" locale, whose towlower leaves "Ü" as it is.
wint_t to_lower(wchar_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 ? towlower_l(static_cast<wint_t>(c), utf8) : towlower(static_cast<wint_t>(c));
}

// Words: runs of letters and digits, lower-cased; no stop words.
class WordTokenizer : public CharTokenizer {
 public:
  explicit WordTokenizer(const ReaderPtr& input) : CharTokenizer(input) {}
  LUCENE_CLASS(WordTokenizer);

 protected:
  bool isTokenChar(wchar_t c) override { return UnicodeUtil::isAlnum(c); }
  wchar_t normalize(wchar_t c) override { return static_cast<wchar_t>(to_lower(c)); }
};

class WordAnalyzer : public Analyzer {
 public:
  LUCENE_CLASS(WordAnalyzer);
  TokenStreamPtr tokenStream(const String&, const ReaderPtr& reader) override {
    return newLucene<WordTokenizer>(reader);
  }
};

AnalyzerPtr schema_analyzer() {
  PerFieldAnalyzerWrapperPtr wrapper = newLucene<PerFieldAnalyzerWrapper>(newLucene<WordAnalyzer>());
  for (const auto& field : kSchema) {
    if (field.analysis != FieldAnalysis::tokenized) {
      wrapper->addAnalyzer(widen(field.name), newLucene<KeywordAnalyzer>());
    }
  }
  return wrapper;
}

std::vector<String> words_of(const String& text) {
  std::vector<String> words;
  TokenStreamPtr stream = newLucene<WordTokenizer>(newLucene<StringReader>(text));
  TermAttributePtr term = stream->addAttribute<TermAttribute>();
  while (stream->incrementToken()) words.push_back(term->term());
  stream->close();
  return words;
}

class EngineSearcher;

// The query language of the search tools: the engine's parser over the
// default search fields, where "term~N" is one edit in whatever similarity
// it names, expanded over this reader's terms, and "*" is every document.
class AssetQueryParser : public MultiFieldQueryParser {
 public:
  AssetQueryParser(Collection<String> fields, const AnalyzerPtr& analyzer, const EngineSearcher* owner)
      : MultiFieldQueryParser(LuceneVersion::LUCENE_30, fields, analyzer), fields_(fields), owner_(owner) {}
  LUCENE_CLASS(AssetQueryParser);

 protected:
  QueryPtr getFuzzyQuery(const String& field, const String& termStr, double) override;
  QueryPtr getWildcardQuery(const String& field, const String& termStr) override {
    if (termStr == L"*") return newLucene<MatchAllDocsQuery>();
    return MultiFieldQueryParser::getWildcardQuery(field, termStr);
  }

 private:
  QueryPtr fuzzy_in_field(const String& field, const String& term_text);
  QueryPtr expand(const String& field, const String& word);

  Collection<String> fields_;
  const EngineSearcher* owner_;
};

// A field's terms with their one-deletion neighbourhoods: two terms one
// edit apart share a key (the longer one less a character, or both less the
// character where they differ), so a fuzzy term looks up its own key and its
// deletions instead of reading every term. Keys are hashes; a shared key is
// only a candidate, checked with within_one_edit.
class TermList {
 public:
  void add(String term) { terms_.push_back(std::move(term)); }

  void finish() {
    for (std::uint32_t id = 0; id < terms_.size(); ++id) {
      const String& term = terms_[id];
      keys_.emplace_back(hash_without(term, term.size()), id);
      for (std::size_t at = 0; at < term.size(); ++at) keys_.emplace_back(hash_without(term, at), id);
    }
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  }

  // The terms one edit from `word` (itself left out), shortest first and in
  // the index's term order within one length, at most `most` of them.
  std::vector<const String*> near(const String& word, std::size_t most) const {
    std::vector<std::uint32_t> ids;
    auto collect = [&](std::uint64_t key) {
      auto first = std::lower_bound(keys_.begin(), keys_.end(), std::make_pair(key, std::uint32_t{0}));
      for (; first != keys_.end() && first->first == key; ++first) ids.push_back(first->second);
    };
    collect(hash_without(word, word.size()));
    for (std::size_t at = 0; at < word.size(); ++at) collect(hash_without(word, at));
    std::sort(ids.begin(), ids.end(), [this](std::uint32_t a, std::uint32_t b) {
      return terms_[a].size() != terms_[b].size() ? terms_[a].size() < terms_[b].size() : a < b;
    });
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<const String*> found;
    for (auto id : ids) {
      if (found.size() >= most) break;
      const String& candidate = terms_[id];
      if (candidate != word && within_one_edit(candidate, word)) found.push_back(&candidate);
    }
    return found;
  }

 private:
  // FNV-1a over the characters of `text` but the one at `skipped`.
  static std::uint64_t hash_without(const String& text, std::size_t skipped) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i == skipped) continue;
      hash = (hash ^ static_cast<std::uint32_t>(text[i])) * 1099511628211ULL;
    }
    return hash;
  }

  std::vector<String> terms_;  // in the index's term order
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys_;
};

class EngineSearcher : public Searcher {
 public:
  EngineSearcher(DirectoryPtr directory, IndexReaderPtr reader)
      : directory_(std::move(directory)), reader_(std::move(reader)),
        searcher_(newLucene<IndexSearcher>(reader_)), analyzer_(schema_analyzer()) {}

  ~EngineSearcher() override {
    try {
      searcher_->close();
      reader_->close();
      directory_->close();
    } catch (...) {
      // Closing a read-only reader has nothing left to lose.
    }
  }

  Result<std::vector<EngineHit>> search(const std::string& query_text, int limit) const override {
    try {
      Collection<String> fields = Collection<String>::newInstance();
      for (auto name : kDefaultSearchFields) fields.add(widen(name));
      QueryParserPtr parser = newLucene<AssetQueryParser>(fields, analyzer_, this);
      QueryPtr query = parser->parse(widen(query_text));
      // Kept in a variable: its score documents must outlive the loop.
      TopDocsPtr top = searcher_->search(query, std::max(limit, 1));
      std::vector<EngineHit> hits;
      for (const auto& scored : top->scoreDocs) {
        EngineHit hit;
        hit.score = scored->score;
        DocumentPtr document = searcher_->doc(scored->doc);
        Collection<FieldablePtr> stored = document->getFields();
        for (const auto& field : stored) {
          hit.fields.try_emplace(narrow(field->name()), narrow(field->stringValue()));
        }
        hits.push_back(std::move(hit));
      }
      return hits;
    } catch (const LuceneException& error) {
      return Failure{exception_text(error)};
    } catch (const std::exception& error) {
      return Failure{error.what()};
    }
  }

  std::int64_t document_count() const override { return reader_->numDocs(); }

  // Every term of `field` in this reader, read once and kept.
  std::shared_ptr<const TermList> terms_of(const String& field) const {
    std::lock_guard lock(terms_mutex_);
    auto& cached = terms_[field];
    if (!cached) {
      auto list = std::make_shared<TermList>();
      TermEnumPtr terms = reader_->terms(newLucene<Term>(field, L""));
      do {
        TermPtr term = terms->term();
        if (!term || term->field() != field) break;
        list->add(term->text());
      } while (terms->next());
      terms->close();
      list->finish();
      cached = std::move(list);
    }
    return cached;
  }

 private:
  DirectoryPtr directory_;
  IndexReaderPtr reader_;
  IndexSearcherPtr searcher_;
  AnalyzerPtr analyzer_;
  mutable std::mutex terms_mutex_;
  mutable std::map<String, std::shared_ptr<const TermList>> terms_;
};

QueryPtr AssetQueryParser::getFuzzyQuery(const String& field, const String& termStr, double) {
  if (!field.empty()) return fuzzy_in_field(field, termStr);
  BooleanQueryPtr any = newLucene<BooleanQuery>(true);
  for (const auto& name : fields_) any->add(fuzzy_in_field(name, termStr), BooleanClause::SHOULD);
  return any;
}

QueryPtr AssetQueryParser::fuzzy_in_field(const String& field, const String& term_text) {
  const SchemaField* schema_field = find_schema_field(narrow(field));
  if (!schema_field || schema_field->analysis != FieldAnalysis::tokenized) return expand(field, term_text);
  // A term the analyser splits ("system.cpu.user") asks for each of its words.
  const std::vector<String> words = words_of(term_text);
  if (words.size() == 1) return expand(field, words.front());
  BooleanQueryPtr all = newLucene<BooleanQuery>(true);
  for (const auto& word : words) all->add(expand(field, word), BooleanClause::MUST);
  return all;
}

QueryPtr AssetQueryParser::expand(const String& field, const String& word) {
  BooleanQueryPtr any = newLucene<BooleanQuery>(true);
  any->add(newLucene<TermQuery>(newLucene<Term>(field, word)), BooleanClause::SHOULD);
  for (const String* candidate : owner_->terms_of(field)->near(word, kMaxFuzzyExpansion - 1)) {
    TermQueryPtr near = newLucene<TermQuery>(newLucene<Term>(field, *candidate));
    near->setBoost(0.5);  // an exact match ranks above a near one
    any->add(near, BooleanClause::SHOULD);
  }
  return any;
}

Field::Index index_mode(FieldAnalysis analysis) {
  switch (analysis) {
    case FieldAnalysis::tokenized: return Field::INDEX_ANALYZED;
    case FieldAnalysis::raw: return Field::INDEX_NOT_ANALYZED;
    case FieldAnalysis::stored_only: break;
  }
  return Field::INDEX_NO;
}

std::string doc_id_of(const EngineDocument& document) {
  for (const auto& [key, value] : document) {
    if (key == "doc_id" && !value.empty()) return value;
  }
  return "unknown";
}

}  // namespace

bool within_one_edit(const std::wstring& a, const std::wstring& b) {
  const std::wstring& shorter = a.size() <= b.size() ? a : b;
  const std::wstring& longer = a.size() <= b.size() ? b : a;
  if (longer.size() - shorter.size() > 1) return false;
  std::size_t i = 0;
  while (i < shorter.size() && shorter[i] == longer[i]) ++i;
  if (i == shorter.size()) return true;
  if (shorter.size() == longer.size()) {
    return shorter.compare(i + 1, std::wstring::npos, longer, i + 1, std::wstring::npos) == 0;
  }
  return shorter.compare(i, std::wstring::npos, longer, i + 1, std::wstring::npos) == 0;
}

Result<std::shared_ptr<const Searcher>> open_searcher(const std::filesystem::path& dir) {
  try {
    DirectoryPtr directory = FSDirectory::open(widen(dir.string()));
    IndexReaderPtr reader = IndexReader::open(directory, true);
    return std::shared_ptr<const Searcher>(std::make_shared<EngineSearcher>(directory, reader));
  } catch (const LuceneException& error) {
    return Failure{exception_text(error)};
  } catch (const std::exception& error) {
    return Failure{error.what()};
  }
}

Result<void> create_empty_index(const std::filesystem::path& dir) {
  try {
    DirectoryPtr directory = FSDirectory::open(widen(dir.string()));
    IndexWriterPtr writer =
        newLucene<IndexWriter>(directory, schema_analyzer(), true, IndexWriter::MaxFieldLengthUNLIMITED);
    writer->commit();
    writer->close();
    directory->close();
    return {};
  } catch (const LuceneException& error) {
    return Failure{exception_text(error)};
  } catch (const std::exception& error) {
    return Failure{error.what()};
  }
}

Result<WriteOutcome> write_documents(const std::filesystem::path& dir, const std::vector<EngineDocument>& documents,
                                     bool replace_by_doc_id) {
  IndexWriterPtr writer;
  DirectoryPtr directory;
  try {
    directory = FSDirectory::open(widen(dir.string()));
    writer = newLucene<IndexWriter>(directory, schema_analyzer(), false, IndexWriter::MaxFieldLengthUNLIMITED);
    WriteOutcome outcome;
    for (const auto& document : documents) {
      try {
        DocumentPtr engine_document = newLucene<Document>();
        String doc_id;
        for (const auto& [key, value] : document) {
          const SchemaField* field = find_schema_field(key);
          if (!field || value.empty()) continue;
          String wide = widen(value);
          if (key == "doc_id") doc_id = wide;
          engine_document->add(newLucene<Field>(widen(key), wide, Field::STORE_YES, index_mode(field->analysis)));
        }
        if (replace_by_doc_id && !doc_id.empty()) {
          writer->updateDocument(newLucene<Term>(L"doc_id", doc_id), engine_document);
        } else {
          writer->addDocument(engine_document);
        }
        ++outcome.added;
      } catch (const LuceneException& error) {
        outcome.failures.emplace_back(doc_id_of(document), exception_text(error));
      }
    }
    writer->commit();
    outcome.document_count = writer->numDocs();
    writer->close();
    directory->close();
    return outcome;
  } catch (const LuceneException& error) {
    if (writer) {
      try {
        writer->rollback();
      } catch (...) {
        // The writer is gone either way; its lock with it.
      }
    }
    return Failure{exception_text(error)};
  } catch (const std::exception& error) {
    return Failure{error.what()};
  }
}

}  // namespace morvane::worker::search
