#include "tools/agent_sim/simulator.h"

#include <poll.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tools/agent_sim/scenarios.h"
#include "tools/agent_sim/sim_bundle.h"

namespace AgentSim {

namespace {

// Monotonic, so a change of the wall clock moves no deadline. The values mean something only when
// compared with each other.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Each 32-bit draw gives up to eight digits, lowest four bits first: 32 digits take four draws, 16
// take two. Zero digits give an empty string.
std::string RandomHex(size_t digits) {
    static const char hex[] = "0123456789abcdef";
    std::random_device device;
    std::string text;
    while (text.size() < digits) {
        uint32_t bits = device();
        for (int i = 0; i < 8 && text.size() < digits; ++i, bits >>= 4) {
            text += hex[bits & 15];
        }
    }
    return text;
}

// Leaves *text alone when the file cannot be opened. An empty file counts as read, since inserting
// no characters marks `buffer` as failed and not `in`.
bool ReadWholeFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *text = buffer.str();
    return !in.bad();
}

std::string PathOf(const std::string& target) {
    // Without a '?' find returns npos and substr keeps the whole target; "/agent?x=1" gives
    // "/agent".
    return target.substr(0, target.find('?'));
}

Reply JsonReply(int status, const Json& body) {
    Reply reply;
    reply.status = status;
    reply.body = body.dump(2);
    reply.headers.emplace_back("Content-Type", "application/json");
    return reply;
}

}  // namespace

Simulator::Simulator(Options options) : options_(std::move(options)) {}

Simulator::~Simulator() {
    Stop();
}

// Does not wake the waiter: WaitUntil wakes at the old idle time, sees the newer activity and
// waits on.
void Simulator::Touch() {
    std::lock_guard<std::mutex> lock(mutex_);
    lastActivityMs_ = NowMs();
}

