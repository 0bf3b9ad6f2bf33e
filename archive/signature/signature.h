// Strong archive signatures. A signed archive is followed, right after its end (archive start +
// the header's archive size), by a block {"NGIS", s} where s is a K-byte little-endian number
// (K the key's modulus length, 256 for a 2048-bit key) with s^e mod n equal to the expected
// block: the SHA-1 of the archive's bytes (and of an optional extra text) in bytes 0-19, a
// filler byte in bytes 20 to K - 2 and a final byte in K - 1. Keys of fewer than 21 bytes cannot
// hold that block and fail every check.
//
// The program holds only a public key: the strong-signature key setting, whose default is the
// built-in key (ZFileSetSignatureKey changes it, e.g. for a test key or a new release key).
// Archives are signed with the private half by the signing tool (tools/zqv_sign), which reads it
// from a key file.
//
// Result codes through the optional out parameter: 0 not checked (no archive, no stream, a
// close hook installed, or no block after the archive), 1 a block that does not verify, 5 valid.
//
// Threads: the archive functions hold the archive's lock for their whole run; the setting is
// guarded by a mutex of its own; a hasher belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/open/archive_context.h"
#include "core/hash/sha1.h"

namespace Corvalen::Kovex {

inline constexpr uint32_t kBuiltInSignatureKeySize = 256;
inline constexpr uint32_t kBuiltInSignatureExponentSize = 4;
extern const uint8_t kBuiltInSignatureModulus[kBuiltInSignatureKeySize];
extern const uint8_t kBuiltInSignatureExponent[kBuiltInSignatureExponentSize];

inline constexpr int32_t kSignatureNotChecked = 0;
inline constexpr int32_t kSignatureInvalid = 1;
inline constexpr int32_t kSignatureStrongValid = 5;

// SHA-1 over a stream whose last K + 4 bytes (the signature block) are held back, so that the
// stream can be fed without knowing where the block starts.
class SignatureHasher {
public:
    SignatureHasher(uint32_t keyLength, uint32_t exponentLength);

    void Update(const void* bytes, size_t length);
    uint32_t HoldBackLength() const { return holdBack_; }
    uint32_t ExponentLength() const { return exponentLength_; }
    // Whether the held-back bytes are a block {"NGIS", s} with s^e mod n the expected block of
    // what was hashed. The hasher is spent afterwards.
    bool Verify(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                size_t exponentLength);

    // For tests: the held-back bytes and the bytes hashed so far.
    const std::vector<uint8_t>& held() const { return held_; }
    uint64_t hashedBytes() const { return context_.bit_count / 8; }

private:
    void Hash(const uint8_t* bytes, size_t length);

    uint32_t keyLength_;
    uint32_t exponentLength_;
    uint32_t holdBack_;
    std::vector<uint8_t> held_;
    Hash::SHA1Context context_;
};

// The expected block of `keyLength` bytes for a 20-byte digest (empty for keys under 21 bytes).
std::vector<uint8_t> ExpectedSignatureBlock(const uint8_t* digest, uint32_t keyLength);

// `data` ends with a signature block over everything before it.
bool VerifyBufferSignature(const void* data, size_t length, const uint8_t* modulus,
                           size_t modulusLength, const uint8_t* exponent, size_t exponentLength);

// The block {"NGIS", s} for `digest` into `out` (K + 4 bytes), s made with the private exponent;
// true when s checks out with the public exponent. `out` keeps the block either way.
bool MakeStrongSignature(const uint8_t* digest, const uint8_t* modulus, uint32_t keyLength,
                         const uint8_t* privateExponent, size_t privateLength,
                         const uint8_t* publicExponent, size_t publicLength,
                         std::vector<uint8_t>* out);

// The SHA-1 a signature of the archive covers (its bytes from start to end, then `extraText`,
// may be null) and the host-file offset of its end, where the signature block goes. False when
// the archive cannot be resolved or read.
bool ComputeArchiveSignatureDigest(HZARCHIVE archive, const char* extraText, uint8_t* digest,
                                   int64_t* endInFile);

// The strong-signature key setting: a copy of the given public key (little-endian); null or
// empty parts restore the built-in key. False (unchanged) for a modulus under 21 bytes.
bool ZFileSetSignatureKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                          size_t exponentLength);
// The current setting.
void ZFileGetSignatureKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent);

}  // namespace Corvalen::Kovex

// Checks the archive's strong signature with the given key; with neither modulus nor exponent
// given, with the key setting. `extraText` (may be null) is hashed after the archive's bytes.
bool ZFileAuthenticateArchiveEx(HZARCHIVE archive, int32_t* result, const uint8_t* modulus,
                                size_t modulusLength, const uint8_t* exponent,
                                size_t exponentLength, const char* extraText);
// The key setting and no extra text.
bool ZFileAuthenticateArchiveCrypto(HZARCHIVE archive, int32_t* result);
// Checks nothing and fails: the entry of signature kinds this program does not support.
bool ZFileAuthenticateArchiveUnsupported(HZARCHIVE archive, int32_t* result);
