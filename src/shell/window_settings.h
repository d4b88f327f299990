// The program's window: its fixed settings, the controller's hooks and the
// bridge, as the entry hands them to the shell (and the window tests too).
#pragma once

#include <memory>

#include "shell/shell.h"

namespace app {
class App;
}

namespace shell {

Settings windowSettings(const std::shared_ptr<app::App>& app);

}  // namespace shell
