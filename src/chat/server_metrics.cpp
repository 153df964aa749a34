// The metrics listener: a second listener, apart from the chat's, that
// answers every request with the server's metrics.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "chat/server.h"
#include "http/listener.h"
#include "util/output.h"

namespace parley {

namespace {

// The entries of a /proc/self directory (descriptors, threads); -1 when it
// cannot be read.
double entriesOf(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  double n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which readdir yields too: a directory holding 0, 1 and 2 counts 3, not
    // 5.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

// Appends the samples to the text from Render and writes the body once, when it is complete. Each
// value is read at its own moment while requests go on, so the figures of one scrape need not
// agree exactly. The caller must not hold mu.
void Server::handleMetrics(ResponseWriter& w, Request&) {
  std::string body = metrics_.Render();
  const auto present = static_cast<double>(presence_.Count());
  AppendMetric(&body, "parley_present_clients", "gauge",
               "Clients seen in the last ten seconds (on PostgreSQL: in the "
               "list last read).",
               present);
  AppendMetric(&body, "parley_store_failures_total", "counter",
               "Store statements that failed (printed or counted).",
               static_cast<double>(FailureLines()));
  AppendMetric(&body, "parley_open_descriptors", "gauge",
               "Open file descriptors: the connections, the listeners and "
               "the store's files.",
               entriesOf("/proc/self/fd"));
  AppendMetric(&body, "parley_threads", "gauge",
               "Threads: one per open connection, and the server's own.",
               entriesOf("/proc/self/task"));
  AppendMetric(&body, "parley_open_connections", "gauge",
               "Connections open on a thread of their own (both listeners).",
               static_cast<double>(OpenConnections()));
  AppendMetric(&body, "parley_event_streams", "gauge",
               "Open event streams (/events), waiting without a thread.",
               static_cast<double>(feed_->OpenCount()));
  MessagePageCache& pages = message_pages_.Cache();
  AppendMetric(&body, "parley_message_page_hits_total", "counter",
               "Message pages answered by a kept page or another request's.",
               static_cast<double>(pages.Hits()));
  AppendMetric(&body, "parley_message_page_misses_total", "counter",
               "Message pages made for the request that asked.",
               static_cast<double>(pages.Misses()));
  // The disk's count first: a read counted in it was counted in reads.
  const double disk = static_cast<double>(page_files_.DiskReads());
  // Hits are not counted themselves but derived as reads less disk reads: 10 reads with 3 from the
  // disk make 7 hits. The max keeps the difference from going below zero: a disk count of 3
  // against 2 reads gives 0 hits, not -1.
  const double reads =
      std::max(disk, static_cast<double>(page_files_.Reads()));
  AppendMetric(&body, "parley_page_file_hits_total", "counter",
               "Page file and template reads answered from memory.",
               reads - disk);
  AppendMetric(&body, "parley_page_file_misses_total", "counter",
               "Page file and template reads that went to the disk.", disk);
  AppendMetric(&body, "parley_store_connections_in_use", "gauge",
               "The store's pool connections in use now (SQLite or "
               "PostgreSQL).",
               static_cast<double>(Database->ConnectionsInUse()));
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  // Each scrape must see current values, so no cache may keep the reply.
  w.Header().Set("Cache-Control", "no-store");
  w.Write(body);
}

void Server::startMetricsListener() {
  // ListenAndServe blocks, so it gets a thread of its own beside the chat's listener. The thread
  // is detached and nothing joins it: it takes its own copy of the address, but uses the server
  // through `this`, which must therefore outlive it. It is handed no ListenerStop, so the one
  // given to Run does not end it.
  const std::string address = Config.Server.MetricsAddress;
  if (address.empty()) return;
  PrintLine("Metrics on " + address);
  try {
    std::thread([this, address] {
      std::string error = ListenAndServe(
          address,
          [this](ResponseWriter& w, Request& r) { handleMetrics(w, r); });
      PrintLine(Level::kError, "Metrics error: " + error);
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot start another thread. Catching that here lets Run
    // go on to serve the chat without metrics.
    PrintLine(Level::kError, std::string("Metrics error: ") + e.what());
  }
}

}  // namespace parley
