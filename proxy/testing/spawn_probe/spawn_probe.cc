// The program the spawn tests start: it reports what it inherited.
//
//   report       pid, process group, blocked and ignored signals, open fds
//   sleep <s>    sleeps
//   grandchild   forks a sleeping child, prints its pid, sleeps
//   env          prints its environment, one entry a line
//   pwd          prints its working directory
//   cat          copies stdin to stdout
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

std::string StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      size_t start = line.find_first_not_of(" \t", prefix.size());
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "?";
}

int Report() {
  std::printf("pid=%d\npgid=%d\n", static_cast<int>(getpid()), static_cast<int>(getpgid(0)));
  std::printf("sigblk=%s\nsigign=%s\n", StatusField("SigBlk").c_str(),
              StatusField("SigIgn").c_str());
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 2;
  std::string fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == dirfd(d)) continue;  // the one reading the listing
    if (!fds.empty()) fds.push_back(',');
    fds.append(e->d_name);
  }
  closedir(d);
  std::printf("fds=%s\n", fds.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "report") return Report();
  if (mode == "sleep") {
    sleep(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 30);
    return 0;
  }
  if (mode == "grandchild") {
    pid_t pid = fork();
    if (pid == 0) {
      sleep(30);
      _exit(0);
    }
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    sleep(30);
    return 0;
  }
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) std::printf("%s\n", *e);
    return 0;
  }
  if (mode == "pwd") {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) return 2;
    std::printf("%s\n", buf);
    return 0;
  }
  if (mode == "cat") {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) {
      if (write(1, buf, static_cast<size_t>(n)) != n) return 2;
    }
    return 0;
  }
  return 2;
}
