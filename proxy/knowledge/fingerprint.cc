#include "proxy/knowledge/fingerprint.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "proxy/base/lists.h"
#include "proxy/base/sha256.h"
#include "proxy/base/space.h"
#include "proxy/base/utf8.h"
#include "proxy/knowledge/defect_lexicon.h"
#include "proxy/knowledge/identity.h"
#include "proxy/knowledge/text_rules.h"

namespace qv::knowledge {

namespace {

constexpr size_t kMaxElementField = 2048;
constexpr size_t kMaxDescription = 4000;
constexpr size_t kMaxQuotedTerms = 12;
constexpr size_t kMaxContentWords = 8;
constexpr size_t kMaxQuoteDistance = 41;
constexpr std::string_view kSemanticPrefix = "semantic summary:";

// Words that say nothing about which symptom a report describes.
const std::unordered_set<std::string_view>& StopWords() {
  static const std::unordered_set<std::string_view> words = {
      "the",     "a",          "an",        "of",       "to",      "in",     "on",
      "for",     "is",         "are",       "was",      "were",    "be",     "been",
      "being",   "this",       "that",      "these",    "those",   "with",   "and",
      "or",      "but",        "not",       "no",       "if",      "then",   "than",
      "as",      "at",         "by",        "from",     "into",    "over",   "under",
      "between", "within",     "without",   "which",    "who",     "whom",   "whose",
      "what",    "when",       "where",     "why",      "how",     "it",     "its",
      "their",   "they",       "he",        "she",      "his",     "her",    "him",
      "summary", "semantic",   "field",     "forms",    "form",    "page",   "dashboard",
      "user",    "users",      "report",    "reported", "records", "record", "does",
      "accept",  "validation", "validated", "valid",    "invalid", "data",   "value",
      "values",  "error",      "errors",    "message",  "showing", "shown",  "shows",
      "show",    "even",       "though",    "while",    "also",    "should", "would",
      "could",   "can",        "cannot",    "never",    "always",  "case",   "cases"};
  return words;
}

// Word characters of the fingerprint's content words. The ranges that
// stored fingerprints were made with come first; letters of every other
// script were once separators and gave no words at all.
bool IsWordRune(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= 0xC0 && r <= 0x24F) ||
         (r >= 0x600 && r <= 0x6FF) || IsLetterRune(r);
}

// The closing quote for an opening one, or 0.
char32_t ClosingQuote(char32_t r) {
  switch (r) {
    case U'\'':
      return U'\'';
    case U'"':
      return U'"';
    case 0x2018:
      return 0x2019;
    case 0x201C:
      return 0x201D;
    case 0x00AB:
      return 0x00BB;
    case 0x201E:
      return 0x201C;
    case 0x300C:
      return 0x300D;
    case 0x300E:
      return 0x300F;
    default:
      return 0;
  }
}

// The description as the analysis reads it: its first 4000 bytes, without a
// leading "semantic summary:" (any letter case).
std::string_view PrepareDescription(std::string_view description) {
  std::string_view s = FirstBytes(description, kMaxDescription);
  std::string_view trimmed = TrimSpace(s);
  std::string lower = LowerUnicode(trimmed);
  if (lower.starts_with(kSemanticPrefix) && trimmed.size() >= kSemanticPrefix.size()) {
    return trimmed.substr(kSemanticPrefix.size());
  }
  return s;
}

}  // namespace

std::string NormalizeElementField(std::string_view s) {
  std::vector<std::string_view> fields = SplitFields(FirstBytes(s, kMaxElementField));
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += fields[i];
  }
  return LowerUnicode(joined);
}

std::string ComputeElementFingerprint(std::string_view element_type, std::string_view label,
                                      std::string_view location) {
  std::string input = NormalizeElementField(element_type);
  input += '|';
  input += NormalizeElementField(label);
  input += '|';
  input += NormalizeElementField(location);
  return Sha256Hex(input);
}

std::string ComputeFingerprint(std::string_view bug_type, std::string_view page_url,
                               std::string_view description) {
  std::string input = LowerUnicode(TrimSpace(bug_type));
  input += '|';
  input += NormalizeURLPath(page_url);
  input += '|';
  input += JoinStrings(ExtractSymptomTerms(description), ",");
  return Sha256Hex(input);
}

namespace {

std::vector<std::string> QuotedTerms(std::string_view text, size_t max_inner,
                                     bool keep_case = false) {
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    runes.push_back(d.rune);
    i += d.size;
  }
  std::vector<std::string> terms;
  size_t n = runes.size();
  // The apostrophe of a contraction or a possessive sits between letters.
  auto apostrophe = [&](size_t j) { return runes[j] == U'\'' || runes[j] == 0x2019; };
  auto inside_word = [&](size_t j) {
    return apostrophe(j) && j > 0 && j + 1 < n && IsLetterRune(runes[j - 1]) &&
           IsLetterRune(runes[j + 1]);
  };
  // Nor does one right after a letter open a quote (the users' list).
  auto after_letter = [&](size_t j) {
    return apostrophe(j) && j > 0 && IsLetterRune(runes[j - 1]);
  };
  size_t i = 0;
  while (i < n && terms.size() < kMaxQuotedTerms) {
    char32_t close = after_letter(i) ? 0 : ClosingQuote(runes[i]);
    if (close == 0) {
      ++i;
      continue;
    }
    size_t k = 0;
    bool found = false;
    for (size_t j = i + 1; j <= i + max_inner + 1 && j < n; ++j) {
      if (runes[j] == close && !inside_word(j)) {
        k = j;
        found = true;
        break;
      }
    }
    if (!found) {
      ++i;
      continue;
    }
    std::string inner;
    for (size_t j = i + 1; j < k; ++j) AppendRune(inner, runes[j]);
    std::string_view candidate = TrimSpace(inner);
    size_t count = RuneCount(candidate);
    if (count >= 2 && count <= max_inner) {
      terms.push_back(keep_case ? std::string(candidate) : LowerUnicode(candidate));
    }
    i = k + 1;
  }
  return terms;
}

}  // namespace

std::vector<std::string> FindQuotedTerms(std::string_view text) {
  return QuotedTerms(text, kMaxQuoteDistance - 1);
}

