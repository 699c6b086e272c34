/*
 * Computes SHA-512 through CNG in a fixed order: open the algorithm provider, create a hash
 * object, feed the data in pieces, then finish into a 64-byte string. Whatever was opened is
 * released on every path: the hash is destroyed before the provider is closed. The first failing
 * step's error is what is returned.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it builds on.
#include <bcrypt.h>

#include <algorithm>
#include <string>

#include "platform/sha512.h"

namespace pelto::platform {
namespace {

// Names the failing CNG step and shows its NTSTATUS as an unsigned decimal number.
Error failure(const char* step, NTSTATUS status) {
  return Error("sha512: " + std::string(step) + " failed with status " +
               std::to_string(static_cast<unsigned long>(status)));
}

}  // namespace

Result<std::string> sha512(std::string_view data) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA512_ALGORITHM, nullptr, 0);
  // Negative NTSTATUS values are failures; nothing is open yet, so returning here releases
  // nothing.
  if (status < 0) return failure("BCryptOpenAlgorithmProvider", status);
  std::string digest(64, '\0');
  BCRYPT_HASH_HANDLE hash = nullptr;
  status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  Error err;
  if (status < 0) {
    err = failure("BCryptCreateHash", status);
  } else {
    // BCryptHashData takes at most a ULONG per call.
    constexpr std::size_t kPiece = 1u << 30;
    // Stops at the first failing piece; 3 GiB goes in as three 1 GiB pieces, and empty data feeds
    // no piece but is still finished into the digest of nothing.
    for (std::size_t at = 0; at < data.size() && !err; at += kPiece) {
      std::size_t n = std::min(kPiece, data.size() - at);
      status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at)),
                              static_cast<ULONG>(n), 0);
      if (status < 0) err = failure("BCryptHashData", status);
    }
    if (!err) {
      status = BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()),
                                static_cast<ULONG>(digest.size()), 0);
      if (status < 0) err = failure("BCryptFinishHash", status);
    }
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (err) return err;
  return digest;
}

}  // namespace pelto::platform
