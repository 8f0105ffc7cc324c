#include "proxy/internal/historysink/sink.h"

namespace qv::historysink {

using sessionhistory::Observation;
using sessionhistory::ObservationBox;

void Sink::PublishAction(const std::string& session_id, const mcp::ActionEvent& ev) {
  if (!s_) return;
  (void)s_->BumpEvent(session_id, ev.ts, /*step=*/true, /*bug=*/ev.bug_detected);
}

void Sink::PublishInteractionFailure(const std::string& session_id,
                                     const mcp::InteractionFailureEvent& ev) {
  if (!s_) return;
  (void)s_->BumpInteractionFailure(session_id, ev.ts);
}

void Sink::PublishInteractionObserved(const std::string& session_id,
                                      const mcp::InteractionObservedEvent& ev) {
  if (!s_) return;
  Observation o;
  o.session_id = session_id;
  o.ts = ev.ts;
  o.tool = ev.tool;
  o.selector = ev.selector;
  o.outcome = ev.outcome;
  o.failure_class = ev.failure_class;
  if (ev.box) o.box = ObservationBox{ev.box->x, ev.box->y, ev.box->width, ev.box->height};
  o.click_x = ev.click_x;
  o.click_y = ev.click_y;
  o.viewport_width = ev.viewport_width;
  o.viewport_height = ev.viewport_height;
  o.url_before = ev.url_before;
  o.url_after = ev.url_after;
  (void)s_->RecordObservation(o);
}

void Sink::PublishPage(const std::string& session_id, const mcp::PageEvent& ev) {
  if (!s_) return;
  (void)s_->BumpEvent(session_id, clock_->Now(), /*step=*/false, /*bug=*/false);
}

void Sink::PublishSessionEnd(const std::string& session_id, SystemTime end, int64_t steps,
                             int64_t bugs) {
  if (!s_) return;
  (void)s_->RecordEnd(session_id, end, steps, bugs);
}

void Sink::PublishSessionStart(const std::string& session_id, const std::string& project_id,
                               SystemTime start) {
  if (!s_) return;
  (void)s_->FinalizePrior(start);
  (void)s_->RecordStart(session_id, project_id, start);
}

void Sink::PublishBugReported(const std::string& session_id, SystemTime ts) {
  (void)s_->BumpEvent(session_id, ts, /*step=*/false, /*bug=*/true);
}

}  // namespace qv::historysink
