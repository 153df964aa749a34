// The entry: tests the command line and the configuration file, loads the
// configuration and runs the server until its listener fails or SIGTERM
// stops it.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "chat/server.h"
#include "config.h"
#include "http/listener_stop.h"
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
  // Made once and kept for the process: the signal thread holds it.
  static parley::ListenerStop* const stop = new parley::ListenerStop;
  watchSignals(stop);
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
  server->Run(stop);
  // Stopped by SIGTERM: the requests in progress were finished and the
  // store closed, a clean end. Otherwise Run returned because the listener
  // failed: exit with 1 so that a supervisor sees a server that could not
  // listen or stopped listening.
  return stop->stopped() ? 0 : 1;
}
