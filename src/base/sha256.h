// SHA-256 as a copy-loop destination. OpenSSL's EVP interface on Linux
// (hardware accelerated), BCrypt on Windows.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"

namespace base {

class Sha256 : public Writer {
 public:
  Sha256();
  ~Sha256() override;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Result<void> write(std::span<const std::uint8_t> buf) override;
  // 64 lower-case hexadecimal characters. Ends the computation.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::span<const std::uint8_t> data);

}  // namespace base
