// Feeds arbitrary bytes to everything that reads what the agent (or a register caller) sends:
// the reply parse, every reply reader, the messages' reply handling and the inline register
// instructions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/json/reader.h"
#include "agent/protocol/body_writers.h"
#include "agent/protocol/game_list_message.h"
#include "agent/protocol/product_records.h"
#include "agent/protocol/reply_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string body;
    Agent::WriteRegisterBody("", text, true, "uid", body);

    Agent::ParsedData reply;
    try {
        json::Reader::Read(reply.object, text);
    } catch (const json::Exception&) {
        return 0;
    }

    Agent::ServerDataValues record;
    Agent::ReadGameData(reply.object, record);
    Agent::UpdateGameData(reply.object, record);
    Agent::InstallProgressInfoValues progress;
    Agent::UpdateProgressInfo(reply.object, progress);
    Agent::UpdateProgressInfo(reply.object, progress);
    Agent::InstallFormValues form;
    Agent::ReadInstallForm(reply.object, form);
    Agent::ReadGameSessions(reply.object);
    Agent::ReadGameList(reply.object);
    Agent::ReadGameOperations(reply.object);
    Agent::IsErrorReply(reply.object, nullptr);
    Agent::MakeReplyError(reply.object, "fuzz", true);
    Agent::SystemInfo info;
    Agent::ReadSystemInfo(reply.object, info);

    Agent::GameListMessage list(nullptr);
    list.OnResponse(200, reply);
    return 0;
}
