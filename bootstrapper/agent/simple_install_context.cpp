#include "bootstrapper/agent/simple_install_context.h"

#include <utility>

#include "bootstrapper/agent/glue_log.h"
#include "core/string/ascii.h"
#include "core/time/time.h"

namespace Bootstrapper {
namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Fills in what the form leaves open; true when the answer changed and must go back.
bool ApplyFormDefaults(const Agent::InstallFormValues& form,
                       Agent::LocalRequestInfoValues& answer) {
    bool changed = false;
    if (form.language.languages.empty() && !form.language.defaults.empty()) {
        changed = true;
        if (answer.languages.empty()) {
            answer.languages = form.language.defaults;
            answer.primaryLanguage = answer.languages.front();
        }
    }
    if (form.gameDir.gameDir.empty()) {
        changed = true;
        if (answer.gameDir.empty())
            answer.gameDir = JoinInstallFolder(form.gameDir.defaultDir, form.gameDir.dirname);
    }
    if (!form.eula.accepted) {
        answer.eulaAccepted = true;
        changed = true;
    }
    if (!form.tome.tomeTorrent.empty()) {
        answer.tomeKind = Agent::kTomeKindTorrent;
        answer.tomeValue = form.tome.tomeTorrent;
    }
    return changed;
}

}  // namespace

std::string JoinInstallFolder(const std::string& defaultFolder, const std::string& folderName) {
    size_t nameStart = 0;
    while (nameStart < folderName.size() && IsSeparator(folderName[nameStart]))
        ++nameStart;
    const std::string name = folderName.substr(nameStart);
    if (name.empty())
        return defaultFolder;

    size_t folderEnd = defaultFolder.size();
    while (folderEnd > 0 && IsSeparator(defaultFolder[folderEnd - 1]))
        --folderEnd;
    if (folderEnd == defaultFolder.size() && defaultFolder.empty())
        return name;
    // The folder's own separator kind when it ended in one, else "/".
    const char separator = folderEnd < defaultFolder.size() ? defaultFolder[folderEnd] : '/';
    return defaultFolder.substr(0, folderEnd) + separator + name;
}

SimpleInstallContext::SimpleInstallContext(Agent::AgentManager* agentClient, EngineWindow* window,
                                           std::string uid, std::string patchUrl,
                                           std::string product, std::string locale,
                                           std::string region, const std::string& archivePath)
    : window(window),
      uid(std::move(uid)),
      patchUrl(std::move(patchUrl)),
      product(std::move(product)),
      locale(std::move(locale)),
      region(std::move(region)),
      agentClient(agentClient) {
    if (!archivePath.empty()) {
        answer.tomeKind = Agent::kTomeKindPath;
        answer.tomeValue = archivePath;
    } else {
        answer.tomeKind = Agent::kTomeKindTorrent;
    }
    answer.shortcut = "all";
}

SimpleInstallContext::~SimpleInstallContext() {
    agentClient = nullptr;
}

Agent::InstallType SimpleInstallContext::GetInstallType() {
    std::lock_guard<std::mutex> hold(answerLock);
    return answer.tomeKind == Agent::kTomeKindPath ? Agent::INSTALL_TYPE_DISK
                                                   : Agent::INSTALL_TYPE_TORRENT;
}

void SimpleInstallContext::OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) {
    if (!form)
        return;
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(answerLock);
        changed = ApplyFormDefaults(*form, answer);
    }
    const bool firstForm = !formRequested.exchange(true);
    if (changed) {
        answered.store(true);
        event.Signal();
        return;
    }
    if (firstForm && answered.load())
        event.Signal();  // an answer given before the form goes now
    const InstallFormInfo info(*form);
    EngineWindow* shown = window;
    window->PostTask([shown, info] { shown->DisplayInterstitial(info); });
}

void SimpleInstallContext::OnInstallStarted() {
    EngineWindow* shown = window;
    window->PostTask([shown] { shown->SetRequestedUiState(UISTATE_RUNNING_INSTALL_PROGRESS); });
    started.store(true);
    event.Signal();
}

void SimpleInstallContext::SetInstallLocation(const std::string& path) {
    {
        std::lock_guard<std::mutex> hold(answerLock);
        if (Corvalen::String::Ascii::EqualNoCase(answer.gameDir, path))
            return;
        answer.gameDir = path;
    }
    answered.store(true);
    event.Signal();
}

void SimpleInstallContext::SetCreateShortcut(bool create) {
    const std::string text = create ? "all" : "none";
    {
        std::lock_guard<std::mutex> hold(answerLock);
        if (Corvalen::String::Ascii::EqualNoCase(answer.shortcut, text))
            return;
        answer.shortcut = text;
    }
    answered.store(true);
    event.Signal();
}

void SimpleInstallContext::ConfirmInstall() {
    {
        std::lock_guard<std::mutex> hold(answerLock);
        answer.finalized = true;
    }
    answered.store(true);
    event.Signal();
}

void SimpleInstallContext::AddLanguage(const std::string& language) {
    std::lock_guard<std::mutex> hold(answerLock);
    for (const std::string& known : answer.languages) {
        if (Corvalen::String::Ascii::EqualNoCase(known, language))
            return;
    }
    answer.languages.push_back(language);
    if (answer.primaryLanguage.empty())
        answer.primaryLanguage = language;
}

void SimpleInstallContext::WaitForInstallForm(const ProgressRecord& record) {
    if (!lastSendKnown) {
        lastSend = Now();
        lastSendKnown = true;
    }
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_DEBUG)
        << "Waiting for user to finish installation configuration.";
    while (!window->IsQuitRequested()) {
        if (event.Wait(kFormWaitStepMs)) {
            if (started.load())
                return;
            // An answer given before the agent asked for the form (the automatic one) waits for
            // it: the form's defaults (the licence among them) belong in the answer, and the
            // agent would take an earlier final answer as it stands.
            if (formRequested.load() && answered.exchange(false))
                SendAnswer();
            continue;
        }
        const int64_t now = Now();
        if (!formRequested.load())
            lastSend = now;  // no form to keep alive yet
        if (now - lastSend >= kFormResendIntervalNs) {
            lastSend = now;
            {
                std::lock_guard<std::mutex> hold(answerLock);
                answer.finalized = false;
            }
            SendAnswer();
        } else if (record.Code() != 0) {
            return;
        }
    }
}

Agent::LocalRequestInfoValues SimpleInstallContext::GetAnswer() const {
    std::lock_guard<std::mutex> hold(answerLock);
    return answer;
}

void SimpleInstallContext::SetClockForTesting(std::function<int64_t()> testClock) {
    clock = std::move(testClock);
}

void SimpleInstallContext::SendAnswer() {
    Agent::Scoped<Agent::LocalRequestInfo> copy;
    {
        std::lock_guard<std::mutex> hold(answerLock);
        copy = Agent::MakeScoped<Agent::LocalRequestInfo>(answer);
    }
    if (agentClient != nullptr)
        agentClient->SubmitLocalRequest(uid, copy);
}

int64_t SimpleInstallContext::Now() const {
    return clock ? clock() : Corvalen::Time::GetTime();
}

}  // namespace Bootstrapper
