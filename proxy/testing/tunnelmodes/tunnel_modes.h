// The real program in either of the two modes that hold the broker tunnel:
// `--tunnel` (the root mode, given the broker on its command line) and
// `service run` (the daemon, given the broker by its environment). Both run
// on a static bearer ("dev-token"), with their data in a folder of the
// caller's and the update check and error reports off, so a test of the
// cloud link runs the same rows against each.
#ifndef QV_TESTING_TUNNELMODES_TUNNEL_MODES_H_
#define QV_TESTING_TUNNELMODES_TUNNEL_MODES_H_

#include <memory>
#include <string>
#include <vector>

#include "proxy/testing/support/running_program.h"

namespace qv::testsupport {

enum class TunnelMode { kTunnel, kServiceRun };

// "Tunnel" or "ServiceRun", for test names.
std::string TunnelModeName(TunnelMode mode);

// The program in `mode`, dialling `broker_url`, its home under `dir` and its
// data under DataDirOf(dir). `extra_env` (NAME=value) is added last, so it
// may replace any default, the worker (QUORVALENT_VESKARN, by default the
// build's fake worker) among them. Check started() on the result.
std::unique_ptr<RunningProgram> StartInTunnelMode(TunnelMode mode, const std::string& broker_url,
                                                  const std::string& dir,
                                                  const std::vector<std::string>& extra_env = {});

// Where a program started under `dir` keeps its data (the projects' files).
std::string DataDirOf(const std::string& dir);

}  // namespace qv::testsupport

#endif  // QV_TESTING_TUNNELMODES_TUNNEL_MODES_H_
