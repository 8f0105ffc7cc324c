// quorvalent-proxy: the local half of the Quorvalent QA agent.
#include <string>
#include <vector>

#include "proxy/root.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::entry::Main(args);
}
