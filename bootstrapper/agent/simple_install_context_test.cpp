// The install context alone, against a recording agent client: the form's defaults, what the
// window is shown, the user's choices, and the wait that sends the answer.
#include "bootstrapper/agent/simple_install_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/manager/scoped.h"
#include "bootstrapper/agent/glue_test_support.h"
#include "bootstrapper/window/install_form_info.h"

namespace Bootstrapper {
namespace {

using testing::GlueWindow;
using testing::kGlueWaitMs;
using testing::RecordingAgentClient;

using Strings = std::vector<std::string>;

// A form the user has to decide on: a folder, a language list, an accepted licence, no torrent.
Agent::InstallFormValues CompleteForm() {
    Agent::InstallFormValues form;
    form.gameDir.gameDir = "/Games/Ostravel";
    form.gameDir.defaultDir = "/Games/";
    form.gameDir.dirname = "Ostravel";
    form.gameDir.requiredSpace = 2147483648;
    form.language.list = {"enUS", "deDE"};
    form.language.languages = {"deDE"};
    form.language.defaults = {"enUS"};
    form.eula.accepted = true;
    return form;
}

class SimpleInstallContextTest : public ::testing::Test {
protected:
    std::unique_ptr<SimpleInstallContext> MakeContext(const std::string& archive = "") {
        return std::make_unique<SimpleInstallContext>(&client_, &window_, "sim_new",
                                                      "http://eu.patch.invalid:1119/patch",
                                                      "sim_new", "enUS", "eu", archive);
    }
    static void Ask(SimpleInstallContext& context, const Agent::InstallFormValues& form) {
        context.OnInstallFormRequest(Agent::MakeScoped<Agent::InstallForm>(form));
    }

