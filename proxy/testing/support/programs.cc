#include "proxy/testing/support/programs.h"

#include <unistd.h>

#include "proxy/base/spawn.h"

namespace qv::testsupport {

std::string BuildPath(const std::string& rel) {
  auto dir = ExecutableDir();
  return dir ? *dir + "/../" + rel : rel;
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced |= name == x.substr(0, x.find('=') + 1);
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace qv::testsupport
