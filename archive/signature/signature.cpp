/*
 * Makes and checks RSA signatures over SHA-1 digests, where a signature is a four-byte mark and a
 * block as long as the key, placed after the signed bytes. To check an archive, its bytes, an
 * optional text and then the block behind its end are fed to a SignatureHasher, which keeps the
 * last bytes out of the digest until Verify compares them. Signing hashes the archive in the same
 * way, builds the expected block and transforms it with the private exponent. The default key is
 * shared by all threads under g_keyMutex, while archive reads run under the archive's lock.
 */
#include "archive/signature/signature.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_handles.h"
#include "archive/bigint/big_int.h"
#include "archive/format/archive_tables.h"

namespace Corvalen::Kovex {
namespace {

constexpr uint8_t kMagic[4] = {'N', 'G', 'I', 'S'};
constexpr uint32_t kDigestSize = Hash::kSHA1DigestSize;
constexpr uint8_t kFiller = 0xBB;
constexpr uint8_t kFinal = 0x0B;
constexpr uint32_t kReadPiece = 65536;

// Guards both vectors together, so that a reader never pairs the modulus of one key with the
// exponent of another.
std::mutex g_keyMutex;
std::vector<uint8_t> g_keyModulus(kBuiltInSignatureModulus,
                                  kBuiltInSignatureModulus + kBuiltInSignatureKeySize);
std::vector<uint8_t> g_keyExponent(kBuiltInSignatureExponent,
                                   kBuiltInSignatureExponent + kBuiltInSignatureExponentSize);

// s^e mod n of the K bytes at `block`, compared with `expected`.
bool Checks(const uint8_t* block, const std::vector<uint8_t>& expected, const uint8_t* modulus,
            size_t modulusLength, const uint8_t* exponent, size_t exponentLength) {
    // A copy, because RsaTransform works in place and the caller's signature bytes are const.
    std::vector<uint8_t> value(block, block + expected.size());
    BigIntKeyPair pair;
    LoadKeyPair(pair, modulus, modulusLength, exponent, exponentLength);
    return RsaTransform(pair, value.data(), value.size()) && value == expected;
}

// The archive's bytes from its start to its end through `feed`, in pieces of kReadPiece; false
// at the first read that fails or comes short.
template <typename Feed>
bool FeedArchive(ArchiveContext* context, Feed feed) {
    const uint64_t size = context->header.archiveSize;
    std::vector<uint8_t> piece(kReadPiece);
    for (uint64_t at = 0; at < size;) {
        // The last piece is cut to what is left: 150000 bytes are read as 65536, 65536 and 18928.
        // An archive size of 0 reads nothing and counts as success.
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, size - at));
        uint32_t got = 0;
        if (!ReadFileAt(context->stream, piece.data(), static_cast<int64_t>(at), want, &got) ||
            got != want)
            return false;
        feed(piece.data(), got);
        at += got;
    }
    return true;
}

// The failure of the built-in-key checks.
bool RefuseCrypto(int32_t* result) {
    // Replaces the kSignatureInvalid that ZFileAuthenticateArchiveEx may have stored: callers of
    // these checks see either a strong valid result or "not checked".
    if (result != nullptr)
        *result = kSignatureNotChecked;
    ZFileSetLastError(ZFILE_ERROR_NOT_AUTHENTICATED);
    PushArchiveError(ZFILE_ERROR_NOT_AUTHENTICATED, "%s",
                     "ZFileAuthenticateArchiveCrypto - ZFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

}  // namespace

// The held-back window is the mark plus one key length, 260 bytes for a 256-byte key.
SignatureHasher::SignatureHasher(uint32_t keyLength, uint32_t exponentLength)
    : keyLength_(keyLength), exponentLength_(exponentLength), holdBack_(keyLength + 4) {
    held_.reserve(holdBack_);
    Hash::SHA1Init(&context_);
}

// SHA1Update is given a 32-bit length, so longer input goes through in pieces of at most 1 GiB.
void SignatureHasher::Hash(const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const auto piece = static_cast<uint32_t>(std::min<size_t>(length, 0x40000000));
        Hash::SHA1Update(&context_, bytes, piece);
        bytes += piece;
        length -= piece;
    }
}

// Keeps one rule between calls: held_ has the last holdBack_ bytes seen so far, or all of them
// while there are fewer, and everything before them has been hashed in order. How the input is
// split into calls therefore does not change the digest.
void SignatureHasher::Update(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The new bytes fill the window alone. The held ones are older, so they must be hashed first,
    // then all but the last holdBack_ of the new ones.
    if (length >= holdBack_) {
        Hash(held_.data(), held_.size());
        Hash(bytes, length - holdBack_);
        held_.assign(bytes + length - holdBack_, bytes + length);
        return;
    }
    if (held_.size() + length > holdBack_) {
        // Only the overflow leaves the window. With a window of 260, 250 bytes held and 20 new
        // ones, the 10 oldest are hashed and 260 remain. As length is below holdBack_ here, out is
        // always less than what is held.
        const size_t out = held_.size() + length - holdBack_;
        Hash(held_.data(), out);
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(out));
    }
    held_.insert(held_.end(), bytes, bytes + length);
}

