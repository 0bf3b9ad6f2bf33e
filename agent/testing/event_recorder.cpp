/*
 * Turns each callback into one text line and passes it to Record, which stores the line with the
 * raising thread's name, copies it to a journal if one is set, and wakes the waiters. Callbacks
 * whose data does not fit in the line store that data first, under a lock of their own, so a
 * reader who sees the line finds the data already there. Readers either work under the same mutex
 * or on a copy made by Calls. The waits sleep on changed_ and test the lines again after each
 * Record.
 */
#include "agent/testing/event_recorder.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/thread/thread.h"

namespace Agent::Testing {
namespace {

std::string Flag(bool value) {
    return value ? "true" : "false";
}

std::string Number(int32_t value) {
    return std::to_string(value);
}

// Arguments are joined without quoting or escaping: "OnVersion" with {"a", "1.2"} gives
// OnVersion(a,1.2), and an argument with a comma of its own goes in as it is. Compare whole lines
// instead of splitting them.
std::string Line(const char* name, std::initializer_list<std::string> arguments) {
    std::string line = name;
    line += '(';
    bool first = true;
    for (const std::string& argument : arguments) {
        if (!first)
            line += ',';
        line += argument;
        first = false;
    }
    line += ')';
    return line;
}

}  // namespace

// A line without "(" is its own name, since find then returns npos and substr takes the whole
// text. That can happen with lines written through Add.
std::string CallbackName(const std::string& line) {
    return line.substr(0, line.find('('));
}

EventRecorder::EventRecorder(std::string name) : name_(std::move(name)) {}

void EventRecorder::OnError(const AgentErrorData& error) {
    {
        // The lock ends before Record is called, because Record takes the same mutex, which is not
        // recursive; holding it across the call would deadlock. The other callbacks that store
        // data use the same inner scope.
        std::lock_guard<std::mutex> hold(mutex_);
        errors_.push_back(error);
    }
    Record(Line("OnError", {error.target, Number(error.code)}));
}

void EventRecorder::OnRegisterResult(const std::string& uid, int32_t code) {
    Record(Line("OnRegisterResult", {uid, Number(code)}));
}

void EventRecorder::OnErrorResolved(const std::string& uid, int32_t code) {
    Record(Line("OnErrorResolved", {uid, Number(code)}));
}

void EventRecorder::OnProgress(const std::string& uid, AgentOpType type,
                               const Scoped<InstallProgressInfo>& progress) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        lastProgress_ = progress;
        // A null record still adds a default entry, so progress_ grows by one for each OnProgress
        // raised, whether or not there was data.
        progress_.push_back(progress ? InstallProgressInfoValues(*progress)
                                     : InstallProgressInfoValues());
    }
    Record(Line("OnProgress", {uid, Number(static_cast<int32_t>(type))}));
}

void EventRecorder::OnGameData(const std::string& uid, const Scoped<GameData>& data) {
    {
        // Only the last object is kept, without a copy of its values, and a null one replaces an
        // earlier one.
        std::lock_guard<std::mutex> hold(mutex_);
        lastGameData_ = data;
    }
    Record(Line("OnGameData", {uid}));
}

void EventRecorder::OnPlayableChanged(const std::string& uid) {
    Record(Line("OnPlayableChanged", {uid}));
}

void EventRecorder::OnVersion(const std::string& uid, const std::string& version) {
    Record(Line("OnVersion", {uid, version}));
}

void EventRecorder::OnInstallFormAccepted(const std::string& uid) {
    Record(Line("OnInstallFormAccepted", {uid}));
}

void EventRecorder::OnOperationStatus(const std::string& uid, AgentOpType type,
                                      OperationStatus status) {
    // Both enums are written as their underlying numbers, so a type of value 2 with status 1 gives
    // OnOperationStatus(<uid>,2,1). Renumbering either enum changes the expected lines in tests.
    Record(Line("OnOperationStatus",
                {uid, Number(static_cast<int32_t>(type)), Number(static_cast<int32_t>(status))}));
}

void EventRecorder::OnOperationStarted(const std::string& uid, bool newInstall) {
    Record(Line("OnOperationStarted", {uid, Flag(newInstall)}));
}

void EventRecorder::OnInstallFailed(const std::string& uid, bool newInstall) {
    Record(Line("OnInstallFailed", {uid, Flag(newInstall)}));
}

void EventRecorder::OnUpdatePhaseEntered(const std::string& uid) {
    Record(Line("OnUpdatePhaseEntered", {uid}));
}

