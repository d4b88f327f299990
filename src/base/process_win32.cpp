/*
 * Starts a child inside a job object and collects its output on two threads, one per pipe, while
 * the calling thread waits for the process and watches the context and the overflow flags. The
 * program is first resolved to a full path, and its arguments are joined into one quoted command
 * line. Once the child has ended, the job is closed and the readers are joined; their strings and
 * flags are final from there on.
 */
#include <windows.h>

#include <atomic>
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
  // Backslashes alone need no quoting; an empty argument does, or it would vanish from the command
  // line.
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
      // Doubled, plus one for the quote itself: one backslash before a quote becomes three.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

// The program's full path, looked up in the directories of PATH only. The
// default search order of SearchPathW also looks in the program's own folder
// and the current folder, so a powershell.exe left next to wren-usb.exe (a
// Downloads folder) would run, elevated.
bool findOnPath(const std::wstring& program, std::wstring* found, DWORD* error) {
  std::wstring path(32767, L'\0');
  const DWORD plen = GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
  // The returned length leaves out the terminator when the value fits; a missing or oversized PATH
  // ends up as an empty string.
  path.resize(plen < path.size() ? plen : 0);
  const bool hasDir = program.find_first_of(L"\\/:") != std::wstring::npos;
  if (path.empty() && !hasDir) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = SearchPathW(path.c_str(), program.c_str(), nullptr, static_cast<DWORD>(buf.size()), buf.data(),
                                nullptr);
    if (n == 0) {
      *error = GetLastError();
      return false;
    }
    // A result longer than the buffer comes back as the size it needs.
    if (n >= buf.size()) {
      buf.assign(n + 1, L'\0');
      continue;
    }
    buf.resize(n);
    *found = std::move(buf);
    return true;
  }
}

// Only the three standard handles reach the child, whatever else of this
// process is inheritable at that moment (another run's pipes, say).
class HandleList {
 public:
  // The first call fails by design and only reports the size needed. The list keeps a pointer to
  // the handle array rather than a copy, which is why handles_ is a member that lives as long as
  // the list.
  explicit HandleList(std::initializer_list<HANDLE> handles) : handles_(handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~HandleList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

// Reads until the write ends are all closed, which makes ReadFile fail, or until the limit. With a
// limit of 10, 8 bytes held and 5 read, two are kept. The child may then block on a full pipe
// until the waiting thread sees the flag and kills it.
void drain(HANDLE pipe, std::string* dst, std::size_t limit, std::atomic<bool>* overflow) {
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
    if (dst->size() + got > limit) {
      dst->append(buf, limit - dst->size());
      overflow->store(true);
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

  std::wstring wprog = toWide(program);
  std::wstring found;
  if (DWORD err = 0; !findOnPath(wprog, &found, &err)) return startError(err);

  std::wstring cmd = quoteArg(wprog);
  for (const auto& a : args) cmd += L" " + quoteArg(toWide(a));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle outR, outW, errR, errW;
  if (!CreatePipe(&outR.h, &outW.h, &sa, 0) || !CreatePipe(&errR.h, &errW.h, &sa, 0)) return startError(GetLastError());
  SetHandleInformation(outR.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (nul.h == INVALID_HANDLE_VALUE) return startError(GetLastError());

  HandleList inherit({nul.h, outW.h, errW.h});
  if (!inherit.ok()) return startError(GetLastError());
  STARTUPINFOEXW six{};
  STARTUPINFOW& si = six.StartupInfo;
  si.cb = sizeof six;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.h;
  si.hStdOutput = outW.h;
  si.hStdError = attrs.mergeOutput ? outW.h : errW.h;
  if (attrs.hideWindow) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  six.lpAttributeList = inherit.get();

  // A job object takes the whole process tree down with a kill.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // Without a job the run still goes ahead, and a kill then reaches the child alone.
  if (job.h) SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  PROCESS_INFORMATION pi{};
  // The child starts suspended so that it can be put into the job before it starts processes of
  // its own. The resolved path goes in separately, so Windows does no search on the command line's
  // first word.
  if (!CreateProcessW(found.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      attrs.creationFlags | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si,
                      &pi)) {
    return startError(GetLastError());
  }
  Handle proc(pi.hProcess), thread(pi.hThread);
  if (job.h) AssignProcessToJobObject(job.h, proc.h);
  ResumeThread(thread.h);
  res.started = true;
  // The readers see the end of a pipe only when the parent's copy of the write end is gone too.
  outW.reset();
  errW.reset();
  nul.reset();

  std::atomic<bool> outOverflow = false, errOverflow = false;
  // Two threads, since a child blocked on one full pipe would never finish the other.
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
  // Checked before the kill, which an overflow also triggers; the flag can be set too by output
  // read after the child ended on its own.
  if (outOverflow || errOverflow) {
    res.cause = "output exceeds " + std::to_string(attrs.maxOutput) + " bytes";
  } else if (killed) {
    res.cause = "killed: " + ctx->err().value_or(cancelledError()).text();
  } else if (code != 0) {
    // The text shows the unsigned code, exitCode the same bits as signed: 0xC0000005 gives
    // 3221225477 here and -1073741819 there.
    res.cause = "exit status " + std::to_string(code);
  }
  return res;
}

}  // namespace base
