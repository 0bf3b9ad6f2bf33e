// The version query's documents: the request the setup program posts to the patch service, the
// reply it reads back, and the product-information document. Replies are parsed with expat.
//
// Text content is collected whole, however the XML parser delivers it (it splits text at entity
// references such as "&amp;" and at its buffer ends), and trimmed of white space (space, tab,
// CR, LF) at both ends when its element closes.
//
// Threads: any thread; every call has its own parser. Nothing here throws but the allocator.
#pragma once

#include <string>
#include <vector>

#include "bootstrapper/patch/version_record.h"

namespace Bootstrapper {

// The program code the setup program asks as.
inline constexpr char kRequestingProgram[] = "RWMB";

// One line, no white space between elements:
//   <version program="P"><record program="p" component="c" version="v" />...</version>
// with the codes' text forms; the tag is not sent. Values are XML-escaped.
std::string BuildVersionRequest(const std::string& programCode,
                                const std::vector<VersionRecord>& records);

// Reads a reply: every "record" element whose attributes give "program" and then "component"
// matching a requested record (by their text forms) answers that record with its text content;
// a requested record is answered once, by the first such element. Other elements, attributes
// and records are ignored. `answers` receives the answered records (emptied first). False when
// the reply is not well-formed XML.
bool ParseVersionReply(const std::string& reply, const std::vector<VersionRecord>& records,
                       VersionAnswers& answers);

// Reads a product-information document: each "component" element gives one record (its
// "product" text as program, "name" text as component, "version" text as version, and `tag`),
// appended to `records` in document order; a program "QX5" becomes "Q7". False when the document
// is not well-formed XML (records read before the fault stay appended).
bool ParseProductInfo(std::vector<VersionRecord>& records, const std::string& tag,
                      const std::string& document);

}  // namespace Bootstrapper
