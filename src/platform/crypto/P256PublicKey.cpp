#include "platform/crypto/P256PublicKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/crypto/CryptoError.h"

namespace kestrova {
namespace {

struct PublicKeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A key holding only the P-256 curve, made once; imports copy it and then set their point.
const EVP_PKEY* curveParameters() {
  static EVP_PKEY* const parameters = [] {
    std::unique_ptr<EVP_PKEY_CTX, PublicKeyContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    char groupName[] = "prime256v1";
    OSSL_PARAM fields[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEY_PARAMETERS, fields) != 1) {
      made = nullptr;
    }
    return made;
  }();
  if (parameters == nullptr) throw CryptoError::libraryFailure("P-256 setup");
  return parameters;
}

// The keys of the last few points imported, the least recently used one making room. The same keys
// (a paired phone's, the Mac's) come with every request and answer, between one-off ephemeral ones,
// and putting a point on the curve costs about as much as the signature check it serves. A key is
// immutable once made, so handing the same one out again is safe.
class RecentPublicKeys {
 public:
  std::optional<P256PublicKey> find(ByteView encodedPoint) {
    std::lock_guard guard(lock_);
    for (auto& entry : entries_) {
      if (entry.key && std::equal(entry.encoded.begin(), entry.encoded.end(), encodedPoint.begin(), encodedPoint.end())) {
        entry.lastUse = ++uses_;
        return entry.key;
      }
    }
    return std::nullopt;
  }

  void remember(ByteView encodedPoint, const P256PublicKey& key) {
    std::lock_guard guard(lock_);
    Entry& entry = *std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& left, const Entry& right) { return left.lastUse < right.lastUse; });
    entry.encoded.assign(encodedPoint.begin(), encodedPoint.end());
    entry.key = key;
    entry.lastUse = ++uses_;
  }

  static RecentPublicKeys& shared() {
    static RecentPublicKeys keys;
    return keys;
  }

 private:
  struct Entry {
    Bytes encoded;
    std::optional<P256PublicKey> key;
    std::uint64_t lastUse = 0;
  };
  std::mutex lock_;
  std::array<Entry, 8> entries_;
  std::uint64_t uses_ = 0;
};

}  // namespace

// The encoded point is cheap to read and uncompressed for every key except one imported from a
// compressed encoding; that one falls back to reading the coordinates.
Bytes P256PublicKey::rawPointOf(const evp_pkey_st* key) {
  std::uint8_t encoded[x963Size];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded, sizeof encoded, &length) ==
          1 &&
      length == x963Size && encoded[0] == 0x04) {
    return Bytes(encoded + 1, encoded + x963Size);
  }
  ERR_clear_error();
  Bytes raw(rawSize);
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool haveCoordinates = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                               EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
                               BN_bn2binpad(x, raw.data(), 32) == 32 && BN_bn2binpad(y, raw.data() + 32, 32) == 32;
  BN_free(x);
  BN_free(y);
  if (!haveCoordinates) throw CryptoError::libraryFailure("P-256 key export");
  return raw;
}

P256PublicKey P256PublicKey::fromEncodedPoint(ByteView encodedPoint) {
  if (auto known = RecentPublicKeys::shared().find(encodedPoint)) return *std::move(known);
  // Setting the point on a key that already holds the curve is several times cheaper than a full
  // parameter import, and decodes the same way: a point that is not on the curve is refused.
  EVP_PKEY* imported = EVP_PKEY_new();
  if (imported == nullptr || EVP_PKEY_copy_parameters(imported, curveParameters()) != 1) {
    EVP_PKEY_free(imported);
    throw CryptoError::libraryFailure("P-256 key import");
  }
  std::shared_ptr<evp_pkey_st> key(imported, EVP_PKEY_free);
  if (EVP_PKEY_set1_encoded_public_key(imported, encodedPoint.data(), encodedPoint.size()) != 1) {
    ERR_clear_error();
    throw CryptoError::invalidPublicKey();
  }

  // An uncompressed input is the point itself; a compressed one gets its Y from the library.
  Bytes raw = encodedPoint.size() == x963Size ? Bytes(encodedPoint.begin() + 1, encodedPoint.end())
                                              : rawPointOf(imported);
  P256PublicKey made(std::move(key), std::move(raw));
  RecentPublicKeys::shared().remember(encodedPoint, made);
  return made;
}

P256PublicKey P256PublicKey::fromRawRepresentation(ByteView bytes) {
  if (bytes.size() != rawSize) throw CryptoError::invalidPublicKey();
  Bytes encoded;
  encoded.reserve(x963Size);
  encoded.push_back(0x04);
  encoded.insert(encoded.end(), bytes.begin(), bytes.end());
  return fromEncodedPoint(encoded);
}

P256PublicKey P256PublicKey::fromX963Representation(ByteView bytes) {
  if (bytes.size() != x963Size || bytes[0] != 0x04) throw CryptoError::invalidPublicKey();
  return fromEncodedPoint(bytes);
}

P256PublicKey P256PublicKey::fromCompressedRepresentation(ByteView bytes) {
  if (bytes.size() != compressedSize || (bytes[0] != 0x02 && bytes[0] != 0x03)) throw CryptoError::invalidPublicKey();
  return fromEncodedPoint(bytes);
}

Bytes P256PublicKey::x963Representation() const {
  Bytes out;
  out.reserve(x963Size);
  out.push_back(0x04);
  out.insert(out.end(), raw_.begin(), raw_.end());
  return out;
}

Bytes P256PublicKey::compressedRepresentation() const {
  Bytes out;
  out.reserve(compressedSize);
  out.push_back((raw_.back() & 1) ? 0x03 : 0x02);
  out.insert(out.end(), raw_.begin(), raw_.begin() + 32);
  return out;
}

bool P256PublicKey::isValidSignature(ByteView derSignature, ByteView message) const {
  std::unique_ptr<EVP_MD_CTX, PublicKeyContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    throw CryptoError::libraryFailure("ECDSA verification");
  }
  // The library decodes the DER strictly (it re-encodes and compares), so a signature in any other
  // encoding does not verify. 1 means valid; 0 and negative values both mean "not this key's".
  const int verdict = EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(), message.data(),
                                       message.size());
  if (verdict != 1) ERR_clear_error();
  return verdict == 1;
}

}  // namespace kestrova
