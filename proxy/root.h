// The program's entry: command dispatch, the usage, and the root modes.
#ifndef QV_ROOT_H_
#define QV_ROOT_H_

#include <span>
#include <string>

namespace qv::entry {

// Runs the program with the arguments after the program name; the exit
// status.
int Main(std::span<const std::string> args);

}  // namespace qv::entry

#endif  // QV_ROOT_H_
