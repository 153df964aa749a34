/*
 * Runs each shard as one thread around one io_context, and keeps a stream's state on that thread
 * so that it needs no lock. Open posts a job that wraps the descriptor, queues the first bytes and
 * starts a read; from then on Send feeds a queue that startWrite drains, one write at a time. A
 * timer per shard sends comments to quiet streams. Failed reads and writes, overfull queues and
 * End all meet in finish, which closes the descriptor, drops the stream from its shard and runs
 * the `ended` callback.
 */
#include "http/event_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <unordered_set>

namespace parley {

namespace asio = boost::asio;

namespace {

// How many queued pieces one write gathers.
constexpr std::size_t kGather = 64;

// One string shared by the streams of every shard; the pointer is never freed, so no static
// destructor can take it from a thread still running.
const std::shared_ptr<const std::string>& keepAliveComment() {
  static const auto* comment = new std::shared_ptr<const std::string>(
      std::make_shared<const std::string>(": keep-alive\n\n"));
  return *comment;
}

}  // namespace

struct EventStream::Io {
  explicit Io(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;
};

struct EventStreamHub::Shard {
  asio::io_context io{1};
  // Keeps run() from returning while the loop has nothing pending.
  asio::executor_work_guard<asio::io_context::executor_type> work =
      asio::make_work_guard(io);
  asio::steady_timer timer{io};
  // The open streams; touched on the shard's thread only.
  std::unordered_set<std::shared_ptr<EventStream>> streams;
  // Kept beside `streams` because OpenCount reads it from other threads, which may not touch the
  // set.
  std::atomic<std::size_t> count{0};
  // Where the bytes a client sends are dropped (only this thread reads).
  char scratch[512];
  std::thread thread;
};

EventStreamHub::EventStreamHub(Options options) : options_(options) {
  const int threads = std::max(1, options_.threads);
  for (int i = 0; i < threads; ++i) {
    shards_.push_back(std::make_unique<Shard>());
  }
  // Threads start only once shards_ is complete, since their handlers index it. The first tick is
  // armed before its thread exists, so nothing else uses the timer yet.
  for (auto& shard : shards_) {
    Shard* s = shard.get();
    tick(s);
    s->thread = std::thread([s] { s->io.run(); });
  }
}

EventStreamHub::~EventStreamHub() {
  for (auto& shard : shards_) {
    shard->work.reset();
    shard->io.stop();
  }
  // After the joins no handler runs, so the sets that belonged to the shard threads can be emptied
  // from here.
  for (auto& shard : shards_) {
    if (shard->thread.joinable()) shard->thread.join();
  }
  for (auto& shard : shards_) {
    for (const auto& stream : shard->streams) {
      stream->ended_ = true;
      boost::system::error_code ec;
      stream->io_->descriptor.close(ec);
    }
    shard->streams.clear();
  }
}

std::size_t EventStreamHub::OpenCount() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) n += shard->count.load();
  return n;
}

void EventStreamHub::tick(Shard* shard) {
  // A tick a fifth of the heartbeat apart (within 10 ms to 1 s) keeps each
  // comment within a fifth of the heartbeat of its time.
  const auto period = std::clamp<std::chrono::milliseconds>(
      options_.heartbeat / 5, std::chrono::milliseconds(10),
      std::chrono::milliseconds(1000));
  // With the default heartbeat of 25 s, a fifth is 5 s, clamped to 1 s: a silent stream gets its
  // comment after roughly 25 to 26 s.
  shard->timer.expires_after(period);
  shard->timer.async_wait([this, shard](const boost::system::error_code& ec) {
    if (ec) return;
    const auto now = std::chrono::steady_clock::now();
    // Collected first, because Send can end a stream and erase it from the set, which would break
    // a loop over that set.
    std::vector<std::shared_ptr<EventStream>> quiet;
    for (const auto& stream : shard->streams) {
      if (now - stream->last_send_ >= options_.heartbeat)
        quiet.push_back(stream);
    }
    for (const auto& stream : quiet) stream->Send(keepAliveComment());
    tick(shard);
  });
}

void EventStreamHub::Open(int fd, std::string first,
                          std::function<void(EventStream*)> opened,
                          std::function<void(EventStream*)> ended) {
  // Round robin: with 4 shards, counter values 4 and 5 give shards 0 and 1.
  const int index = static_cast<int>(next_shard_.fetch_add(1) % shards_.size());
  Shard* shard = shards_[index].get();
  auto bytes = std::make_shared<const std::string>(std::move(first));
  asio::post(
      shard->io, [this, shard, index, fd, bytes, opened = std::move(opened),
                  ended = std::move(ended)]() mutable {
        // The constructor is private, so make_shared cannot reach it. A shared_ptr must own the
        // stream before shared_from_this is used in Send and startRead.
        std::shared_ptr<EventStream> stream(new EventStream(this, index));
        stream->io_ = std::make_shared<EventStream::Io>(shard->io);
        boost::system::error_code ec;
        stream->io_->descriptor.assign(fd, ec);
        // The descriptor was not taken over, so it is closed by hand. `ended` runs without
        // `opened`, and the stream never enters the set or the count.
        if (ec) {
          ::close(fd);
          ended(stream.get());
          return;
        }
        stream->io_->descriptor.non_blocking(true, ec);
        // Set before the first Send, which may already end the stream and must find the callback.
        stream->ended_callback_ = std::move(ended);
        shard->streams.insert(stream);
        shard->count.fetch_add(1);
        stream->Send(bytes);
        // True when `first` alone exceeds max_queued: `ended` has then run, and `opened` is not
        // called.
        if (stream->ended_) return;
        stream->startRead();
        opened(stream.get());
      });
}

