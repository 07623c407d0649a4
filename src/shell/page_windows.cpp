/*
 * Adapts the desktop's labelled windows to the page bridge. Each label gets a DesktopWindow,
 * attached to the bridge on first use, whose calls forward to the desktop through a weak pointer.
 * Messages and load starts from the desktop become bridge calls carrying that label's window id.
 */
#include "shell/page_windows.h"

#include <utility>

namespace ovrel::shell {

namespace {

class DesktopWindow : public bridge::BridgeWindow {
 public:
  DesktopWindow(std::weak_ptr<Desktop> desktop, std::string label)
      : desktop_(std::move(desktop)), label_(std::move(label)) {}

  std::string label() const override { return label_; }

  // Once the desktop is gone, scripts and messages are dropped without notice, while set_title and
  // set_min_size return an error instead.
  void run_script(std::string script) override {
    if (auto desktop = desktop_.lock()) desktop->run_script(label_, script);
  }

  void deliver(std::string message_json) override {
    if (auto desktop = desktop_.lock()) desktop->deliver_message(label_, message_json);
  }

  Result<void> set_title(std::string title) override {
    auto desktop = desktop_.lock();
    if (!desktop) return AppError::internal("the windows are closed");
    return desktop->set_window_title(label_, title);
  }

  Result<void> set_min_size(unsigned width, unsigned height) override {
    auto desktop = desktop_.lock();
    if (!desktop) return AppError::internal("the windows are closed");
    return desktop->set_window_min_size(label_, width, height);
  }

 private:
  std::weak_ptr<Desktop> desktop_;
  std::string label_;
};

}  // namespace

PageWindows::PageWindows(std::weak_ptr<Desktop> desktop, std::shared_ptr<bridge::PageBridge> bridge)
    : desktop_(std::move(desktop)), bridge_(std::move(bridge)) {}

// The id is cached per label and nothing here removes it, so later windows with the same label
// reuse the id the first one was attached under.
bridge::PageBridge::WindowId PageWindows::id_of(const std::string& label) {
  if (auto found = ids_.find(label); found != ids_.end()) return found->second;
  const auto id = bridge_->attach(std::make_shared<DesktopWindow>(desktop_, label));
  ids_.emplace(label, id);
  return id;
}

void PageWindows::message(const std::string& window, const std::string& document_uri, std::string text) {
  bridge_->on_message(id_of(window), document_uri, text);
}

void PageWindows::load_started(const std::string& window) { bridge_->page_started(id_of(window)); }

}  // namespace ovrel::shell
