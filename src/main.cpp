// The entry: tests the command line and the configuration file, loads the
// configuration and runs the server until its listener fails.
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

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

// Freed memory goes back to the system once this much more of it is held
// than was held after it last went back (or at its lowest since).
constexpr std::size_t kTrimStep = std::size_t{32} << 20;

// The free bytes the allocator's heaps hold, resident or not (blocks mapped
// on their own are returned when freed and not counted).
std::size_t heapFree() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  return mallinfo2().fordblks;
#else
  return static_cast<unsigned>(mallinfo().fordblks);
#endif
}

// Runs for the life of the process: every second, returns the heaps' free
// memory to the system when kTrimStep more of it is held than after the
// last return, as after a burst of connections ends. A free block stays
// free once returned (its pages are given back, not the block), so the free
// bytes held then are the mark; a mark that use has since gone below is
// lowered with it: whatever is freed above it was in use, so resident.
void trimAfterFrees() {
  std::size_t mark = heapFree();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t free = heapFree();
    if (free < mark) {
      mark = free;
    } else if (free - mark >= kTrimStep) {
      malloc_trim(0);
      mark = heapFree();
    }
  }
}

// Blocks up to 4 MiB (a message page of some thousand messages) come from
// the allocator's heaps, and freed memory stays at the end of a heap up to
// 8 MiB. Otherwise each such block is mapped, faulted in and unmapped per
// request, and every unmapping interrupts all cores running the server's
// threads. Bigger blocks are still mapped and returned at once.
//
// Every connection has a thread of its own. By default the allocator makes
// up to eight heaps ("arenas") per core as threads contend, each keeping
// what its threads freed, the end of each (up to the 8 MiB above) out of
// reach of any trim: a burst of connections left hundreds of megabytes
// behind. Eight heaps, whatever the number of cores, bound what their ends
// keep to 64 MiB; what a burst freed inside them goes back (trimAfterFrees).
void setUpAllocator() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_ARENA_MAX, 8);
  try {
    std::thread(trimAfterFrees).detach();
  } catch (const std::system_error&) {
    // No thread: freed memory stays with the allocator, as by default.
  }
}

}  // namespace

int main(int argc, char** argv) {
  setUpAllocator();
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
