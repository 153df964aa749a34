// The event feed and the "/events" endpoint.
#include "chat/events.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <utility>

#include "chat/server.h"
#include "http/header_fields.h"
#include "http/reply.h"
#include "http/reply_head.h"
#include "json/writer.h"
#include "util/ascii.h"
#include "zones/timestamp.h"
#include "zones/zone_lookup.h"

namespace parley {

namespace {

// The number before the first change of a run of this process: a random
// tag of 20 bits times 2^32, so that the numbers of another run or another
// server are (but for one chance in a million) outside this run's and are
// answered with a reset, and every number stays below 2^53, which a
// page's script reads exactly.
std::uint64_t firstNumber() {
  std::random_device random;
  const std::uint64_t tag =
      (static_cast<std::uint64_t>(random()) & 0xfffff) | 1;
  return tag << 32;
}

std::string eventText(std::uint64_t seq, std::string_view type,
                      std::string_view data) {
  std::string text;
  text.reserve(data.size() + 48);
  text.append("id: ").append(std::to_string(seq));
  text.append("\nevent: ").append(type);
  text.append("\ndata: ").append(data).append("\n\n");
  return text;
}

const std::string kNoZone;

std::shared_ptr<const std::string> idOnlyText(std::uint64_t seq) {
  return std::make_shared<const std::string>("id: " + std::to_string(seq) +
                                             "\n\n");
}

std::shared_ptr<const std::string> resetText(std::uint64_t seq) {
  return std::make_shared<const std::string>(eventText(seq, "reset", "{}"));
}

}  // namespace

// A stream and what is sent to it. Touched on its shard's thread only.
struct EventFeed::Viewer {
  std::shared_ptr<EventStream> out;
  std::string ip;
  std::string zone;          // the zone name its times are shown in
  std::uint64_t cursor = 0;  // the last change it was sent (or skipped)
};

struct EventFeed::ShardViewers {
  std::unordered_map<EventStream*, Viewer> viewers;
  std::atomic<bool> pending{false};  // a delivery is posted and not begun
};

EventFeed::EventFeed(
    Store* store, ZoneCache* zones,
    std::function<void(const std::vector<std::string>&)> keep_present,
    std::function<std::vector<std::string>(const std::string&)> present,
    Options options, std::unique_ptr<PgListener> listener)
    : store_(store),
      zones_(zones),
      keep_present_(std::move(keep_present)),
      present_(std::move(present)),
      options_(options),
      log_(firstNumber(), options.window),
      hub_(options.streams),
      listener_(std::move(listener)) {
  for (int i = 0; i < hub_.shards(); ++i) {
    shards_.push_back(std::make_unique<ShardViewers>());
  }
  thread_ = std::thread([this] { run(); });
  presence_thread_ = std::thread([this] { runPresence(); });
  if (listener_) {
    listen_thread_ = std::thread([this] {
      for (;;) {
        const bool notified = listener_->Wait(options_.poll);
        {
          MutexLock lock(&wake_mu_);
          if (stop_) return;
          if (notified) woken_ = true;
        }
        if (notified) wake_.NotifyOne();
      }
    });
  }
}

EventFeed::~EventFeed() {
  {
    MutexLock lock(&wake_mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
  presence_wake_.NotifyAll();
  thread_.join();
  presence_thread_.join();
  if (listener_) {
    listener_->Interrupt();
    listen_thread_.join();
  }
}

void EventFeed::Wrote() {
  if (listener_) listener_->RequestNotify();
  // With no stream to tell, the next look (a /history, a stream's opening)
  // finds the write: a look per write would cost a lone poster more than
  // half its rate. Deletes are noted one by one, so they are looked at
  // before too many gather.
  if (watching_.load() == 0) {
    MutexLock lock(&pending_mu_);
    if (pending_deletes_.size() < kCatchUpLimit) return;
  }
  {
    MutexLock lock(&wake_mu_);
    woken_ = true;
  }
  wake_.NotifyOne();
}

void EventFeed::Deleting() {
  MutexLock lock(&pending_mu_);
  ++deleting_;
  ++deletes_begun_;
}

void EventFeed::Deleted(std::optional<std::int64_t> id) {
  {
    MutexLock lock(&pending_mu_);
    --deleting_;
    if (id.has_value()) pending_deletes_.push_back(*id);
  }
  if (id.has_value()) Wrote();
}

void EventFeed::run() {
  MutexLock lock(&wake_mu_);
  auto next_poll = std::chrono::steady_clock::now() + options_.poll;
  while (!stop_) {
    if (!woken_) wake_.WaitUntil(&wake_mu_, next_poll);
    if (stop_) break;
    const bool woken = woken_;
    woken_ = false;
    const auto now = std::chrono::steady_clock::now();
    const bool due = now >= next_poll;
    if (due) next_poll = now + options_.poll;
    if (!woken && !due) continue;
    MutexUnlock unlocked(&wake_mu_);
    if (woken || OpenCount() > 0) CatchUp();
  }
}

void EventFeed::runPresence() {
  MutexLock lock(&wake_mu_);
  auto next_poll = std::chrono::steady_clock::now() + options_.poll;
  while (!stop_) {
    presence_wake_.WaitUntil(&wake_mu_, next_poll);
    if (stop_) break;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll) continue;
    next_poll = now + options_.poll;
    if (OpenCount() == 0) continue;
    MutexUnlock unlocked(&wake_mu_);
    std::vector<std::string> ips;
    {
      MutexLock open_lock(&open_mu_);
      ips.reserve(open_.size());
      for (const auto& entry : open_) ips.push_back(entry.first);
    }
    if (!ips.empty()) {
      keep_present_(ips);
      lookPresence(ips.front(), true);
    }
  }
}

std::uint64_t EventFeed::CatchUp() {
  // A look that began after this call read the store after it: when one
  // has ended by the time the lock is had, it answers this call too, so
  // that many requests at once cost a few looks.
  const std::uint64_t ticket = looks_begun_.load(std::memory_order_acquire);
  MutexLock lock(&feed_mu_);
  if (looks_begun_.load(std::memory_order_relaxed) > ticket) return log_.Last();
  looks_begun_.fetch_add(1, std::memory_order_release);
  catchUp();
  return log_.Last();
}

void EventFeed::fanOut() {
  for (int i = 0; i < hub_.shards(); ++i) {
    if (shards_[static_cast<std::size_t>(i)]->pending.exchange(true)) continue;
    hub_.Post(i, [this, i] {
      shards_[static_cast<std::size_t>(i)]->pending.store(false);
      deliver(i);
    });
  }
}

void EventFeed::lookPresence(const std::string& ip, bool force) {
  MutexLock look(&presence_look_mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!force) {
    MutexLock lock(&presence_mu_);
    if (presence_text_ && now - presence_at_ < options_.poll) return;
  }
  std::vector<std::string> names = present_(ip);
  std::sort(names.begin(), names.end());
  std::shared_ptr<const std::string> text;
  {
    MutexLock lock(&presence_mu_);
    presence_at_ = now;
    if (presence_text_ && names == present_names_) return;
    std::string data;
    if (names.size() > kPresenceListLimit) {
      // Every stream would get the whole list at every arrival and leave:
      // past the limit the event says how many, and pages ask /users.
      data = "{\"count\":" + std::to_string(names.size()) + "}";
      if (presence_text_ && present_names_.size() > kPresenceListLimit &&
          names.size() == present_names_.size()) {
        present_names_ = std::move(names);
        return;
      }
    } else {
      data = "{\"users\":[";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) data += ',';
        json::AppendString(&data, names[i]);
      }
      data += "]}";
    }
    text = std::make_shared<const std::string>("event: presence\ndata: " +
                                               data + "\n\n");
    presence_text_ = text;
  }
  present_names_ = std::move(names);
  // Posted under presence_look_mu_, so that each shard sends the events in
  // the order they were made.
  for (int i = 0; i < hub_.shards(); ++i) {
    hub_.Post(i, [this, i, text] {
      for (auto& [stream, v] : shards_[static_cast<std::size_t>(i)]->viewers) {
        if (!v.out->ended()) v.out->Send(text);
      }
    });
  }
}

