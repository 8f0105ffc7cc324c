// qv_refuse_thread.so: makes one thread start of the program it is loaded
// into fail as a system at its task limit fails it (pthread_create answers
// EAGAIN), at the moment a test chooses.
//
// The test names a file in QV_REFUSE_THREAD_FILE and creates it to arm the
// refusal; the next pthread_create of the program takes the file away (one
// caller wins the unlink) and fails. Only the program itself is affected:
// LD_PRELOAD is taken out of its environment at load, so the processes it
// starts run without this library.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::string& ArmFile() {
  static std::string path;
  return path;
}

__attribute__((constructor)) void Load() {
  if (const char* p = getenv("QV_REFUSE_THREAD_FILE")) ArmFile() = p;
  unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  static const CreateFn next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!ArmFile().empty() && unlink(ArmFile().c_str()) == 0) return EAGAIN;
  return next(thread, attr, start, arg);
}
