// What the Windows window tests share: the runtime double installed and
// registered in the Wine prefix like the runtime installed for all users
// (or for one user only), and the double's command channel.
#pragma once

#include <windows.h>

#include <string>

#include <nlohmann/json.hpp>

namespace shell_win_test {

using json = nlohmann::ordered_json;

// Where the double is installed, like the real runtime's version folder.
inline constexpr const wchar_t* kRuntimeFolder =
    L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\131.0.2903.40";
inline constexpr const char* kRuntimeVersion = "131.0.2903.40";

// Copies the double into the runtime folder (once) and, for its lifetime,
// registers it per machine and/or per user; every registration is removed
// again on the way out, and none is left over from an earlier run.
struct RegistrationOptions {
  bool machine = true;
  bool user = false;
  std::string machineVersion = kRuntimeVersion;
  std::wstring folder = kRuntimeFolder;  // the registered runtime folder
};

class Registration {
 public:
  using Options = RegistrationOptions;
  explicit Registration(Options o);
  Registration() : Registration(Options{}) {}
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  // Empty when all went well.
  const std::string& problem() const { return problem_; }

 private:
  std::string problem_;
};

// Removes every registration of the runtime (HKLM and HKCU).
void unregisterAll();

// The double's command channel, in this process (empty json when the
// double is not loaded).
json doubleCommand(const json& command);

// Waits up to 30 seconds for a condition checked on this thread.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 600; ++i) {
    if (f()) return true;
    Sleep(50);
  }
  return f();
}

std::wstring wide(const std::string& s);
std::string narrow(const std::wstring& s);

// The visible top-level window of class `cls` that process `pid` shows.
HWND topWindow(DWORD pid, const wchar_t* cls);

}  // namespace shell_win_test