    RecordingAgentClient client_;
    GlueWindow window_;
};

TEST_F(SimpleInstallContextTest, TheParametersComeFromConstructionAndTheArchiveChoosesTheTome) {
    auto network = MakeContext();
    EXPECT_EQ(network->GetUid(), "sim_new");
    EXPECT_EQ(network->GetInstructionsPatchUrl(), "http://eu.patch.invalid:1119/patch");
    EXPECT_EQ(network->GetInstructionsProduct(), "sim_new");
    EXPECT_EQ(network->GetLocale(), "enUS");
    EXPECT_EQ(network->GetRegion(), "eu");
    EXPECT_EQ(network->GetInstallType(), Agent::INSTALL_TYPE_TORRENT);
    EXPECT_EQ(network->GetAnswer().shortcut, "all");
    EXPECT_EQ(network->GetAnswer().tomeKind, Agent::kTomeKindTorrent);

    auto archive = MakeContext("/Volumes/Ostravel/SetupOSX.zqv");
    EXPECT_EQ(archive->GetInstallType(), Agent::INSTALL_TYPE_DISK);
    EXPECT_EQ(archive->GetAnswer().tomeKind, Agent::kTomeKindPath);
    EXPECT_EQ(archive->GetAnswer().tomeValue, "/Volumes/Ostravel/SetupOSX.zqv");
}

TEST_F(SimpleInstallContextTest, FormDefaultsFillTheAnswerOrTheFormIsShown) {
    struct Case {
        const char* name;
        std::function<void(Agent::InstallFormValues&)> edit;
        std::string answerFolderBefore;  // the answer's folder when the form comes
        bool shown;                      // nothing changed: the window shows the form
        std::string folder;              // the answer's folder afterwards
        Strings languages;
        std::string language;
        bool eula;
        int32_t tomeKind;
        std::string tome;
    };
    const Case cases[] = {
        {"a complete form changes nothing and is shown",
         nullptr,
         "",
         true,
         "",
         {},
         "",
         false,
         Agent::kTomeKindTorrent,
         ""},
        {"no folder: the default and the folder name joined with one separator",
         [](Agent::InstallFormValues& f) {
             f.gameDir.gameDir.clear();
             f.gameDir.defaultDir = "/Games";
         },
         "",
         false,
         "/Games/Ostravel",
         {},
         "",
         false,
         Agent::kTomeKindTorrent,
         ""},
        {"no folder: a default that ends in a separator gets no second one",
         [](Agent::InstallFormValues& f) { f.gameDir.gameDir.clear(); },
         "",
         false,
         "/Games/Ostravel",
         {},
         "",
         false,
         Agent::kTomeKindTorrent,
         ""},
        {"no folder: an answer that has one keeps it but is sent",
         [](Agent::InstallFormValues& f) { f.gameDir.gameDir.clear(); },
         "/Mine/Ostravel",
         false,
         "/Mine/Ostravel",
         {},
         "",
         false,
         Agent::kTomeKindTorrent,
         ""},
        {"no languages: the defaults become the answer's",
         [](Agent::InstallFormValues& f) {
             f.language.languages.clear();
             f.language.defaults = {"frFR", "enUS"};
         },
         "",
         false,
         "",
         {"frFR", "enUS"},
         "frFR",
         false,
         Agent::kTomeKindTorrent,
         ""},
        {"a licence not yet accepted is accepted",
         [](Agent::InstallFormValues& f) { f.eula.accepted = false; },
         "",
         false,
         "",
         {},
         "",
         true,
         Agent::kTomeKindTorrent,
         ""},
        {"a torrent the form names becomes the tome, and the form is still shown",
         [](Agent::InstallFormValues& f) { f.tome.tomeTorrent = "ostravel.torrent"; },
         "",
         true,
         "",
         {},
         "",
         false,
         Agent::kTomeKindTorrent,
         "ostravel.torrent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GlueWindow window;
        SimpleInstallContext context(&client_, &window, "sim_new", "", "sim_new", "enUS", "eu",
                                     "/Volumes/Ostravel/SetupOSX.zqv");
        if (!c.answerFolderBefore.empty())
            context.SetInstallLocation(c.answerFolderBefore);
        Agent::InstallFormValues form = CompleteForm();
        if (c.edit)
            c.edit(form);
        Ask(context, form);

        window.RunTasks();
        const std::vector<InstallFormInfo> shown = window.Forms();
        EXPECT_EQ(shown.size(), c.shown ? 1u : 0u);
        const Agent::LocalRequestInfoValues answer = context.GetAnswer();
        EXPECT_EQ(answer.gameDir, c.folder);
        EXPECT_EQ(answer.languages, c.languages);
        EXPECT_EQ(answer.primaryLanguage, c.language);
        EXPECT_EQ(answer.eulaAccepted, c.eula);
        if (c.tome.empty()) {
            EXPECT_EQ(answer.tomeKind, Agent::kTomeKindPath);  // the archive's, untouched
        } else {
            EXPECT_EQ(answer.tomeKind, c.tomeKind);
            EXPECT_EQ(answer.tomeValue, c.tome);
        }
    }
}

TEST_F(SimpleInstallContextTest, TheShownFormCarriesWhatTheWindowDraws) {
    auto context = MakeContext();
    Agent::InstallFormValues form = CompleteForm();
    form.gameDir.gameDir = "C:\\Games\\Ostravel";
    form.gameDir.error = 803;
    Ask(*context, form);
    ASSERT_TRUE(window_.WaitForForms(1));
    const InstallFormInfo info = window_.Forms().front();
    EXPECT_EQ(info.installPath, "C:/Games/Ostravel");
    EXPECT_EQ(info.parentPath, "C:/Games");
    EXPECT_EQ(info.folderName, "Ostravel");
    EXPECT_EQ(info.requiredSpace, 2147483648);
    EXPECT_EQ(info.folderError, 803);
}

TEST(JoinInstallFolderTest, OneSeparatorJoinsTheDefaultAndTheFolderName) {
    const struct {
        const char* folder;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/Games", "Ostravel", "/Games/Ostravel"},
        {"/Games/", "Ostravel", "/Games/Ostravel"},
        {"/Games//", "/Ostravel", "/Games/Ostravel"},
        {"/", "Ostravel", "/Ostravel"},
        {"C:\\Games\\", "Ostravel", "C:\\Games\\Ostravel"},
        {"", "Ostravel", "Ostravel"},
        {"/Games/", "", "/Games/"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
        EXPECT_EQ(JoinInstallFolder(c.folder, c.name), c.joined);
    }
}

TEST(InstallFormInfoTest, TheParentIsThePathBeforeTheLastOccurrenceOfTheFolderName) {
    const struct {
        const char* name;
        const char* path;
        const char* folder;
        const char* parent;
    } cases[] = {
        {"the folder name ends the path", "/Games/Ostravel", "Ostravel", "/Games"},
        {"the folder inside a folder of the same name", "/Games/Ostravel/Ostravel", "Ostravel",
         "/Games/Ostravel"},
        {"the name also inside an earlier component", "/Ostravel Games/Ostravel", "Ostravel",
         "/Ostravel Games"},
        {"backslashes become slashes", "D:\\Apps\\Ostravel", "Ostravel", "D:/Apps"},
        {"a name that does not occur", "/Games/Other", "Ostravel", "/Games/Other"},
        {"a name longer than the path", "/a", "Ostravel", "/a"},
        {"an empty name", "/Games/Ostravel", "", "/Games/Ostravel"},
        {"the name at the very start", "Ostravel", "Ostravel", "Ostravel"},
        {"right below the root", "/Ostravel", "Ostravel", "/"},
        {"below a one-letter root", "C/Ostravel", "Ostravel", "C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent::InstallFormValues form;
        form.gameDir.gameDir = c.path;
        form.gameDir.dirname = c.folder;
        EXPECT_EQ(InstallFormInfo(form).parentPath, c.parent);
    }
}

TEST_F(SimpleInstallContextTest, OnlyChoicesThatChangeTheAnswerAreSent) {
    auto context = MakeContext();
    Ask(*context, CompleteForm());  // the user has the form to decide on
    ProgressRecord record;
    // The wait sends what changed; a quit ends it.
    auto wait = std::async(std::launch::async, [&] { context->WaitForInstallForm(record); });

    context->SetCreateShortcut(true);  // already "all"
    context->SetInstallLocation("/Games/Ostravel");
    std::vector<RecordingAgentClient::Sent> sent = client_.WaitForSent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].uid, "sim_new");
    EXPECT_EQ(sent[0].answer.gameDir, "/Games/Ostravel");
    EXPECT_EQ(sent[0].answer.shortcut, "all");
    EXPECT_FALSE(sent[0].answer.finalized);

    context->SetInstallLocation("/GAMES/ostravel");  // the same folder in other letter case
    context->SetCreateShortcut(false);
    sent = client_.WaitForSent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].answer.gameDir, "/Games/Ostravel");
    EXPECT_EQ(sent[1].answer.shortcut, "none");

