// The runtime state file: what the service knows about its own recent
// history that the status command and the dashboard show without asking the
// running service. Today that is only the time of the last successful tunnel
// connection, written by the tunnel at every successful dial.
//
// The file is `state.json` in the data directory (paths::StateFile()). Load
// and RecordTunnelConnect are serialised by one process-wide mutex, so they
// are safe from any thread; nothing guards against another process, but the
// file is replaced whole, so a reader in another process never sees half of
// it.
#ifndef QV_INTERNAL_RUNTIMESTATE_RUNTIMESTATE_H_
#define QV_INTERNAL_RUNTIMESTATE_RUNTIMESTATE_H_

#include <cstdint>
#include <string>

#include "proxy/base/clock.h"
#include "proxy/base/error.h"

namespace qv::runtimestate {

// The content of state.json. The zero State (never connected, schema 0) is
// what a missing or unreadable file reads as.
struct State {
  // UTC. SystemTime{} (the zero value) means "never recorded".
  SystemTime last_tunnel_connect_at{};
  // Always 1 when written by this program.
  int64_t schema_version = 0;

  // Whether no connection time is recorded.
  bool NeverConnected() const { return last_tunnel_connect_at == SystemTime{}; }

  friend bool operator==(const State&, const State&) = default;
};

// The state in state.json; the zero State when the file is missing,
// unreadable or does not decode. Never fails (the error is always empty).
Result<State> Load();

// Writes state.json holding `t` (in UTC) and schema version 1, creating the
// data directory (0700) first when missing. The file is 0600. Returns the
// failure to create the folder or to write the file.
Status RecordTunnelConnect(SystemTime t);

// The file's exact text for `state`: two-space indented JSON, keys
// "last_tunnel_connect_at" then "schema_version", no final newline.
std::string Encode(const State& state);

// Decodes the file's text: member names matched exactly, else without
// regard to ASCII case; unknown members ignored; a member of the wrong JSON
// type, a time that is not RFC 3339 or a schema version that is not an
// integer fails.
Result<State> Decode(std::string_view text);

}  // namespace qv::runtimestate

#endif  // QV_INTERNAL_RUNTIMESTATE_RUNTIMESTATE_H_