std::shared_ptr<const std::string> EventFeed::presenceText() const {
  MutexLock lock(&presence_mu_);
  return presence_text_;
}

void EventFeed::deliver(int shard) {
  ShardViewers& sv = *shards_[static_cast<std::size_t>(shard)];
  if (sv.viewers.empty()) return;
  const std::uint64_t last = log_.Last();
  std::uint64_t low = last;
  for (const auto& entry : sv.viewers) low = std::min(low, entry.second.cursor);
  if (low >= last) return;
  std::vector<std::shared_ptr<const Change>> changes;
  const bool whole = log_.After(low, &changes);
  // Each message formatted once per zone for this delivery, and each zone
  // looked up once.
  std::unordered_map<std::string, Zone> zones;
  std::vector<
      std::unordered_map<std::string, std::shared_ptr<const std::string>>>
      texts(changes.size());
  auto format = [&](const Change& c, const std::string& zone_name) {
    if (c.kind == Change::Kind::kRename) {
      std::string data = "{\"from\":";
      json::AppendString(&data, c.sender);
      data += ",\"to\":";
      json::AppendString(&data, c.content);
      data += "}";
      return std::make_shared<const std::string>(
          eventText(c.seq, "rename", data));
    }
    std::string data = "{\"id\":";
    json::AppendString(&data, std::to_string(c.id));
    if (c.kind == Change::Kind::kMessage) {
      auto zone = zones.find(zone_name);
      if (zone == zones.end()) {
        zone = zones.emplace(zone_name, TimezoneToLocation(zone_name, *zones_))
                   .first;
      }
      data += ",\"sender\":";
      json::AppendString(&data, c.sender);
      data += ",\"time\":";
      json::AppendString(&data,
                         TimeStringToTimeInLocation(c.time, zone->second));
      data += ",\"content\":";
      json::AppendString(&data, c.content);
    }
    data += "}";
    return std::make_shared<const std::string>(eventText(
        c.seq, c.kind == Change::Kind::kMessage ? "message" : "delete", data));
  };
  auto textOf = [&](std::size_t i, const std::string& zone_name) {
    const Change& c = *changes[i];
    const std::string& key =
        c.kind == Change::Kind::kMessage ? zone_name : kNoZone;
    auto& slot = texts[i][key];
    if (!slot) slot = format(c, zone_name);
    return slot;
  };
  std::shared_ptr<const std::string> reset_now;
  for (auto& [stream, v] : sv.viewers) {
    if (v.cursor >= last || v.out->ended()) continue;
    std::vector<std::shared_ptr<const Change>> own;
    const std::vector<std::shared_ptr<const Change>>* list = &changes;
    std::size_t begin = 0;
    if (!whole) {
      if (!log_.After(v.cursor, &own)) {
        if (!reset_now) reset_now = resetText(last);
        v.cursor = last;
        v.out->Send(reset_now);
        continue;
      }
      list = &own;
    } else {
      // The changes are consecutive from low + 1.
      begin = static_cast<std::size_t>(v.cursor - low);
    }
    // A reset that concerns the viewer makes the changes before it moot.
    for (std::size_t i = list->size(); i > begin; --i) {
      const Change& c = *(*list)[i - 1];
      if (c.kind == Change::Kind::kReset && c.Concerns(v.ip)) {
        begin = i - 1;
        break;
      }
    }
    for (std::size_t i = begin; i < list->size(); ++i) {
      const Change& c = *(*list)[i];
      v.cursor = c.seq;
      if (c.kind == Change::Kind::kReset) {
        if (!c.Concerns(v.ip)) {
          // Nothing to show; an id alone (which dispatches no event) still
          // moves the client's last event id past it, when nothing after
          // it does.
          if (i + 1 == list->size() && !v.out->Send(idOnlyText(c.seq))) break;
          continue;
        }
        if (c.rows) v.zone = c.rows->ZoneOf(v.ip);
        if (!v.out->Send(resetText(c.seq))) break;
        continue;
      }
      // A resumed viewer's own list is formatted for it alone.
      std::shared_ptr<const std::string> text =
          list == &changes ? textOf(i, v.zone) : format(c, v.zone);
      if (!v.out->Send(std::move(text))) break;
    }
  }
}

