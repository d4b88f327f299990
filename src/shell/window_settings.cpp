/*
 * Builds the window's settings from fixed values and routes its hooks to the app.
 */
#include "shell/window_settings.h"

#include "app/app.h"
#include "app/bridge.h"

namespace shell {

Settings windowSettings(const std::shared_ptr<app::App>& app) {
  Settings s;
  s.Title = "Wren USB";
  s.Width = 1040;
  s.Height = 760;
  s.MinWidth = 720;
  s.MinHeight = 600;
  s.Background = {8, 9, 11, 255};
  // Each hook captures its own shared_ptr, so the app lives as long as any of them.
  s.OnStartup = [app](const Context& c) { app->startup(c); };
  s.OnBeforeClose = [app](const Context& c) { return app->beforeClose(c); };
  s.Working = [app] { return app->preparing(); };
  s.WorkingText = app::kQuitTitle;
  s.Bind = std::make_shared<app::Bridge>(app);
  return s;
}

}  // namespace shell