std::vector<std::string> ContentWords(std::string_view text) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  const auto& stop = StopWords();
  auto take = [&](std::string w) {
    if (words.size() >= kMaxContentWords) return;
    w = LowerUnicode(w);
    if (w.size() < 4 || stop.contains(w) || seen.contains(w)) return;
    seen.insert(w);
    words.push_back(std::move(w));
  };
  // A run of text without spaces gives its pairs of neighbouring characters.
  auto take_unspaced = [&](const std::vector<char32_t>& run) {
    for (size_t k = 0; k + 1 < run.size() || (k == 0 && run.size() == 1); ++k) {
      std::string pair;
      AppendRune(pair, run[k]);
      if (k + 1 < run.size()) AppendRune(pair, run[k + 1]);
      take(std::move(pair));
    }
  };
  size_t i = 0;
  size_t start = std::string_view::npos;
  std::vector<char32_t> unspaced;
  while (i < text.size() && words.size() < kMaxContentWords) {
    DecodedRune d = DecodeRune(text, i);
    bool valid = !(d.size == 1 && d.rune == kRuneError);
    bool joined = valid && IsUnspacedRune(d.rune) && IsLetterRune(d.rune);
    bool word = valid && !joined && IsWordRune(d.rune);
    if (!word && start != std::string_view::npos) {
      take(std::string(text.substr(start, i - start)));
      start = std::string_view::npos;
    }
    if (!joined && !unspaced.empty()) {
      take_unspaced(unspaced);
      unspaced.clear();
    }
    if (word && start == std::string_view::npos) start = i;
    if (joined) unspaced.push_back(d.rune);
    i += d.size;
  }
  if (start != std::string_view::npos) take(std::string(text.substr(start)));
  if (!unspaced.empty()) take_unspaced(unspaced);
  return words;
}

std::string FoldDigitRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (!in_run) out += "{n}";
      in_run = true;
    } else {
      in_run = false;
      out += c;
    }
  }
  return out;
}

std::vector<std::string> DedupeSorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

std::vector<std::string> ExtractSymptomTerms(std::string_view description) {
  std::string_view text = PrepareDescription(description);
  std::vector<std::string> quoted = FindQuotedTerms(text);
  if (!quoted.empty()) {
    std::vector<std::string> terms = DedupeSorted(std::move(quoted));
    if (terms.size() > kMaxQuotedTerms) terms.resize(kMaxQuotedTerms);
    return terms;
  }
  std::vector<std::string> words = ContentWords(text);
  std::sort(words.begin(), words.end());
  return words;
}