// Until started_ is set, Stop skips Teardown, so each failing step here has to release what
// earlier steps made. HTTP is bound first because the first pipe's name, the facts and the port
// file all need the actual port.
bool Simulator::Start(std::string* error) {
    if (started_) {
        *error = "already started";
        return false;
    }
    bundlePath_ = options_.bundlePath;
    if (bundlePath_.empty()) {
        std::string self;
        if (!GetOwnExecutable(&self)) {
            *error = "cannot find the program's own path";
            return false;
        }
        if (!BundleOfExecutable(self, &bundlePath_)) {
            // Run outside a bundle: stand for a bundle beside the program.
            bundlePath_ = (std::filesystem::path(self).parent_path() / kBundleName).string();
        }
    }
    portFilePath_ = PortFilePath(bundlePath_, options_.portFileFolder);
    stateFilePath_ = StateFilePath(bundlePath_, options_.portFileFolder);

    // Inline script text wins and leaves scriptPath and scenario unread, even if both are set. A
    // script file that turns out empty ends up with the default script.
    std::string text = options_.scriptText;
    if (text.empty() && !options_.scriptPath.empty()) {
        if (!options_.scenario.empty()) {
            *error = "--script and --scenario exclude each other";
            return false;
        }
        if (!ReadWholeFile(options_.scriptPath, &text)) {
            *error = "cannot read the script " + options_.scriptPath;
            return false;
        }
    }
    if (text.empty() && !options_.scenario.empty() &&
        !ScenarioScriptText(options_.scenario, &text, error)) {
        return false;
    }
    if (text.empty()) {
        text = DefaultScriptText();
    }
    std::string scriptError;
    if (!script_.Load(text, &scriptError)) {
        *error = "bad script: " + scriptError;
        return false;
    }
    // Comes after the load because the script itself can ask for kept state, and because the state
    // is imported into the loaded script.
    keepState_ = options_.keepState || script_.KeepState();
    if (keepState_) {
        LoadState();
    }
    if (!options_.logPath.empty() && !log_.Open(options_.logPath, error)) {
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(tokenMutex_);
        authorization_ = options_.authorization.empty() ? RandomHex(32) : options_.authorization;
    }
    session_ = options_.session.empty() ? "sim-" + RandomHex(16) : options_.session;
    // Both servers share this handler, so a request is judged by the same rules on either
    // transport, apart from the transport checks inside Handle.
    auto handler = [this](Request& request) { return Handle(request); };
    TransportHost* host = this;
    http_ = std::make_unique<HttpServer>(host, handler);
    if (!http_->Listen(options_.port, error)) {
        http_.reset();
        return false;
    }
    port_ = http_->port();
    // With kHttpOnly the list stays empty, and the pipe server is still created but given no names
    // to listen on.
    if (options_.transports != Transports::kHttpOnly) {
        if (options_.pipes != PipeNames::kSecondOnly) {
            pipeNames_.push_back(FirstPipeName(bundlePath_, port_));
        }
        if (options_.pipes != PipeNames::kFirstOnly) {
            pipeNames_.push_back(SecondPipeName(bundlePath_));
        }
    }
    pipes_ = std::make_unique<PipeServer>(host, handler, options_.pipeNul);
    if (!pipes_->Listen(pipeNames_, error)) {
        http_.reset();
        pipes_.reset();
        return false;
    }
    pipeNames_ = pipes_->names();

    {
        // probe_ and facts_ are kept as members because RotateToken changes the token later and
        // hands both to the script again.
        std::lock_guard<std::mutex> lock(tokenMutex_);
        probe_ = Json::object();
        probe_["version"] = options_.version;
        probe_["pid"] = static_cast<int>(getpid());
        // Only an unset user id falls back to the process's uid; one set to an empty string is
        // kept as it is.
        probe_["user_id"] = options_.userId.value_or(std::to_string(getuid()));
        probe_["authorization"] = authorization_;
        probe_["session"] = session_;
        facts_ = Json::object();
        facts_["port"] = port_;
        facts_["bundle"] = bundlePath_;
        if (!options_.locale.empty()) {
            facts_["locale"] = options_.locale;
        }
        if (!options_.branch.empty()) {
            facts_["branch"] = options_.branch;
        }
        if (const char* home = std::getenv("HOME"); home && *home) {
            facts_["home"] = home;
        }
        script_.SetFacts(probe_, facts_);
    }

    // The port file goes out before anything is served: whoever reads it may connect at once.
    if (!WriteFileReplacing(portFilePath_, std::to_string(port_) + "\n", 0644, error)) {
        http_.reset();
        pipes_.reset();  // removes the pipe files it made
        return false;
    }
    // The idle time counts from here, so a slow setup uses up none of it.
    Touch();
    if (!http_->Start(error) || !pipes_->Start(error)) {
        http_.reset();
        pipes_.reset();
        // Without this the file would keep sending readers to a port that no longer answers.
        std::filesystem::remove(portFilePath_);
        return false;
    }
    started_ = true;
    for (const std::string& line : options_.unknown) {
        std::fprintf(stderr, "agent-sim: ignored setting: %s\n", line.c_str());
    }
    // Only a warning; the start still succeeds. The generated values fit: "sim-" plus 16 digits is
    // 20 characters, and a token of 32 digits is exactly at its limit.
    if (options_.version.size() > 31 || session_.size() > 31 || authorization().size() > 32) {
        std::fprintf(stderr, "agent-sim: version, session or token longer than a client keeps\n");
    }
    return true;
}

ExitReason Simulator::Wait() {
    return WaitUntil(false, 0);
}

// Returns kRunning when the time runs out first. Nothing is torn down then, so the caller can wait
// again.
ExitReason Simulator::WaitFor(uint32_t ms) {
    return WaitUntil(true, NowMs() + ms);
}

// Sleeps until the nearest of idle time and deadline, then looks at everything again. With the
// last activity at 1000 and idleMs at 5000, a check at 6000 with no delay running ends as kIdle. A
// recorded reason is looked at first and the idle limit next, so both win over a deadline that
// falls due at the same moment.
ExitReason Simulator::WaitUntil(bool bounded, uint64_t deadlineMs) {
    if (!started_) {
        return ExitReason::kStopped;
    }
    ExitReason reason;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (reason_ != ExitReason::kRunning) {
                break;
            }
            uint64_t now = NowMs();
            uint64_t idleAt = lastActivityMs_ + options_.idleMs;
            if (delaying_ == 0 && now >= idleAt) {
                reason_ = ExitReason::kIdle;
                break;
            }
            // While a scripted delay runs the idle clock stands; the delay's end wakes us.
            uint64_t until = delaying_ > 0 ? now + 1000 : idleAt;
            if (bounded) {
                if (now >= deadlineMs) {
                    return ExitReason::kRunning;
                }
                until = std::min(until, deadlineMs);
            }
            // `until` is later than `now` on every path that gets here, so the unsigned difference
            // cannot wrap. A spurious or early wake only costs another round of the loop.
            changed_.wait_for(lock, std::chrono::milliseconds(until - now));
        }
        reason = reason_;
    }
    // Runs with mutex_ released: request threads take it in Touch and Delay, and holding it while
    // the servers stop could block the very threads being stopped.
    Teardown(reason != ExitReason::kCrash);
    return reason;
}

