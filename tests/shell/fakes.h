// A window shell that records what the controller asks of it and answers
// dialogs from a script, and an installer image built with xorriso.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "shell/shell.h"
#include "support/temp_dir.h"

namespace shelltest {

struct Event {
  std::string name;
  nlohmann::ordered_json value;
};

class FakeShell : public shell::Shell {
 public:
  void Emit(const std::string& event, nlohmann::ordered_json value) override {
    std::lock_guard l(mu);
    events.push_back({event, std::move(value)});
    cv.notify_all();
  }
  base::Result<std::string> Question(const shell::QuestionDialog& d) override {
    std::lock_guard l(mu);
    questions.push_back(d);
    if (answers.empty()) return base::fail("no answer scripted");
    auto a = answers.front();
    answers.pop_front();
    if (a == "!error") return base::fail("the dialog failed");
    return a;
  }
  base::Result<std::string> OpenFile(const shell::OpenFileDialog& d) override {
    std::lock_guard l(mu);
    fileDialogs.push_back(d);
    if (files.empty()) return std::string();
    auto f = files.front();
    files.pop_front();
    if (f == "!error") return base::fail("the file dialog failed");
    return f;
  }
  base::Result<void> OpenURL(const std::string& url) override {
    std::lock_guard l(mu);
    if (!openFails.empty()) return base::fail(openFails);
    opened.push_back(url);
    return base::ok();
  }

  std::vector<Event> named(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits until an event of the name has arrived.
  bool waitFor(const std::string& name) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& e : events) {
        if (e.name == name) return true;
      }
      return false;
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::deque<std::string> answers;
  std::deque<std::string> files;
  std::vector<shell::QuestionDialog> questions;
  std::vector<shell::OpenFileDialog> fileDialogs;
  std::vector<std::string> opened;
  std::string openFails;  // when set, OpenURL fails with it
};

// An installer image: the four required files and the version text; with
// `bios`, the legacy boot code too.
inline std::string makeInstaller(const testing_support::TempDir& dir, const std::string& name,
                                 const std::string& version, bool bios = false) {
  const std::string root = dir.file(name + ".root");
  dir.write(name + ".root/live/filesystem.squashfs", std::string(100000, 's'));
  dir.write(name + ".root/EFI/boot/bootx64.efi", "efi");
  dir.write(name + ".root/boot/grub/grub.cfg", "menuentry {}");
  dir.write(name + ".root/.disk/info", "Wren Local 20260101");
  dir.write(name + ".root/wren-version.txt", version + "\n");
  if (bios) dir.write(name + ".root/boot/grub/wren-bios.img", std::string(2048, 'b'));
  const std::string out = dir.file(name);
  testing_support::shell("xorriso -as mkisofs -quiet -R -J -o '" + out + "' '" + root + "'");
  return out;
}

}  // namespace shelltest
