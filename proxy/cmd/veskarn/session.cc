/*
 * Keeps what one worker knows around its current page: a call generation that stamps console
 * entries and network records, bounded console, network and effects buffers, and single slots for
 * abort marks, the armed dialog answer, the last download and the last opened tab. Each piece has
 * its own mutex; the only nested locks go notice cap, then console, then generation. Network
 * records are found again through `pending_`, which maps the driver's request key to the record's
 * sequence number. `responded_` remembers keys that got a response so a later failure event for
 * them is ignored. Download and tab lookups block on condition variables that the recording
 * methods notify.
 */
#include "proxy/cmd/veskarn/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "proxy/base/ascii.h"
#include "proxy/base/rfc3339.h"
#include "proxy/browser/protocol.h"

namespace qv::veskarn {

namespace {
// Once this many marks are held, MarkAborted drops them all before adding the new one.
constexpr size_t kMaxAborted = 256;
}  // namespace

namespace {
bool IsFaviconUrl(std::string_view url) {
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  return path.ends_with("/favicon.ico");
}
}  // namespace

bool IsTrackedRequest(std::string_view resource_type, std::string_view url) {
  // Only these three resource types are recorded; images, scripts and stylesheets never are.
  if (resource_type != "document" && resource_type != "xhr" && resource_type != "fetch") {
    return false;
  }
  return !IsFaviconUrl(url);
}

bool IsFaviconLoadFailure(std::string_view level, std::string_view location_url) {
  return level == "error" && IsFaviconUrl(location_url);
}

std::string CutConsoleText(std::string_view text) {
  return browser::CutShownText(text, kMaxConsoleTextBytes);
}

// The generation starts at 0, so the first call gets 1 and anything recorded before any call
// carries 0.
uint64_t Session::BumpCallGeneration(std::string_view name) {
  MutexLock lock(gen_mu_);
  ++generation_;
  call_name_ = std::string(name);
  return generation_;
}

CallInfo Session::CurrentCallInfo() const {
  MutexLock lock(gen_mu_);
  return CallInfo{generation_, call_name_};
}

std::string Session::Now() const { return FormatRFC3339Nano(clock_.Now()); }

void Session::AppendConsoleLocked(std::string_view level, std::string_view text) {
  std::string cut = CutConsoleText(text);
  // A message that is held already (a request the page retries, a timer
  // that logs the same line) is told once, with how often and when it came
  // last; it moves to the end with a new number, so a read that marks new
  // entries marks it again.
  for (auto it = console_.begin(); it != console_.end(); ++it) {
    // Entries are compared after the cut, so two texts that differ only past the cut fold into
    // one.
    if (it->level != level || it->text != cut) continue;
    ConsoleEntry e = std::move(*it);
    console_.erase(it);
    e.seq = ++console_seq_;
    // Takes `gen_mu_` while `console_mu_` is held, which is the permitted order.
    e.generation = CurrentCallInfo().generation;
    e.last_timestamp = Now();
    ++e.repeats;
    console_.push_back(std::move(e));
    return;
  }
  ConsoleEntry e;
  e.seq = ++console_seq_;
  e.generation = CurrentCallInfo().generation;
  e.timestamp = Now();
  e.level = std::string(level);
  e.text = std::move(cut);
  // Only a new entry can grow the buffer; a fold keeps its size, so the oldest is dropped only
  // here.
  if (console_.size() >= kConsoleCapacity) console_.pop_front();
  console_.push_back(std::move(e));
}

void Session::AppendConsole(std::string_view level, std::string_view text) {
  MutexLock lock(console_mu_);
  AppendConsoleLocked(level, text);
}

browser::ConsoleMessagesResult Session::ReadConsole(bool clear_after_read) {
  std::deque<ConsoleEntry> copy;
  int64_t last_read;
  {
    MutexLock lock(console_mu_);
    copy = console_;
    last_read = console_last_read_;
    // The newest seq seen becomes the bar for the next read: after a read ending at seq 1001, an
    // entry appended as 1002 is new. Clearing does not reset `console_seq_`, so numbering
    // continues after a clear.
    if (!console_.empty()) console_last_read_ = console_.back().seq;
    if (clear_after_read) console_.clear();
  }
  browser::ConsoleMessagesResult out;
  out.messages.reserve(copy.size());
  for (ConsoleEntry& e : copy) {
    browser::ConsoleMessage m;
    m.level = std::move(e.level);
    m.text = std::move(e.text);
    m.timestamp = std::move(e.timestamp);
    m.seq = e.seq;
    m.generation = e.generation;
    m.repeat_count = e.repeats;
    m.last_timestamp = std::move(e.last_timestamp);
    m.is_new = e.seq > last_read;
    if (m.is_new) ++out.new_since_previous_read;
    out.messages.push_back(std::move(m));
  }
  return out;
}

int64_t Session::EffectsMark() const {
  MutexLock lock(effects_mu_);
  // One mark per request, a few requests kept: a mark is read back by the
  // request that took it.
  constexpr size_t kMarksKept = 16;
  // Snapshots the all-time counts under the current seq; `noted_at_mark_` is mutable so this const
  // method can store it. Two marks with no note between share a key and the same counts.
  noted_at_mark_[effects_seq_] = {noted_refused_, noted_dialogs_};
  while (noted_at_mark_.size() > kMarksKept) noted_at_mark_.erase(noted_at_mark_.begin());
  return effects_seq_;
}

void Session::NoteRefusedRequest(browser::RefusedRequest r) {
  MutexLock lock(effects_mu_);
  // Dropping from the front bounds the buffer at kMaxEffects, while `effects_seq_` keeps rising so
  // marks stay comparable.
  if (effects_.size() >= kMaxEffects) effects_.pop_front();
  ++noted_refused_;
  effects_.push_back({++effects_seq_, std::move(r), std::nullopt});
}

void Session::NoteDismissedDialog(browser::DismissedDialog d) {
  MutexLock lock(effects_mu_);
  if (effects_.size() >= kMaxEffects) effects_.pop_front();
  ++noted_dialogs_;
  effects_.push_back({++effects_seq_, std::nullopt, std::move(d)});
}

void Session::NoteClosedTab(std::string url) {
  MutexLock lock(effects_mu_);
  if (effects_.size() >= kMaxEffects) effects_.pop_front();
  // Closed tabs add to no counter, so EffectsSince never reports how many of them were dropped.
  effects_.push_back({++effects_seq_, std::nullopt, std::nullopt, std::move(url)});
}

browser::ActionEffects Session::EffectsSince(int64_t mark) const {
  browser::ActionEffects out;
  MutexLock lock(effects_mu_);
  int64_t refused_kept = 0;
  int64_t dialogs_kept = 0;
  for (const Effect& e : effects_) {
    // Effects numbered at or below the mark were noted before the action began.
    if (e.seq <= mark) continue;
    // Kept refusals are counted before duplicates are folded, so the count below subtracts every
    // held refusal.
    if (e.refused) ++refused_kept;
    if (e.dialog) ++dialogs_kept;
    if (e.refused) {
      // A request the page sends again and again is one refusal to tell.
      if (std::find(out.refused_requests.begin(), out.refused_requests.end(), *e.refused) ==
          out.refused_requests.end()) {
        out.refused_requests.push_back(*e.refused);
      }
    }
    if (e.dialog) out.dismissed_dialogs.push_back(*e.dialog);
    if (e.closed_tab) out.closed_tabs.push_back(*e.closed_tab);
  }
  // Those the buffer no longer holds are counted, not listed.
  if (auto at = noted_at_mark_.find(mark); at != noted_at_mark_.end()) {
    out.refused_requests_more =
        std::max<int64_t>(0, noted_refused_ - at->second.refused - refused_kept);
    out.dismissed_dialogs_more =
        std::max<int64_t>(0, noted_dialogs_ - at->second.dialogs - dialogs_kept);
  }
  return out;
}

void Session::RecordRequest(const std::string& key, std::string_view method, std::string_view url,
                            std::string_view resource_type) {
  const CallInfo call = CurrentCallInfo();
  browser::NetworkRequest r;
  r.method = ToUpperASCII(method);
  // A page may send addresses of megabytes, as often as it likes: the log
  // keeps their beginning, as the console does, so its 500 entries stay
  // small and a read of them fits any answer.
  r.url = CutConsoleText(url);
  r.resource_type = std::string(resource_type);
  r.timestamp = Now();
  // Requests seen while the current call is "evaluate" are labelled injected; all others are
  // labelled page.
  r.origin = call.name == "evaluate" ? "injected" : "page";
  r.caused_by = call.name;
  r.generation = call.generation;
  int64_t seq;
  {
    MutexLock lock(network_mu_);
    // `pending_` stores this seq rather than a position because the buffer drops from its front.
    seq = r.seq = ++network_seq_;
    if (network_.size() >= kNetworkCapacity) network_.pop_front();
    network_.push_back(std::move(r));
  }
  // Taken after `network_mu_` is released, so the two locks are never held together. A reused key
  // overwrites the earlier mapping.
  MutexLock lock(pending_mu_);
  pending_[key] = seq;
}

void Session::ResolveResponse(const std::string& key, int64_t status,
                              std::optional<int64_t> body_size) {
  int64_t seq;
  {
    MutexLock lock(pending_mu_);
    auto it = pending_.find(key);
    // An unknown key, or one already resolved or failed, changes nothing.
    if (it == pending_.end()) return;
    seq = it->second;
    pending_.erase(it);
    // Responded keys are kept in arrival order so the oldest can be forgotten once more than
    // kNetworkCapacity are held.
    if (responded_.insert(key).second) responded_order_.push_back(key);
    if (responded_order_.size() > kNetworkCapacity) {
      responded_.erase(responded_order_.front());
      responded_order_.pop_front();
    }
  }
  MutexLock lock(network_mu_);
  // The record may already have left the buffer; then the loop finds nothing and the status is
  // lost.
  for (browser::NetworkRequest& r : network_) {
    if (r.seq == seq) {
      r.status = status;
      r.response_body_size = body_size;
      return;
    }
  }
}

bool Session::ResolveFailure(const std::string& key, std::string_view reason) {
  int64_t seq;
  {
    MutexLock lock(pending_mu_);
    // A failure after a response is a body cut off; the key is forgotten and false returned.
    if (auto r = responded_.find(key); r != responded_.end()) {
      responded_.erase(r);
      std::erase(responded_order_, key);
      return false;
    }
    auto it = pending_.find(key);
    // A key never recorded, or already failed, still returns true; only an earlier response yields
    // false.
    if (it == pending_.end()) return true;
    seq = it->second;
    pending_.erase(it);
  }
  MutexLock lock(network_mu_);
  for (browser::NetworkRequest& r : network_) {
    if (r.seq == seq) {
      r.failure_reason = std::string(reason);
      break;
    }
  }
  return true;
}

bool Session::RequestPendingAt(uint64_t generation) const {
  MutexLock lock(network_mu_);
  // The newest records are the call's own; older calls' are not looked at.
  for (auto it = network_.rbegin(); it != network_.rend() && it->generation >= generation; ++it) {
    // A status of 0 with no failure reason means neither a response nor a failure has arrived.
    if (it->generation == generation && it->status == 0 && it->failure_reason.empty()) return true;
  }
  return false;
}

std::optional<int64_t> Session::DocumentStatusAt(uint64_t generation) const {
  MutexLock lock(network_mu_);
  for (auto it = network_.rbegin(); it != network_.rend() && it->generation >= generation; ++it) {
    // Scanning newest first yields the latest document of that call that has a status.
    if (it->generation == generation && it->resource_type == "document" && it->status != 0) {
      return it->status;
    }
  }
  return std::nullopt;
}

browser::NetworkRequestsResult Session::ReadNetwork(int64_t limit) const {
  // A limit of 0, -5 or 501 becomes 500, which returns every held record.
  if (limit < 1 || limit > static_cast<int64_t>(kNetworkCapacity)) limit = kNetworkCapacity;
  std::deque<browser::NetworkRequest> copy;
  {
    MutexLock lock(network_mu_);
    copy = network_;
  }
  browser::NetworkRequestsResult out;
  out.total_count = static_cast<int64_t>(copy.size());
  // Walking the copy backwards gives newest first; records are moved out of the copy, not the
  // buffer.
  for (auto it = copy.rbegin();
       it != copy.rend() && static_cast<int64_t>(out.requests.size()) < limit; ++it) {
    out.requests.push_back(std::move(*it));
  }
  out.truncated = static_cast<int64_t>(out.requests.size()) < out.total_count;
  return out;
}

void Session::EmitNetworkNotice(std::string_view text) {
  // The cap lock is taken before the console lock, matching the declared order.
  MutexLock cap(cap_mu_);
  if (suppressed_) return;
  MutexLock lock(console_mu_);
  // Example: 30 notices produce 25 entries and one suppression line; the rest are dropped until
  // ResetNetworkNoticeCap. Identical notice texts still fold in the console but each one counts
  // here.
  if (notices_ < kNetworkNoticeCap) {
    ++notices_;
    AppendConsoleLocked(kLevelNetwork, text);
    return;
  }
  suppressed_ = true;
  AppendConsoleLocked(kLevelNetwork,
                      fmt::format("... further network failures suppressed after {} for this "
                                  "navigation",
                                  kNetworkNoticeCap));
}

void Session::ResetNetworkNoticeCap() {
  MutexLock cap(cap_mu_);
  notices_ = 0;
  suppressed_ = false;
}

void Session::MarkAborted(const std::string& key) {
  MutexLock lock(aborted_mu_);
  // Marks whose failure never arrives (a request of a page already gone)
  // are not kept for ever.
  if (aborted_.size() >= kMaxAborted) aborted_.clear();
  aborted_.insert(key);
}

bool Session::TakeAborted(const std::string& key) {
  MutexLock lock(aborted_mu_);
  // True at most once per mark.
  return aborted_.erase(key) > 0;
}

void Session::ArmDialog(DialogDisposition d) {
  MutexLock lock(dialog_mu_);
  // A later arm replaces an earlier one that was never taken.
  dialog_ = std::move(d);
}

std::optional<DialogDisposition> Session::TakeDialog() {
  MutexLock lock(dialog_mu_);
  std::optional<DialogDisposition> d = std::move(dialog_);
  // The moved-from optional would still be engaged, so it is reset to leave the slot empty.
  dialog_.reset();
  return d;
}

void Session::NoteBeforeUnloadDismissed(uint64_t generation) {
  MutexLock lock(dialog_mu_);
  beforeunload_dismissed_ = generation;
}

bool Session::BeforeUnloadDismissedAt(uint64_t generation) const {
  MutexLock lock(dialog_mu_);
  // Only the latest generation is remembered. Before any note the optional is empty and matches no
  // generation.
  return beforeunload_dismissed_ == generation;
}

int64_t Session::RecordDownload(uint64_t generation, browser::DownloadInfo d) {
  MutexLock lock(download_mu_);
  // One slot: a new download replaces the last one, and CompleteDownload ignores numbers of
  // replaced downloads.
  download_generation_ = generation;
  download_ = std::move(d);
  download_cv_.notify_all();
  return ++download_number_;
}

void Session::CompleteDownload(int64_t number, browser::DownloadInfo d) {
  MutexLock lock(download_mu_);
  if (number != download_number_) return;
  download_ = std::move(d);
  download_cv_.notify_all();
}

std::optional<browser::DownloadInfo> Session::DownloadForGeneration(
    uint64_t generation, std::chrono::milliseconds finish) const {
  UniqueMutexLock lock(download_mu_);
  const auto until = std::chrono::steady_clock::now() + finish;
  auto mine = [&]() QV_REQUIRES(download_mu_) {
    return download_ && download_generation_ == generation;
  };
  // Returns at once when the held download is not this call's; otherwise waits until it completes,
  // fails, is replaced or time runs out.
  if (!mine()) return std::nullopt;
  download_cv_.wait_until(lock, until, [&]() QV_REQUIRES(download_mu_) {
    return !mine() || download_->complete || !download_->failure.empty();
  });
  // A download replaced during the wait gives nothing; a timeout gives the record as it stands,
  // possibly incomplete.
  if (!mine()) return std::nullopt;
  return download_;
}

void Session::RecordPopup(ObservedPopup p) {
  MutexLock lock(popup_mu_);
  // Waiters wake only after the lock is released, so they re-check their predicate against the
  // updated record.
  popup_cv_.notify_all();
  // An empty frame guid never matches, so such a record always replaces the slot. A settled record
  // keeps its URL and blocked flag against later reports of the same tab.
  if (popup_ && !p.frame_guid.empty() && popup_->frame_guid == p.frame_guid) {
    // The same tab again (a later hop of its navigation, or its page):
    // a final record stands; until then the latest address is the tab's.
    if (!popup_->settled) {
      popup_->url = std::move(p.url);
      popup_->blocked = p.blocked;
      popup_->settled = p.settled;
    }
    return;
  }
  popup_ = std::move(p);
}

void Session::CompletePopup(uint64_t generation, std::string url, bool blocked) {
  MutexLock lock(popup_mu_);
  popup_cv_.notify_all();
  // Ignored when a tab of another call has replaced the record, or when it is already settled.
  if (popup_ && popup_->generation == generation && !popup_->settled) {
    popup_->url = std::move(url);
    popup_->blocked = blocked;
    popup_->settled = true;
  }
}

void Session::RefusePopup(const std::string& frame_guid, std::string url) {
  MutexLock lock(popup_mu_);
  popup_cv_.notify_all();
  // Matched by frame, not generation, and overrides even a settled record.
  if (popup_ && !frame_guid.empty() && popup_->frame_guid == frame_guid) {
    popup_->url = std::move(url);
    popup_->blocked = true;
    popup_->settled = true;
  }
}

std::optional<ObservedPopup> Session::PopupForGeneration(uint64_t generation) const {
  MutexLock lock(popup_mu_);
  if (popup_ && popup_->generation == generation) return popup_;
  return std::nullopt;
}

std::optional<ObservedPopup> Session::TakeLastPopupForGeneration(
    uint64_t generation, std::chrono::milliseconds appear, std::chrono::milliseconds settle) const {
  UniqueMutexLock lock(popup_mu_);
  auto ours = [&]() QV_REQUIRES(popup_mu_) { return popup_ && popup_->generation == generation; };
  // First wait: up to `appear` for a record of this generation; none means the call opened no tab.
  if (!popup_cv_.wait_for(lock, appear, ours)) return std::nullopt;
  // Second wait: up to `settle` more for the record to settle or be replaced.
  popup_cv_.wait_for(lock, settle,
                     [&]() QV_REQUIRES(popup_mu_) { return !ours() || popup_->settled; });
  // A record replaced by another call's tab gives nothing; a timeout returns the unsettled record
  // as known.
  if (!ours()) return std::nullopt;
  return popup_;
}

}  // namespace qv::veskarn
