#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/bridge/page_bridge.h"
#include "shell/desktop.h"

// The desktop's windows as the pages' bridge sees them: each label is attached once, the first time its
// page loads or posts, and its scripts, title and minimum size go to the desktop. Main thread only.
namespace ovrel::shell {

class PageWindows {
 public:
  PageWindows(std::weak_ptr<Desktop> desktop, std::shared_ptr<bridge::PageBridge> bridge);

  void message(const std::string& window, const std::string& document_uri, std::string text);
  void load_started(const std::string& window);

 private:
  bridge::PageBridge::WindowId id_of(const std::string& label);

  std::weak_ptr<Desktop> desktop_;
  std::shared_ptr<bridge::PageBridge> bridge_;
  std::map<std::string, bridge::PageBridge::WindowId, std::less<>> ids_;
};

}  // namespace ovrel::shell