// Ends the stream: SHA1Final closes the digest, so a hasher serves for one Verify after the last
// Update.
bool SignatureHasher::Verify(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                             size_t exponentLength) {
    // A window that is not full means the input was shorter than a signature. The mark is checked
    // first, which spares the RSA work for unsigned data.
    if (held_.size() != holdBack_ || std::memcmp(held_.data(), kMagic, sizeof kMagic) != 0)
        return false;
    uint8_t digest[kDigestSize];
    Hash::SHA1Final(&context_, digest);
    const std::vector<uint8_t> expected = ExpectedSignatureBlock(digest, keyLength_);
    // Checks takes as many signature bytes as the expected block has, so the modulus must have the
    // length the window was sized for.
    if (expected.empty() || modulusLength != keyLength_)
        return false;
    return Checks(held_.data() + sizeof kMagic, expected, modulus, modulusLength, exponent,
                  exponentLength);
}

// The digest comes first, filler follows and one final byte ends the block. For a 256-byte key
// that is 20 + 235 + 1 bytes; 21 is the shortest key that fits and leaves no filler. Shorter keys
// give an empty vector, which the callers treat as failure.
std::vector<uint8_t> ExpectedSignatureBlock(const uint8_t* digest, uint32_t keyLength) {
    if (keyLength < kDigestSize + 1)
        return {};
    std::vector<uint8_t> block(keyLength, kFiller);
    std::memcpy(block.data(), digest, kDigestSize);
    block[keyLength - 1] = kFinal;
    return block;
}

// The signature must be the last modulusLength + 4 bytes of the data; what stands before it is
// what was signed.
bool VerifyBufferSignature(const void* data, size_t length, const uint8_t* modulus,
                           size_t modulusLength, const uint8_t* exponent, size_t exponentLength) {
    SignatureHasher hasher(static_cast<uint32_t>(modulusLength),
                           static_cast<uint32_t>(exponentLength));
    hasher.Update(data, length);
    return hasher.Verify(modulus, modulusLength, exponent, exponentLength);
}

bool MakeStrongSignature(const uint8_t* digest, const uint8_t* modulus, uint32_t keyLength,
                         const uint8_t* privateExponent, size_t privateLength,
                         const uint8_t* publicExponent, size_t publicLength,
                         std::vector<uint8_t>* out) {
    const std::vector<uint8_t> expected = ExpectedSignatureBlock(digest, keyLength);
    if (expected.empty())
        return false;
    out->assign(kMagic, kMagic + sizeof kMagic);
    // The plain block is placed behind the mark and then transformed where it stands, so `out`
    // holds a usable signature only when the function returns true.
    out->insert(out->end(), expected.begin(), expected.end());
    BigIntKeyPair signing;
    LoadKeyPair(signing, modulus, keyLength, privateExponent, privateLength);
    if (!RsaTransform(signing, out->data() + sizeof kMagic, keyLength))
        return false;
    // Undoes the signature with the public exponent, so a private and a public exponent that do
    // not belong together are noticed here and not by a later reader.
    return Checks(out->data() + sizeof kMagic, expected, modulus, keyLength, publicExponent,
                  publicLength);
}

bool ComputeArchiveSignatureDigest(HZARCHIVE archive, const char* extraText, uint8_t* digest,
                                   int64_t* endInFile) {
    ArchiveLock lock(archive);
    ArchiveContext* context = lock.context();
    if (context == nullptr || context->stream == nullptr)
        return false;
    Hash::SHA1Context sha;
    Hash::SHA1Init(&sha);
    const uint64_t size = context->header.archiveSize;
    if (!FeedArchive(context, [&sha](const uint8_t* bytes, uint32_t length) {
            Hash::SHA1Update(&sha, bytes, length);
        }))
        return false;
    Hash::SHA1UpdateString(&sha, extraText);
    Hash::SHA1Final(&sha, digest);
    // archiveSize counts from the archive's start. When the stream begins inside a larger file its
    // base offset is added, so the result is a position in that file.
    const System_Kovex::IOFileRecord* own = System_Kovex::RecordOf(context->stream);
    *endInFile = (own != nullptr ? own->baseOffset : 0) + static_cast<int64_t>(size);
    return true;
}

