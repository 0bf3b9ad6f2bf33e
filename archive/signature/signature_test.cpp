// Strong signatures: the hasher's hold-back, signing and checking a buffer, and archives signed
// with the test key: valid, unsigned, a foreign block, one flipped byte anywhere, an extra text,
// and the key setting.
#include "archive/signature/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_handles.h"
#include "archive/format/table_test_support.h"
#include "archive/signature/archive_key_record.h"
#include "archive/signature/test_key.h"
#include "core/hash/sha1.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::kTestKeyModulus;
using testing::kTestKeyPrivateExponent;
using testing::kTestKeyPublicExponent;

// Returns the 260-byte block for `data`: the four tag bytes, then the 256-byte number made from
// the SHA-1 of `data` with the private exponent. The public exponent goes in as well because
// MakeStrongSignature checks its own result with it. A failed expectation does not stop the
// caller, which still gets whatever block was produced.
std::string Sign(const std::string& data) {
    uint8_t digest[20];
    Hash::SHA1Buffer(digest, data.data(), static_cast<int32_t>(data.size()));
    std::vector<uint8_t> block;
    EXPECT_TRUE(MakeStrongSignature(digest, kTestKeyModulus, 256, kTestKeyPrivateExponent, 256,
                                    kTestKeyPublicExponent, 4, &block));
    return std::string(block.begin(), block.end());
}

// Treats the last 260 bytes of `data` as the block and everything before them as the signed
// content, so callers append the output of Sign directly, with nothing in between.
bool VerifyWithTestKey(const std::string& data) {
    return VerifyBufferSignature(data.data(), data.size(), kTestKeyModulus, 256,
                                 kTestKeyPublicExponent, 4);
}

// With a 256-byte key the hasher keeps back 256 + 4 = 260 bytes, so 300 bytes of input leave
// exactly 40 hashed, however the input is cut up.
TEST(SignatureHasherTest, PiecesHoldBackTheSameTailAsOneFeed) {
    std::string data(300, '\0');
    // Values run 0 to 255 and then start again, so neighbouring bytes differ and a tail that is
    // off by one position cannot compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i);
    SignatureHasher whole(256, 4);
    whole.Update(data.data(), data.size());
    SignatureHasher pieces(256, 4);
    pieces.Update(data.data(), 1);
    // 1 + 259 fills the hold-back to exactly 260 bytes with nothing hashed yet. The next 40 bytes
    // must then push out the oldest 40, not be hashed themselves.
    pieces.Update(data.data() + 1, 259);
    pieces.Update(data.data() + 260, 40);
    EXPECT_EQ(whole.HoldBackLength(), 260u);
    EXPECT_EQ(pieces.held(), whole.held());
    EXPECT_EQ(pieces.hashedBytes(), 40u);
    EXPECT_EQ(whole.hashedBytes(), 40u);
    EXPECT_EQ(std::string(pieces.held().begin(), pieces.held().end()), data.substr(40));
}

TEST(BufferSignatureTest, ASignedBufferVerifiesAndEveryFlippedByteFails) {
    const std::string data = "setup archive bytes " + std::string(1000, 'x');
    const std::string signedData = data + Sign(data);
    EXPECT_TRUE(VerifyWithTestKey(signedData));
    // The data is 20 + 1000 = 1020 bytes and the whole is 1280. The offsets hit the first, middle
    // and last data byte (0, 510, 1019), the first and last tag byte (1020, 1023), and the start,
    // inside and end of the number (1024, 1120, 1279).
    for (size_t at : {size_t{0}, data.size() / 2, data.size() - 1, data.size(), data.size() + 3,
                      data.size() + 4, data.size() + 100, signedData.size() - 1}) {
        SCOPED_TRACE(at);
        std::string flipped = signedData;
        flipped[at] ^= 0x01;
        EXPECT_FALSE(VerifyWithTestKey(flipped));
    }
    // 259 bytes are one short of a block, so there is nothing complete to check and the call has
    // to fail.
    EXPECT_FALSE(VerifyWithTestKey(signedData.substr(signedData.size() - 259)));
    // The built-in key does not take the test key's signatures.
    EXPECT_FALSE(VerifyBufferSignature(signedData.data(), signedData.size(),
                                       kBuiltInSignatureModulus, 256, kBuiltInSignatureExponent,
                                       4));
    // Keys too short for the digest block fail.
    std::vector<uint8_t> block;
    // The digest takes 20 bytes and the final byte one more, so 21 is the shortest usable key; 20
    // tests the length just below it.
    uint8_t digest[20] = {};
    EXPECT_FALSE(MakeStrongSignature(digest, kTestKeyModulus, 20, kTestKeyPrivateExponent, 20,
                                     kTestKeyPublicExponent, 4, &block));
}

