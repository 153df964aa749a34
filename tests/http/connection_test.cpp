/*
 * Runs a real listener inside the test process and checks over raw sockets what a client sees when
 * a handler throws. SetUp starts the listener on a detached thread and publishes its port only
 * once a connection succeeds. The test then sends two requests on one connection and afterwards a
 * single one on a fresh connection.
 */
#include "http/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/listener.h"
#include "testutil/server_process.h"

namespace parley {
namespace {

// A listener in this process whose handler throws for two paths. The
// listener thread runs until the test process ends.
class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    Handler handler = [](ResponseWriter& w, Request& r) {
      if (r.target == "/throw") throw std::runtime_error("handler failed");
      if (r.target == "/nomem") {
        w.Write("partial");
        throw std::bad_alloc();
      }
      w.Write("fine");
    };
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int port = test::FreePort();
      // Shared with the thread because the thread is detached and can outlive this iteration, and
      // even SetUp.
      auto failed = std::make_shared<std::atomic<bool>>(false);
      std::thread([port, handler, failed] {
        ListenAndServe("127.0.0.1:" + std::to_string(port), handler);
        *failed = true;
      }).detach();
      // Waits up to 200 rounds with 10 ms of sleep, about two seconds. If ListenAndServe returns,
      // the flag ends the wait early and the next attempt takes another port.
      for (int i = 0; i < 200 && !*failed; ++i) {
        const int fd = test::ConnectSocket(port);
        if (fd >= 0) {
          ::close(fd);
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_NE(0, port_);
  }
  int port_ = 0;
};

TEST_F(ConnectionTest, WhatAHandlerThrowsEndsOnlyItsConnectionWith500) {
  for (const char* target : {"/throw", "/nomem"}) {
    const std::string raw = test::RawExchange(
        port_, std::string("GET ") + target +
                   " HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\n"
                   "Host: x\r\n\r\n");
    EXPECT_EQ(0u, raw.find("HTTP/1.1 500 Internal Server Error\r\n")) << raw;
    EXPECT_NE(std::string::npos, raw.find("Connection: close\r\n")) << raw;
    // /nomem wrote this before it threw, so the written bytes must give way to the 500.
    EXPECT_EQ(std::string::npos, raw.find("partial")) << raw;
    // The request after it on the same connection is not served.
    EXPECT_EQ(std::string::npos, raw.find("fine")) << raw;
  }
  test::HttpReply r = test::Fetch(port_, "GET", "/other");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("fine", r.body);
}

}  // namespace
}  // namespace parley
