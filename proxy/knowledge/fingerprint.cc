#include "proxy/knowledge/fingerprint.h"

#include <algorithm>
#include <set>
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

bool IsWordRune(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= 0xC0 && r <= 0x24F) ||
         (r >= 0x600 && r <= 0x6FF);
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

std::vector<std::string> FindQuotedTerms(std::string_view text) {
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    runes.push_back(d.rune);
    i += d.size;
  }
  std::vector<std::string> terms;
  size_t n = runes.size();
  size_t i = 0;
  while (i < n && terms.size() < kMaxQuotedTerms) {
    char32_t close = ClosingQuote(runes[i]);
    if (close == 0) {
      ++i;
      continue;
    }
    size_t k = 0;
    bool found = false;
    for (size_t j = i + 1; j <= i + kMaxQuoteDistance && j < n; ++j) {
      if (runes[j] == close) {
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
    if (count >= 2 && count <= 40) terms.push_back(LowerUnicode(candidate));
    i = k + 1;
  }
  return terms;
}

std::vector<std::string> ContentWords(std::string_view text) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  const auto& stop = StopWords();
  size_t i = 0;
  size_t start = std::string_view::npos;
  auto take = [&](size_t end) {
    std::string w = LowerUnicode(text.substr(start, end - start));
    start = std::string_view::npos;
    if (w.size() < 4 || stop.contains(w) || seen.contains(w)) return;
    seen.insert(w);
    words.push_back(std::move(w));
  };
  while (i < text.size() && words.size() < kMaxContentWords) {
    DecodedRune d = DecodeRune(text, i);
    bool word = !(d.size == 1 && d.rune == kRuneError) && IsWordRune(d.rune);
    if (word) {
      if (start == std::string_view::npos) start = i;
    } else if (start != std::string_view::npos) {
      take(i);
    }
    i += d.size;
  }
  if (start != std::string_view::npos && words.size() < kMaxContentWords) take(i);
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

SymptomSignals ExtractSymptomSignals(std::string_view description) {
  std::string_view text = PrepareDescription(description);
  SymptomSignals out;
  for (std::string& t : FindQuotedTerms(text)) out.quoted.push_back(FoldDigitRuns(t));
  out.quoted = DedupeSorted(std::move(out.quoted));
  if (out.quoted.size() > kMaxQuotedTerms) out.quoted.resize(kMaxQuotedTerms);
  out.words = ContentWords(text);
  std::sort(out.words.begin(), out.words.end());
  return out;
}

bool SymptomsOverlap(const SymptomSignals& a, const SymptomSignals& b, double threshold) {
  if (!a.quoted.empty() && !b.quoted.empty()) {
    std::set<std::string_view> qa(a.quoted.begin(), a.quoted.end());
    for (const std::string& q : b.quoted) {
      if (qa.contains(q)) return true;
    }
    return false;
  }
  if (!a.quoted.empty() || !b.quoted.empty()) return false;
  std::set<std::string_view> wa(a.words.begin(), a.words.end());
  std::set<std::string_view> wb(b.words.begin(), b.words.end());
  std::set<std::string_view> all = wa;
  all.insert(wb.begin(), wb.end());
  if (all.empty()) return false;
  size_t shared = 0;
  for (std::string_view w : wb) {
    if (wa.contains(w)) ++shared;
  }
  return static_cast<double>(shared) / static_cast<double>(all.size()) >= threshold;
}

}  // namespace qv::knowledge
