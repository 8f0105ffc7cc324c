// The words that bug reports of every language the store reads use for the
// things a defect is made of (controls, operations, outcomes, states), each
// written as one concept, so that a report in French and one in English about
// the same control and the same failure compare word for word. Pure tables,
// safe from any thread.
#ifndef QV_KNOWLEDGE_DEFECT_LEXICON_H_
#define QV_KNOWLEDGE_DEFECT_LEXICON_H_

#include <string>
#include <string_view>
#include <vector>

namespace qv::knowledge {

// The concept a lower-case word or its stem stands for, or "" when the
// lexicon does not know it.
std::string_view ConceptOfWord(std::string_view lower_word, std::string_view stem);

// The concepts named by a run of text written without spaces (Japanese,
// Chinese, Korean), in order of their first place in the run.
std::vector<std::string_view> ConceptsInUnspaced(std::string_view run);

// Whether a concept names a state an element or a record is in
// (enabled/disabled, active/completed, before/after): two reports that name
// such states in another order describe different defects.
bool IsStateConcept(std::string_view concept_name);

// Whether a concept is a property of a control that a visual defect is
// about (its position, colour, size, name).
bool IsAspectConcept(std::string_view concept_name);

// Whether a concept is a kind of control that tells one control from
// another (button, link, checkbox, menu, tab ...). An icon is any of them.
bool IsControlConcept(std::string_view concept_name);

// The kind a control concept is compared as: a toggle is a button.
std::string_view ControlKind(std::string_view concept_name);

// Whether a concept is a control that a state names: a filter, a tab, a
// view, a toggle.
bool IsSelectorConcept(std::string_view concept_name);

}  // namespace qv::knowledge

#endif  // QV_KNOWLEDGE_DEFECT_LEXICON_H_
