/*
 * Builds JSON request bodies as text. Each writer fills a local json::Object member by member, and
 * the order of the assignments is the order of the members in the output. Optional values are
 * tested first and left out when unset, so they do not show up as empty members. WriteFresh then
 * turns the finished object into text. Only the register body can fail, because it alone parses
 * text given by its caller.
 */
#include "agent/protocol/body_writers.h"

#include "agent/json/document.h"
#include "agent/json/reader.h"
#include "agent/json/writer.h"
#include "agent/protocol/agent_protocol.h"

namespace Agent {
namespace {

// Clearing first lets a caller reuse one string for several bodies without old text staying in
// front of the new object.
void WriteFresh(const json::Object& object, std::string& body) {
    body.clear();
    json::Writer::Write(object, body);
}

}  // namespace

void WriteInstallFormAnswer(const LocalRequestInfoValues& answer, std::string& body) {
    json::Object object = json::NewObject();
    if (!answer.gameDir.empty())
        object["game_dir"] = answer.gameDir;
    if (answer.eulaAccepted)
        object["eula"] = true;
    // The primary language goes first and later copies of it are dropped, but other repeats stay:
    // primary enUS with enUS, deDE, deDE gives enUS, deDE, deDE. Without a primary language the
    // chosen languages are not sent at all.
    if (!answer.primaryLanguage.empty()) {
        json::Array languages = json::NewArray();
        languages.push_back(answer.primaryLanguage);
        for (const std::string& language : answer.languages) {
            if (language != answer.primaryLanguage)
                languages.push_back(language);
        }
        object["language"] = std::move(languages);
    }
    if (!answer.audioLocale.empty())
        object["selected_locale_audio"] = answer.audioLocale;
    if (!answer.locale.empty())
        object["selected_locale"] = answer.locale;
    if (!answer.shortcut.empty())
        object["shortcut"] = answer.shortcut;
    if (!answer.authenticationKey.empty())
        object["authentication_key"] = answer.authenticationKey;
    if (answer.finalized)
        object["finalized"] = true;
    // Unlike the members above, the tome value is written even when it is empty, because the kind
    // alone decides.
    if (answer.tomeKind == kTomeKindTorrent) {
        object["tome_torrent"] = answer.tomeValue;
    } else if (answer.tomeKind == kTomeKindPath) {
        object["tome_path"] = answer.tomeValue;
    }
    WriteFresh(object, body);
}

bool WriteRegisterBody(const std::string& instructionsUrl, const std::string& instructionsText,
                       bool includeUid, const std::string& uid, std::string& body) {
    // Cleared before parsing, so that the early return below leaves no text of an earlier call in
    // the body.
    body.clear();
    json::Object object = json::NewObject();
    if (!instructionsUrl.empty()) {
        object["instructions_url"] = instructionsUrl;
    } else {
        // The inline text comes from the caller (the engine's settings, the patch service); a
        // text that is not one object must end here, never on the policy thread as a throw.
        try {
            json::Reader::Read(object, instructionsText);
        } catch (const json::Exception&) {
            return false;
        }
    }
    if (includeUid) {
        // Erasing first makes the assignment add a new last member instead of changing a value in
        // the middle: instructions with uid a, then x, become x, then the given uid.
        object.erase("uid");
        object["uid"] = uid;
    }
    WriteFresh(object, body);
    return true;
}

void WriteInstallBody(const std::string& uid, const std::string& patchUrl,
                      const std::string& product, InstallType type, const std::string& dataset,
                      std::string& body) {
    json::Object object = json::NewObject();
    object["uid"] = uid;
    object["instructions_patch_url"] = patchUrl;
    object["instructions_product"] = product;
    json::Array datasets = json::NewArray();
    // No entry is skipped when empty, so the list has four entries for any input and each keeps
    // its position.
    datasets.push_back(InstallTypeName(type));
    datasets.push_back("mac");
    datasets.push_back(uid);
    datasets.push_back(dataset);
    object["instructions_dataset"] = std::move(datasets);
    WriteFresh(object, body);
}

void WriteGameSessionBody(const std::string& uid, const std::vector<std::string>& arguments,
                          const std::string& binaryType, bool run64bit, std::string& body) {
    json::Object object = json::NewObject();
    object["uid"] = uid;
    if (!arguments.empty()) {
        json::Array list = json::NewArray();
        for (const std::string& argument : arguments)
            list.push_back(argument);
        object["launch_arguments"] = std::move(list);
    }
    if (!binaryType.empty())
        object["binary_type"] = binaryType;
    if (run64bit)
        object["run64bit"] = true;
    WriteFresh(object, body);
}

void WriteBetaOptInBody(bool optIn, std::string& body) {
    json::Object object = json::NewObject();
    // Written for false as well, unlike the flags of the other bodies, so an opt-out is stated and
    // not just left out.
    object["opt_in_feedback"] = optIn;
    WriteFresh(object, body);
}

}  // namespace Agent