void EventRecorder::OnUpdatePhaseLeft(const std::string& uid) {
    Record(Line("OnUpdatePhaseLeft", {uid}));
}

void EventRecorder::OnBackfillStarted(const std::string& uid) {
    Record(Line("OnBackfillStarted", {uid}));
}

void EventRecorder::OnBackfillComplete(const std::string& uid) {
    Record(Line("OnBackfillComplete", {uid}));
}

void EventRecorder::OnGameRemoved(const std::string& uid) {
    Record(Line("OnGameRemoved", {uid}));
}

void EventRecorder::OnGameList(const std::vector<std::string>& uids) {
    // Built by hand because Line takes an initializer_list, whose length is fixed where the call
    // is written. No uids give "OnGameList()", and {"a", "b"} gives "OnGameList(a,b)".
    std::string line = "OnGameList(";
    for (size_t i = 0; i < uids.size(); ++i)
        line += (i == 0 ? "" : ",") + uids[i];
    Record(line + ")");
}

void EventRecorder::OnRepairStarted(const std::string& uid) {
    Record(Line("OnRepairStarted", {uid}));
}

void EventRecorder::OnRepairComplete(const std::string& uid, bool success) {
    Record(Line("OnRepairComplete", {uid, Flag(success)}));
}

void EventRecorder::OnRepairFailed(const std::string& uid) {
    Record(Line("OnRepairFailed", {uid}));
}

void EventRecorder::OnInstallComplete(const std::string& uid, const std::string& version,
                                      bool newInstall) {
    Record(Line("OnInstallComplete", {uid, version, Flag(newInstall)}));
}

void EventRecorder::OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        lastForm_ = form;
        // As with progress, a null form adds a default entry, so forms_ grows with each request.
        forms_.push_back(form ? InstallFormValues(*form) : InstallFormValues());
    }
    Record(Line("OnInstallFormRequest", {uid}));
}

void EventRecorder::OnInstallParametersNeeded(const std::string& uid) {
    Record(Line("OnInstallParametersNeeded", {uid}));
}

void EventRecorder::OnGameReported(const std::string& uid) {
    Record(Line("OnGameReported", {uid}));
}

void EventRecorder::OnGamesLoaded() {
    Record("OnGamesLoaded()");
}

// This overload and the one with a version share a callback name, so CountOf("OnInstallComplete")
// adds both up; only the number of arguments tells their lines apart.
void EventRecorder::OnInstallComplete(const std::string& uid, bool newInstall) {
    Record(Line("OnInstallComplete", {uid, Flag(newInstall)}));
}

void EventRecorder::OnInstallCompleteVersion(const std::string& uid, const std::string& version) {
    Record(Line("OnInstallCompleteVersion", {uid, version}));
}

void EventRecorder::OnReserved() {
    Record("OnReserved()");
}

void EventRecorder::Add(const std::string& line) {
    Record(line);
}

// Both pointers change under one lock, so Record picks up a matching pair. Record uses that pair
// after letting go of mutex_, so the journal and its mutex must outlive every raise that began
// before a change.
void EventRecorder::SetJournal(std::vector<std::string>* journal, std::mutex* journalMutex) {
    std::lock_guard<std::mutex> hold(mutex_);
    journal_ = journal;
    journalMutex_ = journalMutex;
}

void EventRecorder::Record(std::string line) {
    // Read here, on the raising thread, because the name could not be found later from a reader's
    // thread.
    const char* thread = Corvalen::Thread::GetThreadName(nullptr);
    std::vector<std::string>* journal = nullptr;
    std::mutex* journalMutex = nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Both vectors grow under one lock, so Threads()[i] belongs to Calls()[i].
        calls_.push_back(line);
        threads_.push_back(thread != nullptr ? thread : "");
        journal = journal_;
        journalMutex = journalMutex_;
    }
    // The journal's mutex is taken only after mutex_ is released. The two are not nested here, so
    // recorders that share a journal impose no lock order on each other.
    if (journal != nullptr && journalMutex != nullptr) {
        std::lock_guard<std::mutex> hold(*journalMutex);
        journal->push_back(name_ + ":" + line);
    }
    // Several waiters may sleep with different conditions, so all are woken; waking just one could
    // pick a waiter whose condition is still false.
    changed_.notify_all();
}

std::vector<std::string> EventRecorder::Calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
}

std::vector<std::string> EventRecorder::Threads() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return threads_;
}

