// The configuration manager's three eject operations, looked up in
// cfgmgr32.dll (from the system folder only) the first time they are used.
#include <windows.h>

#include <mutex>

#include "stick/eject.h"

namespace stick {

namespace {

// CR_CALL_NOT_IMPLEMENTED: what a missing library or entry point reports.
constexpr ConfigRet kCrCallNotImplemented = 0x34;
constexpr ULONG kVetoNameLength = 512;

using LocateFn = DWORD(WINAPI*)(DWORD* node, const wchar_t* id, ULONG flags);
using ParentFn = DWORD(WINAPI*)(DWORD* parent, DWORD node, ULONG flags);
using EjectFn = DWORD(WINAPI*)(DWORD node, int* vetoType, wchar_t* vetoName, ULONG nameLength, ULONG flags);

// Each operation calls load() and then tests its own pointer, since the library can be there while
// one entry point is not; the other operations still work then.
class Cfgmgr32 : public DeviceOps {
 public:
  ConfigRet locate(DevInst& node, const std::u16string& instancePath) override {
    load();
    if (!locate_) return kCrCallNotImplemented;
    DWORD out = 0;
    const ConfigRet cr = locate_(&out, reinterpret_cast<const wchar_t*>(instancePath.c_str()), 0);
    // Copied even when the call fails, so the return code decides whether node counts. Without the
    // entry point, node keeps its old value.
    node = out;
    return cr;
  }

  ConfigRet parent(DevInst& parentNode, DevInst node) override {
    load();
    if (!parent_) return kCrCallNotImplemented;
    DWORD out = 0;
    const ConfigRet cr = parent_(&out, node, 0);
    parentNode = out;
    return cr;
  }

  ConfigRet requestEject(DevInst node, std::uint32_t& vetoType, std::u16string& vetoName) override {
    load();
    // Both outputs are reset before the early return, so a caller that reuses its variables sees
    // no veto left from an earlier request.
    vetoType = 0;
    vetoName.clear();
    if (!eject_) return kCrCallNotImplemented;
    int type = 0;
    wchar_t name[kVetoNameLength] = {};
    const ConfigRet cr = eject_(node, &type, name, kVetoNameLength, 0);
    vetoType = static_cast<std::uint32_t>(type);
    // assign() reads up to the first null, so the last of the 512 elements is forced to be one; at
    // most 511 characters get through.
    name[kVetoNameLength - 1] = L'\0';
    vetoName.assign(reinterpret_cast<const char16_t*>(name));
    return cr;
  }

 private:
  // A failed load counts as done too: the lambda returns normally, the pointers stay null and no
  // later call tries again. The library is not unloaded, which keeps the pointers valid.
  void load() {
    std::call_once(once_, [this] {
      HMODULE dll = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!dll) return;
      locate_ = reinterpret_cast<LocateFn>(reinterpret_cast<void*>(GetProcAddress(dll, "CM_Locate_DevNodeW")));
      parent_ = reinterpret_cast<ParentFn>(reinterpret_cast<void*>(GetProcAddress(dll, "CM_Get_Parent")));
      eject_ = reinterpret_cast<EjectFn>(reinterpret_cast<void*>(GetProcAddress(dll, "CM_Request_Device_EjectW")));
    });
  }

  std::once_flag once_;
  LocateFn locate_ = nullptr;
  ParentFn parent_ = nullptr;
  EjectFn eject_ = nullptr;
};

}  // namespace

DeviceOps& systemDeviceOps() {
  static Cfgmgr32 ops;
  return ops;
}

}  // namespace stick