void EventFeed::Open(int fd, int version, const std::string& viewer,
                     std::optional<std::uint64_t> after) {
  // Counted before the look, so that a write that this look misses wakes
  // the feed.
  watching_.fetch_add(1);
  CatchUp();
  std::string zone;
  {
    MutexLock lock(&feed_mu_);
    if (rows_) zone = rows_->ZoneOf(viewer);
  }
  const std::uint64_t last = log_.Last();
  HeaderFields fields;
  fields.Set("Content-Type", "text/event-stream");
  fields.Set("Cache-Control", "no-store");
  fields.Set("X-Accel-Buffering", "no");
  std::string first;
  AppendReplyHead(&first, version, 200, HttpDate(), fields, false,
                  std::nullopt);
  first += ": ok\n\n";
  std::uint64_t cursor = after.value_or(last);
  std::vector<std::shared_ptr<const Change>> unused;
  if (after.has_value() && !log_.After(*after, &unused)) {
    first += eventText(last, "reset", "{}");
    cursor = last;
  }
  {
    MutexLock lock(&open_mu_);
    ++open_[viewer];
  }
  keep_present_({viewer});
  lookPresence(viewer, false);
  hub_.Open(
      fd, std::move(first),
      [this, viewer, zone, cursor](EventStream* stream) {
        ShardViewers& sv = *shards_[static_cast<std::size_t>(stream->shard())];
        sv.viewers.emplace(
            stream, Viewer{stream->shared_from_this(), viewer, zone, cursor});
        // The event kept now: any newer one is posted to this shard after
        // this job and reaches the stream by the broadcast.
        if (std::shared_ptr<const std::string> presence = presenceText()) {
          stream->Send(std::move(presence));
        }
        deliver(stream->shard());
      },
      [this, viewer](EventStream* stream) {
        {
          MutexLock lock(&open_mu_);
          auto it = open_.find(viewer);
          if (it != open_.end() && --it->second == 0) open_.erase(it);
        }
        watching_.fetch_sub(1);
        // Not erased here: a delivery may be walking the viewers.
        const int shard = stream->shard();
        hub_.Post(shard, [this, shard, stream] {
          shards_[static_cast<std::size_t>(shard)]->viewers.erase(stream);
        });
      });
}

