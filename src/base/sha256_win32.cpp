/*
 * Hashes through BCrypt functions looked up at run time in one table that the hash objects share.
 * The constructor opens a provider and a hash, writes feed the hash and hexDigest finishes it,
 * after which the object takes no more data.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <vector>

#include "base/sha256.h"
#include "base/system_dll_win32.h"
#include "base/text.h"

namespace base {

namespace {

// bcrypt.dll is no KnownDLL: its functions come from System32 at run time.
struct BCrypt {
  template <class Fn>
  static Fn get(const char* name) {
    return systemFunction<Fn>(L"bcrypt.dll", name);
  }
  // Each pointer is null when its lookup fails, so complete() has to hold before the first call
  // through the table.
  decltype(&::BCryptOpenAlgorithmProvider) open = get<decltype(open)>("BCryptOpenAlgorithmProvider");
  decltype(&::BCryptCloseAlgorithmProvider) close = get<decltype(close)>("BCryptCloseAlgorithmProvider");
  decltype(&::BCryptCreateHash) create = get<decltype(create)>("BCryptCreateHash");
  decltype(&::BCryptHashData) hashData = get<decltype(hashData)>("BCryptHashData");
  decltype(&::BCryptFinishHash) finish = get<decltype(finish)>("BCryptFinishHash");
  decltype(&::BCryptDestroyHash) destroy = get<decltype(destroy)>("BCryptDestroyHash");
  bool complete() const { return open && close && create && hashData && finish && destroy; }
};

const BCrypt& bcrypt() {
  // Filled once, on first use; threads that arrive together wait for that one initialization.
  static const BCrypt b;
  return b;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    // The hash goes before the provider it was created from.
    if (hash) bcrypt().destroy(hash);
    if (alg) bcrypt().close(alg, 0);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  const BCrypt& b = bcrypt();
  // BCrypt reports failure as a negative NTSTATUS.
  if (!b.complete() || b.open(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
      b.create(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) < 0) {
    std::abort();
  }
}

Sha256::~Sha256() = default;

Result<void> Sha256::write(std::span<const std::uint8_t> buf) {
  // BCryptHashData takes a 32-bit length; the copy loop never hands more
  // than 1 MiB, but stay correct for any size.
  while (!buf.empty()) {
    // A buffer of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
    const ULONG n = buf.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(buf.size());
    if (bcrypt().hashData(impl_->hash, const_cast<PUCHAR>(buf.data()), n, 0) < 0) return fail("sha256: update failed");
    buf = buf.subspan(n);
  }
  return ok();
}

std::string Sha256::hexDigest() {
  unsigned char md[32];
  bcrypt().finish(impl_->hash, md, sizeof md, 0);
  return hexLower(md, sizeof md);
}

std::string sha256Hex(std::span<const std::uint8_t> data) {
  Sha256 h;
  (void)h.write(data);
  return h.hexDigest();
}

}  // namespace base