namespace {

constexpr size_t kMaxDefectTokens = 160;
// Messages the application writes are often longer than the names that
// the fingerprint's quoted terms are meant for.
constexpr size_t kMaxQuotedMessage = 160;
constexpr std::string_view kNegation = "\xC2\xAC";  // one mark for every "not"
constexpr std::string_view kSentenceBreak = "|";
constexpr double kSameDefectSimilarity = 0.2;
constexpr double kShortSameDefectSimilarity = 0.35;
constexpr size_t kShortReport = 6;

// Function words of the languages projects are tested in: they say nothing
// about which defect a report describes.
const std::unordered_set<std::string_view>& FunctionWords() {
  static const std::unordered_set<std::string_view> words = {
      // English
      "the", "a", "an", "of", "to", "in", "on", "for", "is", "are", "was", "were", "be", "been",
      "being", "this", "that", "these", "those", "with", "and", "or", "but", "if", "then", "than",
      "as", "at", "by", "from", "into", "it", "its", "it's", "their", "they", "them", "he", "she",
      "his", "her", "him", "i", "me", "my", "we", "our", "you", "your", "there", "here", "when",
      "while", "which", "who", "what", "where", "how", "also", "just", "only", "very", "so", "such",
      "do", "does", "did", "has", "have", "had", "can", "could", "would", "should", "will", "may",
      "might", "must", "am", "some", "any", "all", "each", "every", "one", "ones", "even", "still",
      "page", "show", "shows", "shown", "showing", "appears", "error", "errors", "message",
      "instead", "get", "gets", "got", "make", "makes", "let", "lets", "come", "comes", "give",
      "gives", "up", "out", "via", "per", "though",
      // Russian
      "и", "в", "во", "на", "с", "со", "по", "к", "у", "о", "об", "от", "до", "за", "из", "для",
      "при", "как", "что", "это", "то", "так", "но", "а", "же", "ли", "бы", "или", "был", "была",
      "было", "были", "есть", "его", "ее", "её", "их", "он", "она", "они", "мы", "вы", "я", "ты",
      "все", "всё", "уже", "ещё", "еще", "можно", "той", "тот", "та", "те", "тех", "ошибка",
      "ошибку", "ошибки", "страница", "странице",
      // Greek
      "ο", "η", "το", "οι", "τα", "του", "της", "των", "τον", "την", "στο", "στη", "στην", "στον",
      "στα", "σε", "με", "και", "να", "για", "από", "είναι", "ένα", "μια", "ότι", "που", "θα",
      // Hebrew
      "של", "על", "את", "עם", "זה", "זו", "הוא", "היא", "גם", "או", "כי", "אם", "יש",
      // Arabic
      "في", "من", "على", "إلى", "عن", "مع", "هذا", "هذه", "ذلك", "أو", "ثم", "عند",
      // Hindi
      "है", "हैं", "था", "थे", "का", "की", "के", "में", "पर", "से", "को", "और", "या", "भी", "यह", "वह",
      "कोई", "कुछ", "ही", "तो", "एक", "होता", "होती", "होते", "करता", "करती", "करते", "करने", "करना",
      "जब", "बाद",
      // German, French, Spanish
      "der", "die", "das", "den", "dem", "des", "ein", "eine", "einen", "einem", "einer", "und",
      "oder", "ist", "sind", "hat", "war", "wird", "im", "am", "an", "auf", "aus", "bei", "beim",
      "mit", "von", "zu", "zum", "zur", "es", "sich", "auch", "noch", "nur", "le", "la", "les",
      "un", "une", "du", "de", "et", "ou", "est", "sont", "dans", "sur", "pour", "avec", "el",
      "los", "las", "una", "del", "y", "o", "son", "en", "con", "por", "para"};
  return words;
}

// Words that deny what follows; all of them compare as one mark.
const std::unordered_set<std::string_view>& NegationWords() {
  static const std::unordered_set<std::string_view> words = {
      "not", "no", "never", "nothing", "cannot", "can't", "doesn't", "don't", "didn't", "isn't",
      "won't", "wasn't", "aren't", "couldn't", "none", "не", "нет", "ни", "ничего", "δεν", "μη",
      "μην", "לא", "אין", "لا", "لم", "لن", "ليس", "नहीं", "न", "nicht", "kein", "keine", "nichts",
      "pas", "ne", "jamais", "nunca", "nada", "não", "nao", "nenhum", "nenhuma", "ningún",
      "ninguna", "sin", "sem", "sans", "ohne",
      // What is missing or left undone is denied as well.
      "without", "missing", "lacks", "lack", "omits", "omit", "lacking", "ignored", "ignores",
      "ignore", "כלום", "rien", "aucun", "aucune", "n'a", "τίποτα"};
  return words;
}

// Words agents use for one thing, written as the one they stand for.
const std::unordered_map<std::string_view, std::vector<std::string_view>>& WordFolds() {
  static const std::unordered_map<std::string_view, std::vector<std::string_view>> folds = {
      {"btn", {"button"}},
      {"buttons", {"button"}},
      {"img", {"image"}},
      {"box", {"input"}},
      {"hit", {"press"}},
      {"hits", {"press"}},
      {"hitting", {"press"}},
      {"unlabeled", {"not", "label"}},
      {"unlabelled", {"not", "label"}},
      {"unresponsive", {"not", "respond"}},
      {"mismatch", {"not", "match"}},
      {"mismatched", {"not", "match"}},
      {"uninterpolated", {"{{}}"}},
      {"untranslated", {"{{}}"}},
      {"raw", {"{{}}"}},
      {"unescaped", {"{{}}"}},
  };
  return folds;
}

// Stems that, next to a denial, only say that nothing came of an action:
// "does nothing", "has no effect", "nothing happens", "shows no results".
const std::unordered_set<std::string_view>& OutcomeStems() {
  static const std::unordered_set<std::string_view> stems = {
      "effect", "effet",    "efecto",   "wirkung", "happen", "respond", "respons", "reaction",
      "react",  "reagiert", "passiert", "pasa",    "hace",   "fait",    "result",  "resultado",
      "work",   "return",   "yield",    "giv",     "काम",    "מגיב",    "עושה",    "يعمل",
      "يستجي",  "κάνει",    "γίνετ",    "يفعل",    "شيئا"};
  return stems;
}

// Stems that name opposite things: a report that says one and not the
// other describes another defect.
constexpr std::pair<std::string_view, std::string_view> kOppositeStems[] = {
    {"accept", "reject"},  {"open", "close"},        {"add", "delete"},      {"on", "off"},
    {"label", "title"},    {"increase", "decrease"}, {"cart", "wishlist"},   {"maximum", "minimum"},
    {"ascend", "descend"}, {"first", "last"},        {"increas", "decreas"}, {"allow", "block"},
    {"hid", "visibl"}};

// Concepts whose denial has a concept of its own.
constexpr std::pair<std::string_view, std::string_view> kNegatedConcepts[] = {
    {"save", "lost"},
    {"stay", "lost"},
    {"show", "hidden"},
    {"required", "optional"},
    {"state:enabled", "state:disabled"},
    {"state:completed", "state:active"},
    {"reject", "accept"},
    {"accept", "reject"},
    {"click", "unclickable"},
    {"match", "mismatch"},
};

// States that exclude each other.
constexpr std::pair<std::string_view, std::string_view> kOppositeStates[] = {
    {"state:enabled", "state:disabled"},
    {"state:active", "state:completed"},
    {"state:open", "state:closed"},
    {"state:before", "state:after"},
};

// Words right before a number that make it a status code.
const std::unordered_set<std::string_view>& StatusWords() {
  static const std::unordered_set<std::string_view> words = {
      "http",   "https",    "status",    "code",     "error",      "returns", "returned",
      "return", "responds", "responded", "response", "statuscode", "код",     "статус",
      "ошибка", "ошибкой",  "σφάλμα",    "κωδικός",  "שגיאה",      "קוד",     "خطأ",
      "रुटि",    "fehler",   "erreur",    "código"};
  return words;
}

bool IsASCIIDigit(char32_t r) { return r >= '0' && r <= '9'; }

// What the text is read as before words are compared.
struct RawToken {
  enum class Kind { kWord, kUnspaced, kNumber, kMixed } kind;
  std::u32string text;
  bool spaced_from_previous;    // only white space (or nothing) since the last token
  char32_t before;              // the character right before it (0 at the start)
  bool compound = false;        // a number with separators inside (a date, a price)
  bool sentence_start = false;  // the first word of the text or of a sentence
};

std::vector<RawToken> ReadTokens(std::string_view text) {
  std::u32string runes;
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    runes.push_back(d.size == 1 && d.rune == kRuneError ? U' ' : d.rune);
    i += d.size;
  }
  std::vector<RawToken> out;
  bool spaced = true;
  bool sentence = true;
  size_t i = 0;
  const size_t n = runes.size();
  auto apostrophe_in_word = [&](size_t j) {
    return (runes[j] == U'\'' || runes[j] == 0x2019) && j > 0 && j + 1 < n &&
           IsLetterRune(runes[j - 1]) && IsLetterRune(runes[j + 1]);
  };
  while (i < n) {
    char32_t r = runes[i];
    char32_t before = i > 0 ? runes[i - 1] : 0;
    // A template placeholder left in the text ("{{what}}", "${name}") reads
    // as one mark, whatever its name.
    if ((r == U'{' && i + 1 < n && runes[i + 1] == U'{') ||
        (r == U'$' && i + 1 < n && runes[i + 1] == U'{')) {
      size_t close = runes.find(U'}', i + 2);
      if (close != std::u32string::npos && close - i <= 40) {
        out.push_back({RawToken::Kind::kWord, U"{{}}", spaced, before});
        i = close + 1;
        while (i < n && runes[i] == U'}') ++i;
        spaced = true;
        continue;
      }
    }
    if (IsLetterRune(r) || IsASCIIDigit(r)) {
      RawToken t{RawToken::Kind::kWord, {}, spaced, before};
      t.sentence_start = sentence;
      sentence = false;
      bool letters = false, digits = false;
      bool unspaced = IsLetterRune(r) && IsUnspacedRune(r);
      size_t j = i;
      while (j < n) {
        char32_t c = runes[j];
        if (unspaced) {
          if (!(IsLetterRune(c) && IsUnspacedRune(c))) break;
        } else if (IsLetterRune(c) && !IsUnspacedRune(c)) {
          letters = true;
        } else if (IsASCIIDigit(c)) {
          digits = true;
        } else if (apostrophe_in_word(j)) {
          c = U'\'';
        } else if ((c == '.' || c == ',' || c == ':' || c == '/' || c == '-') && digits &&
                   !letters && j + 1 < n && IsASCIIDigit(runes[j + 1])) {
          t.compound = true;
        } else {
          break;
        }
        t.text.push_back(c);
        ++j;
      }
      if (unspaced) {
        t.kind = RawToken::Kind::kUnspaced;
      } else if (digits) {
        t.kind = letters ? RawToken::Kind::kMixed : RawToken::Kind::kNumber;
      }
      out.push_back(std::move(t));
      spaced = true;
      i = j;
      continue;
    }
    if (!IsSpaceRune(r)) spaced = false;
    if (r == '.' || r == '!' || r == '?' || r == ':' || r == ';' || r == '\n' || r == 0x3002 ||
        r == 0xFF01 || r == 0xFF1F || r == 0xFF1A) {
      sentence = true;
    }
    ++i;
  }
  return out;
}

