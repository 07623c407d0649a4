#pragma once

// Include only where a WebSocket stream is built: it pulls in Beast.

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace ovrel {

// A stream layer that reads ahead and writes behind.
//
// Reads take up to kReadChunk bytes from the next layer at once and hand them out as asked, so a burst
// of small WebSocket messages (the echoes of many parameter writes) costs one system call, not one per
// few kilobytes the WebSocket layer asks for.
//
// Writes are taken into a buffer and complete at once; the buffer goes to the next layer one write at a
// time, everything taken meanwhile in the next one. While the stream is corked nothing new is handed
// on, so a writer that knows a burst is coming (a parameter copied to many effects, echoes of many sets)
// sends it in one system call instead of one per message; the order of the bytes is always kept. A
// write waits only while more than `limit` bytes are still unsent (a cork gives way then), so a peer
// that stops reading still pushes back on the writer. After a failed write of the next layer every
// later write fails with that error.
//
// The next layer lives as long as a read or write of it is in flight; destroying this stream closes the
// lowest layer, as destroying the next layer itself would.
template <class NextLayer>
class BufferedStream {
 public:
  using next_layer_type = std::remove_reference_t<NextLayer>;
  using executor_type = typename next_layer_type::executor_type;

  static constexpr std::size_t kDefaultLimit = std::size_t{256} << 10;

  template <class Arg, class... Args>
    requires(!std::is_same_v<std::remove_cvref_t<Arg>, BufferedStream>)
  explicit BufferedStream(Arg&& arg, Args&&... args)
      : state_(std::make_shared<State>(std::forward<Arg>(arg), std::forward<Args>(args)...)) {}

  BufferedStream(BufferedStream&&) noexcept = default;
  BufferedStream& operator=(BufferedStream&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BufferedStream() { release(); }

  next_layer_type& next_layer() noexcept { return state_->next; }
  const next_layer_type& next_layer() const noexcept { return state_->next; }
  executor_type get_executor() noexcept { return state_->next.get_executor(); }

  void set_limit(std::size_t bytes) { state_->limit = bytes; }
  // Corks nest; the bytes go on when the last one is removed.
  void cork() { ++state_->corks; }
  void uncork() {
    if (state_->corks > 0 && --state_->corks == 0) start_flush(state_);
  }
  // When the last read of the next layer returned: the arrival of everything handed out since.
  std::chrono::steady_clock::time_point last_read_at() const { return state_->last_read_at; }

  // Bytes taken and not yet handed to the next layer, and those being written now.
  std::size_t unsent_bytes() const { return state_->pending.size() + state_->in_flight.size(); }

  static constexpr std::size_t kReadChunk = std::size_t{64} << 10;

  template <class MutableBufferSequence,
            class ReadToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token = ReadToken()) {
    return boost::asio::async_compose<ReadToken, void(boost::beast::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{state_, buffers}, token, state_->next);
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = {};
    if (state_->read_begin < state_->read_end) return hand_out(*state_, buffers);
    const std::size_t size = state_->next.read_some(buffers, ec);
    state_->last_read_at = std::chrono::steady_clock::now();
    return size;
  }

  // True while a write is taken at once: synchronous writes are for then only.
  bool has_room() const { return state_->error || state_->pending.size() < state_->limit; }

  // Takes the whole buffer without waiting (even past the limit: check has_room first) and fails only
  // with the error that stopped earlier writes.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = state_->error;
    if (ec) return 0;
    const std::size_t size = append(*state_, buffers);
    start_flush(state_);
    return size;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::beast::error_code ec;
    const std::size_t size = write_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return size;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    const std::size_t size = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return size;
  }

  template <class ConstBufferSequence,
            class WriteToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token = WriteToken()) {
    return boost::asio::async_compose<WriteToken, void(boost::beast::error_code, std::size_t)>(
        WriteOp<ConstBufferSequence>{state_, buffers}, token, state_->next);
  }

  // Completes once every byte taken so far has been written, or with the error that stopped the writes.
  template <class FlushToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_flush(FlushToken&& token = FlushToken()) {
    return boost::asio::async_compose<FlushToken, void(boost::beast::error_code)>(FlushOp{state_}, token,
                                                                                   state_->next);
  }

  friend void teardown(boost::beast::role_type role, BufferedStream& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.state_->next, ec);
  }

  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, BufferedStream& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.state_->next, std::forward<TeardownHandler>(handler));
  }

 private:
  // Parked operations wait on a timer that never expires; cancelling it wakes them all through their
  // own executors.
  using Signal = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                   boost::asio::wait_traits<std::chrono::steady_clock>, executor_type>;

  struct State {
    template <class... Args>
    explicit State(Args&&... args)
        : next(std::forward<Args>(args)...),
          room(next.get_executor(), Signal::time_point::max()),
          drained(next.get_executor(), Signal::time_point::max()) {}

    NextLayer next;
    std::vector<unsigned char> read_ahead;  // [read_begin, read_end) not yet handed out
    std::size_t read_begin = 0;
    std::size_t read_end = 0;
    std::chrono::steady_clock::time_point last_read_at;
    std::vector<unsigned char> pending;
    std::vector<unsigned char> in_flight;
    std::size_t limit = kDefaultLimit;
    std::size_t corks = 0;
    bool flushing = false;
    boost::beast::error_code error;
    Signal room;     // writes blocked on a full buffer
    Signal drained;  // flushes waiting for nothing to be left unsent
  };

  template <class MutableBufferSequence>
  static std::size_t hand_out(State& state, const MutableBufferSequence& buffers) {
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(state.read_ahead.data() + state.read_begin, state.read_end - state.read_begin));
    state.read_begin += n;
    return n;
  }

  template <class MutableBufferSequence>
  struct ReadOp {
    enum class Step { Start, Reading, Ready };

    std::shared_ptr<State> state;
    MutableBufferSequence buffers;
    Step step = Step::Start;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::Start:
          if (state->read_begin < state->read_end || boost::asio::buffer_size(buffers) == 0) {
            step = Step::Ready;
            boost::asio::post(std::move(self));
            return;
          }
          step = Step::Reading;
          state->read_ahead.resize(kReadChunk);
          state->next.async_read_some(boost::asio::buffer(state->read_ahead), std::move(self));
          return;
        case Step::Reading:
          state->last_read_at = std::chrono::steady_clock::now();
          state->read_begin = 0;
          state->read_end = ec ? 0 : n;
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          self.complete({}, hand_out(*state, buffers));
          return;
        case Step::Ready:
          self.complete({}, hand_out(*state, buffers));
          return;
      }
    }
  };

  template <class ConstBufferSequence>
  static std::size_t append(State& state, const ConstBufferSequence& buffers) {
    const std::size_t size = boost::asio::buffer_size(buffers);
    const std::size_t at = state.pending.size();
    state.pending.resize(at + size);
    boost::asio::buffer_copy(boost::asio::buffer(state.pending.data() + at, size), buffers);
    return size;
  }

  static void start_flush(const std::shared_ptr<State>& state) {
    if (state->flushing || state->error || state->pending.empty()) return;
    if (state->corks > 0 && state->pending.size() < state->limit) return;
    state->flushing = true;
    state->in_flight.swap(state->pending);
    boost::asio::async_write(state->next, boost::asio::buffer(state->in_flight),
                             [state](boost::beast::error_code ec, std::size_t) { on_flushed(state, ec); });
  }

  static void on_flushed(const std::shared_ptr<State>& state, boost::beast::error_code ec) {
    state->flushing = false;
    state->in_flight.clear();
    if (ec && !state->error) state->error = ec;
    state->room.cancel();
    start_flush(state);
    if (!state->flushing) state->drained.cancel();
  }

  template <class ConstBufferSequence>
  struct WriteOp {
    enum class Step { Start, Taken, Blocked };

    std::shared_ptr<State> state;
    ConstBufferSequence buffers;
    Step step = Step::Start;
    boost::beast::error_code result;
    std::size_t taken = 0;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
      switch (step) {
        case Step::Start:
          if (!state->error && state->pending.size() >= state->limit) {
            step = Step::Blocked;
            state->room.async_wait(std::move(self));
            return;
          }
          take();
          step = Step::Taken;
          boost::asio::post(std::move(self));
          return;
        case Step::Blocked:
          // Woken by a finished flush, which leaves room or an error.
          take();
          self.complete(result, taken);
          return;
        case Step::Taken:
          self.complete(result, taken);
          return;
      }
    }

    void take() {
      if (state->error) {
        result = state->error;
        return;
      }
      taken = append(*state, buffers);
      start_flush(state);
    }
  };

  struct FlushOp {
    std::shared_ptr<State> state;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code = {}) {
      if (!started) {
        started = true;
        if (!state->error && (state->flushing || !state->pending.empty())) {
          state->drained.async_wait(std::move(self));
        } else {
          boost::asio::post(std::move(self));
        }
        return;
      }
      self.complete(state->error);
    }
  };

  void release() {
    if (!state_) return;
    if (!state_->error) state_->error = boost::asio::error::operation_aborted;
    state_->room.cancel();
    state_->drained.cancel();
    // A read or write in flight keeps the next layer alive; closing it ends them, as destroying it would.
    boost::beast::get_lowest_layer(state_->next).close();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace ovrel
