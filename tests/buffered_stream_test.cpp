/*
 * Tests BufferedStream by placing it over ScriptedStream, a fake lower layer that records every
 * write and serves every read through a Wire shared with the test. Each test sets Wire fields
 * (hold, failure, incoming), then writes, flushes or reads through the fixture's stream_ and calls
 * settle() to run what is ready before checking the Wire. With hold set, a write stays pending on
 * the wire while later ones queue behind it, and release() completes the held writes one at a
 * time, oldest first. ScriptedStream posts every completion to the fixture's io_context, so its
 * handlers run only while settle() polls it.
 */
#include "resolume/buffered_stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace ovrel {
namespace {

namespace asio = boost::asio;
using boost::beast::error_code;

// What the layer under the stream was asked to write, one entry per write call; writes complete when
// released (or at once unless held), failing with `failure` when set.
struct Wire {
  // Bytes are copied when async_write_some is called, so each entry shows exactly one lower-layer
  // write, e.g. "bcdef" when two caller writes were joined.
  std::vector<std::string> writes;
  // While true, writes are still recorded in writes, but their handlers wait in held instead of
  // completing.
  bool hold = false;
  // Read when a write completes, not when it starts, so a failure set while a write is held
  // applies once it is released.
  error_code failure;
  bool closed = false;
  std::deque<std::pair<asio::any_completion_handler<void(error_code, std::size_t)>, std::size_t>> held;
  // What reads find, one chunk per read; then end of stream.
  std::deque<std::string> incoming;
  // Counts every async_read_some call, including the one that reports end of stream.
  int reads = 0;
};

class ScriptedStream {
 public:
  using executor_type = asio::io_context::executor_type;

  // The io_context is held by pointer, so it must outlive the stream.
  ScriptedStream(asio::io_context& io, std::shared_ptr<Wire> wire) : io_(&io), wire_(std::move(wire)) {}

  executor_type get_executor() { return io_->get_executor(); }
  void close() { wire_->closed = true; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          std::string bytes(asio::buffer_size(buffers), '\0');
          asio::buffer_copy(asio::buffer(bytes), buffers);
          wire_->writes.push_back(bytes);
          // A held write returns without completing; it completes only through release(), or is
          // dropped with held.
          if (wire_->hold) {
            wire_->held.emplace_back(std::move(handler), bytes.size());
            return;
          }
          complete(std::move(handler), bytes.size());
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          // Copies as much of the front chunk as fits and keeps the rest for the next read, e.g.
          // "hello world" into 16 bytes gives 11 and pops the chunk. With no chunk left the read
          // fails with eof and 0 bytes.
          ++wire_->reads;
          error_code ec;
          std::size_t n = 0;
          if (wire_->incoming.empty()) {
            ec = asio::error::eof;
          } else {
            std::string& chunk = wire_->incoming.front();
            n = asio::buffer_copy(buffers, asio::buffer(chunk));
            chunk.erase(0, n);
            if (chunk.empty()) wire_->incoming.pop_front();
          }
          // Posted rather than called inline, so a read completes only once the io_context is
          // polled.
          asio::post(*io_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token, buffers);
  }

  // Completes the oldest held write.
  void release() {
    // Needs at least one held write.
    auto [handler, size] = std::move(wire_->held.front());
    wire_->held.pop_front();
    complete(std::move(handler), size);
  }

 private:
  template <class Handler>
  void complete(Handler handler, std::size_t size) {
    const error_code failure = wire_->failure;
    asio::post(*io_, [handler = std::move(handler), failure, size]() mutable {
      // A failed write reports 0 bytes taken.
      std::move(handler)(failure, failure ? 0 : size);
    });
  }

  asio::io_context* io_;
  std::shared_ptr<Wire> wire_;
};

class BufferedStreamTest : public ::testing::Test {
 protected:
  // A write still held by the wire owns the stream's operation, which owns the wire: dropped here, as a
  // socket drops what it never sent, or neither would ever be freed.
  ~BufferedStreamTest() override { wire_->held.clear(); }

