// The Windows window shell hosts the page in WebView2, whose SDK our build
// machines cannot get; until it is added, window mode reports that it is
// missing instead of opening an empty window.
#include "shell/shell.h"

namespace shell {

Result<void> Run(const Settings&) {
  return base::fail("the window is not available in this build (it needs the WebView2 shell)");
}

}  // namespace shell
