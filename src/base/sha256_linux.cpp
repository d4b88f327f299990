/*
 * Hashes through an OpenSSL digest context that the constructor sets up, each write feeds and
 * hexDigest finalizes; no write may follow the digest.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "base/sha256.h"
#include "base/text.h"

namespace base {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Only allocation failure can make these fail; nothing sensible can go on.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

Result<void> Sha256::write(std::span<const std::uint8_t> buf) {
  if (EVP_DigestUpdate(impl_->ctx, buf.data(), buf.size()) != 1) return fail("sha256: update failed");
  return ok();
}

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len comes back as 32 for SHA-256, hence 64 characters.
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return hexLower(md, len);
}

std::string sha256Hex(std::span<const std::uint8_t> data) {
  Sha256 h;
  (void)h.write(data);
  return h.hexDigest();
}

}  // namespace base