class ArchiveSignatureTest : public testing::TablesTest {
protected:
    // The key setting outlives a single test, so it goes back to the built-in key here. This also
    // happens when an ASSERT ends a test early, which would skip a reset in the test body.
    void TearDown() override {
        ZFileSetSignatureKey(nullptr, 0, nullptr, 0);
        TablesTest::TearDown();
    }

    // Every call sets up the same content. SignedArchive depends on that: it builds twice, and the
    // signature from the first build must fit the bytes of the second.
    static ArchiveBuilder Builder() {
        ArchiveBuilder builder;
        builder.SetVersion(1)
            .SetUserData("user data")
            .AddFile("a.txt", "alpha")
            .AddFile("b.bin", std::string(3000, 'b'));
        return builder;
    }

    // The archive, signed with the test key over its bytes and `text`.
    static testing::BuiltArchive SignedArchive(const std::string& text = "") {
        // The block can only be made once the archive's bytes are known, hence a first build
        // without it. The covered range starts at the archive header, not at the start of the host
        // file, and runs for the archive size. The trailer of the second build lies behind that
        // range, so adding it does not alter what was signed.
        const testing::BuiltArchive plain = Builder().Build();
        const std::string covered =
            plain.bytes.substr(static_cast<size_t>(plain.headerOffset), plain.archiveSize) + text;
        const std::string block = Sign(covered);
        return Builder().SetTrailer(block.substr(0, 4) + block.substr(4)).Build();
    }

    // Opens, checks and closes in one go and returns the result code. The code starts at -1, which
    // is none of the defined results, so a check that never writes it shows up in the caller's
    // comparison.
    int32_t Check(const std::string& bytes, const char* text = nullptr, bool* answer = nullptr) {
        const HZARCHIVE archive = Open(bytes);
        EXPECT_NE(archive, 0u);
        int32_t code = -1;
        const bool ok = ZFileAuthenticateArchiveEx(archive, &code, kTestKeyModulus, 256,
                                                   kTestKeyPublicExponent, 4, text);
        if (answer != nullptr)
            *answer = ok;
        ZFileCloseArchive(archive);
        return code;
    }
};

TEST_F(ArchiveSignatureTest, SignedArchivesVerifyAndAnyChangeFails) {
    const testing::BuiltArchive built = SignedArchive();
    bool answer = false;
    EXPECT_EQ(Check(built.bytes, nullptr, &answer), kSignatureStrongValid);
    EXPECT_TRUE(answer);

    // One flipped byte anywhere from the archive's start to the block's end.
    const size_t start = static_cast<size_t>(built.headerOffset);
    const size_t end = built.bytes.size();
    // Samples the range instead of trying every byte. The + 1 keeps the step above zero and limits
    // the loop to at most 37 offsets.
    for (size_t at = start; at < end; at += (end - start) / 37 + 1) {
        SCOPED_TRACE(at);
        std::string flipped = built.bytes;
        flipped[at] ^= 0x10;
        const HZARCHIVE archive = Open(flipped);
        if (archive == 0)
            continue;  // a flip that breaks the header or tables is refused earlier
        int32_t code = -1;
        // Without this, the message left by an earlier round would satisfy the search below even
        // if this round reported nothing.
        testing::ClearErrors();
        EXPECT_FALSE(ZFileAuthenticateArchiveEx(archive, &code, kTestKeyModulus, 256,
                                                kTestKeyPublicExponent, 4, nullptr));
        EXPECT_EQ(code, kSignatureInvalid);
        EXPECT_TRUE(
            testing::ChainHasMessage("ZFileAuthenticateArchiveEx - ZFILE_ERROR_NOT_AUTHENTICATED"));
        ZFileCloseArchive(archive);
    }
    // The user data before the archive is not covered.
    std::string before = built.bytes;
    // Byte 3 belongs to the user-data header at the start of the host file, while the archive
    // header sits at 512. Check also expects the archive to open despite the change.
    before[3] ^= 0x10;
    EXPECT_EQ(Check(before), kSignatureStrongValid);
}

