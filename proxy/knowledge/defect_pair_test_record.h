// One labelled pair of bug reports for judging whether the store treats two reports as the same
// defect. Both reports of a pair were filed on the same page.
#ifndef QV_KNOWLEDGE_DEFECT_PAIR_TEST_RECORD_H_
#define QV_KNOWLEDGE_DEFECT_PAIR_TEST_RECORD_H_

namespace qv::knowledge::testdata {

struct LabelledDefectPair {
  const char* type;           // one of: console_error, no_response, semantic, visual, responsive,
                              // form_validation, persistence
  const char* page;           // the page URL both reports were filed on
  const char* a_title;        // the first report's title
  const char* a_description;  // its description, one to three sentences as an agent writes them
  const char* b_title;
  const char* b_description;
  bool same;        // true when both describe one defect
  const char* why;  // a short note of why the pair was labelled so, for reviewers
};

}  // namespace qv::knowledge::testdata

#endif  // QV_KNOWLEDGE_DEFECT_PAIR_TEST_RECORD_H_
