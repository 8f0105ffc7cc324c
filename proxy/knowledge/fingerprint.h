// The two identities that keep the knowledge graph free of repeats: the
// element fingerprint (one element per page and fingerprint) and the bug
// fingerprint with the looser symptom-overlap test behind duplicate-bug
// detection. Both fingerprints are stored in users' files and compared with
// what later versions compute, so the text analysis here is part of the file
// format. Pure functions, safe from any thread.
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

// What the overlap test compares: the quoted terms with digit runs folded to
// "{n}" (distinct, sorted) and, separately, the content words (sorted).
struct SymptomSignals {
  std::vector<std::string> quoted;
  std::vector<std::string> words;
};
SymptomSignals ExtractSymptomSignals(std::string_view description);

// Texts between matching quotes (', ", ‘’, “”) at most 41 characters apart,
// trimmed, 2 to 40 characters, lower case; at most 12, in order.
std::vector<std::string> FindQuotedTerms(std::string_view text);

// Distinct lower-case words of at least 4 bytes that are not stop words, in
// order of first appearance; at most 8.
std::vector<std::string> ContentWords(std::string_view text);

// Every run of ASCII digits replaced by "{n}".
std::string FoldDigitRuns(std::string_view s);

// The distinct texts in byte order.
std::vector<std::string> DedupeSorted(std::vector<std::string> items);

// Whether two reports describe the same symptom: a shared quoted signal when
// both quote something; no overlap when only one does; otherwise a Jaccard
// similarity of the content words of at least `threshold`.
bool SymptomsOverlap(const SymptomSignals& a, const SymptomSignals& b, double threshold);

}  // namespace qv::knowledge

#endif  // QV_KNOWLEDGE_FINGERPRINT_H_
