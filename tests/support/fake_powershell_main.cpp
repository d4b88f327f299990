// The Windows form of fake_powershell.sh (see there for the rules it reads
// from %FAKE_PS_DIR%) and, when its file is named diskpart.exe, of
// fake_diskpart.sh (%FAKE_DISKPART_DIR%): under Wine a test's child must be
// a Windows program.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace {

namespace fs = std::filesystem;

// Set in wmain before counterNext builds paths from it; diskpart() uses its own local directory
// instead.
fs::path g_dir;

// A missing file reads as empty text, which the callers use as a default: no count is 0 and no
// code is exit status 0.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode keeps "\n" as one byte; a translated "\r\n" would make the recorded text differ from
// the script received.
void writeAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Raw bytes to a standard stream, with no newline translation.
void emit(DWORD which, const std::string& text) {
  DWORD n = 0;
  if (!text.empty()) WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

const char* g_name = "fake powershell";

// Returns the code it was given, so a caller can report and choose the exit status in one return
// statement.
int failWith(int code, const std::string& text) {
  emit(STD_ERROR_HANDLE, std::string(g_name) + ": " + text + "\n");
  return code;
}

// Collects six bits for each character and appends a byte to `out` whenever eight are waiting.
// "QQ==" gives 16 and 16, the bits 010000 010000: the first eight are 0x41, "A", and the last four
// are dropped.
bool base64Decode(const std::string& in, std::string& out) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4 != 0) return false;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '=') {
      // Padding may stand only in the last two places: with 8 characters, index 5 fails (7 < 8)
      // and index 6 passes.
      if (i + 2 < in.size()) return false;
      continue;
    }
    const auto v = kAlphabet.find(in[i]);
    if (v == std::string::npos) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// The named mutex makes read, add and write one step across processes. Otherwise two calls at once
// could take the same number and overwrite each other's args file.
int counterNext() {
  std::wstring name = L"Local\\wren-fake-ps-" + g_dir.wstring();
  // A backslash may only follow the "Local" prefix of a mutex name, so those of the path are
  // replaced, starting behind the six characters of the prefix.
  std::replace(name.begin() + 6, name.end(), L'\\', L'_');
  HANDLE m = CreateMutexW(nullptr, FALSE, name.substr(0, MAX_PATH).c_str());
  if (m) WaitForSingleObject(m, INFINITE);
  const std::string c = readAll(g_dir / "count");
  const int n = (c.empty() ? 0 : std::stoi(c)) + 1;
  writeAll(g_dir / "count", std::to_string(n) + "\n");
  if (m) {
    ReleaseMutex(m);
    CloseHandle(m);
  }
  return n;
}

std::vector<std::string> arguments() {
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(base::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wargv[i]))));
  }
  // The argument vector and its strings are one block, released by a single call.
  LocalFree(wargv);
  return args;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string all;
  for (const auto& w : words) all += (all.empty() ? "" : " ") + w;
  return all;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  return joined;
}

// What another process gets when it tries to change the script file while
// diskpart runs: the system's error code of each attempt (0 when it went
// through), one "<attempt> <code>" line each.
std::string tryToChange(const fs::path& file) {
  const auto open = [&](DWORD access) {
    // Sharing everything here means that a sharing refusal stems from a handle someone else holds,
    // not from this request.
    HANDLE h = CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return DWORD{0};
  };
  const fs::path moved = fs::path(file).concat(L".moved");
  const DWORD rename = MoveFileExW(file.c_str(), moved.c_str(), 0) ? 0 : GetLastError();
  // Undone at once, so that the opens below and the caller still find the file under its own name.
  if (rename == 0) MoveFileExW(moved.c_str(), file.c_str(), 0);
  return "write " + std::to_string(open(GENERIC_WRITE)) + "\ndelete " + std::to_string(open(DELETE)) +
         "\nrename " + std::to_string(rename) + "\n";
}

