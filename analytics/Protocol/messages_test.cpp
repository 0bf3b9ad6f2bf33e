/*
 * Pins down the wire format of the analytics messages by comparing their serialized bytes with
 * hand-worked protobuf encodings. A second test checks their descriptors for type name, field
 * count and the names of fields 1 to 3, so that a change in the schema shows here.
 */
#include <gtest/gtest.h>

#include <string>

#include "analytics/Protocol/bootstrappererror.pb.h"
#include "analytics/Protocol/bootstrappersession.pb.h"
#include "analytics/Protocol/installreport.pb.h"
#include "analytics/Protocol/selfPatch.pb.h"
#include "analytics/Protocol/session_generate.pb.h"

namespace {

// Renders bytes as two lowercase digits each with single blanks between them; no bytes give an
// empty text.
std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // Without the cast a byte from 0x80 up could be negative, and the shift would give an
        // index outside kDigits.
        const auto byte = static_cast<unsigned char>(c);
        if (!text.empty())
            text += ' ';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

TEST(BusinessIntelligenceMessages, EncodeOnlyThePresentFieldsInNumberOrder) {
    OSTV::BI::BootstrapperSession session;
    EXPECT_EQ(session.ByteSizeLong(), 0u);
    EXPECT_EQ(session.SerializeAsString(), "");
    // Set in reverse on purpose: the output starts with field 1 (tag 08, value 07), then field 8
    // (8 * 8 + 0 = 0x40, value 01).
    session.set_is_igr_mode(true);
    session.set_session_id(7);
    EXPECT_EQ(Hex(session.SerializeAsString()), "08 07 40 01");

    OSTV::BI::BootstrapperInstallReport report;
    report.set_beta_agent_version(-1);  // a negative int32 takes ten bytes
    EXPECT_EQ(Hex(report.SerializeAsString()), "28 ff ff ff ff ff ff ff ff ff 01");

    OSTV::BI::BootstrapperError error;
    error.set_bootstrapper_state("S");
    error.set_step("x");
    error.set_timestamp(300);
    // 300 is 2 * 128 + 44, so the low seven bits come first with the continuation bit (0x2c + 0x80
    // = ac), then 02. Tags 1a and 42 are the length-delimited fields 3 and 8, each followed by the
    // length 01.
    EXPECT_EQ(Hex(error.SerializeAsString()), "10 ac 02 1a 01 78 42 01 53");
    // Holds with session_id unset, so that field is not a required one.
    EXPECT_TRUE(error.IsInitialized());
}

TEST(BusinessIntelligenceMessages, CarryTheirFullTypeNamesAndFieldNumbers) {
    struct Case {
        const google::protobuf::Descriptor* descriptor;
        const char* name;
        int fields;
        const char* third;
    };
    const Case cases[] = {
        {OSTV::BI::BootstrapperError::descriptor(), "OSTV.BI.BootstrapperError", 8, "step"},
        {OSTV::BI::BootstrapperSession::descriptor(), "OSTV.BI.BootstrapperSession", 8, "step"},
        {OSTV::BI::BootstrapperInstallReport::descriptor(), "OSTV.BI.BootstrapperInstallReport", 6,
         "step"},
        {OSTV::BI::BootstrapperSelfPatch::descriptor(), "OSTV.BI.BootstrapperSelfPatch", 5,
         "mfil_url"},
        {OSTV::BI::SessionGenerate::descriptor(), "OSTV.BI.SessionGenerate", 3, "uuid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.descriptor->full_name(), c.name);
        ASSERT_EQ(c.descriptor->field_count(), c.fields);
        EXPECT_EQ(c.descriptor->FindFieldByNumber(1)->name(), "session_id");
        EXPECT_EQ(c.descriptor->FindFieldByNumber(2)->name(), "timestamp");
        EXPECT_EQ(c.descriptor->FindFieldByNumber(3)->name(), c.third);
    }
    // The lookup goes by exact spelling, so renaming this field fails here although the encoded
    // bytes carry just its number.
    EXPECT_NE(
        OSTV::BI::BootstrapperInstallReport::descriptor()->FindFieldByName("is_bootstapper_setup"),
        nullptr);
}

}  // namespace
