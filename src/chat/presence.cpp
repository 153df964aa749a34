#include "chat/presence.h"

#include <optional>
#include <utility>

#include "http/reply.h"

namespace parley {

namespace {

std::shared_ptr<const Presence::List> makeList(std::vector<std::string> names) {
  auto list = std::make_shared<Presence::List>();
  list->names = std::move(names);
  list->reply =
      std::make_shared<const SharedBody>(std::make_shared<const std::string>(
          JSONReplyBody({{"users", &list->names}})));
  return list;
}

}  // namespace

Presence::Presence(Mutex* mu, PresenceTable* connected, Store* store,
                   std::unique_ptr<PgPresence> shared)
    : mu_(mu),
      connected_(connected),
      store_(store),
      shared_(std::move(shared)) {}

void Presence::CreateTable() {
  if (shared_) shared_->CreateTable();
}

void Presence::SetCapacity(std::size_t lists) {
  memo_.SetLimits({lists});
  shared_lists_.SetLimits({lists});
}

void Presence::Record(std::string_view ip) {
  if (shared_) {
    (void)shared_->Record(ip);
    return;
  }
  MutexLock lock(mu_);
  connected_->Update(ip, now_());
}

void Presence::Expire() {
  if (shared_) return;
  MutexLock lock(mu_);
  connected_->Expire(now_, kPresenceWindow);
}

void Presence::Keep(const std::vector<std::string>& ips) {
  if (shared_) {
    for (const std::string& ip : ips) (void)shared_->Record(ip);
    return;
  }
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  for (const std::string& ip : ips) connected_->Update(ip, now);
}

std::size_t Presence::Count() {
  if (shared_) {
    std::optional<std::shared_ptr<const SharedList>> kept =
        shared_lists_.Find(0);
    return kept && (*kept)->list ? (*kept)->list->names.size() : 0;
  }
  MutexLock lock(mu_);
  return connected_->size();
}

std::shared_ptr<const Presence::List> Presence::ListFor(const std::string& ip) {
  return shared_ ? listShared(ip) : listLocal();
}

std::shared_ptr<const Presence::List> Presence::walk(
    const std::function<void()>& started) {
  // The names come from the store (Store::UserNamesGet). They are read
  // just before the walk for the last walk's addresses, and read again
  // under mu only when the walk finds other addresses or a registration,
  // rename or zone change of this process (all of which run under mu) has
  // ended since: none falls inside the walk. Writes of other processes are
  // ordered by no lock of ours. A store that has not changed since the last
  // walk's names were read is not asked for them again (on SQLite, ten
  // thousand present are ten thousand look-ups).
  const WalkMemo memo = memo_.Find(0).value_or(WalkMemo());
  std::vector<std::string> names;
  bool fresh = false;  // names read now; otherwise the memo's hold
  StoreState names_state = memo.names_state;
  std::uint64_t writes = 0;
  if (memo.ips) {
    writes = store_->UserWrites();
    if (auto read = store_->UserNamesGetIfChanged(*memo.ips, &names_state)) {
      names = std::move(*read);
      fresh = true;
    }
  }
  std::uint64_t version;
  std::shared_ptr<const std::vector<std::string>> ips;
  {
    MutexLock lock(mu_);
    started();
    version = connected_->version();
    if (memo.list && memo.version == version) {
      ips = memo.ips;
    } else {
      auto present = std::make_shared<std::vector<std::string>>();
      present->reserve(connected_->size());
      for (const auto& entry : *connected_) present->push_back(entry.first);
      ips = std::move(present);
    }
    if (ips != memo.ips || writes != store_->UserWrites()) {
      names_state = StoreState();
      names = *store_->UserNamesGetIfChanged(*ips, &names_state);
      fresh = true;
    }
  }
  std::shared_ptr<const List> list;
  if (!fresh || (memo.list && names == memo.list->names)) {
    list = memo.list;
  } else {
    list = makeList(std::move(names));
  }
  memo_.Put(0, WalkMemo{version, ips, list, names_state});
  return list;
}

std::shared_ptr<const Presence::List> Presence::listLocal() {
  for (;;) {
    auto call = walks_.Join(0);
    if (!call.leader()) {
      if (const auto& list = call.Wait()) return *list;
      continue;  // its walker threw
    }
    // Closed under mu, just before the walk: every caller it answers had
    // ended its cleanup when the walk began.
    std::shared_ptr<const List> list = walk([&call] { call.Close(); });
    call.Finish(list);
    return list;
  }
}

std::shared_ptr<const Presence::SharedList> Presence::freshShared() {
  std::optional<std::shared_ptr<const SharedList>> kept = shared_lists_.Find(0);
  if (!kept || Clock::now() - (*kept)->read >= kSharedListAge ||
      (*kept)->writes != store_->UserWrites()) {
    return nullptr;
  }
  return *kept;
}

std::shared_ptr<const Presence::SharedList> Presence::readShared() {
  // A read that ended while this caller waited for its turn may do.
  if (std::shared_ptr<const SharedList> kept = freshShared()) return kept;
  auto fresh = std::make_shared<SharedList>();
  fresh->read = Clock::now();
  fresh->writes = store_->UserWrites();
  std::optional<std::vector<PgPresence::Present>> present = shared_->List();
  if (!present.has_value()) return nullptr;
  std::vector<std::string> names;
  names.reserve(present->size());
  fresh->ips.reserve(present->size());
  for (PgPresence::Present& p : *present) {
    names.push_back(std::move(p.name));
    fresh->ips.insert(std::move(p.ip));
  }
  fresh->list = makeList(std::move(names));
  shared_lists_.Put(0, fresh);
  return fresh;
}

std::shared_ptr<const Presence::List> Presence::listShared(
    const std::string& ip) {
  std::shared_ptr<const SharedList> kept = freshShared();
  if (kept == nullptr)
    kept = shared_reads_.Get([this] { return readShared(); });
  if (kept == nullptr) return makeList({std::string()});
  if (kept->ips.count(ip) != 0) return kept->list;
  // A sighting newer than the kept list: this reply lists the caller too.
  std::vector<std::string> names = kept->list->names;
  names.push_back(store_->UserNameGet(ip).value_or(std::string()));
  return makeList(std::move(names));
}

}  // namespace parley