// diskpart.exe /s FILE: keeps the script, compares it with "expect" and
// answers from "reply" (a line starting with "!" to standard error) and
// "code"; "held" tells what an attempt to change the script gets.
int diskpart() {
  g_name = "fake diskpart";
  const wchar_t* dirEnv = _wgetenv(L"FAKE_DISKPART_DIR");
  if (dirEnv == nullptr) return failWith(2, "FAKE_DISKPART_DIR is not set");
  const fs::path dir(dirEnv);
  const std::string c = readAll(dir / "count");
  // Counted before the arguments are checked, so a refused call counts too.
  writeAll(dir / "count", std::to_string((c.empty() ? 0 : std::stoi(c)) + 1) + "\n");
  const auto args = arguments();
  writeAll(dir / "args", joinLines(args));
  if (args.size() != 2 || args[0] != "/s") {
    return failWith(97, "unexpected arguments: " + joinWords(args));
  }
  const fs::path scriptFile(std::u16string(base::utf8ToUtf16(args[1])));
  std::error_code ec;
  if (!fs::is_regular_file(scriptFile, ec)) return failWith(96, "no script file at " + args[1]);
  const std::string script = readAll(scriptFile);
  writeAll(dir / "script", script);
  // Comes after the script was read and saved, so the attempts cannot affect what is recorded.
  writeAll(dir / "held", tryToChange(scriptFile));
  if (fs::exists(dir / "expect") && readAll(dir / "expect") != script) {
    return failWith(98, "the script differs from the expected text");
  }
  std::istringstream reply(readAll(dir / "reply"));
  for (std::string line; std::getline(reply, line);) {
    if (!line.empty() && line[0] == '!') emit(STD_ERROR_HANDLE, line.substr(1) + "\n");
    else emit(STD_OUTPUT_HANDLE, line + "\n");
  }
  const std::string code = readAll(dir / "code");
  return code.empty() ? 0 : std::stoi(code);
}

}  // namespace

int wmain() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // One program plays both parts and goes by the name it was copied to, ignoring case.
  if (_wcsicmp(fs::path(self).filename().c_str(), L"diskpart.exe") == 0) return diskpart();

  const wchar_t* dirEnv = _wgetenv(L"FAKE_PS_DIR");
  if (dirEnv == nullptr) return failWith(2, "FAKE_PS_DIR is not set");
  g_dir = fs::path(dirEnv);
  // Taken before any check, so even a refused call is counted and leaves its arguments under its
  // number.
  const int n = counterNext();
  const std::string sn = std::to_string(n);

  const auto args = arguments();
  writeAll(g_dir / ("args." + sn), joinLines(args));

  const std::vector<std::string> head = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                         "-EncodedCommand"};
  // The size test must come first: std::equal reads five elements of `args` without looking at its
  // end.
  if (args.size() != 6 || !std::equal(head.begin(), head.end(), args.begin())) {
    return failWith(97, "unexpected arguments: " + joinWords(args));
  }
  std::string bytes;
  if (!base64Decode(args[5], bytes) || bytes.size() % 2 != 0) {
    return failWith(96, "the command is not Base64 of UTF-16LE");
  }
  std::u16string units;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // The low byte comes first, so 0x41 0x00 is "A". Without the unsigned casts a byte such as
    // 0xE9 would be sign-extended and spoil the upper half.
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  const std::string full = base::utf16ToUtf8(units);
  // Kept before the preamble check, so the text of a call that fails it can still be looked at.
  writeAll(g_dir / ("full." + sn), full);
  const std::string preamble = readAll(g_dir / "preamble");
  if (full.compare(0, preamble.size(), preamble) != 0) return failWith(95, "the preamble is missing");
  const std::string script = full.substr(preamble.size());
  writeAll(g_dir / ("script." + sn), script);

  std::vector<fs::path> rules;
  std::error_code ec;
  // With the error code forms, an unreadable rules folder gives no rules and ends in status 99
  // rather than an exception.
  for (fs::directory_iterator it(g_dir / "rules", ec), end; !ec && it != end; it.increment(ec)) {
    rules.push_back(it->path());
  }
  // Directory order is unspecified, and the first matching rule wins, so the names must be sorted.
  std::sort(rules.begin(), rules.end());
  for (const auto& rule : rules) {
    if (fs::exists(rule / "call") && std::stoi(readAll(rule / "call")) != n) continue;
    if (fs::exists(rule / "match")) {
      std::string m = readAll(rule / "match");
      while (!m.empty() && m.back() == '\n') m.pop_back();
      if (script.find(m) == std::string::npos) continue;
    }
    // This does not select a rule: once call and match fit, a different script ends the run
    // instead of trying the next rule.
    if (fs::exists(rule / "expect") && readAll(rule / "expect") != script) {
      return failWith(98, "the script differs from the expected text");
    }
    // Seconds become milliseconds, 0.25 giving 250. The wait precedes the output, so the caller
    // sees nothing meanwhile.
    if (fs::exists(rule / "sleep")) Sleep(static_cast<DWORD>(std::stod(readAll(rule / "sleep")) * 1000));
    emit(STD_OUTPUT_HANDLE, readAll(rule / "stdout"));
    emit(STD_ERROR_HANDLE, readAll(rule / "stderr"));
    const std::string code = readAll(rule / "code");
    return code.empty() ? 0 : std::stoi(code);
  }
  return failWith(99, "no answer for this script");
}