// The first recorded reason stays, so a Stop after an idle exit does not turn kIdle into kStopped.
// After an in-process crash the teardown is the disorderly one, which leaves the port file in
// place.
void Simulator::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reason_ == ExitReason::kRunning) {
            reason_ = ExitReason::kStopped;
        }
        changed_.notify_all();
    }
    if (started_) {
        Teardown(!crashed_.load());
    }
}

// Only records the reason and wakes the waiter; the thread inside Wait does the teardown. Shutdown
// works the same way.
void Simulator::RequestStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason_ == ExitReason::kRunning) {
        reason_ = ExitReason::kStopped;
    }
    changed_.notify_all();
}

// Works once; the destructor's Stop after a finished Wait finds nothing left to do. The servers
// stop before the children are killed, because handling a request can start a new child.
void Simulator::Teardown(bool orderly) {
    if (tornDown_) {
        return;
    }
    tornDown_ = true;
    if (http_) {
        http_->Stop();
    }
    if (pipes_) {
        pipes_->Stop(orderly);
    }
    // Also after an in-process crash: the children must not outlive the test that made them.
    children_.KillAll();
    if (orderly) {
        std::string text;
        // The file goes only if it still names this port. If another instance has since written
        // its own, say 40124 over our 40123, that file stays.
        if (ReadWholeFile(portFilePath_, &text) && std::atoi(text.c_str()) == port_) {
            std::filesystem::remove(portFilePath_);
        }
    }
}

bool Simulator::Delay(uint32_t ms, int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A count and not a flag, because delays on several connections can overlap; the idle
        // limit applies again only when the last one ends.
        ++delaying_;
    }
    // The client hanging up ends the delay (a stalled agent whose client gave up is idle
    // again), and so does the stop: it shuts every connection down.
    const uint64_t deadline = NowMs() + ms;
    bool hungUp = false;
    for (;;) {
        const uint64_t now = NowMs();
        if (now >= deadline)
            break;
        // POLLRDHUP also fires when the peer closes just its sending side, so a half-closed
        // connection ends the delay too.
        pollfd entry{fd, POLLRDHUP, 0};
        const int ready = poll(&entry, 1, static_cast<int>(deadline - now));
        if (ready > 0) {
            hungUp = true;
            break;
        }
        // After an interrupting signal the loop polls for the remainder only: a 3000 ms delay
        // interrupted after 1000 ms waits 2000 ms more.
        if (ready < 0 && errno != EINTR)
            break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --delaying_;
    // The idle clock starts afresh at the end of the delay, otherwise a delay longer than idleMs
    // would be followed at once by an idle exit.
    lastActivityMs_ = NowMs();
    changed_.notify_all();
    return reason_ == ExitReason::kRunning && !hungUp;
}

void Simulator::Crash(int exitCode) {
    if (!options_.inProcess) {
        // The abrupt end of a crashed agent: no cleanup, no flushing, no port file removal.
        _exit(exitCode);
    }
    // The code is stored before the flag, so whoever sees crashed_ set also sees the exit code.
    // From then on Handle drops requests, even before the waiter has woken.
    crashCode_.store(exitCode);
    crashed_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason_ == ExitReason::kRunning) {
        reason_ = ExitReason::kCrash;
    }
    changed_.notify_all();
}

void Simulator::Shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason_ == ExitReason::kRunning) {
        reason_ = ExitReason::kShutdownRequest;
    }
    changed_.notify_all();
}

std::string Simulator::authorization() const {
    std::lock_guard<std::mutex> lock(tokenMutex_);
    return authorization_;
}