std::string ToUTF8(std::u32string_view s) {
  std::string out;
  for (char32_t r : s) AppendRune(out, r);
  return out;
}

bool EndsWith(const std::u32string& s, std::u32string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
}

// A word cut to what its inflected forms share: English endings dropped
// for Latin words, a leading article or preposition letter dropped for
// Hebrew and Arabic ones, and words of other scripts cut to their first
// five characters, which is where Slavic, Greek and Indic endings begin.
std::string Stem(std::u32string w) {
  bool latin = std::all_of(w.begin(), w.end(), [](char32_t r) { return r < 0x250; });
  if (latin) {
    if (EndsWith(w, U"'s")) w.resize(w.size() - 2);
    for (std::u32string_view suffix : {U"ing", U"ed", U"es", U"s"}) {
      if (EndsWith(w, suffix) && w.size() >= suffix.size() + 3 &&
          !(suffix == U"s" && EndsWith(w, U"ss"))) {
        w.resize(w.size() - suffix.size());
        break;
      }
    }
    if (w.size() > 3 && w.back() == U'e') w.pop_back();
    if (w.size() > 3 && w.back() == U'y') w.back() = U'i';
    return ToUTF8(w);
  }
  // ה (the), ו (and), ב (in) are written onto the word they belong to.
  if (w.size() >= 4 && (w[0] == 0x05D4 || w[0] == 0x05D5 || w[0] == 0x05D1)) w.erase(0, 1);
  if (w.size() >= 4 && w[0] == 0x0627 && w[1] == 0x0644) w.erase(0, 2);  // ال
  if (w.size() > 5) w.resize(5);
  return ToUTF8(w);
}

// Whether a number carries meaning: a status code or a count, not an
// identifier.
bool NumberCarriesMeaning(const std::vector<RawToken>& toks, size_t i) {
  const RawToken& t = toks[i];
  if (t.compound || t.text.size() >= 5) return false;
  if (t.before == U'#' || t.before == 0x2116) return false;  // #123, №123
  const RawToken* prev = i > 0 && t.spaced_from_previous ? &toks[i - 1] : nullptr;
  if (prev == nullptr || prev->kind != RawToken::Kind::kWord) return true;
  std::string word = LowerUnicode(ToUTF8(prev->text));
  if (StatusWords().contains(word)) return true;
  if (FunctionWords().contains(word) || NegationWords().contains(word)) return true;
  // A word right before the number labels it ("order 12 failed"), unless
  // the number counts the plural after it ("displays 3 items").
  const RawToken* next =
      i + 1 < toks.size() && toks[i + 1].spaced_from_previous ? &toks[i + 1] : nullptr;
  return next != nullptr && next->kind == RawToken::Kind::kWord && next->text.size() >= 3 &&
         (next->text.back() == U's' || next->text.back() == U'S');
}

size_t SpacedMinimum(const std::u32string& w) {
  bool latin = std::all_of(w.begin(), w.end(), [](char32_t r) { return r < 0x250; });
  return latin ? 3 : 2;
}

std::set<std::string_view> AsSet(const std::vector<std::string>& v) {
  return std::set<std::string_view>(v.begin(), v.end());
}

// Whether `a` holds something `b` lacks.
bool HasUnmatched(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string_view> sb = AsSet(b);
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return !sb.contains(x); });
}

// A quoted term that reads as a message the application wrote rather than
// the name of a control: several words.
bool IsMessageLike(std::string_view quoted) {
  size_t words = SplitFields(quoted).size();
  return words >= 3 || (words == 2 && RuneCount(quoted) >= 12);
}

// How much of a sentence a token is: a word 2, a character of a script
// written without spaces 1 (its words are one to four characters long).
size_t TokenWidth(const std::string& t) {
  DecodedRune d = DecodeRune(t, 0);
  return d.size == t.size() && IsUnspacedRune(d.rune) ? 1 : 2;
}

