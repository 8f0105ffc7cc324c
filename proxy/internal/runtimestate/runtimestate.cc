#include "proxy/internal/runtimestate/runtimestate.h"

#include <mutex>
#include <string_view>

#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/rfc3339.h"
#include "proxy/internal/paths/paths.h"

namespace qv::runtimestate {
namespace {

// One lock for the whole process: the tunnel writes while the dashboard
// reads, and a reader must never see the file between two writes.
std::mutex& FileMutex() {
  static std::mutex mu;
  return mu;
}

using json::KindName;

}  // namespace

std::string Encode(const State& state) {
  json::Writer w(2);
  w.BeginObject();
  w.Field("last_tunnel_connect_at", FormatRFC3339Nano(state.LastTunnelConnectAt));
  w.Field("schema_version", static_cast<long long>(state.SchemaVersion));
  w.EndObject();
  return w.Take();
}

Result<State> Decode(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Err(Wrap(parsed.error(), "runtimestate: decode"));
  State state;
  const json::Value& v = *parsed;
  // A bare null is an empty document, as an object with no members.
  if (v.is_null()) return state;
  if (!v.is_object()) {
    return Err("runtimestate: decode: state is a JSON " + std::string(KindName(v)));
  }
  if (const json::Value* t = v.Find("last_tunnel_connect_at"); t && !t->is_null()) {
    if (!t->is_string()) {
      return Err("runtimestate: decode: last_tunnel_connect_at is a JSON " +
                 std::string(KindName(*t)));
    }
    auto when = ParseRFC3339(t->as_string());
    if (!when) return Err(Wrap(when.error(), "runtimestate: decode"));
    state.LastTunnelConnectAt = *when;
  }
  if (const json::Value* n = v.Find("schema_version"); n && !n->is_null()) {
    // Only an integer literal that fits: 1.0, 1e0 or a huge number are not
    // a schema version.
    if (n->kind() != json::Value::Kind::kInt) {
      return Err("runtimestate: decode: schema_version is not an integer");
    }
    state.SchemaVersion = n->as_int();
  }
  return state;
}

Result<State> Load() {
  std::lock_guard<std::mutex> lock(FileMutex());
  auto text = ReadFile(paths::StateFile());
  if (!text) return State{};
  auto state = Decode(*text);
  if (!state) return State{};
  return *state;
}

Status RecordTunnelConnect(SystemTime t) {
  std::lock_guard<std::mutex> lock(FileMutex());
  if (auto made = MakeDirs(paths::DataDir(), 0700); !made) {
    return Err(made.error());
  }
  State state{.LastTunnelConnectAt = t, .SchemaVersion = 1};
  // Replaced whole rather than rewritten in place: the status command reads
  // this file from another process, and a truncated file would read as
  // "never connected".
  if (auto written = WriteFileAtomic(paths::StateFile(), Encode(state), 0600); !written) {
    return Err(written.error());
  }
  return Ok();
}

}  // namespace qv::runtimestate
