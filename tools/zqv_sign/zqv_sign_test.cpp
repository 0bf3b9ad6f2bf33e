// zqv_sign against archives built for the test and the test key: a signed archive verifies and
// one flipped byte fails; signing again replaces the block; foreign bytes after the end, a key
// whose halves do not match and bad arguments leave the archive as it was.
#include "tools/zqv_sign/zqv_sign.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "archive/api/archive_handles.h"
#include "archive/builder/archive_builder.h"
#include "archive/open/archive_open.h"
#include "archive/signature/signature.h"
#include "archive/signature/test_key.h"
#include "core/hash/tables.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace {

using Corvalen::Kovex::testing::ArchiveBuilder;
using Corvalen::Kovex::testing::kTestKeyModulus;
using Corvalen::Kovex::testing::kTestKeyPrivateExponent;
using Corvalen::Kovex::testing::kTestKeyPublicExponent;

// HexDigits gets a buffer one char longer than the two digits per byte, and the last char is
// dropped afterwards, so 4 bytes give exactly 8 characters.
std::string Hex(const uint8_t* bytes, size_t length) {
    std::string text(2 * length + 1, '\0');
    Corvalen::Hash::HexDigits(bytes, length, text.data());
    text.pop_back();
    return text;
}

// Each test starts from a working key file and an unsigned archive on disk, with built_ keeping
// the unsigned bytes for comparison. Sign and Verify both work on archivePath_, so the file's
// content depends on which ran last.
class ZqvSignTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        keyPath_ = folder_.File("test.key");
        // The first line is not a name=value pair, so signing with this file also needs the key
        // reader to get past such a line.
        ASSERT_TRUE(ostv::testing::WriteFile(
            keyPath_, "# generated for tests only\nmodulus=" + Hex(kTestKeyModulus, 256) +
                          "\nprivate_exponent=" + Hex(kTestKeyPrivateExponent, 256) +
                          "\npublic_exponent=" + Hex(kTestKeyPublicExponent, 4) + "\n"));
        archivePath_ = folder_.File("setup.zqv");
        built_ = ArchiveBuilder()
                     .SetUserData("user data")
                     .AddFile("agent\\run.sh", "#!/bin/sh\n")
                     .AddFile("agent\\data.bin", std::string(5000, 'd'))
                     .Build()
                     .bytes;
        ASSERT_TRUE(ostv::testing::WriteFile(archivePath_, built_));
    }

    // Extra options go between the key and the archive path, which stays last. err_ is emptied
    // first, so after the call it holds the messages of this run alone.
    int Sign(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {"--key", keyPath_};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(archivePath_);
        std::ostringstream out;
        err_.str("");
        return ZqvSign::Run(arguments, out, err_);
    }

    // Overwrites archivePath_ with the given bytes, so a test that still needs the signed file
    // must read it beforehand. The checks are EXPECT because gtest's ASSERT macros only work in
    // functions returning void.
    int32_t Verify(const std::string& bytes, const char* text = nullptr) {
        EXPECT_TRUE(ostv::testing::WriteFile(archivePath_, bytes));
        HZARCHIVE archive = 0;
        EXPECT_TRUE(ZFileOpenArchive(archivePath_.c_str(), 0, 0, &archive));
        int32_t code = -1;
        ZFileAuthenticateArchiveEx(archive, &code, kTestKeyModulus, 256, kTestKeyPublicExponent, 4,
                                   text);
        ZFileCloseArchive(archive);
        return code;
    }

    ostv::testing::TempFolder folder_{"zqv-sign"};
    std::string keyPath_;
    std::string archivePath_;
    std::string built_;
    std::ostringstream err_;
};

