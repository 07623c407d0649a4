// Ovrel's entry point: the desktop program on wxWidgets and WebKitGTK.
#include "shell/app_main.h"
#include "shell/platform/wx_desktop_factory.h"

int main(int argc, char** argv) {
  ovrel::shell::AppMainOptions options;
  options.make_desktop = ovrel::shell::platform::make_wx_desktop;
  return ovrel::shell::app_main(argc, argv, std::move(options));
}