// Whether one token sequence is the other with up to two words (or four
// characters) swapped for others, in at most two places, and at most one
// word more on either side: the same sentence about another thing
// ("ignores the maximum" / "the minimum", "Activate toggle ... deactivated
// users" / "Deactivate toggle ... active users").
bool IsSlotSubstitution(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        size_t max_swaps, const std::set<std::string_view>& all_a,
                        const std::set<std::string_view>& all_b) {
  const size_t n = a.size(), m = b.size();
  if (n == 0 || m == 0) return false;
  // Words swapped for others that the other report uses elsewhere are the
  // same things said in another order.
  auto elsewhere = [](const std::vector<std::string>& run,
                      const std::set<std::string_view>& other) {
    return std::all_of(run.begin(), run.end(),
                       [&](const std::string& t) { return t == kNegation || other.contains(t); });
  };
  // A word swapped for its own denial ("activate" / "deactivate",
  // "active" / "inactive") is an opposite wherever else it stands.
  auto denied = [](const std::string& x, const std::string& y) {
    for (std::string_view prefix : {"de", "in", "un", "dis", "non"}) {
      if (y.size() == x.size() + prefix.size() && y.starts_with(prefix) && y.ends_with(x)) {
        return true;
      }
    }
    return false;
  };
  std::vector<std::vector<uint16_t>> lcs(n + 1, std::vector<uint16_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  if (lcs[0][0] < 2) return false;
  // Walk one longest common subsequence; each run of tokens outside it is
  // one difference: a swap when both sides have tokens there. The same swap
  // repeated ("the email ... the old email") is one swap.
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> swaps;
  size_t loose = 0, wide_swaps = 0;
  bool reordered = false, opposite = false;
  size_t i = 0, j = 0, da = 0, db = 0;
  auto width = [](auto begin, auto end) {
    size_t w = 0;
    for (auto it = begin; it != end; ++it) w += TokenWidth(*it);
    return w;
  };
  auto close_run = [&]() {
    auto ra = std::make_pair(a.begin() + (i - da), a.begin() + i);
    auto rb = std::make_pair(b.begin() + (j - db), b.begin() + j);
    size_t wa = width(ra.first, ra.second), wb = width(rb.first, rb.second);
    if (da > 0 && db > 0 && wa > 4 && wa <= 8 && wb > 4 && wb <= 8) {
      ++wide_swaps;
    } else if (da > 0 && db > 0 && wa <= 4 && wb <= 4) {
      std::pair<std::vector<std::string>, std::vector<std::string>> run(
          std::vector<std::string>(ra.first, ra.second),
          std::vector<std::string>(rb.first, rb.second));
      if (run.first.size() == 1 && run.second.size() == 1 &&
          (denied(run.first[0], run.second[0]) || denied(run.second[0], run.first[0]))) {
        opposite = true;
      } else if (elsewhere(run.first, all_b) || elsewhere(run.second, all_a)) {
        reordered = true;
      } else if (std::find(swaps.begin(), swaps.end(), run) == swaps.end()) {
        swaps.push_back(run);
      }
    } else {
      loose += wa + wb;
    }
    da = db = 0;
  };
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j] && lcs[i][j] == lcs[i + 1][j + 1] + 1) {
      if (da + db > 0) close_run();
      ++i;
      ++j;
    } else if (j >= m || (i < n && lcs[i + 1][j] >= lcs[i][j + 1])) {
      ++i;
      ++da;
    } else {
      ++j;
      ++db;
    }
  }
  if (da + db > 0) close_run();
  if (opposite) return true;
  if (reordered) return false;
  if (!swaps.empty() && swaps.size() <= max_swaps && loose <= 2) return true;
  // One subject, another predicate: the same start and nothing alike after
  // it ("the show-password icon is invisible in dark theme" / "reveals the
  // other field").
  return max_swaps > 1 && swaps.empty() && lcs[0][0] >= 3 && wide_swaps == 1 && loose == 0;
}

}  // namespace

namespace {

// The word as the comparison reads it: denials as one mark, function words
// left out (empty), other words stemmed.
std::string ComparedWord(const std::string& word) {
  if (NegationWords().contains(word)) return std::string(kNegation);
  if (word == "{{}}") return word;
  if (FunctionWords().contains(word)) return "";
  std::u32string w;
  for (size_t k = 0; k < word.size();) {
    DecodedRune d = DecodeRune(word, k);
    w.push_back(d.rune);
    k += d.size;
  }
  if (w.size() < SpacedMinimum(w)) return "";
  return Stem(std::move(w));
}

// The concept a word stands for in the lexicon, else the word as compared.
std::string ConceptOrCompared(const std::string& word) {
  if (NegationWords().contains(word)) return std::string(kNegation);
  std::string compared = ComparedWord(word);
  if (compared.empty()) return compared;
  std::string_view c = ConceptOfWord(word, compared);
  if (!c.empty()) return std::string(c);
  return compared;
}

// Phrases of one meaning written as one: "no accessible name" / "no
// aria-label" is an unlabelled control, "not interpolated" / "not
// translated" a placeholder left in the text, and what merely says that
// nothing came of an action ("no effect", "nothing happens", "no results")
// is the denial alone.
std::vector<std::string> Phrased(const std::vector<std::string>& out) {
  std::vector<std::string> phrased;
  for (size_t i = 0; i < out.size(); ++i) {
    const bool denial = out[i] == kNegation;
    if (denial && i + 2 < out.size() && out[i + 1] == "accessibl" &&
        (out[i + 2] == "nam" || out[i + 2] == "name")) {
      phrased.insert(phrased.end(), {std::string(kNegation), "label"});
      i += 2;
      continue;
    }
    if (denial && i + 2 < out.size() && out[i + 1] == "aria" && out[i + 2] == "label") {
      phrased.insert(phrased.end(), {std::string(kNegation), "label"});
      i += 2;
      continue;
    }
    if (denial && i + 1 < out.size() && (out[i + 1] == "interpolat" || out[i + 1] == "translat")) {
      phrased.push_back("{{}}");
      ++i;
      continue;
    }
    // A denial of a concept that has a word of its own is that word: "not
    // saved" is lost, "not visible" hidden, "never becomes enabled" disabled.
    if (out[i] == kSentenceBreak) continue;
    if (denial) {
      size_t k = i + 1;
      if (k < out.size() && (out[k] == "becom" || out[k] == "get")) ++k;
      const auto* negated =
          k < out.size() ? std::find_if(std::begin(kNegatedConcepts), std::end(kNegatedConcepts),
                                        [&](const auto& n) { return n.first == out[k]; })
                         : std::end(kNegatedConcepts);
      if (negated != std::end(kNegatedConcepts)) {
        // "ne sont pas refusés": the whole denial goes.
        if (!phrased.empty() && phrased.back() == kNegation) phrased.pop_back();
        phrased.emplace_back(negated->second);
        i = k;
        // "ne correspondent pas": the second half of the denial goes too.
        if (i + 1 < out.size() && out[i + 1] == kNegation) ++i;
        continue;
      }
    }
    if (OutcomeStems().contains(out[i])) {
      bool next_to_denial =
          (i > 0 && out[i - 1] == kNegation) || (i + 1 < out.size() && out[i + 1] == kNegation);
      if (next_to_denial) continue;
    }
    // "ne fait rien", "n'a aucun effet": one denial.
    if (denial && !phrased.empty() && phrased.back() == kNegation) continue;
    phrased.push_back(out[i]);
  }
  return phrased;
}

// What one lower-case word is compared as: the words it folds to, each as
// its concept or as compared (none for a function word).
std::vector<std::string> WordUnits(const std::string& word) {
  std::vector<std::string> out;
  auto fold = WordFolds().find(word);
  if (fold == WordFolds().end()) {
    out.push_back(ConceptOrCompared(word));
  } else {
    for (std::string_view f : fold->second) out.push_back(ConceptOrCompared(std::string(f)));
  }
  std::erase(out, std::string());
  return out;
}

// The compared tokens of a text, and the numbers among them that carry
// meaning.
std::vector<std::string> DefectTokens(std::string_view text, std::vector<std::string>* numbers) {
  std::vector<RawToken> toks = ReadTokens(text);
  std::vector<std::string> out;
  auto push = [&](std::string t) {
    if (!t.empty()) out.push_back(std::move(t));
  };
  for (size_t i = 0; i < toks.size() && out.size() < kMaxDefectTokens; ++i) {
    const RawToken& t = toks[i];
    // Phrases never run from one sentence into the next.
    if (t.sentence_start && !out.empty()) out.emplace_back(kSentenceBreak);
    switch (t.kind) {
      case RawToken::Kind::kWord:
        for (std::string& u : WordUnits(LowerUnicode(ToUTF8(t.text)))) push(std::move(u));
        break;
      case RawToken::Kind::kUnspaced: {
        std::string run = ToUTF8(t.text);
        for (std::string_view c : ConceptsInUnspaced(run)) out.emplace_back(c);
        if (t.text.size() == 1) {
          out.push_back(run);
          break;
        }
        for (size_t k = 0; k + 1 < t.text.size(); ++k) {
          out.push_back(ToUTF8(std::u32string_view(t.text).substr(k, 2)));
        }
        break;
      }
      case RawToken::Kind::kNumber:
        if (NumberCarriesMeaning(toks, i)) {
          std::string digits = ToUTF8(t.text);
          out.push_back(digits);
          if (numbers != nullptr) numbers->push_back(std::move(digits));
        }
        break;
      case RawToken::Kind::kMixed:
        break;
    }
  }
  std::vector<std::string> phrased = Phrased(out);
  if (phrased.size() > kMaxDefectTokens) phrased.resize(kMaxDefectTokens);
  return phrased;
}

}  // namespace

