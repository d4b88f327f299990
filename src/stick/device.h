// An open raw device (or image file) for positioned whole-sector I/O,
// shared with other readers and writers, closed when it goes out of scope.
#pragma once

#include <memory>
#include <string>

#include "stick/bootcode.h"

namespace stick {

class Device : public Disk {
 public:
  // Opens an existing device or file for reading and writing, without
  // exclusive access. Errors read "open <path>: <reason>".
  static Result<std::unique_ptr<Device>> open(const std::string& path);

  ~Device() override;
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override;
  Result<std::size_t> WriteAt(std::span<const std::uint8_t> buf, std::int64_t offset) override;
  // Writes the device's buffers out to the hardware.
  Result<void> flush();

  struct Handle;

 private:
  explicit Device(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

}  // namespace stick
