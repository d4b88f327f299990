// The window shell as the controller sees it: the operations the controller
// needs of a desktop window that hosts the page, and the settings a shell is
// started with. No toolkit appears here, so the controller and its tests stay
// portable and a second shell (WebView2 on Windows) implements the same
// interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace app {
class Bridge;
}

namespace shell {

using base::Result;

struct QuestionDialog {
  std::string Type = "question";
  std::string Title;
  std::string Message;
  std::vector<std::string> Buttons;  // in order, left to right
  std::string DefaultButton;
  std::string CancelButton;          // the answer when the dialog is closed
};

struct FileFilter {
  std::string DisplayName;
  std::string Pattern;  // e.g. "*.iso"
};

struct OpenFileDialog {
  std::string DefaultDirectory;  // empty: where the system chooses
  std::string DefaultFilename;
  std::string Title;
  std::vector<FileFilter> Filters;
  bool ShowHiddenFiles = false;
  bool CanCreateDirectories = false;
  bool ResolvesAliases = false;
  bool TreatPackagesAsDirectories = false;
};

// The operations the controller calls. Every one may be called from any
// thread; dialogs block the calling thread until answered (or run the dialog
// in place when called on the window's own thread).
class Shell {
 public:
  virtual ~Shell() = default;
  // Hands the value to every page handler of the event; returns at once.
  virtual void Emit(const std::string& event, nlohmann::ordered_json value) = 0;
  // The label of the chosen button.
  virtual Result<std::string> Question(const QuestionDialog& d) = 0;
  // The chosen file's full path; empty when the user cancelled.
  virtual Result<std::string> OpenFile(const OpenFileDialog& d) = 0;
  // Shows the address in the system's browser, started with the user's
  // ordinary rights; an error when that cannot be done.
  virtual Result<void> OpenURL(const std::string& url) = 0;
};

// What a shell hands to the controller's hooks: the root of every job's
// context and the shell's operations.
struct Context {
  base::Ctx ctx;
  Shell* shell = nullptr;
};

struct Colour {
  std::uint8_t R = 0, G = 0, B = 0, A = 255;
};

struct Settings {
  std::string Title;
  int Width = 0, Height = 0;
  int MinWidth = 0, MinHeight = 0;
  Colour Background;
  std::function<void(const Context&)> OnStartup;
  // true keeps the window open.
  std::function<bool(const Context&)> OnBeforeClose;
  // Work is under way that ending the program would break (a preparation):
  // the window then neither ends on a failure of its own nor lets the
  // system end the session without saying why (`WorkingText`).
  std::function<bool()> Working;
  std::string WorkingText;
  // The one object bound to the page.
  std::shared_ptr<app::Bridge> Bind;
};

// Opens the window and blocks until it has closed. Errors: the shell could
// not start or failed.
Result<void> Run(const Settings& s);

}  // namespace shell
