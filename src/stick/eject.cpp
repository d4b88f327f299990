/*
 * Asks the configuration manager to eject a stick and words a refusal for the user. ejectDevice
 * resolves the instance path to a device node, adds the parent node if there is one, and sends
 * requests to both in passes until one is accepted. A refusal goes through ejectReason, which
 * takes its text from vetoText, and the latest refusal replaces the one before it, so the caller
 * gets a single error.
 */
#include "stick/eject.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace stick {

namespace {

// PNP_VETO_TYPE codes with a text; every other code has none.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 9> kVetoTexts = {{
    {1, "a legacy device is in the way"},   // PNP_VetoLegacyDevice
    {2, "a close is still pending"},        // PNP_VetoPendingClose
    {3, "a program is using it"},           // PNP_VetoWindowsApp
    {4, "a Windows service is using it"},   // PNP_VetoWindowsService
    {5, "a file on it is still open"},      // PNP_VetoOutstandingOpen
    {6, "another device depends on it"},    // PNP_VetoDevice
    {7, "its driver refused"},              // PNP_VetoDriver
    {9, "of insufficient power"},           // PNP_VetoInsufficientPower
    {12, "of missing rights"},              // PNP_VetoInsufficientRights
}};

}  // namespace

std::optional<std::string_view> vetoText(std::uint32_t vetoType) {
  for (const auto& [code, text] : kVetoTexts) {
    if (code == vetoType) return text;
  }
  return std::nullopt;
}

std::string ejectReason(ConfigRet code, std::uint32_t vetoType, std::string_view vetoName) {
  std::string reason;
  if (const auto text = vetoText(vetoType)) {
    reason = *text;
  } else {
    reason = fmt::format("CONFIGRET {}, veto {}", code, vetoType);
  }
  if (!vetoName.empty()) reason += fmt::format(" ({})", vetoName);
  return reason;
}

Result<void> ejectDevice(const Ctx& ctx, std::string_view instancePath, DeviceOps& ops, const WaitFn& wait) {
  // The lookup takes zero-terminated text, so a zero inside would cut the path short and could
  // name another device.
  if (instancePath.find('\0') != std::string_view::npos) {
    return base::fail(fmt::format("invalid argument: the device instance path {} contains a zero character",
                                  base::quote(instancePath)));
  }
  const std::u16string path = base::utf8ToUtf16(instancePath);

  DevInst device = 0;
  if (const ConfigRet cr = ops.locate(device, path); cr != kCrSuccess) {
    return base::fail(fmt::format("could not find device {} (CONFIGRET {})", instancePath, cr));
  }
  // The stick's own node may refuse while the node it hangs from (its USB
  // port's device) accepts, so that one is tried after it.
  std::vector<DevInst> candidates{device};
  // A failed parent lookup is no error: the device alone is then tried in every pass.
  if (DevInst up = 0; ops.parent(up, device) == kCrSuccess) candidates.push_back(up);

  Error last("Windows could not eject it");
  for (int pass = 0; pass < kEjectPasses; ++pass) {
    // The pause stands before a pass, not after it: five passes wait four times, and the last
    // refusal is returned at once.
    if (pass > 0) {
      const auto stopped = wait ? wait(ctx, kEjectPause) : ctx->sleepFor(kEjectPause);
      if (stopped) return base::fail(*stopped);
    }
    for (const DevInst node : candidates) {
      std::uint32_t vetoType = 0;
      std::u16string vetoName;
      const ConfigRet cr = ops.requestEject(node, vetoType, vetoName);
      // The return code alone does not prove an eject: a success code with a veto type set still
      // counts as a refusal.
      if (cr == kCrSuccess && vetoType == 0) return base::ok();
      last = Error("Windows could not eject it because " + ejectReason(cr, vetoType, base::utf16ToUtf8(vetoName)));
    }
  }
  return base::fail(std::move(last));
}

}  // namespace stick