void EventStreamHub::Post(int shard, std::function<void()> job) {
  asio::post(shards_[static_cast<std::size_t>(shard)]->io, std::move(job));
}

bool EventStream::Send(std::shared_ptr<const std::string> bytes) {
  if (ended_) return false;
  last_send_ = std::chrono::steady_clock::now();
  queued_ += bytes->size();
  queue_.push_back(std::move(bytes));
  // Pieces being written still count. With the default limit of 262144 bytes, exactly that many
  // may wait; one more ends the stream.
  if (queued_ > hub_->options_.max_queued) {
    finish(true);
    return false;
  }
  // During a write the piece just waits in the queue; the completion handler starts the next
  // write.
  if (!writing_) startWrite();
  return true;
}

void EventStream::End() { finish(false); }

// Needs a non-empty queue and no write in progress, since two overlapping async_write calls could
// interleave their bytes. The buffers point into strings that queue_ owns, so the pieces stay
// queued until the write completes; Send may append meanwhile. 100 waiting pieces go out as 64,
// then 36.
void EventStream::startWrite() {
  writing_ = true;
  sent_front_ = std::min(queue_.size(), kGather);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(sent_front_);
  for (std::size_t i = 0; i < sent_front_; ++i) {
    buffers.push_back(asio::buffer(*queue_[i]));
  }
  asio::async_write(io_->descriptor, buffers,
                    [self = shared_from_this()](
                        const boost::system::error_code& ec, std::size_t) {
                      self->writing_ = false;
                      // finish has already closed the descriptor and done the accounting, so a
                      // late completion leaves the stream alone.
                      if (self->ended_) return;
                      if (ec) {
                        self->finish(false);
                        return;
                      }
                      for (std::size_t i = 0; i < self->sent_front_; ++i) {
                        self->queued_ -= self->queue_[i]->size();
                      }
                      // Removes only the pieces this write covered; those appended since move to
                      // the front.
                      self->queue_.erase(
                          self->queue_.begin(),
                          self->queue_.begin() +
                              static_cast<std::ptrdiff_t>(self->sent_front_));
                      self->sent_front_ = 0;
                      if (!self->queue_.empty()) self->startWrite();
                    });
}

// Keeps one read pending so that a client's close is noticed as a read error, even when nothing is
// being sent. The streams of a shard can share one scratch buffer because its contents are never
// looked at.
void EventStream::startRead() {
  EventStreamHub::Shard* shard =
      hub_->shards_[static_cast<std::size_t>(shard_)].get();
  io_->descriptor.async_read_some(
      asio::buffer(shard->scratch),
      [self = shared_from_this()](const boost::system::error_code& ec,
                                  std::size_t) {
        if (self->ended_) return;
        if (ec) {
          self->finish(false);
          return;
        }
        // What a client sends on an event stream means nothing: dropped.
        self->startRead();
      });
}

// Setting ended_ first makes this run once, even if the callback calls End again.
void EventStream::finish(bool reset) {
  if (ended_) return;
  ended_ = true;
  boost::system::error_code ec;
  if (reset) {
    // A reader that fell behind loses what it did not read: its client
    // resumes from the last event it has, without the queued ones.
    const ::linger abort{1, 0};
    ::setsockopt(io_->descriptor.native_handle(), SOL_SOCKET, SO_LINGER, &abort,
                 sizeof abort);
  } else {
    ::shutdown(io_->descriptor.native_handle(), SHUT_RDWR);
  }
  // Cancels the pending read and write; their handlers still run later and return on ended_.
  io_->descriptor.close(ec);
  EventStreamHub::Shard* shard =
      hub_->shards_[static_cast<std::size_t>(shard_)].get();
  // Holds the stream through the callback, as the set's reference, possibly the last one, is
  // dropped next.
  std::shared_ptr<EventStream> self = shared_from_this();
  shard->streams.erase(self);
  shard->count.fetch_sub(1);
  if (ended_callback_) {
    // Moved out so that whatever the callback captured is released when it returns, not when the
    // stream is destroyed.
    auto callback = std::move(ended_callback_);
    callback(this);
  }
}

}  // namespace parley
