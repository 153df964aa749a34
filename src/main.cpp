// The entry: tests the command line and the configuration file, loads the
// configuration and runs the server until its listener fails or SIGTERM
// stops it. The options --version, --help, --check-config and --backup run
// an operator's tool instead and exit.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chat/config_check.h"
#include "chat/server.h"
#include "config.h"
#include "http/listener_stop.h"
#include "store/online_backup.h"
#include "util/output.h"

#ifndef PARLEY_VERSION
#define PARLEY_VERSION "unknown"
#endif

namespace {

constexpr const char* kDefaultConfig = "/etc/parley/parley.json";

void printHelp(const char* program) {
  const std::string p = program;
  const std::vector<std::string> lines = {
      "Usage: " + p + " <config.json>",
      "       " + p + " --check-config <config.json>",
      "       " + p + " --backup <dest.db> [<config.json>]",
      "       " + p + " --version | --help",
      "",
      "  <config.json>    run the chat server on this configuration",
      "  --check-config   check the file, its paths and its database;",
      "                   one line per problem, exit status 1 if any",
      "  --backup         copy the SQLite database of the configuration",
      std::string("                   (") + kDefaultConfig +
          " when none is named)",
      "                   to <dest.db> while the server runs",
      "  --version        print the version",
      "  --help           print this text",
  };
  for (const std::string& line : lines) parley::PrintLine(line);
}

int checkConfig(const std::string& path) {
  const std::vector<std::string> problems = parley::CheckConfig(path);
  for (const std::string& problem : problems) {
    parley::PrintLine(parley::Level::kError, problem);
  }
  if (!problems.empty()) return 1;
  parley::PrintLine(path + ": ok");
  return 0;
}

// The database of the configuration at `config_path`, resolved as the
// server resolves it; nullopt (printed) when it cannot be, or when the
// store is PostgreSQL.
std::optional<std::string> databaseOf(const std::string& config_path) {
  std::FILE* probe = std::fopen(config_path.c_str(), "r");
  if (!probe) {
    parley::PrintLine(
        parley::Level::kError,
        "open " + config_path + ": " + parley::SystemErrorText(errno));
    return std::nullopt;
  }
  std::fclose(probe);
  parley::ConfigDecodeResult decoded =
      parley::DecodeConfig(parley::ReadWholeFile(config_path));
  if (decoded.error) {
    parley::PrintLine(parley::Level::kError,
                      config_path + ": " + *decoded.error);
    return std::nullopt;
  }
  if (!decoded.config.Paths.DatabaseUrl.empty()) {
    parley::PrintLine(parley::Level::kError,
                      "the database is on PostgreSQL: back it up with "
                      "pg_dump");
    return std::nullopt;
  }
  return parley::ResolvePath(decoded.config.Paths.DatabasePath);
}

int backup(const std::string& dest, const std::string& config_path) {
  std::optional<std::string> source = databaseOf(config_path);
  if (!source) return 1;
  parley::BackupResult r = parley::BackupDatabase(*source, dest);
  if (!r.ok) {
    parley::PrintLine(parley::Level::kError, "Backup failed: " + r.error);
    return 1;
  }
  parley::PrintLine("Backup of " + *source + " written to " + dest +
                    ": pages " + std::to_string(r.pages) + ", steps " +
                    std::to_string(r.steps) + ", restarts " +
                    std::to_string(r.restarts) + ", waits for a writer " +
                    std::to_string(r.busy_retries));
  return 0;
}

// The operator's tools: the exit status when argv names one, nullopt when
// the server is to run.
std::optional<int> runTool(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const char* program = argv[0];
  const std::string option = argv[1];
  if (option == "--version") {
    parley::PrintLine(std::string("parley ") + PARLEY_VERSION);
    return 0;
  }
  if (option == "--help") {
    printHelp(program);
    return 0;
  }
  if (option == "--check-config") {
    if (argc < 3) {
      printHelp(program);
      return 1;
    }
    return checkConfig(argv[2]);
  }
  if (option == "--backup") {
    if (argc < 3) {
      printHelp(program);
      return 1;
    }
    return backup(argv[2], argc >= 4 ? argv[3] : kDefaultConfig);
  }
  return std::nullopt;
}

// What the server's start sets up beyond the configuration: repeated
// failure lines are summarised from now on.
void startServing() { parley::SummariseRepeatedFailures(true); }

// Every connection holds a descriptor: take all that the hard limit allows.
void raiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// SIGTERM and SIGHUP are taken by a thread of their own: blocked here, in
// the first thread, before any other is made, so that every thread
// inherits the mask and none is interrupted by them. SIGTERM stops `stop`
// (the server then finishes the requests in progress and exits with 0);
// SIGHUP, which asks a service to reopen its files, finds nothing to
// reopen and says so. When no thread can be made the signals keep their
// default actions.
void watchSignals(parley::ListenerStop* stop) {
  const sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread([set, stop] {
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal == SIGHUP) {
          parley::PrintLine(
              "SIGHUP: nothing to reopen (the configuration is read once, at "
              "start; lines go to standard output)");
        } else if (signal == SIGTERM && !stop->stopped()) {
          parley::PrintLine(
              "SIGTERM: stopping (no new connections; the requests in "
              "progress finish)");
          stop->Stop();
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
  // The operator's tools make no thread and keep the signals' defaults.
  if (std::optional<int> status = runTool(argc, argv)) return *status;
  // Made once and kept for the process: the signal thread holds it. The
  // signals are blocked before any other thread is made.
  static parley::ListenerStop* const stop = new parley::ListenerStop;
  watchSignals(stop);
  setUpAllocator();
  raiseDescriptorLimit();
  if (argc < 2) {
    parley::PrintLine(parley::Level::kError,
                      std::string("Usage: ") + (argc > 0 ? argv[0] : "parley") +
                          " <config.json>");
    return 1;
  }
  const std::string path = argv[1];
  std::FILE* probe = std::fopen(path.c_str(), "r");
  if (!probe) {
    parley::PrintLine(parley::Level::kError,
                      "Error opening config file:  open " + path + ": " +
                      parley::SystemErrorText(errno));
    return 1;
  }
  std::fclose(probe);

  parley::Config config = parley::LoadConfig(path);
  parley::PrintLine("Config loaded");
  std::unique_ptr<parley::Server> server = parley::NewServer(std::move(config));
  startServing();
  server->Run(stop);
  parley::FlushRepeatedFailures();
  // Stopped by SIGTERM: the requests in progress were finished and the
  // store closed, a clean end. Otherwise Run returned because the listener
  // failed: exit with 1 so that a supervisor sees a server that could not
  // listen or stopped listening.
  return stop->stopped() ? 0 : 1;
}