namespace {

constexpr std::string_view kMethods[] = {"GET",    "POST", "PUT",    "PATCH",
                                         "DELETE", "HEAD", "OPTIONS"};

bool IsRouteRune(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/' || c == '-' || c == '_' || c == '{' || c == '}' || c == '~';
}

// The routes a text names: paths that stand on their own ("GET /users/{id}",
// "(/api/orders)") and the paths of full URLs, ids folded as the route
// templates fold them.
std::vector<std::string> NamedRoutes(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/') continue;
    size_t start = i;
    if (i >= 2 && text.substr(i - 1, 2) == "//" && i >= 2 && text[i - 2] == ':') {
      // A full URL: its path begins after the host.
      size_t host_end = i + 1;
      while (host_end < text.size() && IsRouteRune(text[host_end]) && text[host_end] != '/') {
        ++host_end;
      }
      while (host_end < text.size() && text[host_end] == ':') {
        ++host_end;
        while (host_end < text.size() && text[host_end] >= '0' && text[host_end] <= '9') ++host_end;
      }
      i = host_end;
      if (i >= text.size() || text[i] != '/') continue;
      start = i;
    } else {
      char before = i > 0 ? text[i - 1] : ' ';
      bool alone = before == ' ' || before == '(' || before == '"' || before == '\'' ||
                   before == '`' || before == '\n' || before == '\t' || i == 0;
      if (!alone) continue;
      if (i + 1 >= text.size() || text[i + 1] == '/') continue;
    }
    size_t end = start + 1;
    while (end < text.size() && IsRouteRune(text[end])) ++end;
    std::string_view path = text.substr(start, end - start);
    while (path.size() > 1 && (path.back() == '.' || path.back() == '/' || path.back() == '-')) {
      path.remove_suffix(1);
    }
    bool letters = std::any_of(path.begin(), path.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '{';
    });
    if (path.size() > 1 && letters) out.push_back(NormalizeURLPath(path));
    i = end;
  }
  return DedupeSorted(std::move(out));
}

bool IsLatinWord(const std::u32string& w) {
  return std::all_of(w.begin(), w.end(), [](char32_t r) { return r < 0x250; });
}

bool IsUpperLatin(char32_t r) { return (r >= 'A' && r <= 'Z') || (r >= 0xC0 && r <= 0xDE); }

// German writes every noun with a capital: there a capital names nothing.
bool CapitalsMarkNames(const std::vector<RawToken>& toks) {
  static const std::unordered_set<std::string_view> german = {
      "der", "die",  "das",  "und",    "nicht", "ist", "ein", "eine", "den",
      "dem", "beim", "wird", "keinen", "kein",  "auf", "im",  "zu"};
  int hits = 0;
  for (const RawToken& t : toks) {
    if (t.kind == RawToken::Kind::kWord && german.contains(LowerUnicode(ToUTF8(t.text)))) ++hits;
  }
  return hits < 2;
}

}  // namespace

// The first sentences of a report (its title and its first line, where it
// has them), each as units of comparison: words as compared, numbers, and
// each character of text written without spaces.
constexpr size_t kComparedSentences = 2;

std::vector<std::vector<std::string>> SentenceUnits(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  while (!text.empty() && out.size() < kComparedSentences) {
    size_t end = text.size(), next = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      bool stop = c == '\n' || ((c == '.' || c == '!' || c == '?') &&
                                (i + 1 == text.size() || text[i + 1] == ' '));
      if (stop) {
        end = i;
        next = i + 1;
        break;
      }
      if (text.substr(i).starts_with("\xE3\x80\x82")) {  // 。
        end = i;
        next = i + 3;
        break;
      }
    }
    std::vector<std::string> units;
    for (const RawToken& t : ReadTokens(text.substr(0, end))) {
      switch (t.kind) {
        case RawToken::Kind::kWord:
          for (std::string& u : WordUnits(LowerUnicode(ToUTF8(t.text)))) {
            units.push_back(std::move(u));
          }
          break;
        case RawToken::Kind::kUnspaced:
          for (char32_t r : t.text) units.push_back(ToUTF8(std::u32string(1, r)));
          break;
        // Numbers that tell defects apart are compared on their own; here
        // one order number is like another.
        case RawToken::Kind::kNumber:
        case RawToken::Kind::kMixed:
          units.push_back(FoldDigitRuns(LowerUnicode(ToUTF8(t.text))));
          break;
      }
    }
    units = Phrased(units);
    if (!units.empty()) out.push_back(std::move(units));
    text = text.substr(next);
  }
  return out;
}