    context->ConfirmInstall();
    sent = client_.WaitForSent(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[2].answer.finalized);

    window_.Quit();
    ASSERT_EQ(wait.wait_for(std::chrono::milliseconds(kGlueWaitMs)), std::future_status::ready);
    EXPECT_EQ(client_.SentSoFar().size(), 3u);
}

TEST_F(SimpleInstallContextTest, ALanguageIsAddedOnceWhateverItsCase) {
    auto context = MakeContext();
    context->AddLanguage("deDE");
    context->AddLanguage("DEDE");
    context->AddLanguage("enUS");
    EXPECT_EQ(context->GetAnswer().languages, Strings({"deDE", "enUS"}));
    EXPECT_EQ(context->GetAnswer().primaryLanguage, "deDE");
}

TEST_F(SimpleInstallContextTest, TheStartEndsTheWaitAndMovesTheWindowToTheProgressScreen) {
    auto context = MakeContext();
    ProgressRecord record;
    auto wait = std::async(std::launch::async, [&] { context->WaitForInstallForm(record); });
    context->OnInstallStarted();
    ASSERT_EQ(wait.wait_for(std::chrono::milliseconds(kGlueWaitMs)), std::future_status::ready);
    EXPECT_TRUE(context->IsStarted());
    window_.RunTasks();
    EXPECT_EQ(window_.GetRequestedUiState(), UISTATE_RUNNING_INSTALL_PROGRESS);
}

TEST_F(SimpleInstallContextTest, AnErrorInTheRecordEndsTheWaitWithoutRaisingIt) {
    auto context = MakeContext();
    ProgressRecord record;
    record.Change([](ProgressRecord::Fields& f) { f.code = 2300; });
    auto wait = std::async(std::launch::async, [&] { context->WaitForInstallForm(record); });
    ASSERT_EQ(wait.wait_for(std::chrono::milliseconds(kGlueWaitMs)), std::future_status::ready);
    EXPECT_NO_THROW(wait.get());
    EXPECT_TRUE(client_.SentSoFar().empty());
}

TEST_F(SimpleInstallContextTest, WithoutAChangeTheAnswerIsSentAgainAsNotFinalEveryFiveSeconds) {
    auto context = MakeContext();
    Ask(*context, CompleteForm());
    std::atomic<int64_t> now{1000};
    context->SetClockForTesting([&] { return now.load(); });
    ProgressRecord record;
    auto wait = std::async(std::launch::async, [&] { context->WaitForInstallForm(record); });

    context->ConfirmInstall();
    std::vector<RecordingAgentClient::Sent> sent = client_.WaitForSent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].answer.finalized);

    now += kFormResendIntervalNs;
    sent = client_.WaitForSent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].answer.finalized);
    EXPECT_FALSE(context->GetAnswer().finalized);

    now += kFormResendIntervalNs;
    sent = client_.WaitForSent(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[2].answer.finalized);

    window_.Quit();
    ASSERT_EQ(wait.wait_for(std::chrono::milliseconds(kGlueWaitMs)), std::future_status::ready);
}

