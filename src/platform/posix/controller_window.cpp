// POSIX has no native controller window of the platform's own: the shell shows a GTK
// window or a terminal controller instead.
#include "platform/platform.h"

namespace quarlo::platform {

std::unique_ptr<ControllerWindow> ControllerWindow::Create(const Texts&) { return nullptr; }

}  // namespace quarlo::platform
