#include <windows.h>

#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "base/win32.h"

namespace base {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++slashes;
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

void drain(HANDLE pipe, std::string* dst, std::size_t limit, bool* overflow) {
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
    if (dst->size() + got > limit) {
      dst->append(buf, limit - dst->size());
      *overflow = true;
      return;
    }
    dst->append(buf, got);
  }
}

}  // namespace

ProcessOutcome runProcess(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                          const ProcessAttrs& attrs) {
  ProcessOutcome res;
  if (auto e = ctx->err()) {
    res.cause = e->text();
    return res;
  }
  const auto startError = [&](DWORD code) {
    res.cause = "exec: \"" + program + "\": " + winErrorText(code);
    return res;
  };

  // Resolve the program through the search path, as the other platforms do.
  std::wstring wprog = toWide(program);
  wchar_t found[MAX_PATH];
  if (SearchPathW(nullptr, wprog.c_str(), nullptr, MAX_PATH, found, nullptr) == 0) return startError(GetLastError());

  std::wstring cmd = quoteArg(wprog);
  for (const auto& a : args) cmd += L" " + quoteArg(toWide(a));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle outR, outW, errR, errW;
  if (!CreatePipe(&outR.h, &outW.h, &sa, 0) || !CreatePipe(&errR.h, &errW.h, &sa, 0)) return startError(GetLastError());
  SetHandleInformation(outR.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (nul.h == INVALID_HANDLE_VALUE) return startError(GetLastError());

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.h;
  si.hStdOutput = outW.h;
  si.hStdError = attrs.mergeOutput ? outW.h : errW.h;
  if (attrs.hideWindow) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }

  // A job object takes the whole process tree down with a kill.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job.h) SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(found, cmd.data(), nullptr, nullptr, TRUE, attrs.creationFlags | CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi)) {
    return startError(GetLastError());
  }
  Handle proc(pi.hProcess), thread(pi.hThread);
  if (job.h) AssignProcessToJobObject(job.h, proc.h);
  ResumeThread(thread.h);
  res.started = true;
  outW.reset();
  errW.reset();
  nul.reset();

  bool outOverflow = false, errOverflow = false;
  std::thread outReader(drain, outR.h, &res.out, attrs.maxOutput, &outOverflow);
  std::thread errReader(drain, errR.h, &res.err, attrs.maxOutput, &errOverflow);

  bool killed = false;
  for (;;) {
    if (WaitForSingleObject(proc.h, 20) == WAIT_OBJECT_0) break;
    if (!killed && (ctx->done() || outOverflow || errOverflow)) {
      if (job.h) TerminateJobObject(job.h, 1);
      TerminateProcess(proc.h, 1);
      killed = true;
    }
  }
  // Closing the job kills whatever grandchildren still hold the pipes.
  job.reset();
  outReader.join();
  errReader.join();

  DWORD code = 0;
  GetExitCodeProcess(proc.h, &code);
  res.exitCode = static_cast<int>(code);
  if (outOverflow || errOverflow) {
    res.cause = "output exceeds " + std::to_string(attrs.maxOutput) + " bytes";
  } else if (killed) {
    res.cause = "killed: " + ctx->err().value_or(cancelledError()).text();
  } else if (code != 0) {
    res.cause = "exit status " + std::to_string(code);
  }
  return res;
}

}  // namespace base
