// The schema of a project file as the first versions of the program left
// it: the creating statements without any column or index a migration adds
// (bugs without its screenshot URLs too). The upgrade tests and the
// knowledge benchmark write files of this form.
#ifndef QV_KNOWLEDGE_FIRST_SCHEMA_TEST_DATA_H_
#define QV_KNOWLEDGE_FIRST_SCHEMA_TEST_DATA_H_

#include <string_view>

namespace qv::knowledge::testdata {

inline constexpr std::string_view kFirstSchema = R"sql(
CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL,
  ended_at TEXT, goal TEXT, status TEXT NOT NULL DEFAULT 'active',
  steps_taken INTEGER NOT NULL DEFAULT 0, token_estimate INTEGER NOT NULL DEFAULT 0);
CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL UNIQUE, title TEXT,
  screenshot_path TEXT, first_seen TEXT NOT NULL, last_visited TEXT,
  visit_count INTEGER NOT NULL DEFAULT 0, ai_description TEXT,
  confidence INTEGER NOT NULL DEFAULT 0, url_type TEXT NOT NULL DEFAULT 'unknown',
  url_pattern TEXT, data_persistence TEXT NOT NULL DEFAULT 'unknown');
CREATE TABLE elements (id INTEGER PRIMARY KEY AUTOINCREMENT,
  page_id INTEGER NOT NULL REFERENCES pages(id), element_type TEXT NOT NULL, label TEXT,
  location TEXT, ai_purpose TEXT, state TEXT NOT NULL DEFAULT 'enabled', previous_state TEXT,
  explored INTEGER NOT NULL DEFAULT 0, last_interaction TEXT,
  confidence INTEGER NOT NULL DEFAULT 0, is_dynamic INTEGER NOT NULL DEFAULT 0,
  depends_on_data TEXT, depends_on_elements TEXT, data_source TEXT NOT NULL DEFAULT 'unknown');
CREATE INDEX idx_elements_page_id ON elements(page_id);
CREATE TABLE actions (id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id), element_id INTEGER REFERENCES elements(id),
  action_type TEXT NOT NULL, input_value TEXT, timestamp TEXT NOT NULL, expected_result TEXT,
  actual_result TEXT, screenshot_before TEXT, screenshot_after TEXT,
  page_before_id INTEGER REFERENCES pages(id), page_after_id INTEGER REFERENCES pages(id),
  console_errors TEXT, bug_detected INTEGER NOT NULL DEFAULT 0, click_x INTEGER, click_y INTEGER,
  element_bbox TEXT, viewport_width INTEGER, viewport_height INTEGER);
CREATE TABLE element_dependencies (id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_element_id INTEGER NOT NULL REFERENCES elements(id),
  target_element_id INTEGER NOT NULL REFERENCES elements(id), dependency_type TEXT NOT NULL,
  discovered_in_action_id INTEGER REFERENCES actions(id), ai_description TEXT);
CREATE TABLE bugs (id INTEGER PRIMARY KEY AUTOINCREMENT,
  action_id INTEGER NOT NULL REFERENCES actions(id), bug_type TEXT NOT NULL,
  severity TEXT NOT NULL, description TEXT, reproduction_steps TEXT,
  confirmed INTEGER NOT NULL DEFAULT 0, verification_status TEXT NOT NULL DEFAULT 'open');
CREATE TABLE exploration_queue (id INTEGER PRIMARY KEY AUTOINCREMENT,
  page_id INTEGER NOT NULL REFERENCES pages(id), element_id INTEGER REFERENCES elements(id),
  priority INTEGER NOT NULL DEFAULT 5, reason TEXT);
CREATE TABLE element_state_history (id INTEGER PRIMARY KEY AUTOINCREMENT,
  element_id INTEGER NOT NULL REFERENCES elements(id), page_id INTEGER NOT NULL REFERENCES pages(id),
  previous_state TEXT NOT NULL, new_state TEXT NOT NULL, changed_at TEXT NOT NULL,
  session_id INTEGER REFERENCES sessions(id));
)sql";

}  // namespace qv::knowledge::testdata

#endif  // QV_KNOWLEDGE_FIRST_SCHEMA_TEST_DATA_H_