DefectSignals ExtractDefectSignals(std::string_view description) {
  std::string_view text = PrepareDescription(description);
  DefectSignals out;
  for (std::string& t : QuotedTerms(text, kMaxQuotedMessage)) {
    out.quoted.push_back(FoldDigitRuns(t));
  }
  out.quoted = DedupeSorted(std::move(out.quoted));
  if (out.quoted.size() > kMaxQuotedTerms) out.quoted.resize(kMaxQuotedTerms);
  for (const std::string& q : out.quoted) out.quoted_tokens.push_back(DefectTokens(q, nullptr));
  out.tokens = DefectTokens(text, &out.numbers);
  out.numbers = DedupeSorted(std::move(out.numbers));
  for (const std::string& q : QuotedTerms(text, kMaxQuotedMessage, true)) {
    DecodedRune first = DecodeRune(q, 0);
    if (IsUpperLatin(first.rune) && SplitFields(q).size() <= 3) {
      out.quoted_names.push_back(FoldDigitRuns(LowerUnicode(q)));
    }
  }
  out.quoted_names = DedupeSorted(std::move(out.quoted_names));

  // Words of a quoted message or of a remark in parentheses are the app's
  // or the reporter's prose, not names ("(Internal Server Error)").
  std::string prose_text;
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    if (depth > 0) prose_text += c;
    if (c == ')' && depth > 0) --depth;
    if (depth == 0 && c == ')') prose_text += ' ';
  }
  for (const std::string& q : QuotedTerms(text, kMaxQuotedMessage)) {
    if (IsMessageLike(q)) prose_text += " " + q;
  }
  std::set<std::string> prose;
  for (const RawToken& t : ReadTokens(prose_text)) prose.insert(LowerUnicode(ToUTF8(t.text)));
  std::vector<RawToken> toks = ReadTokens(text);
  const bool capitals = CapitalsMarkNames(toks);
  for (const RawToken& t : toks) {
    if (t.kind != RawToken::Kind::kWord) continue;
    std::string raw = ToUTF8(t.text);
    std::string lower = LowerUnicode(raw);
    out.words.push_back(lower);
    std::string compared = ComparedWord(lower);
    if (!compared.empty()) out.words.push_back(compared);
    if (std::find(std::begin(kMethods), std::end(kMethods), raw) != std::end(kMethods)) {
      out.methods.push_back(raw);
      continue;
    }
    // A capitalised word inside a sentence names a control, a record or a
    // view of the app ("the Commit button", "Admin > Users"), unless the
    // lexicon knows it as a word every app uses.
    if (!capitals || t.sentence_start || t.text.size() < 2 || !IsLatinWord(t.text) ||
        !IsUpperLatin(t.text[0])) {
      continue;
    }
    if (compared.empty() || NegationWords().contains(lower) || prose.contains(lower)) continue;
    if (!ConceptOfWord(lower, compared).empty() || lower == "http" || lower == "https") continue;
    out.names.push_back(compared);
  }
  out.words = DedupeSorted(std::move(out.words));
  out.methods = DedupeSorted(std::move(out.methods));
  out.names = DedupeSorted(std::move(out.names));
  out.routes = NamedRoutes(text);
  out.sentences = SentenceUnits(text);
  size_t unspaced = 0, letters = 0;
  for (const RawToken& t : toks) {
    if (t.kind == RawToken::Kind::kUnspaced) unspaced += t.text.size();
    if (t.kind == RawToken::Kind::kWord) letters += t.text.size();
  }
  out.unspaced = unspaced > letters;
  for (size_t i = 0; i < out.tokens.size(); ++i) {
    const std::string& tok = out.tokens[i];
    if (!IsStateConcept(tok)) continue;
    if (std::find(out.states.begin(), out.states.end(), tok) == out.states.end()) {
      out.states.push_back(tok);
    }
  }
  // The state right before a filter, tab or view names it ("the Active
  // filter", "the Open tab"), else the one right after ("le filtre
  // « Actives »").
  for (size_t k = 0; k < out.tokens.size(); ++k) {
    if (!IsSelectorConcept(out.tokens[k])) continue;
    if (k > 0 && IsStateConcept(out.tokens[k - 1])) {
      out.selectors.push_back(out.tokens[k - 1]);
    } else if (k + 1 < out.tokens.size() && IsStateConcept(out.tokens[k + 1])) {
      out.selectors.push_back(out.tokens[k + 1]);
    }
  }
  out.selectors = DedupeSorted(std::move(out.selectors));
  return out;
}

namespace {

constexpr double kAlikeSimilarity = 0.25;

std::string Listed(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s.starts_with("state:") ? s.substr(6) : s;
  }
  return out;
}

}  // namespace