TEST_F(ZqvSignTest, ASignedArchiveVerifiesAndAFlippedByteFails) {
    ASSERT_EQ(Sign(), 0) << err_.str();
    const std::string signedBytes = ostv::testing::ReadFile(archivePath_);
    ASSERT_EQ(signedBytes.size(), built_.size() + 260);
    EXPECT_EQ(signedBytes.substr(0, built_.size()), built_);
    EXPECT_EQ(Verify(signedBytes), Corvalen::Kovex::kSignatureStrongValid);
    // The last archive byte shows that coverage reaches the very end, and size + 10 lies inside
    // the 260-byte block. Each round flips one bit in a fresh copy, so the changes do not add up.
    for (size_t at : {size_t{600}, built_.size() - 1, built_.size() + 10}) {
        SCOPED_TRACE(at);
        std::string flipped = signedBytes;
        flipped[at] ^= 0x02;
        EXPECT_EQ(Verify(flipped), Corvalen::Kovex::kSignatureInvalid);
    }
    // Signing again replaces the block in place.
    ASSERT_TRUE(ostv::testing::WriteFile(archivePath_, signedBytes));
    // The file had to be restored first, since the last Verify left a flipped copy there.
    ASSERT_EQ(Sign({"--text", "release 7"}), 0) << err_.str();
    const std::string resigned = ostv::testing::ReadFile(archivePath_);
    // A second block appended to the first would make the file 520 bytes longer than built_
    // instead of 260.
    EXPECT_EQ(resigned.size(), signedBytes.size());
    EXPECT_EQ(Verify(resigned, "release 7"), Corvalen::Kovex::kSignatureStrongValid);
    // The extra text is part of what is signed, so the same bytes fail when it is not supplied.
    EXPECT_EQ(Verify(resigned), Corvalen::Kovex::kSignatureInvalid);
}

TEST_F(ZqvSignTest, RefusalsLeaveTheArchiveUnchanged) {
    struct Case {
        const char* name;
        std::string trailer;                 // bytes after the archive's end
        std::string keyFile;                 // "" keeps the test key
        std::vector<std::string> arguments;  // empty: the usual ones
        int exitCode;
    };
    uint8_t otherModulus[256];
    std::copy(kTestKeyModulus, kTestKeyModulus + 256, otherModulus);
    // Flipping the lowest bit of byte 7 changes the little-endian number by 2^56 but keeps its
    // length, so the key file still has all its fields in the usual form.
    otherModulus[7] ^= 0x01;
    // A key file lacking a field exits with 1, like other unreadable input; 2 is for bad
    // arguments.
    const Case cases[] = {
        {"foreign bytes after the end", "not a signature", "", {}, 1},
        {"halves that do not match",
         "",
         "modulus=" + Hex(otherModulus, 256) +
             "\nprivate_exponent=" + Hex(kTestKeyPrivateExponent, 256) +
             "\npublic_exponent=" + Hex(kTestKeyPublicExponent, 4) + "\n",
         {},
         1},
        {"a key file without its private exponent", "", "modulus=00\npublic_exponent=03\n", {}, 1},
        {"no key", "", "", {"setup.zqv"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = built_ + c.trailer;
        ASSERT_TRUE(ostv::testing::WriteFile(archivePath_, before));
        if (!c.keyFile.empty()) {
            ASSERT_TRUE(ostv::testing::WriteFile(keyPath_, c.keyFile));
        }
        int result = 0;
        // Sign always passes --key, so a case with its own arguments has to call Run directly.
        if (c.arguments.empty()) {
            result = Sign();
        } else {
            std::ostringstream out;
            result = ZqvSign::Run(c.arguments, out, err_);
        }
        EXPECT_EQ(result, c.exitCode);
        // The comparison includes the trailer, so a refusal that cut off foreign bytes would fail
        // here.
        EXPECT_EQ(ostv::testing::ReadFile(archivePath_), before);
        // Nothing of the key reaches the messages.
        EXPECT_EQ(err_.str().find(Hex(kTestKeyPrivateExponent, 8)), std::string::npos);
        // Puts back the test key and the plain archive, because a case may have replaced the key
        // file and a later one with an empty keyFile relies on the original.
        SetUp();
    }
}

}  // namespace
