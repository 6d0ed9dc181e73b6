// The GTK controller window, present in builds made with GTK 3.
#pragma once

#include <memory>

#include "shell/window_host.h"

namespace quarlo {

// A controller shown as a small GTK window; nullptr when no display can be opened
// (the caller then keeps the terminal controller).
std::unique_ptr<ControllerView> MakeGtkControllerView();

}  // namespace quarlo
