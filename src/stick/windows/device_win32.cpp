/*
 * Opens an existing device for reading and writing and moves whole buffers to or from given byte
 * offsets. The read and write loops split a buffer into pieces and work out the position of each
 * piece from the offset plus the bytes already done, so no call depends on where an earlier one
 * stopped. The handle and the path used in error texts live together and go away with the Device.
 */
#include <windows.h>

#include "base/text.h"
#include "base/win32.h"
#include "stick/device.h"

namespace stick {

namespace {

Error opError(const char* op, const std::string& path, DWORD code) { return base::winPathError(op, path, code); }

// The position of a positioned read or write.
OVERLAPPED at(std::int64_t offset, std::size_t done) {
  OVERLAPPED ov{};
  const auto pos = static_cast<std::uint64_t>(offset) + done;
  // The 64-bit position is split into two halves: offset 4294967296 with 512 bytes done gives
  // OffsetHigh 1 and Offset 512.
  ov.Offset = static_cast<DWORD>(pos);
  ov.OffsetHigh = static_cast<DWORD>(pos >> 32);
  return ov;
}

// One call moves at most 1 GiB: the length is a 32-bit count.
DWORD chunk(std::size_t left) { return static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30)); }

}  // namespace

struct Device::Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

Device::Device(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
// Defaulted here, where Handle is a complete type, because the unique_ptr must be able to delete
// it.
Device::~Device() = default;

Result<std::unique_ptr<Device>> Device::open(const std::string& path) {
  auto h = std::make_unique<Handle>();
  h->path = path;
  const auto wide = base::utf8ToUtf16(path);
  h->h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h->h == INVALID_HANDLE_VALUE) return base::fail(opError("open", path, GetLastError()));
  return std::unique_ptr<Device>(new Device(std::move(h)));
}

// Succeeds only with the buffer full; an empty buffer returns 0 without a system call. A 2.5 GiB
// buffer takes at least three reads.
Result<std::size_t> Device::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    OVERLAPPED ov = at(offset, done);
    DWORD got = 0;
    const DWORD want = chunk(buf.size() - done);
    if (!ReadFile(h_->h, buf.data() + done, want, &got, &ov)) return base::fail(opError("read", h_->path, GetLastError()));
    // Without this check a read that succeeds with no bytes would repeat forever.
    if (got == 0) return base::fail("read " + h_->path + ": unexpected end of file");
    done += got;
  }
  return done;
}

Result<std::size_t> Device::WriteAt(std::span<const std::uint8_t> buf, std::int64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    OVERLAPPED ov = at(offset, done);
    DWORD put = 0;
    const DWORD want = chunk(buf.size() - done);
    // An error midway does not tell how much was done: earlier pieces may already have been
    // written.
    if (!WriteFile(h_->h, buf.data() + done, want, &put, &ov)) {
      return base::fail(opError("write", h_->path, GetLastError()));
    }
    if (put == 0) return base::fail("write " + h_->path + ": short write");
    done += put;
  }
  return done;
}

Result<void> Device::flush() {
  if (!FlushFileBuffers(h_->h)) return base::fail(opError("flush", h_->path, GetLastError()));
  return base::ok();
}

}  // namespace stick