std::optional<std::string_view> QueryValue(std::string_view query,
                                           std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    return eq == std::string_view::npos ? std::string_view()
                                        : pair.substr(eq + 1);
  }
  return std::nullopt;
}

void Server::handleEvents(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    writeErrorReply(w, 405, "Method not allowed");
    return;
  }
  // Where the client resumes: the header EventSource sends when it
  // reconnects wins over the query of the URL it was opened with. A number
  // that cannot be read resumes from nothing known (a reset).
  std::optional<std::uint64_t> after;
  const std::string_view header = TrimBlanks(r.header.Get("Last-Event-ID"));
  const std::optional<std::string_view> query = QueryValue(r.query, "after");
  if (!header.empty()) {
    after = DecimalValue(header).value_or(0);
  } else if (query.has_value()) {
    after = DecimalValue(*query).value_or(0);
  }
  const std::string ip = clientIP(r);
  const int version = r.version;
  EventFeed* feed = feed_.get();
  const bool taken = w.TakeConnection([feed, ip, version, after](int fd) {
    feed->Open(fd, version, ip, after);
  });
  if (!taken) writeErrorReply(w, 503, "Event streams unavailable");
}

void Server::keepPresent(const std::vector<std::string>& ips) {
  presence_.Keep(ips);
}

}  // namespace parley
