// The two identities that keep the knowledge graph free of repeats: the
// element fingerprint (one element per page and fingerprint) and the bug
// fingerprint with the same-defect test behind duplicate-bug detection. Both fingerprints are
// stored in users' files and compared with what later versions compute, so the text analysis here
// is part of the file format. Pure functions, safe from any thread.
#ifndef QV_KNOWLEDGE_FINGERPRINT_H_
#define QV_KNOWLEDGE_FINGERPRINT_H_

#include <string>
#include <string_view>
#include <vector>

namespace qv::knowledge {

// At most the first 2048 bytes, white-space runs collapsed to one blank,
// trimmed, lower case.
std::string NormalizeElementField(std::string_view s);

// SHA-256 (64 lower-case hex digits) of the normalised type, label and
// location joined with "|".
std::string ComputeElementFingerprint(std::string_view element_type, std::string_view label,
                                      std::string_view location);

// SHA-256 (64 lower-case hex digits) of the bug type (trimmed, lower case),
// the route template of the page URL and the description's symptom terms
// joined with ",", the three joined with "|".
std::string ComputeFingerprint(std::string_view bug_type, std::string_view page_url,
                               std::string_view description);

// The description's quoted terms (distinct, sorted, at most 12), or when it
// has none its content words (sorted, at most 8).
std::vector<std::string> ExtractSymptomTerms(std::string_view description);

// Texts between matching quotes (', ", ‘’, “”, «», „“, 「」, 『』) at most 41
// characters apart, trimmed, 2 to 40 characters, lower case; at most 12, in
// order. An apostrophe between two letters (can't, user's) quotes nothing.
std::vector<std::string> FindQuotedTerms(std::string_view text);

// Distinct lower-case words of at least 4 bytes that are not stop words, in
// order of first appearance; at most 8. Words are runs of letters of any
// script; text of a script written without spaces counts by pairs of
// neighbouring characters.
std::vector<std::string> ContentWords(std::string_view text);

// Every run of ASCII digits replaced by "{n}".
std::string FoldDigitRuns(std::string_view s);

// The distinct texts in byte order.
std::vector<std::string> DedupeSorted(std::vector<std::string> items);

// What the duplicate test compares of one description.
struct DefectSignals {
  // In the order of the text: word stems of every script (function words
  // left out, every negation written as one mark), pairs of neighbouring
  // characters of text without spaces, and the numbers that carry meaning.
  std::vector<std::string> tokens;
  // The numbers that carry meaning: status codes and counts. Identifiers
  // (a number right after the noun it labels, long numbers, dates, prices,
  // numbers glued to letters) are left out, as one order is like another.
  std::vector<std::string> numbers;
  // The quoted terms with digit runs folded to "{n}", distinct, sorted.
  std::vector<std::string> quoted;
  // Each quoted term read as tokens are, in the order of `quoted`: a text
  // one report quotes and the other writes bare is found by them.
  std::vector<std::vector<std::string>> quoted_tokens;
  // What identifies a defect: the HTTP methods and routes it names, the
  // states it names in the order it names them, and the capitalised names
  // of controls, records and views.
  std::vector<std::string> methods;
  std::vector<std::string> routes;
  std::vector<std::string> states;
  // The states that name a filter, tab or view ("the Active filter").
  std::vector<std::string> selectors;
  std::vector<std::string> names;
  // The first two sentences (a title and a first line, where there are
  // some) as compared: words, numbers, and single characters of text written
  // without spaces.
  std::vector<std::vector<std::string>> sentences;
  // The quoted texts that name a control or a record: quoted with a
  // capital, not a message ('Clear completed', not 'jane@').
  std::vector<std::string> quoted_names;
  // Written mostly in a script without spaces (Japanese, Chinese, Korean).
  bool unspaced = false;
  // Every word of the text in lower case, as written and as compared.
  std::vector<std::string> words;
};
DefectSignals ExtractDefectSignals(std::string_view description);

// The verdict on two reports of one bug type on one route.
struct DefectComparison {
  bool same = false;
  // Alike enough that an agent should hear of the other report even when
  // they were kept apart.
  bool alike = false;
  double similarity = 0;
  // Why two reports were kept apart, in words for the agent ("" when same).
  std::string apart_because;
};
DefectComparison CompareDefects(const DefectSignals& a, const DefectSignals& b);

// Whether two reports of one bug type on one route describe the same
// defect. Words agents use for one thing compare as one (button/btn, "no
// accessible name"/unlabeled, "does nothing"/"no effect"/"shows no
// results"), and a text quoted in one report and bare in the other is
// quoted by both. Never for a report with nothing to compare; never when
// each carries a status code or count the other lacks; always when both
// quote the same message (several words); never when only one of them
// denies something, or they name opposites (accepts/rejects); never when
// one is the other with one word or two swapped for others (the maximum
// against the minimum, cart items against wishlist items); otherwise when
// they share enough of their words.
bool SameDefect(const DefectSignals& a, const DefectSignals& b);

}  // namespace qv::knowledge

#endif  // QV_KNOWLEDGE_FINGERPRINT_H_