  // Writes `text` through the stream; the result is filled in when the write completes.
  std::shared_ptr<std::optional<error_code>> write(const std::string& text) {
    // The shared optional stays empty until the handler runs, which tells "not completed" apart
    // from a success.
    auto result = std::make_shared<std::optional<error_code>>();
    // The text lives on the heap and is captured by the handler, so the buffer stays valid for as
    // long as async_write may still read it.
    auto kept = std::make_shared<std::string>(text);
    asio::async_write(stream_, asio::buffer(*kept), [result, kept](error_code ec, std::size_t) { *result = ec; });
    return result;
  }
  std::shared_ptr<std::optional<error_code>> flush() {
    auto result = std::make_shared<std::optional<error_code>>();
    stream_.async_flush([result](error_code ec) { *result = ec; });
    return result;
  }
  void settle() {
    // restart is needed because a poll that ran out of work leaves the io_context stopped, and a
    // later poll would then run nothing.
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  // Declared after io_ and wire_, so it is built after them and destroyed before them.
  BufferedStream<ScriptedStream> stream_{io_, wire_};
};

TEST_F(BufferedStreamTest, WritesTakenWhileOneIsOnTheWireLeaveTogether) {
  // "a" goes down and stays held; "bc" and "def" arrive while it is out.
  wire_->hold = true;
  auto a = write("a");
  auto b = write("bc");
  auto c = write("def");
  settle();
  // Every write is done for its caller, while only the first went down.
  EXPECT_TRUE(*a && *b && *c);
  EXPECT_EQ(wire_->writes, (std::vector<std::string>{"a"}));
  stream_.next_layer().release();
  settle();
  EXPECT_EQ(wire_->writes, (std::vector<std::string>{"a", "bcdef"}));
  // The joined "bcdef" is held in turn, so all 5 of its bytes still count as unsent.
  EXPECT_EQ(stream_.unsent_bytes(), 5u);
}

TEST_F(BufferedStreamTest, CorkedBurstLeavesInOneWriteWhenUncorked) {
  stream_.cork();
  stream_.cork();
  auto a = write("set 1;");
  auto b = write("set 2;");
  settle();
  EXPECT_TRUE(*a && *b);
  EXPECT_TRUE(wire_->writes.empty());
  stream_.uncork();
  settle();
  // Two corks need two uncorks before anything is sent.
  EXPECT_TRUE(wire_->writes.empty()) << "corks nest";
  stream_.uncork();
  settle();
  EXPECT_EQ(wire_->writes, (std::vector<std::string>{"set 1;set 2;"}));
  EXPECT_EQ(stream_.unsent_bytes(), 0u);
}

TEST_F(BufferedStreamTest, FullBufferHoldsTheWriterUntilTheWireTakesIt) {
  // With a 4-byte limit: "abcd" goes down and is held, "efgh" fills the buffer, and "ij" must
  // wait. Releasing "abcd" sends "efgh", which frees room for "ij".
  stream_.set_limit(4);
  wire_->hold = true;
  auto first = write("abcd");
  auto second = write("efgh");
  auto third = write("ij");
  settle();
  EXPECT_TRUE(*first && *second);
  EXPECT_FALSE(*third) << "four bytes wait already";
  stream_.next_layer().release();
  settle();
  EXPECT_TRUE(*third);
  stream_.next_layer().release();
  settle();
  EXPECT_EQ(wire_->writes, (std::vector<std::string>{"abcd", "efgh", "ij"}));
}

TEST_F(BufferedStreamTest, CorkGivesWayToAFullBuffer) {
  // Six bytes against a limit of 4 go down at once, although the stream is corked.
  stream_.set_limit(4);
  stream_.cork();
  auto first = write("abcdef");
  settle();
  EXPECT_TRUE(*first);
  EXPECT_EQ(wire_->writes, (std::vector<std::string>{"abcdef"}));
}

TEST_F(BufferedStreamTest, FailedWireWriteFailsLaterWritesAndFlushes) {
  // The failure is set before the first write, but the caller's write completes before the wire's
  // write fails.
  wire_->failure = asio::error::broken_pipe;
  auto taken = write("lost");
  settle();
  EXPECT_EQ(**taken, error_code{}) << "taken before the wire failed";
  auto later = write("next");
  auto flushed = flush();
  settle();
  EXPECT_EQ(**later, asio::error::broken_pipe);
  EXPECT_EQ(**flushed, asio::error::broken_pipe);
  // Once the wire has failed, no further write reaches it.
  EXPECT_EQ(wire_->writes, (std::vector<std::string>{"lost"}));
}

TEST_F(BufferedStreamTest, FlushCompletesOnceNothingIsLeftUnsent) {
  auto idle = flush();
  settle();
  EXPECT_EQ(**idle, error_code{});

  wire_->hold = true;
  // "abc" goes down and is held; "de" waits in the buffer behind it.
  write("abc");
  settle();
  write("de");
  auto flushed = flush();
  settle();
  EXPECT_FALSE(*flushed);
  stream_.next_layer().release();
  settle();
  EXPECT_FALSE(*flushed) << "\"de\" is on the wire now";
  stream_.next_layer().release();
  settle();
  EXPECT_EQ(**flushed, error_code{});
}

TEST_F(BufferedStreamTest, DestroyingWhileBytesAreOnTheWireClosesTheLowestLayer) {
  wire_->hold = true;
  // A second stream over the same wire, so that it can be destroyed in the middle of the test.
  auto stream = std::make_unique<BufferedStream<ScriptedStream>>(io_, wire_);
  auto kept = std::make_shared<std::string>("abc");
  asio::async_write(*stream, asio::buffer(*kept), [kept](error_code, std::size_t) {});
  settle();
  stream.reset();
  EXPECT_TRUE(wire_->closed);
  // The held write may still complete later without touching the destroyed stream.
  auto [handler, size] = std::move(wire_->held.front());
  wire_->held.pop_front();
  std::move(handler)(error_code{}, size);
  settle();
}

TEST_F(BufferedStreamTest, SmallReadsAreServedFromOneReadOfTheWire) {
  wire_->incoming = {"hello world", "!"};
  std::string got;
  error_code last;
  // With 4-byte reads: read 1 takes "hello world" from the wire and gives "hell", reads 2 and 3
  // give "o wo" and "rld", read 4 takes "!", and read 5 finds eof. That makes 3 wire reads.
  for (int i = 0; i < 5; ++i) {
    char chunk[4];
    stream_.async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
      last = ec;
      got.append(chunk, n);
    });
    // chunk is captured by reference, so settle() must run the handler before the loop body ends.
    settle();
  }
  EXPECT_EQ(got, "hello world!");
  EXPECT_EQ(wire_->reads, 3) << "the first read takes the whole chunk; the fifth finds the end";
  EXPECT_EQ(last, asio::error::eof);
}

}  // namespace
}  // namespace ovrel
