/*
 * Turns the callers' values into complete requests. The Make functions choose a method and path,
 * let the body writers or a short literal supply the body, and hand back a ProtocolRequest;
 * ApplyRequest then moves one into the descriptor for sending. Outside text enters a one-line body
 * through QuoteJsonString and a uid enters a built path through EncodePathSegment, while paths and
 * addresses passed in by the caller go out as they are. Nothing is kept between calls.
 */
#include "agent/protocol/agent_protocol.h"

#include <utility>

#include "agent/json/writer.h"
#include "agent/protocol/body_writers.h"
#include "core/file/path_forms.h"
#include "core/string/url_text.h"

namespace Agent {
namespace {

// Buffer of the install folder in the inline instructions (with its terminator).
constexpr int32_t kInstallFolderCapacity = 1024;

// The default empty body serves requests without one, and also those whose body a writer fills in
// afterwards.
ProtocolRequest Request(const char* method, std::string path, std::string body = std::string()) {
    return ProtocolRequest{method, std::move(path), std::move(body)};
}

}  // namespace

void ApplyRequest(ProtocolRequest request, AgentRequest* descriptor, std::string* bodyStorage) {
    descriptor->method = std::move(request.method);
    descriptor->path = std::move(request.path);
    *bodyStorage = std::move(request.body);
    // Must follow the move above: the descriptor points into *bodyStorage, so the string must not
    // change or go away until the send is over.
    descriptor->SetBody(*bodyStorage);
}

// Writes a lone string value through json::Writer, so the one-line bodies are escaped just as the
// writer's own: a"b becomes "a\"b".
std::string QuoteJsonString(std::string_view text) {
    std::string quoted;
    json::Writer writer(&quoted);
    writer.WriteString(std::string(text));
    return quoted;
}

std::string EncodePathSegment(std::string_view segment) {
    std::string encoded;
    // A lower bound, as an escaped byte takes three characters: "a b" grows from 3 to 5.
    encoded.reserve(segment.size());
    // "." and ".." would be taken as steps of the path by the URL layer and the agent alike.
    const bool dotSegment = segment == "." || segment == "..";
    for (const char ch : segment) {
        // Where char is signed, a byte such as 0xC3 would be negative; as unsigned it is escaped
        // as %C3.
        const auto c = static_cast<unsigned char>(ch);
        // Dots are escaped just in a segment made up of one or two of them: ".." gives "%2E%2E",
        // but "a.b" stays.
        if (Corvalen::String::IsUrlUnreserved(c) && !(dotSegment && c == '.')) {
            encoded.push_back(ch);
        } else {
            Corvalen::String::AppendPercentEscape(encoded, c);
        }
    }
    return encoded;
}

// The base is copied without encoding and must come without a final slash, since one is added
// here.
std::string MakeProductPath(std::string_view base, std::string_view uid) {
    std::string path(base);
    path.push_back('/');
    path += EncodePathSegment(uid);
    return path;
}

std::string MakeGameDataPath(std::string_view uid) {
    return MakeProductPath(kGamePath, uid);
}

std::string InstallTypeName(InstallType type) {
    // Switching on the number lets a value outside the enum reach the default case.
    switch (static_cast<int32_t>(type)) {
        case 0:
            return "torrent";
        case 1:
            return "disk";
        default:
            return std::string();
    }
}

ProtocolRequest MakeProbeRequest() {
    return Request(kMethodGet, kAgentPath);
}

ProtocolRequest MakeShutdownRequest() {
    return Request(kMethodDelete, kAgentPath);
}

ProtocolRequest MakeBetaOptInRequest(bool optIn) {
    ProtocolRequest request = Request(kMethodPost, kAgentPath);
    WriteBetaOptInBody(optIn, request.body);
    return request;
}

ProtocolRequest MakeLocalRequest(const std::string& path, const std::string& body) {
    // The body alone picks the method, so a POST without a body cannot be asked for here.
    return Request(body.empty() ? kMethodGet : kMethodPost, path, body);
}

ProtocolRequest MakeGameListRequest() {
    return Request(kMethodGet, kGamePath);
}

ProtocolRequest MakeGameDataRequest(const std::string& link) {
    // Not encoded, as a link may bring its own query, e.g. "/game/x?q=1".
    return Request(kMethodGet, link);
}

ProtocolRequest MakeInstallRequest(const std::string& path, const std::string& uid,
                                   const std::string& patchUrl, const std::string& product,
                                   InstallType type, const std::string& dataset) {
    ProtocolRequest request = Request(kMethodPost, path);
    WriteInstallBody(uid, patchUrl, product, type, dataset, request.body);
    return request;
}

ProtocolRequest MakeUidRequest(const std::string& path, const std::string& uid) {
    return Request(kMethodPost, path, "{\"uid\":" + QuoteJsonString(uid) + "}");
}

ProtocolRequest MakeBackfillRequest(const std::string& path, const std::string& uid,
                                    bool backgroundDownload) {
    return Request(kMethodPost, path,
                   "{\"uid\":" + QuoteJsonString(uid) + ",\"background_download\": " +
                       (backgroundDownload ? "true" : "false") + "}");
}

ProtocolRequest MakeBackfillResumeRequest(const std::string& responseUri) {
    return Request(kMethodPost, responseUri, "{\"paused\": false}");
}

ProtocolRequest MakeGameSessionRequest(const std::string& path, const std::string& uid,
                                       const std::vector<std::string>& arguments,
                                       const std::string& binaryType, bool run64bit) {
    ProtocolRequest request = Request(kMethodPost, path);
    WriteGameSessionBody(uid, arguments, binaryType, run64bit, request.body);
    return request;
}

ProtocolRequest MakeCreateShortcutRequest(const std::string& path, const std::string& uid,
                                          const std::string& title) {
    return Request(
        kMethodPost, path,
        "{\"uid\" : " + QuoteJsonString(uid) + ",\"title\" : " + QuoteJsonString(title) + "}");
}

ProtocolRequest MakeUninstallRequest(const std::string& uid) {
    // Encoding keeps the uid one segment, so "a/b" asks for "/game/a%2Fb" and not for something
    // below "/game/a".
    return Request(kMethodDelete, MakeProductPath(kGamePath, uid));
}

ProtocolRequest MakeDeleteInstallResourceRequest(const std::string& uid) {
    return Request(kMethodDelete, MakeProductPath(kInstallPath, uid));
}

ProtocolRequest MakePollRequest(const std::string& address) {
    return Request(kMethodGet, address);
}

ProtocolRequest MakeStopRequest(const std::string& address) {
    return Request(kMethodDelete, address);
}

ProtocolRequest MakeFormAnswerRequest(const std::string& responseUri,
                                      const LocalRequestInfoValues& answer) {
    ProtocolRequest request = Request(kMethodPost, responseUri);
    WriteInstallFormAnswer(answer, request.body);
    return request;
}

bool MakeRegisterRequest(const std::string& path, const std::string& instructionsUrl,
                         const std::string& instructionsText, bool includeUid,
                         const std::string& uid, ProtocolRequest* request) {
    // Built in a local string first, so a failure returns before *request is touched.
    std::string body;
    if (!WriteRegisterBody(instructionsUrl, instructionsText, includeUid, uid, body))
        return false;
    *request = Request(kMethodPost, path, std::move(body));
    return true;
}

std::string MakeRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                     const std::string& primaryLocaleHint,
                                     const std::string& patchRegionHint,
                                     const std::string& installFolder) {
    // The empty text is not a JSON object, so MakeRegisterRequest makes no request from it when
    // the instructions URL is empty too.
    if (patchUrl.empty())
        return std::string();
    // The patch URL is present from here on and comes first, which is why the optional members can
    // all start with a comma.
    std::string text = "{ \"instructions_patch_url\" : " + QuoteJsonString(patchUrl);
    if (!product.empty())
        text += ", \"instructions_product\" : " + QuoteJsonString(product);
    if (!primaryLocaleHint.empty()) {
        text += ", \"primary_locale_hint\" : " + QuoteJsonString(primaryLocaleHint);
    }
    if (!patchRegionHint.empty()) {
        text += ", \"patch_region_hint\" : " + QuoteJsonString(patchRegionHint);
    }
    if (!installFolder.empty()) {
        char folder[kInstallFolderCapacity];
        // Works on a copy, cut to fit the buffer with its terminator. Separators are unified
        // first, then the last one goes: "C:\A\" becomes "C:/A/" and then "C:/A".
        Corvalen::File::NormalizeSeparators(installFolder.c_str(), folder, sizeof folder);
        Corvalen::File::RemoveTrailingSeparator(folder);
        text += ", \"install_dir\" : " + QuoteJsonString(folder);
    }
    text += " }";
    return text;
}

}  // namespace Agent
