// Ejecting a stick through the configuration manager: the device, or the
// device it hangs from, is asked to eject, a few times a second apart, and a
// refusal becomes the end of a sentence for the user. The three device
// operations sit behind DeviceOps, so the retry is the same code on every
// system and tests drive it with a scripted fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "stick/common.h"

namespace stick {

// A configuration manager return code (CONFIGRET); 0 is success.
using ConfigRet = std::uint32_t;
inline constexpr ConfigRet kCrSuccess = 0;
// A device node handle (DEVINST).
using DevInst = std::uint32_t;

// The three operations of cfgmgr32.dll the eject needs.
class DeviceOps {
 public:
  virtual ~DeviceOps() = default;
  // CM_Locate_DevNodeW with flags 0: the node of a device instance path
  // (zero-terminated, no zero inside).
  virtual ConfigRet locate(DevInst& node, const std::u16string& instancePath) = 0;
  // CM_Get_Parent with flags 0.
  virtual ConfigRet parent(DevInst& parentNode, DevInst node) = 0;
  // CM_Request_Device_EjectW with flags 0; the veto type starts at 0 and
  // the veto name empty (the text before the first zero of the buffer).
  virtual ConfigRet requestEject(DevInst node, std::uint32_t& vetoType, std::u16string& vetoName) = 0;
};

// The configuration manager of this system: cfgmgr32.dll, loaded when first
// used, on Windows; elsewhere a stand-in whose every call fails with
// CR_CALL_NOT_IMPLEMENTED.
DeviceOps& systemDeviceOps();

// The pause between two eject passes; returns the context's error when the
// context ends during it. Tests put one in place that does not sleep.
using WaitFn = std::function<std::optional<Error>(const Ctx& ctx, std::chrono::milliseconds d)>;

inline constexpr int kEjectPasses = 5;
inline constexpr std::chrono::milliseconds kEjectPause{1000};

// The end of "Windows could not eject it because ..." for a veto type, or
// nothing for a type without a text of its own.
std::optional<std::string_view> vetoText(std::uint32_t vetoType);

// Why an eject request was refused: the veto text, or "CONFIGRET %d, veto %d"
// without one, then " (<veto name>)" when the name is not empty.
std::string ejectReason(ConfigRet code, std::uint32_t vetoType, std::string_view vetoName);

// Ejects the device with this instance path, or the device it hangs from:
// up to five passes a second apart over the device and then its parent.
// The error of the last refused request when all fail; the context's error
// when it ends during a pause. `wait` empty: the context's own sleep.
Result<void> ejectDevice(const Ctx& ctx, std::string_view instancePath, DeviceOps& ops, const WaitFn& wait = {});

}  // namespace stick