TEST_F(ArchiveSignatureTest, UnsignedForeignAndTextMismatchedBlocks) {
    testing::ClearErrors();
    // Having no block is a result of its own: the code is 0 and no authentication error is raised,
    // which is why the error list is cleared first.
    EXPECT_EQ(Check(Builder().Build().bytes), kSignatureNotChecked);
    EXPECT_FALSE(
        testing::ChainHasMessage("ZFileAuthenticateArchiveEx - ZFILE_ERROR_NOT_AUTHENTICATED"));

    // 260 bytes are as long as a real block but lack the tag. They count as a block that fails,
    // not as an unsigned archive.
    EXPECT_EQ(Check(Builder().SetTrailer(std::string(260, 'z')).Build().bytes), kSignatureInvalid);
    EXPECT_EQ(testing::NewestCode(), ZFILE_ERROR_NOT_AUTHENTICATED);

    // The extra text is part of what is signed.
    EXPECT_EQ(Check(SignedArchive().bytes, "text"), kSignatureInvalid);
    EXPECT_EQ(Check(SignedArchive("text").bytes, "text"), kSignatureStrongValid);
    // A signature made with a text does not verify without it: the digest then ends at the
    // archive's last byte and differs from the signed one.
    EXPECT_EQ(Check(SignedArchive("text").bytes), kSignatureInvalid);
}

TEST_F(ArchiveSignatureTest, TheKeySettingDecidesWhatTheBuiltInCheckTrusts) {
    const HZARCHIVE archive = Open(SignedArchive().bytes);
    ASSERT_NE(archive, 0u);
    int32_t code = -1;
    // The built-in key's private half did not sign it.
    EXPECT_FALSE(ZFileAuthenticateArchiveCrypto(archive, &code));
    EXPECT_EQ(code, kSignatureNotChecked);
    EXPECT_TRUE(
        testing::ChainHasMessage("ZFileAuthenticateArchiveCrypto - ZFILE_ERROR_NOT_AUTHENTICATED"));
    // A refused modulus must leave the setting as it was, so the call returns false before the
    // valid key is set.
    EXPECT_FALSE(ZFileSetSignatureKey(kTestKeyModulus, 20, kTestKeyPublicExponent, 4));
    ASSERT_TRUE(ZFileSetSignatureKey(kTestKeyModulus, 256, kTestKeyPublicExponent, 4));
    EXPECT_TRUE(ZFileAuthenticateArchiveCrypto(archive, &code));
    EXPECT_EQ(code, kSignatureStrongValid);
    // `code` still holds 5 from the check before, so finding 0 afterwards shows that this entry
    // writes the result itself.
    EXPECT_FALSE(ZFileAuthenticateArchiveUnsupported(archive, &code));
    EXPECT_EQ(code, kSignatureNotChecked);
    ZFileSetSignatureKey(nullptr, 0, nullptr, 0);
    // The archive has stayed open throughout, so the changed answer shows that the setting is read
    // at each check and not kept from the time of opening.
    EXPECT_FALSE(ZFileAuthenticateArchiveCrypto(archive, &code));
    ZFileCloseArchive(archive);
}

TEST_F(ArchiveSignatureTest, TheKeyRecordKeepsCopiesAndIsWipedWithTheArchive) {
    const HZARCHIVE archive = Open(Builder().Build().bytes);
    ASSERT_NE(archive, 0u);
    EXPECT_FALSE(ZFileSetArchiveKeyRecord(0, nullptr, 0, nullptr, 0, nullptr, 0, "x"));
    const std::string big(300, 'k');
    ASSERT_TRUE(ZFileSetArchiveKeyRecord(archive, reinterpret_cast<const uint8_t*>("ab"), 2,
                                         reinterpret_cast<const uint8_t*>(big.data()), big.size(),
                                         nullptr, 0, "release"));
    // The pointer is borrowed and has to be given back with ReleaseArchivePtr before the archive
    // is closed. `record` points into the same context, so it must not be used after that either.
    ArchiveContext* context = GetArchivePtr(archive, true);
    ASSERT_NE(context, nullptr);
    auto* record = dynamic_cast<ArchiveKeyRecord*>(context->authentication.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record->first.data()), record->first.size()),
              "ab");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record->second.data()), record->second.size()),
              big);
    EXPECT_EQ(record->third.size(), 0u);
    EXPECT_EQ(record->name, "release");
    record->Wipe();
    // Wipe overwrites the bytes but keeps the length: 300 zeros remain, not an empty buffer.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record->second.data()), record->second.size()),
              std::string(300, '\0'));
    ReleaseArchivePtr(context);
    ZFileCloseArchive(archive);
}

}  // namespace
}  // namespace Corvalen::Kovex