std::vector<AgentErrorData> EventRecorder::Errors() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return errors_;
}

AgentErrorData EventRecorder::LastError() const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (errors_.empty()) {
        // ADD_FAILURE marks the test as failed but does not leave the function, so a default
        // record must still be returned. To check that no error came, use Errors() instead.
        ADD_FAILURE() << "no OnError was raised";
        return AgentErrorData();
    }
    return errors_.back();
}

std::vector<InstallProgressInfoValues> EventRecorder::Progress() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return progress_;
}

std::vector<InstallFormValues> EventRecorder::Forms() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return forms_;
}

InstallProgressInfoValues EventRecorder::LastProgress() const {
    std::lock_guard<std::mutex> hold(mutex_);
    // A default result can also come from a null record that was raised; Progress() being empty
    // tells the two cases apart.
    return progress_.empty() ? InstallProgressInfoValues() : progress_.back();
}

InstallFormValues EventRecorder::LastForm() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return forms_.empty() ? InstallFormValues() : forms_.back();
}

Scoped<InstallProgressInfo> EventRecorder::LastProgressRecord() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastProgress_;
}

Scoped<InstallForm> EventRecorder::LastFormRecord() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastForm_;
}

Scoped<GameData> EventRecorder::LastGameData() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastGameData_;
}

size_t EventRecorder::Count(const std::string& line) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), line));
}

size_t EventRecorder::CountOf(std::string_view name) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& line) {
        // The whole name must match, so "OnInstallComplete" does not count
        // OnInstallCompleteVersion lines, while Matching with the same text would take both.
        return CallbackName(line) == name;
    }));
}

std::vector<std::string> EventRecorder::Of(const std::vector<std::string>& names) const {
    std::vector<std::string> found;
    // Calls locks and returns a copy, so the search runs without the mutex; taking mutex_ here as
    // well would deadlock.
    for (const std::string& line : Calls()) {
        if (std::find(names.begin(), names.end(), CallbackName(line)) != names.end())
            found.push_back(line);
    }
    return found;
}

std::vector<std::string> EventRecorder::Matching(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : Calls()) {
        // A line shorter than the prefix compares unequal, and an empty prefix matches every line.
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    }
    return found;
}

std::string EventRecorder::Text() const {
    std::string text;
    for (const std::string& line : Calls())
        text += line + "\n";
    return text;
}

// The journal keeps its lines and stays attached. Later waits see only lines recorded after this
// point.
void EventRecorder::Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
    threads_.clear();
    errors_.clear();
    progress_.clear();
    forms_.clear();
    lastProgress_ = nullptr;
    lastForm_ = nullptr;
    lastGameData_ = nullptr;
}

bool EventRecorder::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                              int ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition is tested before sleeping, so lines that came earlier count. It runs with
    // mutex_ held: `done` must look only at the vector it is given, as calling a locking method of
    // this recorder would deadlock. On timeout the result is its last answer.
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return done(calls_); });
}

bool EventRecorder::WaitFor(const std::string& line, size_t count, int ms) const {
    return WaitUntil(
        [&](const std::vector<std::string>& calls) {
            // Counts from the last Clear, not from the start of the wait: to wait for a second
            // identical line, pass 2. A count of 0 succeeds at once.
            return static_cast<size_t>(std::count(calls.begin(), calls.end(), line)) >= count;
        },
        ms);
}

std::string EventRecorder::WaitForAny(const std::vector<std::string>& lines, int ms) const {
    std::string found;
    WaitUntil(
        [&](const std::vector<std::string>& calls) {
            // Walks the calls, not `lines`, so the earliest recorded match wins: with calls {A, B}
            // and lines {B, A} the result is A.
            for (const std::string& call : calls) {
                if (std::find(lines.begin(), lines.end(), call) != lines.end()) {
                    found = call;
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

::testing::AssertionResult InOrder(const std::vector<std::string>& calls,
                                   const std::vector<std::string>& expected) {
    auto at = calls.begin();
    for (const std::string& call : expected) {
        at = std::find(at, calls.end(), call);
        if (at == calls.end()) {
            std::string seen;
            for (const std::string& c : calls)
                seen += "\n  " + c;
            return ::testing::AssertionFailure()
                   << "missing, or out of order: " << call << "\ncalls:" << seen;
        }
        // Steps past the match so that one call cannot serve two expected lines: {A, A} is found
        // in {A, B, A} but not in {A, B}.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace Agent::Testing
