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
  std::string URL;
  std::string Title;
  std::string AIDescription;
  int64_t Confidence = 0;
  std::string URLType;
  std::string URLPattern;
  std::string DataPersistence;
};

struct RegisterPageResult {
  int64_t PageID = 0;
  bool IsNew = false;
};

struct ElementInput {
  std::string ElementType;
  std::string Label;
  std::string Location;
  std::string AIPurpose;
  std::string State;
  int64_t Confidence = 0;
  bool IsDynamic = false;
  std::string DependsOnData;
  std::string DependsOnElements;
  std::string DataSource;
};

struct RegisterElementsResult {
  std::vector<int64_t> ElementIDs;
  int64_t Count = 0;
};

struct RecordActionInput {
  int64_t ElementID = 0;  // 0: none
  std::string ActionType;
  std::string InputValue;
  std::string ExpectedResult;
  std::string ActualResult;
  std::string ScreenshotBefore;
  std::string ScreenshotAfter;
  int64_t PageBeforeID = 0;  // 0: none
  int64_t PageAfterID = 0;   // 0: none
  std::string ConsoleErrors;
  bool BugDetected = false;
  int64_t ClickX = 0;  // 0: not known
  int64_t ClickY = 0;
  // {"x","y","width","height"} as JSON text.
  std::string ElementBBox;
  int64_t ViewportWidth = 0;
  int64_t ViewportHeight = 0;
  std::string ConsoleSnapshot;
  std::string NetworkSnapshot;
};

struct RecordActionResult {
  int64_t ActionID = 0;
  bool StepLimitReached = false;
  int64_t StepsTaken = 0;
  int64_t MaxSteps = 0;
};

struct UpdateElementStateInput {
  int64_t ElementID = 0;
  std::string State;
  std::optional<bool> Explored;
  std::string AIPurpose;
  std::optional<int64_t> Confidence;
  std::optional<bool> IsDynamic;
  std::string DependsOnData;
  std::string DependsOnElements;
};

struct UpdateElementStateResult {
  bool Updated = false;
  int64_t ElementID = 0;
};

// ---- Bugs ----------------------------------------------------------------

struct ReportBugInput {
  int64_t ActionID = 0;
  std::string BugType;
  std::string Severity;
  std::string Description;
  std::string ReproductionSteps;
  std::string ScreenshotBeforeURL;
  std::string ScreenshotAfterURL;
};

struct ReportBugResult {
  int64_t BugID = 0;
  std::string ScreenshotBeforeURL;
  std::string ScreenshotAfterURL;
  bool IsDuplicate = false;
  int64_t DuplicateOf = 0;
  int64_t Occurrence = 0;
  std::string Fingerprint;
  std::string PageURL;
  std::string ConsoleSnapshot;
  std::string NetworkSnapshot;
};

// ---- Queue, dependencies, page descriptions -------------------------------

struct QueueExplorationInput {
  int64_t PageID = 0;
  std::string Reason;
  int64_t ElementID = 0;  // 0: none
  int64_t Priority = 0;   // 0: the default, 5
  std::string TargetURL;
};

struct QueueExplorationResult {
  int64_t QueueID = 0;
};

struct CompleteQueueItemInput {
  int64_t QueueID = 0;
  std::string Note;
};

struct CompleteQueueItemResult {
  bool Completed = false;
  int64_t QueueID = 0;
};

struct AutoCompletedQueueItem {
  int64_t QueueID = 0;
  std::string TargetURL;
};

struct RecordElementDependencyInput {
  int64_t SourceElementID = 0;
  int64_t TargetElementID = 0;
  std::string DependencyType;
  int64_t ActionID = 0;  // 0: none
  std::string AIDescription;
};

struct RecordElementDependencyResult {
  int64_t DependencyID = 0;
};

struct UpdatePageDescriptionInput {
  int64_t PageID = 0;
  std::string AIDescription;
  std::optional<int64_t> Confidence;
};

struct UpdatePageDescriptionResult {
  bool Updated = false;
  int64_t PageID = 0;
};

// ---- Typed reads ---------------------------------------------------------

// An element's label and location (NULL columns read as ""): the item of
// DisabledElementLabels and EnabledElementLabels.
struct DisabledElement {
  std::string Label;
  std::string Location;
};

// An element whose previous state differs from its state.
struct ElementStateChange {
  int64_t ElementID = 0;
  std::string PreviousState;
  std::string State;
  std::string Label;
  std::string Location;
};

// The screenshots of one action; "" when NULL or when the action is unknown.
struct ActionScreenshots {
  std::string ScreenshotBefore;
  std::string ScreenshotAfter;
};

// One row of the dashboard's click path.
struct RenderableAction {
  int64_t ID = 0;
  std::string TsISO;
  std::string ActionType;
  std::string ElementLabel;
  std::string ElementType;
  std::string ExpectedResult;
  std::string ActualResult;
  std::string ScreenshotAfter;
  bool HasClickPoint = false;
  double ClickX = 0;
  double ClickY = 0;
  bool HasBox = false;
  double BoxX = 0;
  double BoxY = 0;
  double BoxWidth = 0;
  double BoxHeight = 0;
  int64_t ViewportWidth = 0;
  int64_t ViewportHeight = 0;
};

}  // namespace qv::knowledge

#endif  // QV_KNOWLEDGE_RECORDS_H_