// Retired tokens are remembered for the whole run, which lets Handle refuse an old token even when
// authorization is not required.
bool Simulator::IsRetiredToken(const std::string& token) const {
    std::lock_guard<std::mutex> lock(tokenMutex_);
    return retiredTokens_.count(token) != 0;
}

// The old token is retired before the new one is drawn, so the loop cannot hand out any earlier
// token again. The script must get the changed probe_ as well, or it would go on with the old
// token. A configured token is also replaced by a random one.
void Simulator::RotateToken() {
    std::lock_guard<std::mutex> lock(tokenMutex_);
    retiredTokens_.insert(authorization_);
    do {
        authorization_ = RandomHex(32);
    } while (retiredTokens_.count(authorization_) != 0);
    probe_["authorization"] = authorization_;
    script_.SetFacts(probe_, facts_);
}

// Handle calls this before answering, so the script no longer sees sessions whose child has ended.
void Simulator::ReapSessions() {
    for (const SessionChildren::Place& place : children_.Reap()) {
        script_.RemoveVarMember(place.var, place.member);
    }
}

// Needs reply->spawn to be set. A failed start leaves the reply's status and body alone and only
// adds a fault, which reaches the request log because Handle appends to it afterwards.
void Simulator::StartSession(Reply* reply) {
    const SpawnPlan& plan = *reply->spawn;
    std::string error;
    const pid_t pid = children_.Start(plan.lifetimeMs, {plan.var, plan.member}, &error);
    if (pid <= 0) {
        std::fprintf(stderr, "agent-sim: %s\n", error.c_str());
        reply->faults.push_back("spawn_failed");
        return;
    }
    Json record = Json::object();
    record["pid"] = static_cast<int>(pid);
    for (const auto& [member, value] : plan.record.items()) {
        // The real child's pid stands; one written in the script's record must not replace it.
        if (member != "pid") {
            record[member] = value;
        }
    }
    script_.SetVarMember(plan.var, plan.member, record);
}

// Nothing here stops the start: a file that cannot be read counts as a first start, and one that
// is not JSON or is refused by the script is reported and passed over. Parsing without exceptions
// gives a discarded value for bad JSON.
void Simulator::LoadState() {
    std::string text;
    if (!ReadWholeFile(stateFilePath_, &text)) {
        return;  // a first start
    }
    std::string error;
    const Json state = Json::parse(text, nullptr, false);
    if (state.is_discarded() || !script_.ImportState(state, &error)) {
        std::fprintf(stderr, "agent-sim: ignored the kept state in %s: %s\n",
                     stateFilePath_.c_str(), error.empty() ? "not JSON" : error.c_str());
        return;
    }
    std::fprintf(stderr, "agent-sim: going on from the kept state in %s\n", stateFilePath_.c_str());
}