TEST_F(SimpleInstallContextTest, AnAnswerGivenBeforeTheFormGoesOutWithTheFormsDefaults) {
    // The automatic answer is given before the agent has asked for the form; sent at once it
    // would lack what the form leaves open, the licence among it, and be taken as it stands.
    struct Case {
        const char* name;
        bool formChangesTheAnswer;
    };
    for (const Case c : {Case{"the form leaves the licence open", true},
                         Case{"the form leaves nothing open", false}}) {
        SCOPED_TRACE(c.name);
        RecordingAgentClient client;
        auto context = std::make_unique<SimpleInstallContext>(&client, &window_, "sim_new",
                                                              "http://eu.patch.invalid:1119/patch",
                                                              "sim_new", "enUS", "eu", "");
        std::atomic<int64_t> now{1000};
        context->SetClockForTesting([&] { return now.load(); });
        context->SetInstallLocation("/Users/Shared/Ostravel/Ostravel");
        context->SetCreateShortcut(true);
        context->ConfirmInstall();
        // A wait that ends on its first pass without a change (the record holds an error): it
        // took the answer's signal and sent nothing, not even the re-send that would be due.
        ProgressRecord record;
        record.Change([](ProgressRecord::Fields& f) { f.code = 2300; });
        now += 2 * kFormResendIntervalNs;
        context->WaitForInstallForm(record);
        EXPECT_TRUE(client.SentSoFar().empty());

        record.Reset();
        auto wait = std::async(std::launch::async, [&] { context->WaitForInstallForm(record); });
        Agent::InstallFormValues form = CompleteForm();
        form.eula.accepted = !c.formChangesTheAnswer;
        Ask(*context, form);
        const std::vector<RecordingAgentClient::Sent> sent = client.WaitForSent(1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].answer.finalized);
        EXPECT_EQ(sent[0].answer.gameDir, "/Users/Shared/Ostravel/Ostravel");
        EXPECT_EQ(sent[0].answer.eulaAccepted, c.formChangesTheAnswer);
        context->OnInstallStarted();
        ASSERT_EQ(wait.wait_for(std::chrono::milliseconds(kGlueWaitMs)), std::future_status::ready);
        EXPECT_EQ(client.SentSoFar().size(), 1u);
    }
}

TEST_F(SimpleInstallContextTest, AWaitThatBeginsAfterTheQuitReturnsAtOnce) {
    auto context = MakeContext();
    window_.Quit();
    ProgressRecord record;
    context->ConfirmInstall();
    context->WaitForInstallForm(record);
    EXPECT_TRUE(client_.SentSoFar().empty());
}

}  // namespace
}  // namespace Bootstrapper
