// The program's entry: the boot-code helper when the first argument asks for
// it, otherwise the window.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/console.h"
#include "shell/shell.h"
#include "shell/window_settings.h"
#include "stick/bootcode.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>

#include "base/system_dll_win32.h"
#include "base/text.h"
#endif

namespace {

// The command line as UTF-8 texts, without the program's own name.
std::vector<std::string> arguments(int argc, char** argv) {
#if defined(_WIN32)
  // The narrow argv of Windows is in the ANSI code page; paths need Unicode.
  (void)argc, (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) {
    args.push_back(base::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide[i]))));
  }
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

int runHelper(std::vector<std::string> args) {
#if defined(_WIN32)
  // A window program has no console: when the caller gave it no standard
  // error of its own (no redirection), write to the caller's console.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if ((err == nullptr || err == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    (void)std::freopen("CONOUT$", "w", stderr);
  }
#endif
  args.erase(args.begin());
  base::binaryStderr();
  if (auto r = stick::RunBootCodeHelper(args); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}

int runWindow() {
  if (auto r = shell::Run(shell::windowSettings(app::NewApp())); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Before anything else can load a DLL by name: never from the program's
  // folder, the current one or PATH.
  base::restrictDllSearch();
#endif
  auto args = arguments(argc, argv);
  if (!args.empty() && args[0] == stick::kBootCodeOption) return runHelper(std::move(args));
  return runWindow();
}
