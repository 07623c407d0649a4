#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace ovrel::runtime {

// Runs an action once nothing has been noted for a quiet period: each note() moves that moment on, so a
// run of notes ends in one action. The action runs on the executor; one not yet run when the executor
// stops is dropped.
class AfterQuiet {
 public:
  AfterQuiet(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration quiet, std::function<void()> action);

  // From any thread.
  void note();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovrel::runtime
