// Which WebView2 runtime the Windows window loads, and the texts of its
// failures; portable, so it is tested everywhere. The Win32 side gathers
// the facts (registry values, folders, access lists) and acts on these
// answers.
//
// The program always runs elevated, so it loads only the runtime installed
// for all users: its folder is under Program Files and only administrators
// can change it. A runtime installed for one user, and the WEBVIEW2_*
// environment overrides, name folders the unelevated user can write; code
// from there would run with administrator rights, so they are never used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace shell::webview2 {

// Where the runtime installer registers the runtime it installed: the
// product's client key (value "pv", the version) and its state key (value
// "EBWebView", the runtime's folder), both in the 32-bit registry view.
inline constexpr const wchar_t* kClientKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const wchar_t* kClientStateKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The runtime's entry point in its browser DLL.
inline constexpr const char* kCreateExport = "CreateWebViewEnvironmentWithOptionsInternal";

// Where users get the runtime.
inline constexpr const char* kDownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The oldest runtime that can show the page: the first that takes custom
// scheme registrations from the environment options
// (ICoreWebView2EnvironmentOptions4). An older one ignores them, so the
// app's own addresses do not load and the window stays empty.
inline constexpr const char* kMinimumRuntimeVersion = "110.0.1587.40";

// A processor architecture, of a build or of a computer.
enum class Arch { x64, arm64, x86 };

// The architecture this program was built for: the runtime DLL it loads
// must be of the same one, whatever the computer's processor (an x64
// program on an ARM64 PC runs emulated and loads x64 DLLs only).
constexpr Arch kProcessArch =
#if defined(__aarch64__) || defined(_M_ARM64)
    Arch::arm64;
#elif defined(__x86_64__) || defined(_M_X64)
    Arch::x64;
#else
    Arch::x86;
#endif

// What the Win32 side read. Per-machine values come from HKLM, the
// per-user version from HKCU (read only to say why it is not used).
struct RuntimeFacts {
  std::optional<std::string> machineVersion;  // "pv"
  std::optional<std::string> machineFolder;   // "EBWebView"
  std::optional<std::string> userVersion;     // "pv" under HKCU
  // The Program Files folders (64-bit and 32-bit) the runtime must be in.
  std::vector<std::string> programFiles;
  Arch process = kProcessArch;  // the program's own build
  Arch host = kProcessArch;     // the computer's processor
};

// The folder under the runtime's EBWebView folder that holds the browser
// DLL for a process of architecture `process` on a computer of
// architecture `host`: always the process's own ("x64", "arm64", "x86").
std::string runtimeArchFolder(Arch process, Arch host);

// The browser DLL inside a runtime folder.
std::string runtimeDll(const std::string& folder, Arch process, Arch host);

// A registered version counts when it is four dotted numbers and not
// 0.0.0.0 (what an uninstall leaves behind).
bool installedVersion(const std::optional<std::string>& pv);

// Whether a runtime version ("110.0.1587.40", or as the running runtime
// reports it, "111.0.1661.0 beta") is older than kMinimumRuntimeVersion.
// A version that cannot be read is not called old.
bool olderThanMinimum(std::string_view version);

// Whether `p` is a full local path ("C:\\…").
bool absoluteLocalPath(std::string_view p);

// `p` without separators at its end (a drive's root keeps its own).
std::string withoutTrailingSeparators(std::string_view p);

// The DLL to load, or the error text to show. The registered folder must
// be a plain full path inside one of the Program Files folders. `dllProblem` is asked about
// the chosen DLL only: nothing when it exists and only administrators can
// change it and the folders above it, else the reason.
base::Result<std::string> chooseRuntime(const RuntimeFacts& f,
                                        const std::function<std::optional<std::string>(const std::string&)>& dllProblem);

// One entry of a file's or folder's access list, as the Win32 side read it.
struct Ace {
  bool allow = true;
  bool inheritOnly = false;  // applies to children only, not to the object
  std::string sid;           // in its "S-1-5-…" form
  std::uint32_t mask = 0;
};
// Whether anyone but Administrators, SYSTEM and TrustedInstaller may change
// the object: a missing (null) access list, an untrusted owner or an
// allowing entry with a write, delete or ownership right for another SID.
bool writableByOthers(const std::optional<std::vector<Ace>>& dacl, const std::string& ownerSid);

// The text of a failed WebView2 or COM call, for the error log and the
// exit message: "<what>: <meaning> (0x80070005)".
std::string failureText(std::string_view what, std::int32_t hr);

// The error when no usable runtime was found, as shown in the message box
// and written to standard error.
std::string missingRuntimeText(std::string_view why);

// The same error for a runtime that was loaded but cannot serve: one older
// than the minimum (`version` as it reports itself), one that ignored the
// app's scheme, and one whose environment could not be created.
std::string oldRuntimeText(std::string_view version);
std::string schemeRefusedText();
std::string environmentFailedText(std::int32_t hr);

}  // namespace shell::webview2
