#include "http/shared_body.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/gzip.h"

namespace parley {
namespace {

std::shared_ptr<const std::string> bytesOf(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(SharedBodyTest, CompressesOnceForEveryoneWhoAsksAtOnce) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + " ";
  const SharedBody body(bytesOf(text));
  // Nothing is compressed yet, so only the plain text counts; the stream's size is added at the
  // end.
  EXPECT_EQ(text.size(), body.MemoryUse());
  std::vector<std::shared_ptr<const std::string>> got(8);
  std::vector<std::thread> threads;
  // The vector already has its eight slots, so the references stay valid while each thread fills
  // its own.
  for (auto& slot : got) {
    threads.emplace_back([&body, &slot] { slot = body.Compressed(); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& stream : got) EXPECT_EQ(got[0], stream);
  EXPECT_EQ(*GzipBody(text), *got[0]);
  EXPECT_EQ(text.size() + got[0]->size(), body.MemoryUse());
}

TEST(SharedBodyTest, ItsBytesAndStreamHoldTheBody) {
  auto body = std::make_shared<const SharedBody>(bytesOf("some text"));
  std::weak_ptr<const SharedBody> known = body;
  std::shared_ptr<const std::string> bytes = body->bytes();
  std::shared_ptr<const std::string> stream = body->Compressed();
  body.reset();
  ASSERT_FALSE(known.expired());
  EXPECT_EQ("some text", *bytes);
  bytes.reset();
  ASSERT_FALSE(known.expired());
  EXPECT_EQ(stream, known.lock()->Compressed());
  stream.reset();
  EXPECT_TRUE(known.expired());
}

TEST(SharedBodiesTest, OneBodyPerNameWhileItsBytesAreTheSame) {
  SharedBodies bodies;
  auto a = bytesOf("a");
  auto b = bytesOf("a");  // equal bytes, another object: another version
  std::shared_ptr<const SharedBody> first = bodies.For("/x", a);
  EXPECT_EQ(first, bodies.For("/x", a));
  EXPECT_NE(first, bodies.For("/y", a));
  std::shared_ptr<const SharedBody> second = bodies.For("/x", b);
  EXPECT_NE(first, second);
  EXPECT_EQ(b, second->bytes());
  EXPECT_EQ(second, bodies.For("/x", b));
  EXPECT_NE(second, bodies.For("/x", a));
}

TEST(SharedBodiesTest, StartsOverPastItsNames) {
  SharedBodies bodies(2);
  auto a = bytesOf("a");
  // Holding on to this body keeps its address from being reused, so the comparison below is
  // reliable. With room for two names, "/3" clears out "/1".
  std::shared_ptr<const SharedBody> kept = bodies.For("/1", a);
  bodies.For("/2", a);
  bodies.For("/3", a);
  EXPECT_NE(kept, bodies.For("/1", a));
}

}  // namespace
}  // namespace parley
