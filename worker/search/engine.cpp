// The asset index on Lucene++ 3.0.8, the one unit that includes its headers.
//
// Lucene++ is built against Debian's Boost 1.74; its headers expose Boost
// containers (boost::unordered_map in PerFieldAnalyzerWrapper) whose layout
// changed in Boost 1.80, so any other Boost crashes at once.
#include <boost/version.hpp>
static_assert(BOOST_VERSION / 100 == 1074, "the index engine's library is built against Boost 1.74");

#include "worker/search/engine.h"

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

// A field's terms by length: a term one edit away is at most one longer or
// shorter, so a fuzzy term reads three buckets instead of every term.
using TermList = std::map<std::size_t, std::vector<String>>;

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
        const String text = term->text();
        (*list)[text.size()].push_back(text);
      } while (terms->next());
      terms->close();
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
  std::size_t expanded = 1;
  const auto terms = owner_->terms_of(field);
  for (std::size_t length = word.size() > 0 ? word.size() - 1 : 0; length <= word.size() + 1; ++length) {
    auto bucket = terms->find(length);
    if (bucket == terms->end()) continue;
    for (const auto& candidate : bucket->second) {
      if (expanded >= kMaxFuzzyExpansion) return any;
      if (candidate == word || !within_one_edit(candidate, word)) continue;
      TermQueryPtr near = newLucene<TermQuery>(newLucene<Term>(field, candidate));
      near->setBoost(0.5);  // an exact match ranks above a near one
      any->add(near, BooleanClause::SHOULD);
      ++expanded;
    }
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
