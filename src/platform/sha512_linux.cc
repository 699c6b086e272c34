/*
 * Computes SHA-512 with libcrypto's one-shot EVP_Digest; a failing call or a digest size other
 * than 64 becomes an error.
 */
#include <openssl/evp.h>

#include "platform/sha512.h"

namespace pelto::platform {

Result<std::string> sha512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha512(), nullptr) != 1 ||
      size != 64) {
    return Error("sha512: libcrypto could not compute the digest");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace pelto::platform
