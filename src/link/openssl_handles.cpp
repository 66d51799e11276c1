/*
 * Fetches SHA-256, HMAC, HKDF and the P-256 group once each into function-local statics. C++
 * initializes these thread-safely on the first call, and the owning handles free them at process
 * exit.
 */
#include "link/openssl_handles.h"

#include <openssl/obj_mac.h>

namespace kavren::ossl {

const EVP_MD* sha256() {
  static const Md md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  return md.get();
}

EVP_MAC* hmac() {
  static const Mac mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  return mac.get();
}

EVP_KDF* hkdf() {
  static const Kdf kdf{EVP_KDF_fetch(nullptr, "HKDF", nullptr)};
  return kdf.get();
}

const EC_GROUP* p256() {
  static const EcGroup group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)};
  return group.get();
}

}  // namespace kavren::ossl
