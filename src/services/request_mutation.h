#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "runtime/oneshot.h"
#include "services/state_mutation.h"

namespace ovrel {

// The command side of the state worker: queues `message` (waiting for room while the queue is full) and
// waits for the answer on `reply`, the receiving half of the one-shot whose sending half is the
// message's `reply` field.
template <class T>
boost::asio::awaitable<Result<T>> request_mutation(MutationSender tx, StateMutation message,
                                                   runtime::OneshotReceiver<Result<T>> reply) {
  const bool sent = co_await tx.send(std::move(message));
  if (!sent) co_return AppError::internal("state worker channel closed");
  std::optional<Result<T>> answer = co_await reply.receive();
  if (!answer) co_return AppError::internal("state worker dropped reply");
  co_return std::move(*answer);
}

namespace detail {
template <class Reply>
struct ReplyValue;
template <class T>
struct ReplyValue<std::optional<runtime::OneshotSender<Result<T>>>> {
  using type = T;
};
}  // namespace detail

// The same for one kind's payload: makes the reply channel, fills the payload's `reply` and asks.
//   Result<Control> renamed = co_await request_mutation(tx, mutation::RenameControl{id, name, {}});
template <class Kind, class T = typename detail::ReplyValue<decltype(Kind::reply)>::type>
boost::asio::awaitable<Result<T>> request_mutation(MutationSender tx, Kind payload) {
  // Named halves, not a structured binding: GCC 12 mishandles those around co_await.
  auto channel = runtime::make_oneshot<Result<T>>();
  runtime::OneshotReceiver<Result<T>> reply = std::move(channel.second);
  payload.reply.emplace(std::move(channel.first));
  StateMutation message{std::move(payload)};
  Result<T> answer = co_await request_mutation<T>(std::move(tx), std::move(message), std::move(reply));
  co_return answer;
}

}  // namespace ovrel
