// Linux has no configuration manager: the Windows backend builds here for
// its tests, which put their own device operations in place, and the
// program itself ejects through the Linux backend.
#include "stick/eject.h"

namespace stick {

namespace {

constexpr ConfigRet kCrCallNotImplemented = 0x34;

class NoConfigManager : public DeviceOps {
 public:
  ConfigRet locate(DevInst&, const std::u16string&) override { return kCrCallNotImplemented; }
  ConfigRet parent(DevInst&, DevInst) override { return kCrCallNotImplemented; }
  ConfigRet requestEject(DevInst, std::uint32_t&, std::u16string&) override { return kCrCallNotImplemented; }
};

}  // namespace

DeviceOps& systemDeviceOps() {
  static NoConfigManager ops;
  return ops;
}

}  // namespace stick
