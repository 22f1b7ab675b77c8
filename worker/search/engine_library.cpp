// The asset index on Lucene++ 3.0.8, the one unit that includes its headers,
// built as a library of its own (engine_library.h).
//
// Lucene++ is built against Debian's Boost 1.74; its headers expose Boost
// containers (boost::unordered_map in PerFieldAnalyzerWrapper) whose layout
// changed in Boost 1.80, so any other Boost crashes at once.
#include <boost/version.hpp>
static_assert(BOOST_VERSION / 100 == 1074, "the index engine's library is built against Boost 1.74");

#include "worker/search/engine_library.h"

#include <clocale>
#include <cwctype>
#include <mutex>
#include <optional>
#include <thread>

#include <LuceneHeaders.h>
#include <CharTokenizer.h>
#include <KeywordAnalyzer.h>
#include <MapFieldSelector.h>
#include <MMapDirectory.h>
#include <MatchAllDocsQuery.h>
#include <MultiFieldQueryParser.h>
#include <PerFieldAnalyzerWrapper.h>
#include <TermAttribute.h>
#include <TermEnum.h>
#include <UnicodeUtils.h>

#include "common/utf8.h"
#include "worker/search/display_bounds.h"
#include "worker/search/schema.h"

namespace morvane::worker::search {

namespace {

using namespace Lucene;

// Well-formed UTF-8 into code points, in one pass with no buffer between:
// the engine's own decoder costs a tenth of a rebuild.
String decode_valid_utf8(std::string_view text) {
  String wide(text.size(), L'\0');
  std::size_t out = 0;
  const auto* byte = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = byte + text.size();
  while (byte < end) {
    const unsigned char lead = *byte;
    char32_t point;
    if (lead < 0x80) {
      point = lead;
      byte += 1;
    } else if (lead < 0xe0) {
      point = (char32_t{lead} & 0x1f) << 6 | (byte[1] & 0x3f);
      byte += 2;
    } else if (lead < 0xf0) {
      point = (char32_t{lead} & 0x0f) << 12 | (char32_t{byte[1]} & 0x3f) << 6 | (byte[2] & 0x3f);
      byte += 3;
    } else {
      point = (char32_t{lead} & 0x07) << 18 | (char32_t{byte[1]} & 0x3f) << 12 | (char32_t{byte[2]} & 0x3f) << 6 |
              (byte[3] & 0x3f);
      byte += 4;
    }
    wide[out++] = static_cast<wchar_t>(point);
  }
  wide.resize(out);
  return wide;
}

String widen(std::string_view text) {
  static_assert(sizeof(wchar_t) == 4, "the engine's strings hold code points");
  if (is_valid_utf8(text)) return decode_valid_utf8(text);
  return decode_valid_utf8(to_valid_utf8(text));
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

// Words: runs of letters and digits, lower-cased; no stop words. ASCII,
// most of what is indexed, is told and lower-cased without a table lookup.
class WordTokenizer : public CharTokenizer {
 public:
  explicit WordTokenizer(const ReaderPtr& input) : CharTokenizer(input) {}
  LUCENE_CLASS(WordTokenizer);

 protected:
  bool isTokenChar(wchar_t c) override {
    if (c < 0x80) return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
    return UnicodeUtil::isAlnum(c);
  }
  wchar_t normalize(wchar_t c) override {
    if (c < 0x80) return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + (L'a' - L'A')) : c;
    return static_cast<wchar_t>(to_lower(c));
  }
};

class WordAnalyzer : public Analyzer {
 public:
  LUCENE_CLASS(WordAnalyzer);
  TokenStreamPtr tokenStream(const String&, const ReaderPtr& reader) override {
    return newLucene<WordTokenizer>(reader);
  }
  // One tokenizer per thread, reset for each value.
  TokenStreamPtr reusableTokenStream(const String&, const ReaderPtr& reader) override {
    TokenizerPtr tokenizer = boost::dynamic_pointer_cast<Tokenizer>(getPreviousTokenStream());
    if (!tokenizer) {
      tokenizer = newLucene<WordTokenizer>(reader);
      setPreviousTokenStream(tokenizer);
    } else {
      tokenizer->reset(reader);
    }
    return tokenizer;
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

// One insertion, deletion or substitution at most between the two texts
// (compared by code point).
bool within_one_edit(const String& a, const String& b) {
  const String& shorter = a.size() <= b.size() ? a : b;
  const String& longer = a.size() <= b.size() ? b : a;
  if (longer.size() - shorter.size() > 1) return false;
  std::size_t i = 0;
  while (i < shorter.size() && shorter[i] == longer[i]) ++i;
  if (i == shorter.size()) return true;
  if (shorter.size() == longer.size()) {
    return shorter.compare(i + 1, String::npos, longer, i + 1, String::npos) == 0;
  }
  return shorter.compare(i, String::npos, longer, i + 1, String::npos) == 0;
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
  void add_fuzzy(const BooleanQueryPtr& any, const String& field, const String& term_text);
  void expand(const BooleanQueryPtr& any, const String& field, const String& word);

  Collection<String> fields_;
  const EngineSearcher* owner_;
};

// Documents of one reader, by document number.
using DocumentSet = std::vector<bool>;

// The most filter sets a searcher keeps (an eighth of a bit per document
// each); past it the kept ones are dropped and built again when asked for.
constexpr std::size_t kMaxFilterSets = 64;

// Marks every document it is given.
class SetCollector : public Collector {
 public:
  explicit SetCollector(DocumentSet* set) : set_(*set) {}
  LUCENE_CLASS(SetCollector);
  void setScorer(const ScorerPtr&) override {}
  void collect(int32_t doc) override { set_[static_cast<std::size_t>(base_ + doc)] = true; }
  void setNextReader(const IndexReaderPtr&, int32_t docBase) override { base_ = docBase; }
  bool acceptsDocsOutOfOrder() override { return true; }

 private:
  DocumentSet& set_;
  int32_t base_ = 0;
};

// Passes on the documents of a set only.
class FilteringCollector : public Collector {
 public:
  FilteringCollector(CollectorPtr inner, std::shared_ptr<const DocumentSet> set)
      : inner_(std::move(inner)), set_(std::move(set)) {}
  LUCENE_CLASS(FilteringCollector);
  void setScorer(const ScorerPtr& scorer) override { inner_->setScorer(scorer); }
  void collect(int32_t doc) override {
    if ((*set_)[static_cast<std::size_t>(base_ + doc)]) inner_->collect(doc);
  }
  void setNextReader(const IndexReaderPtr& reader, int32_t docBase) override {
    base_ = docBase;
    inner_->setNextReader(reader, docBase);
  }
  bool acceptsDocsOutOfOrder() override { return inner_->acceptsDocsOutOfOrder(); }

 private:
  CollectorPtr inner_;
  std::shared_ptr<const DocumentSet> set_;
  int32_t base_ = 0;
};

// Whether `query` asks only for exact values of raw fields: one term, or any
// of several.
bool is_exact_filter(const QueryPtr& query) {
  if (auto term = boost::dynamic_pointer_cast<TermQuery>(query)) {
    const SchemaField* field = find_schema_field(narrow(term->getTerm()->field()));
    return field && field->analysis == FieldAnalysis::raw;
  }
  auto any = boost::dynamic_pointer_cast<BooleanQuery>(query);
  if (!any || any->getMinimumNumberShouldMatch() != 0) return false;
  Collection<BooleanClausePtr> clauses = any->getClauses();
  if (clauses.empty()) return false;
  for (const auto& clause : clauses) {
    if (clause->getOccur() != BooleanClause::SHOULD || !is_exact_filter(clause->getQuery())) return false;
  }
  return true;
}

// A query of required clauses splits into its filters (required exact
// values) and the rest, which is scored; the rest must still require
// something of its own, or be nothing and so match every document.
// Nothing to split when there are no filters.
std::optional<std::pair<QueryPtr, BooleanQueryPtr>> split_filters(const QueryPtr& query) {
  auto all = boost::dynamic_pointer_cast<BooleanQuery>(query);
  if (!all || all->getMinimumNumberShouldMatch() != 0) return std::nullopt;
  BooleanQueryPtr filters = newLucene<BooleanQuery>(true);
  BooleanQueryPtr rest = newLucene<BooleanQuery>(all->isCoordDisabled());
  bool rest_requires = false;
  for (const auto& clause : all->getClauses()) {
    if (clause->getOccur() == BooleanClause::MUST && is_exact_filter(clause->getQuery())) {
      filters->add(clause->getQuery(), BooleanClause::MUST);
      continue;
    }
    rest_requires = rest_requires || clause->getOccur() == BooleanClause::MUST;
    rest->add(clause);
  }
  if (filters->getClauses().empty()) return std::nullopt;
  Collection<BooleanClausePtr> kept = rest->getClauses();
  if (kept.empty()) return std::pair<QueryPtr, BooleanQueryPtr>{newLucene<MatchAllDocsQuery>(), filters};
  if (!rest_requires) return std::nullopt;
  rest->setBoost(all->getBoost());
  if (kept.size() == 1 && kept[0]->getOccur() == BooleanClause::MUST) {
    return std::pair<QueryPtr, BooleanQueryPtr>{kept[0]->getQuery(), filters};
  }
  return std::pair<QueryPtr, BooleanQueryPtr>{rest, filters};
}

// A field's terms by length: a term one edit away is at most one longer or
// shorter, so a fuzzy term reads three buckets instead of every term. Within
// a bucket, the terms by first and by last character: one edit leaves a word
// of three or more characters either its first or its last, so a fuzzy word
// reads the terms that share one of them (positions in the bucket, in term
// order).
struct TermBucket {
  std::vector<String> terms;
  std::map<wchar_t, std::vector<std::uint32_t>> by_first, by_last;
};
using TermList = std::map<std::size_t, TermBucket>;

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

  Result<std::vector<EngineHit>> search(const std::string& query_text, int limit,
                                        const std::vector<std::string>& wanted) const override {
    try {
      Collection<String> fields = Collection<String>::newInstance();
      for (auto name : kDefaultSearchFields) fields.add(widen(name));
      QueryParserPtr parser = newLucene<AssetQueryParser>(fields, analyzer_, this);
      QueryPtr query = parser->parse(widen(query_text));
      if (!query) query = newLucene<BooleanQuery>();  // a text of nothing but stop characters
      FieldSelectorPtr selector;
      if (!wanted.empty()) {
        Collection<String> names = Collection<String>::newInstance();
        for (const auto& name : wanted) names.add(widen(name));
        selector = newLucene<MapFieldSelector>(names);
      }
      // Kept in a variable: its score documents must outlive the loop.
      TopDocsPtr top = top_docs(query, std::max(limit, 1));
      std::vector<EngineHit> hits;
      for (const auto& scored : top->scoreDocs) {
        EngineHit hit;
        hit.score = scored->score;
        DocumentPtr document = selector ? searcher_->doc(scored->doc, selector) : searcher_->doc(scored->doc);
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

  bool holds(const TermPtr& term) const { return reader_->docFreq(term) > 0; }

 private:
  // The best `limit` documents of `query`. Required clauses that name exact
  // values of raw fields (the filters of a search) only narrow the hits:
  // they are matched once per reader into a set of documents, and the rest
  // of the query is scored on that set alone. Any other query is searched
  // as it is.
  TopDocsPtr top_docs(const QueryPtr& query, int limit) const {
    auto split = split_filters(query);
    if (!split) return searcher_->search(query, limit);
    auto [scored, filters] = *split;
    TopScoreDocCollectorPtr top = TopScoreDocCollector::create(limit, false);
    searcher_->search(scored, newLucene<FilteringCollector>(top, matching(filters)));
    return top->topDocs();
  }

  // The documents matching every clause of `filters`, kept per reader for
  // the filters last asked for.
  std::shared_ptr<const DocumentSet> matching(const BooleanQueryPtr& filters) const {
    const String key = filters->toString();
    {
      std::lock_guard lock(filters_mutex_);
      if (auto found = filter_sets_.find(key); found != filter_sets_.end()) return found->second;
    }
    auto set = std::make_shared<DocumentSet>(static_cast<std::size_t>(reader_->maxDoc()), false);
    searcher_->search(filters, newLucene<SetCollector>(set.get()));
    std::lock_guard lock(filters_mutex_);
    if (filter_sets_.size() >= kMaxFilterSets) filter_sets_.clear();
    return filter_sets_.try_emplace(key, std::move(set)).first->second;
  }

 public:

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
        TermBucket& bucket = (*list)[text.size()];
        const auto position = static_cast<std::uint32_t>(bucket.terms.size());
        if (!text.empty()) {
          bucket.by_first[text.front()].push_back(position);
          bucket.by_last[text.back()].push_back(position);
        }
        bucket.terms.push_back(text);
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
  mutable std::mutex filters_mutex_;
  mutable std::map<String, std::shared_ptr<const DocumentSet>> filter_sets_;
};

constexpr std::size_t kShortestFuzzyWord = 3;

// A fuzzy term is one disjunction over every (field, term) pair that exists
// in this reader: the same sum of term scores as one disjunction per field,
// with one level of scorers less and none for terms no document holds.
QueryPtr AssetQueryParser::getFuzzyQuery(const String& field, const String& termStr, double) {
  BooleanQueryPtr any = newLucene<BooleanQuery>(true);
  if (!field.empty()) {
    add_fuzzy(any, field, termStr);
  } else {
    for (const auto& name : fields_) add_fuzzy(any, name, termStr);
  }
  return any;
}

void AssetQueryParser::add_fuzzy(const BooleanQueryPtr& any, const String& field, const String& term_text) {
  const SchemaField* schema_field = find_schema_field(narrow(field));
  if (!schema_field || schema_field->analysis != FieldAnalysis::tokenized) return expand(any, field, term_text);
  // A term the analyser splits ("system.cpu.user") asks for each of its words.
  const std::vector<String> words = words_of(term_text);
  if (words.size() == 1) return expand(any, field, words.front());
  BooleanQueryPtr all = newLucene<BooleanQuery>(true);
  for (const auto& word : words) {
    BooleanQueryPtr near = newLucene<BooleanQuery>(true);
    expand(near, field, word);
    all->add(near, BooleanClause::MUST);
  }
  any->add(all, BooleanClause::SHOULD);
}

void AssetQueryParser::expand(const BooleanQueryPtr& any, const String& field, const String& word) {
  TermPtr exact = newLucene<Term>(field, word);
  if (owner_->holds(exact)) any->add(newLucene<TermQuery>(exact), BooleanClause::SHOULD);
  // A word of one or two characters ("p1" of "[P1]") is one edit from far
  // too many others: it is matched as it is, as a short term always is.
  if (word.size() < kShortestFuzzyWord) return;
  const auto terms = owner_->terms_of(field);
  std::size_t expanded = 1;  // the word itself, whether the field holds it or not
  static const std::vector<std::uint32_t> kNone;
  auto positions = [](const std::map<wchar_t, std::vector<std::uint32_t>>& index, wchar_t c)
      -> const std::vector<std::uint32_t>& {
    auto found = index.find(c);
    return found == index.end() ? kNone : found->second;
  };
  for (std::size_t length = word.size() - 1; length <= word.size() + 1; ++length) {
    auto found = terms->find(length);
    if (found == terms->end()) continue;
    const TermBucket& bucket = found->second;
    const auto& first = positions(bucket.by_first, word.front());
    const auto& last = positions(bucket.by_last, word.back());
    // Both lists in term order, merged; a term in both is read once.
    std::size_t i = 0, j = 0;
    while (i < first.size() || j < last.size()) {
      std::uint32_t position;
      if (j == last.size() || (i < first.size() && first[i] < last[j])) {
        position = first[i++];
      } else if (i == first.size() || last[j] < first[i]) {
        position = last[j++];
      } else {
        position = first[i++];
        ++j;
      }
      const String& candidate = bucket.terms[position];
      if (expanded >= kMaxFuzzyExpansion) return;
      if (candidate == word || !within_one_edit(candidate, word)) continue;
      TermQueryPtr near = newLucene<TermQuery>(newLucene<Term>(field, candidate));
      near->setBoost(0.5);  // an exact match ranks above a near one
      any->add(near, BooleanClause::SHOULD);
      ++expanded;
    }
  }
}

// A new index's writer: the memory it may fill before it writes a segment,
// and how many segments of one size it keeps before merging them.
constexpr double kNewIndexBufferMB = 128;
constexpr int32_t kNewIndexMergeFactor = 50;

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

Result<std::shared_ptr<const Searcher>> open_searcher(const std::filesystem::path& dir) {
  try {
    // Mapped into memory: a search reads terms, postings and stored fields
    // without a system call for each.
    DirectoryPtr directory = newLucene<MMapDirectory>(widen(dir.string()));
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

// Writes documents with one writer: each field name is widened once per
// writer and each schema field keeps one engine Field whose value is set
// anew for every document (the engine copies what it needs on adding).
class DocumentWriter {
 public:
  explicit DocumentWriter(IndexWriterPtr writer) : writer_(std::move(writer)) {
    for (std::size_t i = 0; i < kSchema.size(); ++i) names_[i] = widen(kSchema[i].name);
  }

  void write(const EngineDocument& document, bool replace_by_doc_id, WriteOutcome& outcome) {
    try {
      String doc_id;
      DocumentPtr engine_document = make(document, doc_id);
      if (replace_by_doc_id && !doc_id.empty()) {
        writer_->updateDocument(newLucene<Term>(names_[kDocIdField], doc_id), engine_document);
      } else {
        writer_->addDocument(engine_document);
      }
      ++outcome.added;
    } catch (const LuceneException& error) {
      outcome.failures.emplace_back(doc_id_of(document), exception_text(error));
    }
  }

 private:
  static constexpr std::size_t kDocIdField = 0;
  static_assert(kSchema[kDocIdField].name == "doc_id");

  static std::size_t schema_index(std::string_view key) {
    for (std::size_t i = 0; i < kSchema.size(); ++i) {
      if (kSchema[i].name == key) return i;
    }
    return kSchema.size();
  }

  // A raw field is one token that is matched, never scored: its length
  // norm (always 1 for one token) and its positions are not written.
  static FieldPtr exact_only(FieldPtr field, FieldAnalysis analysis) {
    if (analysis == FieldAnalysis::raw) {
      field->setOmitNorms(true);
      field->setOmitTermFreqAndPositions(true);
    }
    return field;
  }

  DocumentPtr make(const EngineDocument& document, String& doc_id) {
    DocumentPtr made = newLucene<Document>();
    std::array<bool, kSchema.size()> used{};
    for (const auto& [key, value] : document) {
      const std::size_t index = schema_index(key);
      if (index == kSchema.size() || value.empty()) continue;
      const FieldAnalysis analysis = kSchema[index].analysis;
      if (analysis != FieldAnalysis::stored_only && value.size() > kMaxShownTextBytes) {
        // Shown cut, searched whole up to its own bound: two fields of one
        // name, one stored and one indexed.
        String searched = widen(analysis == FieldAnalysis::tokenized ? cut_text(value, kMaxSearchedTextBytes) : value);
        if (index == kDocIdField) doc_id = searched;
        made->add(newLucene<Field>(names_[index], widen(cut_text(value, kMaxShownTextBytes)), Field::STORE_YES,
                                   Field::INDEX_NO));
        made->add(exact_only(newLucene<Field>(names_[index], searched, Field::STORE_NO, index_mode(analysis)), analysis));
        continue;
      }
      String wide = widen(value);
      if (index == kDocIdField) doc_id = wide;
      FieldPtr& field = fields_[index];
      // A field named twice in one document needs a second Field.
      if (!field || used[index]) {
        field = exact_only(newLucene<Field>(names_[index], wide, Field::STORE_YES, index_mode(analysis)), analysis);
      } else {
        field->setValue(wide);
      }
      used[index] = true;
      made->add(field);
    }
    return made;
  }

  IndexWriterPtr writer_;
  std::array<String, kSchema.size()> names_;
  std::array<FieldPtr, kSchema.size()> fields_;
};

void roll_back_quietly(const IndexWriterPtr& writer, const DirectoryPtr& directory) {
  try {
    if (writer) writer->rollback();
    if (directory) directory->close();
  } catch (...) {
    // The writer is gone either way; its lock with it.
  }
}

// Documents may come from several threads at once: each thread writes with
// a DocumentWriter of its own (the engine's writer takes documents from
// several threads), and their outcomes are summed at the end.
class WriterSink : public DocumentSink {
 public:
  WriterSink(IndexWriterPtr writer, bool replace_by_doc_id) : writer_(std::move(writer)), replace_(replace_by_doc_id) {}

  void add(const EngineDocument& document) override {
    Slot& slot = slot_of_this_thread();
    slot.writer.write(document, replace_, slot.outcome);
  }

  WriteOutcome outcome() {
    std::lock_guard lock(mutex_);
    WriteOutcome all;
    for (auto& [thread, slot] : slots_) {
      all.added += slot->outcome.added;
      for (auto& failure : slot->outcome.failures) all.failures.push_back(std::move(failure));
    }
    return all;
  }

 private:
  struct Slot {
    explicit Slot(IndexWriterPtr writer) : writer(std::move(writer)) {}
    DocumentWriter writer;
    WriteOutcome outcome;
  };

  Slot& slot_of_this_thread() {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[std::this_thread::get_id()];
    if (!slot) slot = std::make_unique<Slot>(writer_);
    return *slot;
  }

  IndexWriterPtr writer_;
  bool replace_;
  std::mutex mutex_;
  std::map<std::thread::id, std::unique_ptr<Slot>> slots_;
};

// One writer, one commit, into the index in `dir` or, with `create`, into a
// new one. A new index is a rebuild's, written in one go: the writer buffers
// up to kNewIndexBufferMB and writes plain segment files, so that up to some
// 100,000 documents go to disk as one segment at the commit. One segment
// searches faster than the several that the engine's smaller default buffer
// leaves (each term is looked up in each segment); the rebuild itself takes
// about as long either way.
Result<WriteOutcome> write_with_one_writer(const std::filesystem::path& dir, const DocumentProducer& produce,
                                           bool create, bool replace_by_doc_id) {
  IndexWriterPtr writer;
  DirectoryPtr directory;
  try {
    directory = FSDirectory::open(widen(dir.string()));
    writer = newLucene<IndexWriter>(directory, schema_analyzer(), create, IndexWriter::MaxFieldLengthUNLIMITED);
    if (create) {
      writer->setRAMBufferSizeMB(kNewIndexBufferMB);
      writer->setMergeFactor(kNewIndexMergeFactor);
      writer->setUseCompoundFile(false);
    }
    WriterSink sink(writer, replace_by_doc_id);
    if (auto produced = produce(sink); !produced) {
      roll_back_quietly(writer, directory);
      return Failure{produced.error()};
    }
    WriteOutcome outcome = sink.outcome();
    writer->commit();
    outcome.document_count = writer->numDocs();
    writer->close();
    directory->close();
    return outcome;
  } catch (const LuceneException& error) {
    roll_back_quietly(writer, directory);
    return Failure{exception_text(error)};
  } catch (const std::exception& error) {
    roll_back_quietly(writer, directory);
    return Failure{error.what()};
  }
}

DocumentProducer all_of(const std::vector<EngineDocument>& documents) {
  return [&documents](DocumentSink& sink) -> Result<void> {
    for (const auto& document : documents) sink.add(document);
    return {};
  };
}

Result<WriteOutcome> write_documents(const std::filesystem::path& dir, const std::vector<EngineDocument>& documents,
                                     bool replace_by_doc_id) {
  return write_with_one_writer(dir, all_of(documents), false, replace_by_doc_id);
}

Result<WriteOutcome> build_index(const std::filesystem::path& dir, const DocumentProducer& produce) {
  return write_with_one_writer(dir, produce, true, false);
}

constexpr EngineFunctions kFunctions{sizeof(EngineFunctions), open_searcher, create_empty_index, write_documents,
                                     build_index};

}  // namespace

}  // namespace morvane::worker::search

// The library's one exported name (the rest is hidden).
extern "C" __attribute__((visibility("default"))) const morvane::worker::search::EngineFunctions*
morvane_search_engine_functions() {
  return &morvane::worker::search::kFunctions;
}
