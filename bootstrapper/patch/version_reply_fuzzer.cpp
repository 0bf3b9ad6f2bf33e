// Feeds one input to both parsers of server documents.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bootstrapper/patch/version_reply.h"

// Both parsers get the same bytes, which may hold zeros, since the string is built with an
// explicit length. The return values are ignored: rejecting an input is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Two requested records give the reply parser something to match; with an empty list no record
    // element could be answered.
    const std::vector<Bootstrapper::VersionRecord> records = {
        {Bootstrapper::FourCC(std::string("Pvok")), Bootstrapper::FourCC(std::string("cdn")), "",
         "1"},
        {Bootstrapper::FourCC(std::string("Pvok")), Bootstrapper::FourCC(std::string("Mac")), "",
         "1"},
    };
    Bootstrapper::VersionAnswers answers;
    Bootstrapper::ParseVersionReply(text, records, answers);
    std::vector<Bootstrapper::VersionRecord> products;
    Bootstrapper::ParseProductInfo(products, "tag", text);
    return 0;
}
