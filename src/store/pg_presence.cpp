#include "store/pg_presence.h"

#include <postgresql/libpq-fe.h>

#include <utility>

#include "config.h"
#include "store/pg_statements.h"

namespace parley {

namespace {

std::string_view bytesAt(const PGresult* result, int row, int column) {
  return std::string_view(PQgetvalue(result, row, column),
                          static_cast<std::size_t>(
                              PQgetlength(result, row, column)));
}

}  // namespace

PgPresence::PgPresence(PgConnectionPool* pool,
                       std::function<Clock::time_point()> now)
    : pool_(pool), now_(std::move(now)), last_sweep_(now_()) {}

void PgPresence::CreateTable() {
  PgConnectionPool::Handle handle = pool_->Acquire();
  if (!handle.ok()) return;
  std::string failure;
  (void)handle.ExecText(kPgCreatePresence, &failure);
}

bool PgPresence::Record(std::string_view ip) {
  const Clock::time_point now = now_();
  bool sweep = false;
  {
    MutexLock lock(&mu_);
    auto it = written_.find(std::string(ip));
    if (it != written_.end() && now - it->second < kMinWriteInterval) {
      return true;
    }
    if (now - last_sweep_ >= kWindow) {
      sweep = true;
      last_sweep_ = now;
      std::erase_if(written_, [now](const auto& entry) {
        return now - entry.second >= kMinWriteInterval;
      });
    }
  }
  PgConnectionPool::Handle handle = pool_->Acquire();
  std::string failure = handle.ok() ? std::string() : handle.failure();
  bool written = handle.ok() &&
                 handle.Exec(kPgPresenceRecord, {PgParam::Bytes(ip)}, &failure)
                     .has_value();
  if (written && sweep) {
    written = handle.Exec(kPgPresenceExpire, {}, &failure).has_value();
  }
  if (!written) {
    PrintLine(failure);
    return false;
  }
  MutexLock lock(&mu_);
  written_[std::string(ip)] = now;
  return true;
}

std::optional<std::vector<PgPresence::Present>> PgPresence::List() {
  return list(std::nullopt);
}

std::optional<std::vector<PgPresence::Present>> PgPresence::TEST_ListAt(
    std::string_view now) {
  return list(now);
}

std::optional<std::vector<PgPresence::Present>> PgPresence::list(
    std::optional<std::string_view> at) {
  PgConnectionPool::Handle handle = pool_->Acquire();
  std::string failure = handle.ok() ? std::string() : handle.failure();
  std::optional<PgResult> result;
  if (handle.ok()) {
    result = handle.Exec(
        kPgPresenceList,
        {at.has_value() ? PgParam::Text(*at) : PgParam::Null()}, &failure);
  }
  if (!result.has_value()) {
    PrintLine(failure);
    return std::nullopt;
  }
  const PGresult* const r = result->get();
  std::vector<Present> present;
  present.reserve(static_cast<std::size_t>(PQntuples(r)));
  for (int row = 0; row < PQntuples(r); ++row) {
    Present p;
    p.ip = std::string(bytesAt(r, row, 0));
    if (!PQgetisnull(r, row, 1)) p.name = std::string(bytesAt(r, row, 1));
    present.push_back(std::move(p));
  }
  return present;
}

}  // namespace parley
