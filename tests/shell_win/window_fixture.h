// The program's window in a test process: its real settings and controller
// on a thread of their own, against the runtime double registered like the
// runtime installed for all users.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/app.h"
#include "runtime_setup.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "shell/window_settings.h"

namespace shell_win_test {

// The program's window with its real settings and controller, on a thread
// of its own; the test acts as the page through the double.
class Window {
 public:
  explicit Window(std::shared_ptr<app::App> controller = app::NewApp()) {
    settings_ = shell::windowSettings(controller);
    auto startup = settings_.OnStartup;
    settings_.OnStartup = [this, startup](const shell::Context& c) {
      startup(c);
      context_.set_value(c);
    };
    auto beforeClose = settings_.OnBeforeClose;
    settings_.OnBeforeClose = [this, beforeClose](const shell::Context& c) {
      ++closeAsks;
      return keepOpen.load() || beforeClose(c);
    };
    thread_ = std::thread([this] { result_ = shell::Run(settings_); });
  }
  ~Window() {
    keepOpen = false;
    if (!thread_.joinable()) return;
    if (HWND w = hwnd()) PostMessageW(w, WM_CLOSE, 0, 0);
    thread_.join();
  }

  HWND hwnd() const { return FindWindowW(L"WrenUSBWindow", nullptr); }
  shell::Context context() { return context_.get_future().get(); }

  // Waits until the start page has loaded in the double.
  bool loaded() {
    return eventually([this] {
      // Until this window's environment exists, the double still holds
      // what an earlier window of the process left.
      const HWND w = hwnd();
      const json r = doubleCommand({{"op", "record"}});
      if (!w || !r.is_object() || !r.contains("navigations") ||
          r.value("parent", std::uint64_t{0}) != reinterpret_cast<std::uintptr_t>(w)) {
        return false;
      }
      for (const auto& n : r["navigations"]) {
        if (n.value("uri", "") == shell::kStartURI && n.value("loaded", false)) return true;
      }
      return false;
    });
  }

  // The message the window posted to the page for call `id`, if any.
  static json reply(std::int64_t id) {
    const json r = doubleCommand({{"op", "record"}});
    for (const auto& m : r.value("posted", json::array())) {
      if (m.value("wren", "") == "reply" && m.value("id", std::int64_t{-1}) == id) return m;
    }
    return nullptr;
  }

  void close() {
    PostMessageW(hwnd(), WM_CLOSE, 0, 0);
  }
  base::Result<void> join() {
    thread_.join();
    return result_;
  }

  std::atomic<int> closeAsks{0};
  std::atomic<bool> keepOpen{false};

 private:
  shell::Settings settings_;
  std::promise<shell::Context> context_;
  std::thread thread_;
  base::Result<void> result_;
};

class WindowTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(registration_.problem(), ""); }
  Registration registration_;
};

}  // namespace shell_win_test
