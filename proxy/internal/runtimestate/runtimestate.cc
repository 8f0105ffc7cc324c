#include "proxy/internal/runtimestate/runtimestate.h"

#include <string>
#include <string_view>

#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/base/rfc3339.h"
#include "proxy/internal/paths/paths.h"

namespace qv::runtimestate {
namespace {

// One lock for the whole process: the tunnel writes while the dashboard
// reads, and a reader must never see the file between two writes.
Mutex& FileMutex() {
  static Mutex mu;
  return mu;
}

}  // namespace

std::string Encode(const State& state) {
  json::Writer w(2);
  w.BeginObject();
  w.Field("last_tunnel_connect_at", FormatRFC3339Nano(state.last_tunnel_connect_at));
  w.Field("schema_version", static_cast<long long>(state.schema_version));
  w.EndObject();
  return w.Take();
}

Result<State> Decode(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Err(Wrap(parsed.error(), "runtimestate: decode"));
  State state;
  // A bare null is an empty document, as an object with no members.
  json::RecordReader rd(*parsed, "State");
  rd.Parsed("last_tunnel_connect_at", &state.last_tunnel_connect_at, ParseRFC3339);
  // Only an integer literal that fits: 1.0, 1e0 or a huge number are not a
  // schema version.
  rd.Get("schema_version", &state.schema_version);
  if (!rd.ok()) return Err(Wrap(rd.status().error(), "runtimestate: decode"));
  return state;
}

Result<State> Load() {
  MutexLock lock(FileMutex());
  // The file is tiny; a huge one is refused by its size, never read whole.
  auto text = ReadFileLimited(paths::StateFile());
  if (!text) {
    if (Is(text.error(), kErrFileTooLarge)) return Err(Wrap(text.error(), "runtimestate"));
    return State{};
  }
  auto state = Decode(*text);
  if (!state) return State{};
  return *state;
}

Status RecordTunnelConnect(SystemTime t) {
  MutexLock lock(FileMutex());
  if (auto made = MakeDirs(paths::DataDir(), 0700); !made) {
    return Err(made.error());
  }
  State state{.last_tunnel_connect_at = t, .schema_version = 1};
  const std::string text = Encode(state);
  // A file that already says this is left alone: every rewrite is a write
  // to disk and a change event for every reader that watches it.
  if (auto current = ReadFileLimited(paths::StateFile()); current && *current == text) return Ok();
  // Replaced whole rather than rewritten in place: the status command reads
  // this file from another process, and a truncated file would read as
  // "never connected".
  if (auto written = WriteFileAtomic(paths::StateFile(), text, 0600); !written) {
    return Err(written.error());
  }
  return Ok();
}

}  // namespace qv::runtimestate