DefectComparison CompareDefects(const DefectSignals& first, const DefectSignals& second) {
  DefectComparison out;
  // The verdict must not depend on which report came first.
  bool swap = std::tie(first.tokens, first.quoted) > std::tie(second.tokens, second.quoted);
  const DefectSignals& a = swap ? second : first;
  const DefectSignals& b = swap ? first : second;
  if ((a.tokens.empty() && a.quoted.empty()) || (b.tokens.empty() && b.quoted.empty())) {
    return out;
  }
  std::set<std::string_view> wa = AsSet(a.tokens), wb = AsSet(b.tokens);
  // A text one report quotes and the other writes without quotes is the
  // same text: it counts as quoted by both.
  auto written_in = [](const std::vector<std::string>& words,
                       const std::set<std::string_view>& other) {
    return !words.empty() && std::all_of(words.begin(), words.end(),
                                         [&](const std::string& w) { return other.contains(w); });
  };
  std::set<std::string_view> qa = AsSet(a.quoted), qb = AsSet(b.quoted);
  for (size_t k = 0; k < b.quoted.size(); ++k) {
    if (!qa.contains(b.quoted[k]) && written_in(b.quoted_tokens[k], wa)) qa.insert(b.quoted[k]);
  }
  for (size_t k = 0; k < a.quoted.size(); ++k) {
    if (!qb.contains(a.quoted[k]) && written_in(a.quoted_tokens[k], wb)) qb.insert(a.quoted[k]);
  }

  size_t shared = 0;
  for (std::string_view w : wb) shared += wa.contains(w) ? 1 : 0;
  size_t all = wa.size() + wb.size() - shared;
  size_t quoted_shared = 0;
  for (std::string_view q : qb) quoted_shared += qa.contains(q) ? 1 : 0;
  shared += quoted_shared;
  all += qa.size() + qb.size() - quoted_shared;
  out.similarity = all == 0 ? 0 : static_cast<double>(shared) / static_cast<double>(all);
  out.alike = out.similarity >= kAlikeSimilarity;

  auto apart = [&](std::string why) {
    out.same = false;
    out.apart_because = std::move(why);
    return out;
  };
  // What identifies a defect must agree: the operation, the route, the
  // state, the control, the message, the numbers.
  if (!a.methods.empty() && !b.methods.empty() && a.methods != b.methods) {
    return apart("they name different operations (" + Listed(a.methods) + " / " +
                 Listed(b.methods) + ")");
  }
  if (!a.routes.empty() && !b.routes.empty() && a.routes != b.routes) {
    return apart("they name different routes (" + Listed(a.routes) + " / " + Listed(b.routes) +
                 ")");
  }
  // The state a filter, tab or view is named by decides which records it
  // should show: "the Active filter shows completed todos" is not "the
  // Completed filter shows active todos".
  if (!a.selectors.empty() && !b.selectors.empty() && a.selectors != b.selectors) {
    return apart("they name different states of the control (" + Listed(a.selectors) + " / " +
                 Listed(b.selectors) + ")");
  }
  if ((a.selectors.empty() || b.selectors.empty()) && !a.states.empty() && !b.states.empty()) {
    std::set<std::string_view> sa = AsSet(a.states), sb = AsSet(b.states);
    for (const auto& [x, y] : kOppositeStates) {
      bool ax = sa.contains(x), ay = sa.contains(y), bx = sb.contains(x), by = sb.contains(y);
      if ((ax && by && !ay && !bx) || (ay && bx && !ax && !by) ||
          (ax && ay && bx && by && a.states != b.states)) {
        return apart("they name different states (" + Listed(a.states) + " / " + Listed(b.states) +
                     ")");
      }
    }
  }
  if (HasUnmatched(a.numbers, b.numbers) && HasUnmatched(b.numbers, a.numbers)) {
    return apart("they give different numbers (" + Listed(a.numbers) + " / " + Listed(b.numbers) +
                 ")");
  }
  std::set<std::string_view> words_a = AsSet(a.words), words_b = AsSet(b.words);
  std::vector<std::string> only_a, only_b;
  for (const std::string& n : a.names) {
    if (!words_b.contains(n)) only_a.push_back(n);
  }
  for (const std::string& n : b.names) {
    if (!words_a.contains(n)) only_b.push_back(n);
  }
  if (!only_a.empty() && !only_b.empty()) {
    return apart("they name different controls or records (" + Listed(only_a) + " / " +
                 Listed(only_b) + ")");
  }
  std::vector<std::string> controls_a, controls_b;
  for (std::string_view t : wa) {
    if (IsControlConcept(t)) controls_a.emplace_back(ControlKind(t));
  }
  for (std::string_view t : wb) {
    if (IsControlConcept(t)) controls_b.emplace_back(ControlKind(t));
  }
  auto meet = [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    return std::any_of(x.begin(), x.end(), [&](const std::string& c) {
      return std::find(y.begin(), y.end(), c) != y.end();
    });
  };
  std::vector<std::string> aspects_a, aspects_b;
  for (std::string_view t : wa) {
    if (IsAspectConcept(t)) aspects_a.emplace_back(t);
  }
  for (std::string_view t : wb) {
    if (IsAspectConcept(t)) aspects_b.emplace_back(t);
  }
  if (!aspects_a.empty() && !aspects_b.empty() && !meet(aspects_a, aspects_b)) {
    return apart("they describe different properties (" + Listed(aspects_a) + " / " +
                 Listed(aspects_b) + ")");
  }
  if (!controls_a.empty() && !controls_b.empty() && !meet(controls_a, controls_b)) {
    return apart("they name different kinds of control (" + Listed(controls_a) + " / " +
                 Listed(controls_b) + ")");
  }
  std::vector<std::string> messages_a, messages_b;
  bool message_shared = false;
  for (std::string_view q : qa) {
    if (!IsMessageLike(q)) continue;
    if (qb.contains(q)) message_shared = true;
  }
  for (const std::string& q : a.quoted) {
    if (IsMessageLike(q) && !qb.contains(q)) messages_a.push_back(q);
  }
  for (const std::string& q : b.quoted) {
    if (IsMessageLike(q) && !qa.contains(q)) messages_b.push_back(q);
  }
  if (!message_shared && !messages_a.empty() && !messages_b.empty()) {
    return apart("they quote different messages");
  }
  // Quoted names of controls ('Toggle all', 'Clear completed') must meet;
  // quoted sample values ('jane@', 'bob@') need not.
  if (!a.quoted_names.empty() && !b.quoted_names.empty() && !message_shared) {
    bool meet_quoted = std::any_of(a.quoted_names.begin(), a.quoted_names.end(),
                                   [&](const std::string& q) { return qb.contains(q); }) ||
                       std::any_of(b.quoted_names.begin(), b.quoted_names.end(),
                                   [&](const std::string& q) { return qa.contains(q); });
    if (!meet_quoted) return apart("they quote different names");
  }
  // One report denies what the other does not ("does nothing" against
  // "deletes the wrong row"), or names the opposite ("accepts" against
  // "rejects"): two defects.
  // Denials of scripts written without spaces are not read reliably.
  if (!a.unspaced && !b.unspaced && wa.contains(kNegation) != wb.contains(kNegation)) {
    return apart("only one of them says that something does not happen");
  }
  for (const auto& [x, y] : kOppositeStems) {
    bool ax = wa.contains(x), ay = wa.contains(y), bx = wb.contains(x), by = wb.contains(y);
    if ((ax && by && !ay && !bx) || (ay && bx && !ax && !by)) {
      return apart("they name opposites");
    }
  }
  bool substituted = IsSlotSubstitution(a.tokens, b.tokens, 1, wa, wb);
  for (size_t k = 0; k < std::min(a.sentences.size(), b.sentences.size()); ++k) {
    substituted = substituted || IsSlotSubstitution(a.sentences[k], b.sentences[k], 2, wa, wb);
  }
  if (substituted) return apart("they are one sentence about different things");
  size_t smaller = std::min(wa.size() + qa.size(), wb.size() + qb.size());
  if (shared < std::min<size_t>(2, smaller)) return apart("they share too few words");
  // A short report has few words to agree on: one shared word is a larger
  // part of it than of a long one.
  const double needed =
      smaller <= kShortReport ? kShortSameDefectSimilarity : kSameDefectSimilarity;
  if (message_shared || out.similarity >= needed) {
    out.same = true;
    return out;
  }
  return apart("they share too few words");
}

bool SameDefect(const DefectSignals& a, const DefectSignals& b) {
  return CompareDefects(a, b).same;
}

}  // namespace qv::knowledge
