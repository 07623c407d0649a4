/*
 * Turns the host's callback-based menu and dialog calls into coroutines. Each one makes a oneshot
 * channel, wraps the sender in a shared_ptr captured by the callback, drops its own copy and
 * awaits the receiver, so the callback holds the last owner. Without a host or dialogs object,
 * each returns at once.
 */
#include "events/host_requests.h"

#include <memory>
#include <utility>

#include "runtime/oneshot.h"

namespace ovrel {

boost::asio::awaitable<void> rebuild_app_menu(AppHandle app) {
  if (!app.host) co_return;
  // Named halves, not a structured binding: GCC 12 would drop the receiving half early around co_await.
  auto reply = runtime::make_oneshot<bool>();
  runtime::OneshotReceiver<bool> rx = std::move(reply.second);
  // A host that drops the callback unrun (it is closing) releases the waiter through the sender's end.
  auto sender = std::make_shared<runtime::OneshotSender<bool>>(std::move(reply.first));
  app.host->rebuild_menu([sender] { sender->send(true); });
  // Without this reset the local copy would keep the sender alive through the wait.
  sender.reset();
  // The received value is ignored; the coroutine ends when the menu is installed or the callback
  // is dropped.
  co_await rx.receive();
}

void show_error_dialog(const AppHandle& app, std::string title, std::string message) {
  if (!app.dialogs) return;
  MessageDialog dialog;
  dialog.title = std::move(title);
  dialog.text = std::move(message);
  dialog.kind = MessageKind::Error;
  // The answer is ignored: the error dialog has no parent window and the platform's single OK, and
  // nobody waits on it.
  app.dialogs->show_message(std::move(dialog), [](std::optional<std::size_t>) {});
}

boost::asio::awaitable<std::optional<std::filesystem::path>> ask_for_file(AppHandle app, FileDialog dialog,
                                                                          FilePick pick) {
  if (!app.dialogs) co_return std::nullopt;
  using Answer = std::optional<std::filesystem::path>;
  auto reply = runtime::make_oneshot<Answer>();
  runtime::OneshotReceiver<Answer> rx = std::move(reply.second);
  auto sender = std::make_shared<runtime::OneshotSender<Answer>>(std::move(reply.first));
  FileAnswer done = [sender](Answer chosen) { sender->send(std::move(chosen)); };
  // Open picks a file to open; any other value of pick shows the save dialog.
  if (pick == FilePick::Open) {
    app.dialogs->pick_file_to_open(std::move(dialog), std::move(done));
  } else {
    app.dialogs->pick_file_to_save(std::move(dialog), std::move(done));
  }
  sender.reset();
  std::optional<Answer> answer = co_await rx.receive();
  // A dropped callback and a cancelled pick both give nothing, so the caller cannot tell them
  // apart.
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

boost::asio::awaitable<std::optional<std::size_t>> ask_message(AppHandle app, MessageDialog dialog) {
  if (!app.dialogs) co_return std::nullopt;
  using Answer = std::optional<std::size_t>;
  auto reply = runtime::make_oneshot<Answer>();
  runtime::OneshotReceiver<Answer> rx = std::move(reply.second);
  auto sender = std::make_shared<runtime::OneshotSender<Answer>>(std::move(reply.first));
  app.dialogs->show_message(std::move(dialog), [sender](Answer pressed) { sender->send(pressed); });
  sender.reset();
  std::optional<Answer> answer = co_await rx.receive();
  // A dropped callback reads the same as a dialog closed with the window's own button.
  if (!answer) co_return std::nullopt;
  co_return *answer;
}

}  // namespace ovrel
