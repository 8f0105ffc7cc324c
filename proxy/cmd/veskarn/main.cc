// veskarn: the browser worker started by quorvalent-proxy. It reads one JSON
// request per line on standard input and answers one JSON line each.
#include <cstdio>

int main() {
  std::fprintf(stderr, "level=ERROR msg=\"veskarn: the browser methods are not built yet\"\n");
  return 1;
}
