// The Linux backend of a program run by the logged-in user: the listing
// is the kernel's (sysfs, readable by everyone) with the labels and file
// systems udisks2 read, and the privileged steps go to udisks2: erase and
// partition, format, mount as the user, open the raw disk for the boot
// code, unmount and power off.
//
// The checks of the direct backend that need no privilege run first and
// unchanged (something built on the disk, a loop device's image on it, a
// program with it open, a mount that is not the user's own): the service
// itself erases a disk with a mounted partition. The raw disk is asked for
// at the start, while the person is at the screen (the one step the
// default policy guards with a password), and kept for the boot code.
#pragma once

#include <memory>
#include <mutex>

#include "stick/linux/backend.h"

namespace stick {

class UdisksBackend : public Backend {
 public:
  UdisksBackend();
  explicit UdisksBackend(LinuxRoots roots);
  ~UdisksBackend() override;

  Result<std::vector<ListedDisk>> listDisks() override;
  Result<std::string> deviceID(const std::string& device) override;
  Result<mounts> partition(const Ctx& ctx, const Logf& logf, const Drive& drive) override;
  Result<mounts> locate(const Ctx& ctx, const Logf& logf, const Drive& drive) override;
  Result<void> flush(const Ctx& ctx, const mounts& m) override;
  Result<void> finish(const Ctx& ctx, const Logf& logf, const Drive& drive, const mounts& m) override;
  Result<void> writeBootCode(const Ctx& ctx, const LogFn& log, std::span<const std::uint8_t> blob,
                             const Drive& drive) override;
  void letGo(const Ctx& ctx) override;
  // The service mounts vfat with `flush`: each close of a written file
  // waits for the stick and then a tenth of a second more.
  int closeBehind() const override { return kCloseBehind; }
  static constexpr int kCloseBehind = 8;

  struct Held;

 private:
  Result<void> take(const Ctx& ctx, const Drive& drive);
  Result<mounts> mountBoth(const Ctx& ctx);
  // The result of setting the boot flag, once it is set (ok when this
  // preparation did not partition).
  static Result<void> flagged(Held& held);
  void letGoLocked();

  LinuxRoots roots_;
  LinuxBackend direct_;  // the listing
  std::mutex mu_;
  std::unique_ptr<Held> held_;
};

}  // namespace stick
