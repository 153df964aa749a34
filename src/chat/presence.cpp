// Presence: which client addresses polled in the last ten seconds, and the
// two endpoints that record and list it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/server.h"
#include "http/reply.h"
#include "util/once_result.h"

namespace parley {

namespace {

// An entry older than this is removed; one exactly this old stays.
constexpr std::chrono::seconds kPresenceTimeout{10};

std::shared_ptr<const Server::PresentList> makeList(
    std::vector<std::string> names) {
  auto list = std::make_shared<Server::PresentList>();
  list->names = std::move(names);
  list->reply =
      std::make_shared<const SharedBody>(std::make_shared<const std::string>(
          JSONReplyBody({{"users", &list->names}})));
  return list;
}

}  // namespace

// One shared walk, joined under walk_mu_ while it is next_walk_.
struct Server::Walk {
  // Published when the walk ends: its list, or null when the walker threw
  // (its callers then walk again). Waited for without walk_mu_.
  OnceResult<std::shared_ptr<const PresentList>> list;
};

void Server::updateActivity(std::string_view ip) {
  if (shared_presence_) {
    (void)shared_presence_->Record(ip);
    return;
  }
  MutexLock lock(&mu);
  Connected.Update(ip, now_());
}

void Server::cleanupActivity() {
  if (shared_presence_) return;
  MutexLock lock(&mu);
  Connected.Expire(now_, kPresenceTimeout);
}

std::shared_ptr<const Server::PresentList> Server::walkPresent(
    const std::function<void()>& started) {
  // The names come from the store (Store::UserNamesGet). They are read
  // just before the walk for the last walk's addresses, and read again
  // under mu only when the walk finds other addresses or a registration,
  // rename or zone change of this process (all of which run under mu) has
  // ended since: none falls inside the walk. Writes of other processes are
  // ordered by no lock of ours.
  std::uint64_t version;
  std::shared_ptr<const std::vector<std::string>> ips;
  WalkMemo memo;
  std::vector<std::string> names;
  std::uint64_t writes = 0;
  if (caching_) {
    {
      MutexLock memo_lock(&walk_mu_);
      memo = walk_memo_;
    }
    if (memo.ips) {
      writes = Database->UserWrites();
      names = Database->UserNamesGet(*memo.ips);
    }
  }
  {
    MutexLock lock(&mu);
    started();
    version = Connected.version();
    if (memo.list && memo.version == version) {
      ips = memo.ips;
    } else {
      auto present = std::make_shared<std::vector<std::string>>();
      present->reserve(Connected.size());
      for (const auto& entry : Connected) present->push_back(entry.first);
      ips = std::move(present);
    }
    if (ips != memo.ips || writes != Database->UserWrites()) {
      names = Database->UserNamesGet(*ips);
    }
  }
  if (!caching_) return makeList(std::move(names));
  std::shared_ptr<const PresentList> list =
      memo.list && names == memo.list->names ? memo.list
                                             : makeList(std::move(names));
  MutexLock memo_lock(&walk_mu_);
  walk_memo_ = WalkMemo{version, ips, list};
  return list;
}

std::shared_ptr<const Server::PresentList> Server::listPresent() {
  if (!caching_) return walkPresent([] {});
  for (;;) {
    std::shared_ptr<Walk> walk;
    bool walker = false;
    {
      MutexLock lock(&walk_mu_);
      if (!next_walk_) {
        next_walk_ = std::make_shared<Walk>();
        walker = true;
      }
      walk = next_walk_;
    }
    if (walker) {
      // Whatever happens, the walk ends: its callers then walk again.
      struct Publish {
        Server* server;
        Walk* walk;
        std::shared_ptr<const PresentList> list;
        ~Publish() {
          {
            MutexLock lock(&server->walk_mu_);
            if (server->next_walk_.get() == walk) server->next_walk_.reset();
          }
          walk->list.Publish(list);
        }
      } publish{this, walk.get(), nullptr};
      publish.list = walkPresent([&] {
        MutexLock lock(&walk_mu_);
        next_walk_.reset();
      });
      return publish.list;
    }
    if (std::shared_ptr<const PresentList> list = walk->list.Wait()) {
      return list;
    }
  }
}

bool Server::sharedFresh(const SharedList& kept, Clock::time_point now) const {
  return caching_ && now - kept.read < kSharedPresenceAge &&
         kept.writes == Database->UserWrites();
}

std::shared_ptr<const Server::SharedList> Server::readShared() {
  {
    // A read that ended while this caller waited for its turn may do.
    MutexLock lock(&shared_mu_);
    if (shared_list_ && sharedFresh(*shared_list_, Clock::now())) {
      return shared_list_;
    }
  }
  auto fresh = std::make_shared<SharedList>();
  fresh->read = Clock::now();
  fresh->writes = Database->UserWrites();
  std::optional<std::vector<PgPresence::Present>> present =
      shared_presence_->List();
  if (!present.has_value()) return nullptr;
  std::vector<std::string> names;
  names.reserve(present->size());
  fresh->ips.reserve(present->size());
  for (PgPresence::Present& p : *present) {
    names.push_back(std::move(p.name));
    fresh->ips.insert(std::move(p.ip));
  }
  fresh->list = makeList(std::move(names));
  MutexLock lock(&shared_mu_);
  if (caching_) shared_list_ = fresh;
  return fresh;
}

std::shared_ptr<const Server::PresentList> Server::listShared(
    const std::string& ip) {
  std::shared_ptr<const SharedList> kept;
  {
    MutexLock lock(&shared_mu_);
    kept = shared_list_;
  }
  if (kept == nullptr || !sharedFresh(*kept, Clock::now())) {
    kept = shared_reads_.Get([this] { return readShared(); });
  }
  if (kept == nullptr) return makeList({std::string()});
  if (kept->ips.count(ip) != 0) return kept->list;
  // A sighting newer than the kept list: this reply lists the caller too.
  std::vector<std::string> names = kept->list->names;
  names.push_back(Database->UserNameGet(ip).value_or(std::string()));
  return makeList(std::move(names));
}

void Server::handlePing(ResponseWriter& w, Request& r) {
  std::string ip = clientIP(r);
  updateActivity(ip);
  cleanupActivity();
  w.WriteHeader(200);
}

void Server::handleUsers(ResponseWriter& w, Request& r) {
  std::string ip;
  if (!acceptJSON(w, r, "GET", &ip)) return;
  updateActivity(ip);
  cleanupActivity();
  w.WriteBody(shared_presence_ ? listShared(ip)->reply : listPresent()->reply);
}

}  // namespace parley
