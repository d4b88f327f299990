// The window shells' logger: errors only, one line each, on standard error.
#pragma once

#include <string>

namespace shell {

void logError(const std::string& text);

}  // namespace shell
