// The entry: tests the command line and the configuration file, loads the
// configuration and runs the server until its listener fails.
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "chat/server.h"
#include "config.h"
#include "util/output.h"

namespace {

// Every connection holds a descriptor: take all that the hard limit allows.
void raiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks up to 4 MiB (a message page of some thousand messages) come
  // from the allocator's heaps, and freed memory stays there up to 8 MiB.
  // Otherwise each such block is mapped, faulted in and unmapped per
  // request, and every unmapping interrupts all cores running the server's
  // threads. Bigger blocks are still mapped and returned at once.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  raiseDescriptorLimit();
  if (argc < 2) {
    parley::PrintLine(std::string("Usage: ") + (argc > 0 ? argv[0] : "parley") +
                      " <config.json>");
    return 1;
  }
  const std::string path = argv[1];
  std::FILE* probe = std::fopen(path.c_str(), "r");
  if (!probe) {
    parley::PrintLine("Error opening config file:  open " + path + ": " +
                      parley::SystemErrorText(errno));
    return 1;
  }
  std::fclose(probe);

  parley::Config config = parley::LoadConfig(path);
  parley::PrintLine("Config loaded");
  std::unique_ptr<parley::Server> server = parley::NewServer(std::move(config));
  server->Run();
  // Run returns only when the listener has failed: exit with 1 so that a
  // supervisor sees a server that could not listen or stopped listening.
  return 1;
}