bool ZFileSetSignatureKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                          size_t exponentLength) {
    std::lock_guard<std::mutex> guard(g_keyMutex);
    // One missing part is enough to bring back the built-in modulus and exponent, and this counts
    // as success.
    if (modulus == nullptr || modulusLength == 0 || exponent == nullptr || exponentLength == 0) {
        g_keyModulus.assign(kBuiltInSignatureModulus,
                            kBuiltInSignatureModulus + kBuiltInSignatureKeySize);
        g_keyExponent.assign(kBuiltInSignatureExponent,
                             kBuiltInSignatureExponent + kBuiltInSignatureExponentSize);
        return true;
    }
    // A block needs 20 digest bytes and the final byte. A shorter key is refused before anything
    // is assigned, so the key in use stays.
    if (modulusLength < kDigestSize + 1)
        return false;
    g_keyModulus.assign(modulus, modulus + modulusLength);
    g_keyExponent.assign(exponent, exponent + exponentLength);
    return true;
}

void ZFileGetSignatureKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent) {
    std::lock_guard<std::mutex> guard(g_keyMutex);
    *modulus = g_keyModulus;
    *exponent = g_keyExponent;
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;

bool ZFileAuthenticateArchiveEx(HZARCHIVE archive, int32_t* result, const uint8_t* modulus,
                                size_t modulusLength, const uint8_t* exponent,
                                size_t exponentLength, const char* extraText) {
    // Set before the first early return, so a handle that does not resolve or a signature that
    // cannot be read in full reports "not checked", not "invalid".
    if (result != nullptr)
        *result = kSignatureNotChecked;
    std::vector<uint8_t> keyModulus;
    std::vector<uint8_t> keyExponent;
    // The default key is copied under its own mutex, which is released again before the archive
    // lock is taken; the two are not held together.
    if ((modulus == nullptr || modulusLength == 0) && (exponent == nullptr || exponentLength == 0))
        ZFileGetSignatureKey(&keyModulus, &keyExponent);
    else {
        keyModulus.assign(modulus, modulus + modulusLength);
        if (exponent != nullptr)
            keyExponent.assign(exponent, exponent + exponentLength);
    }

    ArchiveLock lock(archive);
    ArchiveContext* context = lock.context();
    if (context == nullptr || context->stream == nullptr || context->closeHook != nullptr)
        return false;
    const auto keyLength = static_cast<uint32_t>(keyModulus.size());
    SignatureHasher hasher(keyLength, static_cast<uint32_t>(keyExponent.size()));

    const uint64_t size = context->header.archiveSize;
    // A read that fails ends the feed: the check goes on with what was hashed, and fails.
    FeedArchive(context,
                [&hasher](const uint8_t* bytes, uint32_t length) { hasher.Update(bytes, length); });
    // Hashed between the archive's bytes and the signature, so the signature covers this text
    // although it is passed in and not read from the archive.
    if (extraText != nullptr)
        hasher.Update(extraText, std::strlen(extraText));
    std::vector<uint8_t> block(hasher.HoldBackLength());
    uint32_t got = 0;
    // The signature is looked for directly behind the archive's own size. A file that ends before
    // mark and block are complete fails here without an error being set.
    if (!ReadFileAt(context->stream, block.data(), static_cast<int64_t>(size),
                    static_cast<uint32_t>(block.size()), &got) ||
        got != block.size())
        return false;
    // The block is exactly as long as the window, so this call pushes everything older into the
    // digest and leaves just the signature held for Verify.
    hasher.Update(block.data(), block.size());
    if (hasher.Verify(keyModulus.data(), keyModulus.size(), keyExponent.data(),
                      keyExponent.size())) {
        if (result != nullptr)
            *result = kSignatureStrongValid;
        return true;
    }
    if (result != nullptr)
        *result = kSignatureInvalid;
    ZFileSetLastError(ZFILE_ERROR_NOT_AUTHENTICATED);
    PushArchiveError(ZFILE_ERROR_NOT_AUTHENTICATED, "%s",
                     "ZFileAuthenticateArchiveEx - ZFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

bool ZFileAuthenticateArchiveCrypto(HZARCHIVE archive, int32_t* result) {
    // The null key parts select the key last given to ZFileSetSignatureKey, or the built-in one,
    // and the empty text adds nothing to the digest.
    if (ZFileAuthenticateArchiveEx(archive, result, nullptr, 0, nullptr, 0, "")) {
        if (result != nullptr)
            *result = kSignatureStrongValid;
        return true;
    }
    return RefuseCrypto(result);
}

// Refuses without looking at the handle, with the same result and error as a failed check.
bool ZFileAuthenticateArchiveUnsupported(HZARCHIVE, int32_t* result) {
    return RefuseCrypto(result);
}
