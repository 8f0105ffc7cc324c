// Where the navigation scope and the guardrail decide the browser's traffic.
//
// One debugging-protocol session on the browser itself asks Chromium to
// pause every request of every context, page, frame, tab and worker before
// it leaves, each redirect hop again with the address Chromium resolved for
// it, and requests of documents that are going away (beacons, keepalive
// fetches) as well. Each paused request is judged by the Policies: an
// allowed one is continued exactly as the browser made it (its headers,
// body, cookies, cache, proxy and resolver stay the browser's own), a
// refused one is failed before anything of it is sent. In warn mode the
// same judgment only writes its notice.
//
// Only what a policy could refuse is paused: main-frame documents and
// prefetches for the scope, and for the guardrail the requests whose
// address could spell a sensitive path (prefilter.h), of whatever kind:
// the browser matches every pattern against the whole address, so one
// pattern per kind would multiply what a long address costs it. Everything
// else, an allowed upload above all, leaves without a pause and never
// travels through the driver.
//
// The pausing stays switched on for the browser's whole life, with
// patterns that pause nothing while neither policy has anything to decide:
// Chromium hooks its interception into a document or worker only while the
// pausing is on when that document or worker is made, so one made while it
// was off would never be paused again, whatever policy came later.
//
// Threads: Attach and Refresh run on the worker's own threads (they wait
// for the driver). A paused request is taken off the driver's reader thread
// at once and decided, in arrival order, on a thread of the interception's
// own, so a slow decision (a very long address) never holds up the
// driver's other messages; its answer goes out without waiting. The
// refusal notes sit under their own lock.
#ifndef QV_CMD_VESKARN_INTERCEPTION_H_
#define QV_CMD_VESKARN_INTERCEPTION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/base/thread_annotations.h"
#include "proxy/cmd/veskarn/policies.h"
#include "proxy/cmd/veskarn/session.h"
#include "proxy/lib/playwright/objects.h"
#include "proxy/lib/playwright/task_runner.h"

namespace qv::veskarn {

// A main-frame navigation that was refused before it went out.
struct Refusal {
  uint64_t generation = 0;  // the call during which it was refused
  std::string url;          // where the refused hop would have gone
  std::string text;         // its block notice
};

// How a refused request is named to Session::MarkAborted, so that its
// failure, which is the policy's own answer, is not told again as a network
// failure.
std::string RefusedRequestKey(std::string_view method, std::string_view url);

// What the browser's answer to the target lookup of a paused document's
// frame tells of that frame. A page's main frame is a target of type "page"
// with the frame's id; a frame of another process is a target of type
// "iframe"; a frame inside its parent's process is no target at all, which
// the browser answers with "No target with given id". Anything else (a
// lookup that failed or timed out, an answer without a target, a target of
// another type) counts as a main frame: a document the scope cannot place
// is held to it.
bool LookupSaysMainFrame(const Result<json::Value>& answer);

// The requests the browser pauses for `policies` to decide on: the
// parameters of the browser's Fetch.enable.
json::Value PausePatterns(const Policies& policies);

// What a policy change gives the browser: the patterns `policies` want,
// and their JSON as the key they are known by.
struct PauseChange {
  json::Value patterns;
  std::string key;
};
// The change to send when the browser pauses by the patterns keyed
// `pausing` (empty: none yet); nullopt when they are the ones wanted.
std::optional<PauseChange> PauseChangeFor(const Policies& policies, std::string_view pausing);

class Interception {
 public:
  Interception(const Policies& policies, Session& session)
      : policies_(policies), session_(session) {}
  Interception(const Interception&) = delete;
  Interception& operator=(const Interception&) = delete;

  // Opens the session on a newly started `browser` and pauses its requests
  // when the policies have something to decide. An error means the browser
  // must not be used: its traffic would escape the policies.
  Status Attach(const std::shared_ptr<playwright::Browser>& browser);
  // Pauses requests, or stops pausing them, after a policy changed.
  Status Refresh();

  // The browser's id of `page`'s main frame (also its target's id), or an
  // error when the driver cannot tell it. Waits for the driver.
  static Result<std::string> FrameIdOf(const std::shared_ptr<playwright::Page>& page);

  // The page the worker drives: a refused navigation there is cancelled,
  // so the page keeps the document it shows. Elsewhere (tabs, the capture
  // page) the navigation fails visibly.
  void SetCurrentPage(const std::string& frame_id);
  // The capture page of the launcher, which is no tab either.
  void SetCapturePage(const std::string& frame_id);
  // The refusal noted for the main frame `frame_id` (removed), if any.
  std::optional<Refusal> TakeRefusal(const std::string& frame_id);

 private:
  struct Paused {
    std::string request_id;
    std::string frame_id;
    RoutedRequest facts;
    // A prefetch: judged as the navigation it prepares, but no frame's.
    bool speculative = false;
  };
  void OnEvent(const std::string& method, const json::Value& params);
  void OnPaused(const json::Value& params);
  // A target the browser made or changed (its TargetInfo).
  void OnTarget(const json::Value& info);
  // Judges `p` on the decision thread (its lookup first, when its frame
  // is not known yet).
  void Judge(const std::shared_ptr<playwright::CDPSession>& cdp, Paused p);
  void Decide(const std::shared_ptr<playwright::CDPSession>& cdp, const Paused& p);
  void NoteRefusal(const std::string& frame_id, Refusal r);
  // Whether `frame_id` is the main frame of a page, once known.
  std::optional<bool> KnownMainFrame(const std::string& frame_id);
  void RememberFrame(const std::string& frame_id, bool main, std::string context = "");
  std::shared_ptr<playwright::CDPSession> Current();

  const Policies& policies_;
  Session& session_;

  Mutex mu_;
  std::shared_ptr<playwright::CDPSession> cdp_ QV_GUARDED_BY(mu_);
  // The patterns last given to the browser (their JSON), empty before.
  std::string pausing_ QV_GUARDED_BY(mu_);
  std::string current_page_ QV_GUARDED_BY(mu_);
  std::string capture_page_ QV_GUARDED_BY(mu_);
  // Which frame ids are main frames: a page's main frame has its target's
  // id, and a frame never changes between the two. For a page the browser
  // told of, also its browser context's id.
  struct Frame {
    bool main = false;
    std::string context;
  };
  std::map<std::string, Frame> frames_ QV_GUARDED_BY(mu_);
  std::map<std::string, Refusal> refusals_ QV_GUARDED_BY(mu_);

  // Last, so that it stops (running what is queued) before the state its
  // tasks use goes away.
  playwright::TaskRunner decisions_;
};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_INTERCEPTION_H_
