/*
 * Reads a file from start to end with Windows' buffering switched off. openUncached hands the open
 * handle to a reader object, whose reads advance the handle's own file position, so the order of
 * the calls decides which bytes come back. The handle is closed by close(), which can report a
 * failure, or else by the destructor, which cannot.
 */
#include <windows.h>

#include <algorithm>

#include "base/text.h"
#include "base/win32.h"
#include "stick/uncached.h"

namespace stick {

namespace {

Error opError(const char* op, const std::string& path, DWORD code) { return base::winPathError(op, path, code); }

class WinUncached : public UncachedFile {
 public:
  WinUncached(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinUncached() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  // Makes a single call, so the result may be shorter than the buffer, and 0 means the end of the
  // file. The 1 GiB cap is a multiple of 512 and 4096, so a shortened request still covers whole
  // sectors of those sizes.
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // Without buffering, a read at the end returns the bytes up to the end.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h_, buf.data(), want, &got, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) return std::size_t{0};
      return base::fail(opError("read", path_, code));
    }
    return static_cast<std::size_t>(got);
  }

  Result<void> close() override {
    if (h_ == INVALID_HANDLE_VALUE) return base::ok();
    HANDLE h = h_;
    // Cleared before closing, so that neither a second close() nor the destructor closes the
    // handle again, even if CloseHandle fails.
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return base::fail(opError("close", path_, GetLastError()));
    return base::ok();
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<UncachedFile>> openUncached(const std::string& path) {
  const auto wide = base::utf8ToUtf16(path);
  // GENERIC_READ (0x80000000), FILE_SHARE_READ | FILE_SHARE_WRITE (3),
  // OPEN_EXISTING (3), FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN
  // (0x28000000).
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::fail(opError("open", path, GetLastError()));
  return std::make_unique<WinUncached>(h, path);
}

// These stop the build if the system headers disagree with the numbers noted in openUncached.
static_assert(GENERIC_READ == 0x80000000);
static_assert((FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN) == 0x28000000);

}  // namespace stick
