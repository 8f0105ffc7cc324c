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

std::vector<std::string> QuotedTerms(std::string_view text, size_t max_inner) {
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
    if (count >= 2 && count <= max_inner) terms.push_back(LowerUnicode(candidate));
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

constexpr size_t kMaxDefectTokens = 64;
// Messages the application writes are often longer than the names that
// the fingerprint's quoted terms are meant for.
constexpr size_t kMaxQuotedMessage = 160;
constexpr std::string_view kNegation = "\xC2\xAC";  // one mark for every "not"
constexpr double kSameDefectSimilarity = 0.35;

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
      "все", "всё", "уже", "ещё", "еще", "можно", "ошибка", "ошибку", "ошибки", "страница",
      "странице",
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
      "pas", "ne", "jamais", "nunca", "nada",
      // What is missing or left undone is denied as well.
      "without", "missing", "lacks", "lack", "omits", "omit", "ignored", "ignores", "ignore",
      "instead", "כלום", "rien", "aucun", "aucune", "n'a", "τίποτα"};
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
      {"disabled", {"not", "enabled"}},
      {"unresponsive", {"not", "respond"}},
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
    {"accept", "reject"},   {"open", "clos"},      {"add", "remov"},  {"befor", "after"},
    {"maximum", "minimum"}, {"ascend", "descend"}, {"first", "last"}, {"increas", "decreas"},
    {"allow", "block"},     {"hid", "visibl"}};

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
  bool spaced_from_previous;  // only white space (or nothing) since the last token
  char32_t before;            // the character right before it (0 at the start)
  bool compound = false;      // a number with separators inside (a date, a price)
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

// Whether one token sequence is the other with one or two tokens swapped
// for one or two others and at most one token more on either side: the same
// sentence about another thing ("ignores the maximum" / "the minimum").
bool IsSlotSubstitution(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t n = a.size(), m = b.size();
  if (n == 0 || m == 0) return false;
  std::vector<std::vector<uint16_t>> lcs(n + 1, std::vector<uint16_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  if (lcs[0][0] == 0) return false;
  // Walk one longest common subsequence; each run of tokens outside it is
  // one difference: a swap when both sides have tokens there. The same swap
  // repeated ("the email ... the old email") is one swap.
  std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> swap;
  bool other_swap = false;
  size_t loose = 0;
  size_t i = 0, j = 0, da = 0, db = 0;
  auto close_run = [&]() {
    if (da > 0 && db > 0 && da <= 2 && db <= 2) {
      std::pair<std::vector<std::string>, std::vector<std::string>> run(
          std::vector<std::string>(a.begin() + (i - da), a.begin() + i),
          std::vector<std::string>(b.begin() + (j - db), b.begin() + j));
      if (!swap) {
        swap = std::move(run);
      } else if (*swap != run) {
        other_swap = true;
      }
    } else {
      loose += da + db;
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
  return swap && !other_swap && loose <= 1;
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
    switch (t.kind) {
      case RawToken::Kind::kWord: {
        std::string word = LowerUnicode(ToUTF8(t.text));
        auto fold = WordFolds().find(word);
        if (fold == WordFolds().end()) {
          push(ComparedWord(word));
        } else {
          for (std::string_view f : fold->second) push(ComparedWord(std::string(f)));
        }
        break;
      }
      case RawToken::Kind::kUnspaced:
        if (t.text.size() == 1) {
          out.push_back(ToUTF8(t.text));
          break;
        }
        for (size_t k = 0; k + 1 < t.text.size(); ++k) {
          out.push_back(ToUTF8(std::u32string_view(t.text).substr(k, 2)));
        }
        break;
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
  // Phrases of one meaning: "no accessible name" / "no aria-label" is an
  // unlabelled control, "not interpolated" / "not translated" a placeholder
  // left in the text, and what merely says that nothing came of an action
  // ("no effect", "nothing happens", "no results") is the denial alone.
  std::vector<std::string> phrased;
  for (size_t i = 0; i < out.size(); ++i) {
    const bool denial = out[i] == kNegation;
    if (denial && i + 2 < out.size() && out[i + 1] == "accessibl" && out[i + 2] == "nam") {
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
    if (OutcomeStems().contains(out[i])) {
      bool next_to_denial =
          (i > 0 && out[i - 1] == kNegation) || (i + 1 < out.size() && out[i + 1] == kNegation);
      if (next_to_denial) continue;
    }
    // "ne fait rien", "n'a aucun effet": one denial.
    if (denial && !phrased.empty() && phrased.back() == kNegation) continue;
    phrased.push_back(out[i]);
  }
  if (phrased.size() > kMaxDefectTokens) phrased.resize(kMaxDefectTokens);
  return phrased;
}

}  // namespace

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
  return out;
}

bool SameDefect(const DefectSignals& first, const DefectSignals& second) {
  // The verdict must not depend on which report came first.
  bool swap = std::tie(first.tokens, first.quoted) > std::tie(second.tokens, second.quoted);
  const DefectSignals& a = swap ? second : first;
  const DefectSignals& b = swap ? first : second;
  if ((a.tokens.empty() && a.quoted.empty()) || (b.tokens.empty() && b.quoted.empty())) {
    return false;
  }
  if (HasUnmatched(a.numbers, b.numbers) && HasUnmatched(b.numbers, a.numbers)) return false;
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
  for (std::string_view q : qb) {
    if (qa.contains(q) && IsMessageLike(q)) return true;
  }
  // One report denies what the other does not ("does nothing" against
  // "deletes the wrong row"), or names the opposite ("accepts" against
  // "rejects"): two defects.
  if (wa.contains(kNegation) != wb.contains(kNegation)) return false;
  for (const auto& [x, y] : kOppositeStems) {
    bool ax = wa.contains(x), ay = wa.contains(y), bx = wb.contains(x), by = wb.contains(y);
    if ((ax && by && !ay && !bx) || (ay && bx && !ax && !by)) return false;
  }
  if (IsSlotSubstitution(a.tokens, b.tokens)) return false;

  size_t shared = 0, all = 0;
  for (std::string_view w : wb) shared += wa.contains(w) ? 1 : 0;
  all = wa.size() + wb.size() - shared;
  size_t quoted_shared = 0;
  for (std::string_view q : qb) quoted_shared += qa.contains(q) ? 1 : 0;
  shared += quoted_shared;
  all += qa.size() + qb.size() - quoted_shared;
  if (all == 0) return false;
  size_t smaller = std::min(wa.size() + qa.size(), wb.size() + qb.size());
  if (shared < std::min<size_t>(2, smaller)) return false;
  return static_cast<double>(shared) / static_cast<double>(all) >= kSameDefectSimilarity;
}

}  // namespace qv::knowledge
