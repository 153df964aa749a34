// BackupDatabase: a consistent copy of a SQLite database file taken while
// the server writes to it, with SQLite's online backup in steps.
#ifndef PARLEY_STORE_ONLINE_BACKUP_H_
#define PARLEY_STORE_ONLINE_BACKUP_H_

#include <chrono>
#include <functional>
#include <string>

namespace parley {

struct BackupOptions {
  // Pages copied per step at first. Between two steps the source is not
  // locked, so writers are held up for one step at most.
  int pages_per_step = 64;
  // The wait before a step is tried again when the source is locked by a
  // writer (SQLITE_BUSY or SQLITE_LOCKED).
  std::chrono::milliseconds busy_pause{5};
  // Busy steps in a row that end the backup as a failure.
  std::chrono::milliseconds busy_give_up{60000};
};

// What BackupDatabase did.
struct BackupResult {
  bool ok = false;
  std::string error;     // the failure when !ok
  int pages = 0;         // the copy's size in pages
  int steps = 0;         // steps that copied pages
  int restarts = 0;      // times the copy started over
  int busy_retries = 0;  // steps tried again after a pause
};

// Copies the database file at `source` into a new file at `dest`, as the
// source was at one moment: a consistent snapshot holding every transaction
// committed before the copy's last start. The copy is written beside `dest`
// as "<dest>.partial" (mode 0600: it holds every user's address), synced and
// renamed over `dest` only when complete, so a failure leaves `dest` as it
// was. The source is opened read-write but never written; it must exist.
//
// When another connection writes to the source between two steps, SQLite
// starts the copy over; each time it does, the pages per step double, so a
// busy source is copied in ever fewer steps and the copy ends (in the end
// in one step, which holds writers up for its length).
//
// `progress`, when given, is called after each step with the pages left and
// the total.
BackupResult BackupDatabase(
    const std::string& source, const std::string& dest,
    const BackupOptions& options = {},
    const std::function<void(int remaining, int total)>& progress = {});

}  // namespace parley

#endif  // PARLEY_STORE_ONLINE_BACKUP_H_