void Simulator::SaveState() {
    if (!keepState_) {
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Taken under the lock, so the last file written holds the latest state.
    Json state = script_.ExportState();
    // A child does not outlive this process as its child: a relaunch must not report it.
    for (const SessionChildren::Place& place : children_.Live()) {
        // Works on the exported copy, so the running script keeps its live sessions. If "vars"
        // holds {"s": {"a": ...}} and the child at s/a is alive, "a" is erased and then the
        // emptied "s" too.
        auto var = state["vars"].find(place.var);
        if (var != state["vars"].end() && var->is_object()) {
            var->erase(place.member);
            if (var->empty()) {
                state["vars"].erase(var);
            }
        }
    }
    std::string error;
    // stateWarned_ limits a lasting write failure to one message, although a save is tried after
    // nearly every request.
    if (!WriteFileReplacing(stateFilePath_, state.dump(2) + "\n", 0600, &error) && !stateWarned_) {
        stateWarned_ = true;
        std::fprintf(stderr, "agent-sim: cannot keep the state: %s\n", error.c_str());
    }
}

Reply Simulator::Handle(Request& request) {
    // After an in-process crash a request gets no answer, is not logged and does not count as
    // activity.
    if (crashed_.load()) {
        Reply reply;
        reply.drop = true;
        return reply;
    }
    Touch();
    ReapSessions();
    const std::string path = PathOf(request.target);
    // Control requests are recognised over HTTP only; the same path over a pipe goes on to the
    // checks below. They skip the token checks and the request log, but still push back the idle
    // limit.
    if (request.transport == Transport::kHttp && path.rfind(kControlPrefix, 0) == 0) {
        Reply reply = HandleControl(request);
        if (request.method == "POST") {
            SaveState();
        }
        return reply;
    }
    const bool probePath = path == "/agent";
    const std::string* token = request.FindHeader("Authorization");
    Reply reply;
    // The first matching case decides, and only the last one asks the script. A retired token
    // therefore gets 401 even for GET "/agent", while that request with no token or an unknown one
    // passes the authorization check.
    if (request.malformed) {
        reply = JsonReply(400, Json{{"error_message", "malformed pipe request"}});
        reply.rule = "(malformed)";
    } else if (options_.transports == Transports::kPipeOnly &&
               request.transport == Transport::kHttp && !(request.method == "GET" && probePath)) {
        // In pipe-only mode HTTP still serves GET "/agent" and the control requests; everything
        // else on it is dropped without an answer.
        reply.drop = true;
        reply.rule = "(transport)";
        reply.faults.push_back("transport");
    } else if (token && IsRetiredToken(*token)) {
        reply = JsonReply(401, Json::object());
        reply.rule = "(old token)";
    } else if (options_.requireAuthorization && !(request.method == "GET" && probePath) &&
               (!token || *token != authorization())) {
        reply = JsonReply(401, Json::object());
        reply.rule = "(authorization)";
    } else {
        reply = script_.Answer(request);
    }
    // Happens after the reply is built, so the request that causes the change is still judged by
    // the old token; the next one that carries it gets 401.
    if (reply.rotateToken) {
        RotateToken();
    }
    if (reply.spawn) {
        StartSession(&reply);
    }
    if (request.method == "DELETE" && probePath && !reply.shutdown) {
        reply.shutdown = true;
    }
    // State and log are written before the reply goes back to the server, so a client that has its
    // answer can look for the effects at once.
    SaveState();
    log_.Append(request, reply, reply.faults);
    return reply;
}

Reply Simulator::HandleControl(const Request& request) {
    // An empty control key turns this check off. With a key set, every control request needs it,
    // including the read of the state.
    if (!options_.controlKey.empty()) {
        const std::string* key = request.FindHeader("X-Sim-Key");
        if (!key || *key != options_.controlKey) {
            return JsonReply(403, Json{{"error", "control key required"}});
        }
    }
    const std::string path = PathOf(request.target);
    const size_t question = request.target.find('?');
    const std::string query =
        question == std::string::npos ? "" : request.target.substr(question + 1);
    std::string error;
    bool ok = false;
    if (request.method == "GET" && path == "/__sim/state") {
        Json state = script_.Snapshot();
        state["port"] = port_;
        state["bundle"] = bundlePath_;
        state["port_file"] = portFilePath_;
        state["pipes"] = pipeNames_;
        return JsonReply(200, state);
    }
    if (request.method != "POST") {
        return JsonReply(404, Json{{"error", "no such control request"}});
    }
    if (path == "/__sim/script") {
        ok = script_.Load(request.body, &error);
    } else if (path == "/__sim/rules") {
        // Only the exact query "append" puts the new rules behind the existing ones; no query or a
        // different one puts them in front.
        ok = script_.AddRules(request.body, query != "append", &error);
    } else if (path == "/__sim/vars") {
        ok = script_.MergeVars(request.body, &error);
    } else {
        return JsonReply(404, Json{{"error", "no such control request"}});
    }
    return ok ? JsonReply(200, Json{{"ok", true}}) : JsonReply(400, Json{{"error", error}});
}

// Returns 2 for settings that cannot be used, 1 when laying out or starting fails, and 0
// otherwise, an idle exit included. The informational flags act as soon as they are met, so
// "--help" after "--lay-out-bundle=" prints the help and lays out nothing.
int Main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::vector<std::string> lines = SplitArguments(arguments);
    std::vector<std::string> settings;
    std::string layOutFolder;
    for (const std::string& line : lines) {
        if (line == "--help" || line == "-h") {
            std::fputs(UsageText().c_str(), stdout);
            return 0;
        }
        if (line == "--print-default-script") {
            std::fputs(DefaultScriptText().c_str(), stdout);
            std::fputs("\n", stdout);
            return 0;
        }
        if (line == "--list-scenarios") {
            for (const auto& [name, summary] : Scenarios()) {
                std::printf("%-22s %s\n", name.c_str(), summary.c_str());
            }
            return 0;
        }
        if (line.rfind("--print-scenario=", 0) == 0) {
            std::string text;
            std::string error;
            // 17 is the length of "--print-scenario=", and of "--lay-out-bundle=" below.
            if (!ScenarioScriptText(line.substr(17), &text, &error)) {
                std::fprintf(stderr, "agent-sim: %s\n", error.c_str());
                return 2;
            }
            std::printf("%s\n", text.c_str());
            return 0;
        }
        if (line.rfind("--lay-out-bundle=", 0) == 0) {
            layOutFolder = line.substr(17);
            continue;
        }
        settings.push_back(line);
    }

    std::string error;
    if (!layOutFolder.empty()) {
        // These options are thrown away: applying the settings here catches a bad one before it is
        // written into the new bundle.
        Options check;
        if (!ApplyLines(settings, &check, &error)) {
            std::fprintf(stderr, "agent-sim: %s\n", error.c_str());
            return 2;
        }
        std::string self;
        std::string bundle;
        if (!GetOwnExecutable(&self) ||
            !LayOutBundle(self, layOutFolder, LinesToConfig(settings), &bundle, &error)) {
            std::fprintf(stderr, "agent-sim: %s\n", error.empty() ? "no own path" : error.c_str());
            return 1;
        }
        std::printf("%s\n", bundle.c_str());
        return 0;
    }

    // Which bundle the settings file comes from: the one given, else the program's own.
    std::string bundle;
    // Looks at the command line only, since no settings file has been read yet. If the setting is
    // repeated, the last one counts.
    for (const std::string& line : settings) {
        if (line.rfind("--bundle=", 0) == 0) {
            bundle = line.substr(9);
        }
    }
    std::string self;
    if (bundle.empty() && GetOwnExecutable(&self)) {
        BundleOfExecutable(self, &bundle);
    }
    // Gathers the lines in a fixed order: the bundle's file, the file named by the environment
    // variable, then the command line.
    std::vector<std::string> all;
    if (!bundle.empty() && !ReadConfigFile(BundleConfigPath(bundle), &all, &error)) {
        std::fprintf(stderr, "agent-sim: %s\n", error.c_str());
        return 2;
    }
    if (const char* config = std::getenv(kConfigVariable); config && *config) {
        // A variable that is set must name an existing file, or the program ends; an empty value
        // counts as not set.
        if (!std::filesystem::exists(config)) {
            std::fprintf(stderr, "agent-sim: %s names no file: %s\n", kConfigVariable, config);
            return 2;
        }
        if (!ReadConfigFile(config, &all, &error)) {
            std::fprintf(stderr, "agent-sim: %s\n", error.c_str());
            return 2;
        }
    }
    all.insert(all.end(), settings.begin(), settings.end());
    Options options;
    if (!ApplyLines(all, &options, &error)) {
        std::fprintf(stderr, "agent-sim: %s\n", error.c_str());
        return 2;
    }

    // SIGTERM and SIGINT end the stand-in in order; every thread inherits the blocked mask and
    // only the waiter below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Simulator simulator(options);
    if (!simulator.Start(&error)) {
        std::fprintf(stderr, "agent-sim: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "agent-sim: pid %d on 127.0.0.1:%u, port file %s\n",
                 static_cast<int>(getpid()), simulator.port(), simulator.portFilePath().c_str());
    // Holds a reference to `simulator`, so it has to be joined before that object goes away. After
    // an idle exit its RequestStop changes nothing, because a reason is already recorded.
    std::thread signalWaiter([&simulator, stopSignals] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) == 0) {
            simulator.RequestStop();
        }
    });
    ExitReason reason = simulator.Wait();
    std::fprintf(stderr, "agent-sim: %s\n",
                 reason == ExitReason::kIdle ? "idle limit reached, exiting" : "exiting");
    // Wakes the waiter (the signal stays blocked, so only its sigwait takes it) and joins it.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return 0;
}

}  // namespace AgentSim
