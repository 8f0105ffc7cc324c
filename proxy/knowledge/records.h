// The plain records the knowledge store takes and returns. They cross to the
// tool server and the dashboard bridge by value; the receiver owns them.
#ifndef QV_KNOWLEDGE_RECORDS_H_
#define QV_KNOWLEDGE_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::knowledge {

// ---- Pages, elements, actions -------------------------------------------
// An empty text means "not given" wherever the operation says so.

struct RegisterPageInput {
  std::string url;
  std::string title;
  std::string ai_description;
  int64_t confidence = 0;
  std::string url_type;
  std::string url_pattern;
  std::string data_persistence;
};

// A registered page that an unregistered URL continues, and how.
struct RelatedPage {
  int64_t page_id = 0;
  std::string url;
  // "same_document" or "same_route_template".
  std::string match;
};

struct RegisterPageResult {
  int64_t page_id = 0;
  bool is_new = false;
};

struct ElementInput {
  std::string element_type;
  std::string label;
  std::string location;
  std::string ai_purpose;
  std::string state;
  int64_t confidence = 0;
  bool is_dynamic = false;
  std::string depends_on_data;
  std::string depends_on_elements;
  std::string data_source;
};

struct RegisterElementsResult {
  std::vector<int64_t> element_ids;
  int64_t count = 0;
};

// An id, coordinate or size that is not known is left out and stored as NULL.
struct RecordActionInput {
  std::optional<int64_t> element_id;
  std::string action_type;
  std::string input_value;
  std::string expected_result;
  std::string actual_result;
  std::string screenshot_before;
  std::string screenshot_after;
  std::optional<int64_t> page_before_id;
  std::optional<int64_t> page_after_id;
  std::string console_errors;
  bool bug_detected = false;
  std::optional<int64_t> click_x;
  std::optional<int64_t> click_y;
  // {"x","y","width","height"} as JSON text.
  std::string element_bbox;
  std::optional<int64_t> viewport_width;
  std::optional<int64_t> viewport_height;
  std::string console_snapshot;
  std::string network_snapshot;
  // The requests of the action that the session's policy refused, as a
  // JSON array ("" when none).
  std::string refused_requests;
};

struct RecordActionResult {
  int64_t action_id = 0;
  bool step_limit_reached = false;
  int64_t steps_taken = 0;
  int64_t max_steps = 0;
};

struct UpdateElementStateInput {
  int64_t element_id = 0;
  std::string state;
  std::optional<bool> explored;
  std::string ai_purpose;
  std::optional<int64_t> confidence;
  std::optional<bool> is_dynamic;
  std::string depends_on_data;
  std::string depends_on_elements;
};

struct UpdateElementStateResult {
  bool updated = false;
  int64_t element_id = 0;
};

// ---- Bugs ----------------------------------------------------------------

struct ReportBugInput {
  int64_t action_id = 0;
  std::string bug_type;
  std::string severity;
  std::string description;
  std::string reproduction_steps;
  std::string screenshot_before_url;
  std::string screenshot_after_url;
};

struct ReportBugResult {
  int64_t bug_id = 0;
  std::string screenshot_before_url;
  std::string screenshot_after_url;
  bool is_duplicate = false;
  int64_t duplicate_of = 0;
  // Whether the canonical bug was filed in this opening's session (false:
  // in an earlier one). Only meaningful for a duplicate.
  bool duplicate_in_this_session = false;
  int64_t occurrence = 0;
  std::string fingerprint;
  std::string page_url;
  std::string console_snapshot;
  std::string network_snapshot;
  // A new bug alike to a known one that was kept apart: that bug's id and
  // why they were not taken for one defect.
  int64_t similar_to = 0;
  std::string kept_apart_because;
  // Whether the session's policy refused a request of the bug's action.
  bool on_refused_action = false;
};

// ---- Queue, dependencies, page descriptions -------------------------------

struct QueueExplorationInput {
  int64_t page_id = 0;
  std::string reason;
  std::optional<int64_t> element_id;
  std::optional<int64_t> priority;  // absent: the default, 5
  std::string target_url;
};

struct QueueExplorationResult {
  int64_t queue_id = 0;
};

struct CompleteQueueItemInput {
  int64_t queue_id = 0;
  std::string note;
};

struct CompleteQueueItemResult {
  bool completed = false;
  int64_t queue_id = 0;
};

struct AutoCompletedQueueItem {
  int64_t queue_id = 0;
  std::string target_url;
};

struct RecordElementDependencyInput {
  int64_t source_element_id = 0;
  int64_t target_element_id = 0;
  std::string dependency_type;
  std::optional<int64_t> action_id;
  std::string ai_description;
};

struct RecordElementDependencyResult {
  int64_t dependency_id = 0;
};

struct UpdatePageDescriptionInput {
  int64_t page_id = 0;
  std::string ai_description;
  std::optional<int64_t> confidence;
};

struct UpdatePageDescriptionResult {
  bool updated = false;
  int64_t page_id = 0;
};

// ---- Typed reads ---------------------------------------------------------

// An element's label and location (NULL columns read as ""): the item of
// DisabledElementLabels and EnabledElementLabels.
struct DisabledElement {
  std::string label;
  std::string location;
};

// An element whose previous state differs from its state.
struct ElementStateChange {
  int64_t element_id = 0;
  std::string previous_state;
  std::string state;
  std::string label;
  std::string location;
};

// The screenshots of one action; "" when NULL or when the action is unknown.
struct ActionScreenshots {
  std::string screenshot_before;
  std::string screenshot_after;
};

// One row of the dashboard's click path.
struct RenderableAction {
  int64_t id = 0;
  std::string ts_iso;
  std::string action_type;
  std::string element_label;
  std::string element_type;
  std::string expected_result;
  std::string actual_result;
  std::string screenshot_after;
  bool has_click_point = false;
  double click_x = 0;
  double click_y = 0;
  bool has_box = false;
  double box_x = 0;
  double box_y = 0;
  double box_width = 0;
  double box_height = 0;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
};

}  // namespace qv::knowledge

#endif  // QV_KNOWLEDGE_RECORDS_H_
