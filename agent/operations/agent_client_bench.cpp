// What the agent client costs against the agent stand-in (tools/agent_sim), which this program
// starts as a process of its own in a private temporary folder:
//
// 1. Idle: a started manager with the real message layer, once its first requests have settled
//    and nothing is due, is left alone for a while (60 s; --idle-seconds=N or the environment
//    variable OSTV_BENCH_IDLE_SECONDS=N). The "Policy Handler Thread"'s own CPU clock
//    (pthread_getcpuclockid of the thread the core's records name so) gives its CPU time, the
//    scheduler's scan count (PolicyHandler::ScanCount) its wake-ups, and /proc its context
//    switches. The window ends before the next policy falls due by time, so no request belongs
//    in it; a scan inside it is a wake-up without work. Every thread that used CPU in the window
//    is listed, so a poller elsewhere shows too.
// 2. Latency of GET "/game": through the manager (SendLocalRequest, handed to the policy thread,
//    answered through its callback), through the transport alone (PrepareAgentRequest and
//    SendAgentRequest, what the send loop does per step), each over HTTP (transport mode 0) and
//    the named pipe (mode 1); beside libcurl on one reused easy handle with the same URL and
//    headers, once keeping its connection and once with a new connection per request (the
//    client's transport connects anew for every request). Median and p99 in microseconds
//    (Google Benchmark, one timed request per iteration, each case sized to about a second
//    after a warm-up; its flags, e.g. --benchmark_filter, are passed on).
//
// A summary table ends the output. Exit status 1 only when the stand-in or a client could not be
// set up; a missed goal is printed, not failed, so scripts/bench.sh goes on to the next program.
#include <curl/curl.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection/agent_request.h"
#include "agent/connection/agent_server.h"
#include "agent/connection/agent_transport.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/policy_handler.h"
#include "agent/manager/scoped.h"
#include "agent/operations/client_layer.h"
#include "core/thread/thread.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"
#include "tools/agent_sim/sim_bundle.h"
#include "tools/agent_sim/sim_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kIdleSecondsVariable = "OSTV_BENCH_IDLE_SECONDS";
constexpr const char* kIdleSecondsFlag = "--idle-seconds=";
constexpr double kDefaultIdleSeconds = 60;
constexpr double kMaxIdleSeconds = 3600;
constexpr double kIdleGoalPercent = 0.1;

// Settled: no scan for kSettleQuietMs and nothing due within kSettledMinWaitMs; given up (and
// said so) after kSettleLimitMs.
constexpr int kSettleQuietMs = 1000;
constexpr int kSettleLimitMs = 20000;
constexpr uint32_t kSettledMinWaitMs = 5000;
constexpr int kSettlePollMs = 10;
// The idle window ends this long before the next policy falls due.
constexpr int kDueMarginMs = 250;

constexpr const char* kRequestPath = "/game";
constexpr int kWarmUpRequests = 20;
constexpr int kCalibrationRequests = 10;
// Each latency case runs about this long, within these bounds of timed requests.
constexpr double kCaseBudgetSeconds = 1.0;
constexpr double kMinTimedRequests = 50;
constexpr double kMaxTimedRequests = 2000;
constexpr int kReplyLimitMs = 5000;  // the longest wait for one reply
constexpr uint32_t kPortWaitMs = 10000;

// ----- small helpers ----------------------------------------------------------------------------

double Seconds(Clock::duration span) {
    return std::chrono::duration<double>(span).count();
}

uint64_t ThreadClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

size_t WriteInto(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One control request to the stand-in (never one the client makes); the HTTP status, 0 when
// nothing answered.
long ControlPost(uint16_t port, const std::string& target, const std::string& body) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr)
        return 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteInto);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK)
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    return status;
}

// ----- the stand-in -----------------------------------------------------------------------------

// The stand-in laid out where the client's search finds it (<root>/bin/Apps/Ostravel/Agent,
// beside the program path <root>/bin/setup) and started as a process. The goodbye (DELETE
// "/agent") is answered without ending it, so several clients can come and go.
class StandIn {
public:
    bool Start(double idleSeconds, std::string* error) {
        if (!root_.ok()) {
            *error = "no temporary folder";
            return false;
        }
        const std::string bin = root_.path() + "/bin";
        const std::string agentFolder = bin + "/Apps/Ostravel/Agent";
        std::error_code failed;
        fs::create_directories(agentFolder, failed);
        if (failed) {
            *error = "cannot make " + agentFolder + ": " + failed.message();
            return false;
        }
        program_ = bin + "/setup";
        if (!ostv::testing::WriteFile(program_, "x")) {
            *error = "cannot write " + program_;
            return false;
        }
        // The last place of the agent search; kept inside the folder so no installed agent of
        // this user is found instead.
        shared_.emplace("OSTV_SHARED_DATA_DIR", root_.File("shared").c_str());

        // It ends by itself should this program die before it collects it.
        nlohmann::ordered_json config = {
            {"idle_ms", static_cast<int64_t>(idleSeconds * 1000) + 120000}};
        std::string bundle;
        if (!AgentSim::LayOutBundle(AGENT_SIM_EXECUTABLE, agentFolder, config, &bundle, error)) {
            return false;
        }
        if (!process_.Start(bundle, {}, error))
            return false;
        if (!process_.WaitForPort(kPortWaitMs, &port_)) {
            *error = "the stand-in wrote no port";
            return false;
        }
        const nlohmann::json rules = nlohmann::json::array(
            {{{"name", "goodbye kept alive"},
              {"method", "DELETE"},
              {"path", "/agent"},
              {"reply", {{"json", nlohmann::json::object()}, {"shutdown", false}}}}});
        if (ControlPost(port_, "/__sim/rules", rules.dump()) != 200) {
            *error = "the stand-in took no rules";
            return false;
        }
        return true;
    }
    void Stop() { process_.Terminate(2000); }

    const std::string& program() const { return program_; }
    uint16_t port() const { return port_; }

private:
    // Mode 0700, as the pipe check wants; destroyed after the process (members in reverse order).
    ostv::testing::TempFolder root_{"agent_client_bench", ostv::testing::SystemTempRoot()};
    std::optional<ostv::testing::ScopedEnv> shared_;
    AgentSim::SimProcess process_;
    std::string program_;
    uint16_t port_ = 0;
};

// ----- a client: an agent server and a started manager with the real layer --------------------

class Client {
public:
    Client(Agent::AgentClientLayer* layer, int32_t mode) : layer_(layer), mode_(mode) {}
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Open(const std::string& program, std::string* error) {
        server_ = Agent::MakeScoped<Agent::AgentServer>(program, "enUS", "default", mode_,
                                                        "bench-session");
        try {
            server_->ConnectAgent();
        } catch (const Agent::AgentLaunchException& e) {
            *error = std::string("the client did not reach the stand-in: ") + e.what();
            return false;
        }
        manager_ = std::make_unique<Agent::AgentManagerImpl>(server_, layer_);
        manager_->Start();
        return true;
    }
    void Close() {
        if (manager_)
            manager_->Stop();
        manager_.reset();
        server_ = nullptr;
    }

    Agent::AgentManagerImpl* manager() const { return manager_.get(); }
    const Agent::Scoped<Agent::AgentServer>& server() const { return server_; }
    int32_t mode() const { return mode_; }

private:
    Agent::AgentClientLayer* layer_;  // not owned
    const int32_t mode_;
    Agent::Scoped<Agent::AgentServer> server_;
    std::unique_ptr<Agent::AgentManagerImpl> manager_;
};

const char* ModeName(int32_t mode) {
    return mode == Agent::kTransportPipe ? "pipe" : "http";
}

struct Settled {
    bool settled = false;
    double tookSeconds = 0;
    uint64_t scans = 0;
    Clock::time_point lastScan;  // within kSettlePollMs
    uint32_t waitMs = 0;         // the scheduler's wait at that scan
};

// Waits until the manager's first requests are over: no scan for a while, nothing due soon.
Settled WaitUntilSettled(Agent::AgentManagerImpl* manager) {
    Agent::PolicyHandler& policies = *manager->GetPolicyHandler();
    Settled result;
    const Clock::time_point begin = Clock::now();
    uint64_t scans = policies.ScanCount();
    result.lastScan = begin;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettlePollMs));
        const Clock::time_point now = Clock::now();
        const uint64_t seen = policies.ScanCount();
        if (seen != scans) {
            scans = seen;
            result.lastScan = now;
        }
        result.waitMs = policies.GetWait();
        if (now - result.lastScan >= std::chrono::milliseconds(kSettleQuietMs) &&
            result.waitMs >= kSettledMinWaitMs) {
            result.settled = true;
        }
        if (result.settled || now - begin >= std::chrono::milliseconds(kSettleLimitMs)) {
            result.tookSeconds = Seconds(now - begin);
            result.scans = scans;
            return result;
        }
    }
}

// ----- idle -------------------------------------------------------------------------------------

struct TaskSample {
    std::string name;    // comm: the first 15 bytes of the thread's name
    uint64_t ticks = 0;  // utime + stime, clock ticks
    uint64_t voluntary = 0;
    uint64_t involuntary = 0;
};

bool ReadTask(const std::string& folder, TaskSample* sample) {
    sample->name = ostv::testing::ReadFile(folder + "/comm");
    while (!sample->name.empty() && sample->name.back() == '\n')
        sample->name.pop_back();
    const std::string stat = ostv::testing::ReadFile(folder + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15)
            sample->ticks += std::strtoull(field.c_str(), nullptr, 10);
    }
    std::istringstream status(ostv::testing::ReadFile(folder + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            sample->voluntary = std::strtoull(line.c_str() + 24, nullptr, 10);
        } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            sample->involuntary = std::strtoull(line.c_str() + 27, nullptr, 10);
        }
    }
    return true;
}

std::map<long, TaskSample> SampleTasks() {
    std::map<long, TaskSample> tasks;
    std::error_code failed;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/task", failed)) {
        TaskSample sample;
        if (ReadTask(entry.path().string(), &sample)) {
            tasks[std::strtol(entry.path().filename().c_str(), nullptr, 10)] = sample;
        }
    }
    return tasks;
}

struct ThreadSearch {
    pthread_t handle{};
    int found = 0;
};

void MatchPolicyThread(Corvalen::Thread::ThreadRecord* record, void* user) {
    auto* search = static_cast<ThreadSearch*>(user);
    if (std::strcmp(Corvalen::Thread::GetThreadName(record), Agent::kPolicyThreadName) == 0 &&
        Corvalen::Thread::IsAlive(record)) {
        search->handle = Corvalen::Thread::GetHandle(record);
        ++search->found;
    }
}

struct OtherThread {
    std::string name;
    double cpuMs = 0;
    uint64_t voluntary = 0;
};

struct IdleResult {
    bool measured = false;
    std::string problem;  // why it was not measured, or a caveat
    double requestedSeconds = 0;
    double windowSeconds = 0;
    double settleSeconds = 0;
    uint64_t cpuNs = 0;       // the policy thread's own clock, over the window
    uint64_t totalCpuNs = 0;  // the same clock since the thread began (a check that it counts)
    uint64_t scans = 0;       // ScanCount over the window
    uint64_t voluntary = 0;   // its voluntary context switches (0 when /proc had no match)
    uint64_t involuntary = 0;
    bool procMatched = false;
    double processCpuNs = 0;
    std::vector<OtherThread> others;  // threads with CPU in the window, the policy thread too

    double CpuPercent() const { return windowSeconds > 0 ? cpuNs / 1e7 / windowSeconds : 0; }
    double WakeupsPerSecond() const { return windowSeconds > 0 ? scans / windowSeconds : 0; }
    double SwitchesPerSecond() const { return windowSeconds > 0 ? voluntary / windowSeconds : 0; }
    double ProcessPercent() const {
        return windowSeconds > 0 ? processCpuNs / 1e7 / windowSeconds : 0;
    }
};

IdleResult MeasureIdle(Agent::AgentManagerImpl* manager, double requestedSeconds) {
    IdleResult result;
    result.requestedSeconds = requestedSeconds;

    const Settled settled = WaitUntilSettled(manager);
    result.settleSeconds = settled.tookSeconds;
    if (!settled.settled) {
        result.problem = "the first requests did not settle within " +
                         std::to_string(kSettleLimitMs / 1000) + " s (scheduler wait " +
                         std::to_string(settled.waitMs) + " ms)";
        return result;
    }

    ThreadSearch search;
    Corvalen::Thread::EnumerateThreads(&MatchPolicyThread, &search);
    if (search.found != 1) {
        result.problem = "found " + std::to_string(search.found) + " threads named \"" +
                         Agent::kPolicyThreadName + "\"";
        return result;
    }
    clockid_t policyClock{};
    if (pthread_getcpuclockid(search.handle, &policyClock) != 0) {
        result.problem = "no CPU clock for the policy thread";
        return result;
    }

    // The window: as long as asked, but over before the next policy falls due by time.
    const Clock::time_point start = Clock::now();
    Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(requestedSeconds));
    if (settled.waitMs != Agent::kNeverMs) {
        const Clock::time_point due = settled.lastScan + std::chrono::milliseconds(settled.waitMs) -
                                      std::chrono::milliseconds(kDueMarginMs);
        if (due < end)
            end = due;
    }
    if (end <= start) {
        result.problem = "a policy falls due at once";
        return result;
    }

    const std::string policyComm = std::string(Agent::kPolicyThreadName).substr(0, 15);
    const std::map<long, TaskSample> tasksBefore = SampleTasks();
    const uint64_t scansBefore = manager->GetPolicyHandler()->ScanCount();
    const uint64_t cpuBefore = ThreadClockNs(policyClock);
    const uint64_t processBefore = ThreadClockNs(CLOCK_PROCESS_CPUTIME_ID);
    const Clock::time_point measuredFrom = Clock::now();

    std::this_thread::sleep_until(end);

    const Clock::time_point measuredTo = Clock::now();
    const uint64_t cpuAfter = ThreadClockNs(policyClock);
    const uint64_t processAfter = ThreadClockNs(CLOCK_PROCESS_CPUTIME_ID);
    const uint64_t scansAfter = manager->GetPolicyHandler()->ScanCount();
    const std::map<long, TaskSample> tasksAfter = SampleTasks();

    result.measured = true;
    result.windowSeconds = Seconds(measuredTo - measuredFrom);
    result.cpuNs = cpuAfter - cpuBefore;
    result.totalCpuNs = cpuAfter;
    result.scans = scansAfter - scansBefore;
    result.processCpuNs = static_cast<double>(processAfter - processBefore);
    const double msPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& [tid, after] : tasksAfter) {
        auto before = tasksBefore.find(tid);
        if (before == tasksBefore.end())
            continue;
        if (after.name == policyComm) {
            result.procMatched = true;
            result.voluntary = after.voluntary - before->second.voluntary;
            result.involuntary = after.involuntary - before->second.involuntary;
        }
        const uint64_t ticks = after.ticks - before->second.ticks;
        const uint64_t switches = after.voluntary - before->second.voluntary;
        if (ticks > 0 || (switches > 0 && tid != static_cast<long>(gettid()))) {
            result.others.push_back({after.name, ticks * msPerTick, switches});
        }
    }
    if (requestedSeconds - result.windowSeconds > 0.5) {
        result.problem = "window cut to end before the next policy falls due (in " +
                         std::to_string(settled.waitMs / 1000) + " s from the last scan)";
    }
    return result;
}

void PrintIdle(const IdleResult& idle) {
    std::printf("== idle: \"%s\"\n", Agent::kPolicyThreadName);
    if (!idle.measured) {
        std::printf("   not measured: %s\n", idle.problem.c_str());
        return;
    }
    std::printf("   settled after %.2f s; window %.2f s (asked %.0f s)%s%s\n", idle.settleSeconds,
                idle.windowSeconds, idle.requestedSeconds, idle.problem.empty() ? "" : ": ",
                idle.problem.c_str());
    std::printf(
        "   policy thread CPU %.6f ms = %.6f %% of one core (goal < %.1f %%: %s); "
        "%.3f ms since it began\n",
        idle.cpuNs / 1e6, idle.CpuPercent(), kIdleGoalPercent,
        idle.CpuPercent() < kIdleGoalPercent ? "met" : "NOT met", idle.totalCpuNs / 1e6);
    std::printf("   scans %llu = %.4f wake-ups/s", static_cast<unsigned long long>(idle.scans),
                idle.WakeupsPerSecond());
    if (idle.procMatched) {
        std::printf("; context switches %llu voluntary, %llu involuntary",
                    static_cast<unsigned long long>(idle.voluntary),
                    static_cast<unsigned long long>(idle.involuntary));
    }
    std::printf(
        "\n   whole process CPU %.4f %% of one core; threads busy or woken in the window:\n",
        idle.ProcessPercent());
    if (idle.others.empty())
        std::printf("     (none)\n");
    for (const OtherThread& other : idle.others) {
        std::printf("     %-16s %8.1f ms CPU, %llu voluntary switches\n", other.name.c_str(),
                    other.cpuMs, static_cast<unsigned long long>(other.voluntary));
    }
}

// ----- latency ----------------------------------------------------------------------------------

// One way of sending GET "/game"; Once sends one request and waits for its whole reply.
class LatencyCase {
public:
    // `id` names the benchmark, `name` the summary row.
    LatencyCase(std::string id, std::string name, std::string transport)
        : id_(std::move(id)), name_(std::move(name)), transport_(std::move(transport)) {}
    virtual ~LatencyCase() = default;
    LatencyCase(const LatencyCase&) = delete;
    LatencyCase& operator=(const LatencyCase&) = delete;

    // False with *error when the request failed.
    virtual bool Once(std::string* error) = 0;

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& transport() const { return transport_; }

private:
    const std::string id_;
    const std::string name_;
    const std::string transport_;
};

// The client's own path: queued to the policy thread (the caller has a core thread record),
// sent through the send loop, answered through the callback on that thread.
class ManagerCase : public LatencyCase {
public:
    explicit ManagerCase(Client* client)  // not owned
        : LatencyCase("manager_local_request", "manager SendLocalRequest",
                      ModeName(client->mode())),
          client_(client) {}

    bool Once(std::string* error) override {
        // Shared with the callback, which may still come after a wait that gave up.
        auto reply = std::make_shared<Reply>();
        client_->manager()->SendLocalRequest(kRequestPath, "", [reply](int result) {
            {
                std::lock_guard<std::mutex> hold(reply->mutex);
                reply->answered = true;
                reply->result = result;
            }
            reply->done.notify_all();
        });
        std::unique_lock<std::mutex> hold(reply->mutex);
        if (!reply->done.wait_for(hold, std::chrono::milliseconds(kReplyLimitMs),
                                  [&] { return reply->answered; })) {
            *error = "no answer within " + std::to_string(kReplyLimitMs) + " ms";
            return false;
        }
        if (reply->result != 0) {
            *error = "result " + std::to_string(reply->result);
            return false;
        }
        return true;
    }

private:
    struct Reply {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        int result = -1;
    };
    Client* client_;
};

// What one step of the send loop does to send: prepare (connected already: address, headers,
// transport mode) and send, on the calling thread.
class TransportCase : public LatencyCase {
public:
    explicit TransportCase(Client* client)  // not owned
        : LatencyCase("transport_send", "transport SendAgentRequest", ModeName(client->mode())),
          client_(client) {}

    bool Once(std::string* error) override {
        Agent::ResetRequest(&request_);
        request_.method = "GET";
        request_.path = kRequestPath;
        response_.Clear();
        try {
            client_->server()->PrepareAgentRequest(&request_);
        } catch (const Agent::AgentLaunchException& e) {
            *error = e.what();
            return false;
        }
        const int sent = Agent::SendAgentRequest(&request_, &response_);
        if (sent != Agent::kSendDelivered || response_.status != 200) {
            *error =
                "send " + std::to_string(sent) + ", status " + std::to_string(response_.status);
            return false;
        }
        return true;
    }

private:
    Client* client_;
    Agent::AgentRequest request_;
    Agent::AgentResponse response_;
};

// libcurl alone: one easy handle kept over every request, with the URL, method, user agent and
// headers (Authorization and pid) of the client's request. `freshConnection`: a new
// connection per request, as the client's transport makes (it takes a new handle per request);
// otherwise the handle keeps the stand-in's connection.
class CurlCase : public LatencyCase {
public:
    CurlCase(Client* client, bool freshConnection)  // not owned
        : LatencyCase(
              freshConnection ? "curl_reused_handle_new_connection" : "curl_reused_handle",
              freshConnection ? "libcurl, reused handle, new conn." : "libcurl, reused handle",
              "http") {
        Agent::AgentRequest request;
        Agent::ResetRequest(&request);
        request.method = "GET";
        request.path = kRequestPath;
        try {
            client->server()->PrepareAgentRequest(&request);
        } catch (const Agent::AgentLaunchException& e) {
            setupError_ = e.what();
            return;
        }
        url_ = Agent::GetRequestURL(&request);
        method_ = request.method;
        for (const auto& [name, value] : request.headers) {
            headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
        }
        easy_ = curl_easy_init();
        if (easy_ == nullptr) {
            setupError_ = "no easy handle";
            return;
        }
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, Agent::kAgentUserAgent);
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(kReplyLimitMs));
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &WriteInto);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
        if (freshConnection) {
            curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
        }
    }
    ~CurlCase() override {
        if (easy_ != nullptr)
            curl_easy_cleanup(easy_);
        curl_slist_free_all(headers_);
    }

    bool Once(std::string* error) override {
        if (!setupError_.empty()) {
            *error = setupError_;
            return false;
        }
        body_.clear();
        const CURLcode code = curl_easy_perform(easy_);
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK || status != 200) {
            *error = std::string("curl: ") + curl_easy_strerror(code) + ", status " +
                     std::to_string(status);
            return false;
        }
        return true;
    }

private:
    std::string setupError_;
    std::string url_;  // the handle points into these two
    std::string method_;
    curl_slist* headers_ = nullptr;  // owned
    CURL* easy_ = nullptr;           // owned
    std::string body_;
};

struct LatencyRow {
    std::string name;
    std::string transport;
    double medianUs = 0;
    double p99Us = 0;
    size_t requests = 0;
    std::string error;
};

std::vector<LatencyRow> g_rows;  // in the order the cases ran

// Nearest rank.
double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    rank = std::clamp<size_t>(rank, 1, samples.size());
    return samples[rank - 1];
}

// Warms the case up and sizes its run so that it takes about kCaseBudgetSeconds: between
// kMinTimedRequests and kMaxTimedRequests requests. 0 (and *error) when a request failed.
int64_t Calibrate(LatencyCase& latencyCase, std::string* error) {
    for (int i = 0; i < kWarmUpRequests; ++i) {
        if (!latencyCase.Once(error))
            return 0;
    }
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kCalibrationRequests; ++i) {
        if (!latencyCase.Once(error))
            return 0;
    }
    const double each = Seconds(Clock::now() - begin) / kCalibrationRequests;
    const double fitting = each > 0 ? kCaseBudgetSeconds / each : kMaxTimedRequests;
    return static_cast<int64_t>(std::clamp<double>(fitting, kMinTimedRequests, kMaxTimedRequests));
}

// One timed request per iteration; median and p99 as counters and in g_rows.
void RunLatencyCase(benchmark::State& state, LatencyCase* latencyCase) {
    LatencyRow row;
    row.name = latencyCase->name();
    row.transport = latencyCase->transport();
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const Clock::time_point begin = Clock::now();
        const bool ok = latencyCase->Once(&row.error);
        const double seconds = Seconds(Clock::now() - begin);
        if (!ok) {
            state.SkipWithError(row.error.c_str());
            break;
        }
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
    }
    row.medianUs = Percentile(samples, 0.5);
    row.p99Us = Percentile(samples, 0.99);
    row.requests = samples.size();
    state.counters["median_us"] = row.medianUs;
    state.counters["p99_us"] = row.p99Us;
    g_rows.push_back(row);
}

void PrintSummary(const IdleResult& idle) {
    std::printf("\n== summary (agent client against the stand-in)\n");
    if (idle.measured) {
        std::printf(
            "%-34s %10.6f %% of one core (goal < %.1f %%: %s), %.4f wake-ups/s, %.4f context "
            "switches/s over %.1f s\n",
            "idle policy thread CPU", idle.CpuPercent(), kIdleGoalPercent,
            idle.CpuPercent() < kIdleGoalPercent ? "met" : "NOT met", idle.WakeupsPerSecond(),
            idle.SwitchesPerSecond(), idle.windowSeconds);
    } else {
        std::printf("%-34s not measured: %s\n", "idle policy thread CPU", idle.problem.c_str());
    }
    std::printf("%-34s %-9s %12s %12s %9s\n", "GET \"/game\" latency", "transport", "median us",
                "p99 us", "requests");
    for (const LatencyRow& row : g_rows) {
        if (!row.error.empty() && row.requests == 0) {
            std::printf("%-34s %-9s failed: %s\n", row.name.c_str(), row.transport.c_str(),
                        row.error.c_str());
            continue;
        }
        std::printf("%-34s %-9s %12.1f %12.1f %9zu%s%s\n", row.name.c_str(), row.transport.c_str(),
                    row.medianUs, row.p99Us, row.requests,
                    row.error.empty() ? "" : "  stopped: ", row.error.c_str());
    }
}

// --idle-seconds=N, else OSTV_BENCH_IDLE_SECONDS, else 60; taken out of argv before Google
// Benchmark reads it. A value that is no number in (0, 3600] is reported and ignored.
double TakeIdleSeconds(int* argc, char** argv) {
    const char* text = std::getenv(kIdleSecondsVariable);
    const size_t flagLength = std::strlen(kIdleSecondsFlag);
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], kIdleSecondsFlag, flagLength) == 0) {
            text = argv[i] + flagLength;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
    if (text == nullptr || *text == '\0')
        return kDefaultIdleSeconds;
    char* rest = nullptr;
    const double seconds = std::strtod(text, &rest);
    if (rest == text || *rest != '\0' || !(seconds > 0) || seconds > kMaxIdleSeconds) {
        std::fprintf(stderr, "agent_client_bench: idle seconds \"%s\" ignored (0 < N <= %.0f)\n",
                     text, kMaxIdleSeconds);
        return kDefaultIdleSeconds;
    }
    return seconds;
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "agent_client_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const double idleSeconds = TakeIdleSeconds(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    int status = 0;
    {
        // Declared first so it outlives every client and its manager.
        Agent::AgentClientLayer layer;
        StandIn standIn;
        std::string error;
        if (!standIn.Start(idleSeconds, &error)) {
            status = Fail("the stand-in did not start: " + error);
        }

        IdleResult idle;
        if (status == 0) {
            Client client(&layer, Agent::kTransportHttp);
            if (!client.Open(standIn.program(), &error)) {
                status = Fail(error);
            } else {
                std::printf("measuring idle for up to %.0f s ...\n", idleSeconds);
                std::fflush(stdout);
                idle = MeasureIdle(client.manager(), idleSeconds);
                PrintIdle(idle);
            }
        }

        // Fresh clients, settled, so no poll of the idle one falls into the timed requests.
        Client overHttp(&layer, Agent::kTransportHttp);
        Client overPipe(&layer, Agent::kTransportPipe);
        if (status == 0 && (!overHttp.Open(standIn.program(), &error) ||
                            !overPipe.Open(standIn.program(), &error))) {
            status = Fail(error);
        }
        if (status == 0) {
            for (Client* client : {&overHttp, &overPipe}) {
                const Settled settled = WaitUntilSettled(client->manager());
                if (!settled.settled) {
                    std::printf("note: the %s client had not settled after %.1f s\n",
                                ModeName(client->mode()), settled.tookSeconds);
                }
            }
            std::vector<std::unique_ptr<LatencyCase>> cases;
            for (Client* client : {&overHttp, &overPipe}) {
                cases.push_back(std::make_unique<ManagerCase>(client));
            }
            for (Client* client : {&overHttp, &overPipe}) {
                cases.push_back(std::make_unique<TransportCase>(client));
            }
            cases.push_back(std::make_unique<CurlCase>(&overHttp, false));
            cases.push_back(std::make_unique<CurlCase>(&overHttp, true));
            for (const std::unique_ptr<LatencyCase>& latencyCase : cases) {
                std::string failure;
                const int64_t requests = Calibrate(*latencyCase, &failure);
                if (requests == 0) {
                    g_rows.push_back(
                        {latencyCase->name(), latencyCase->transport(), 0, 0, 0, failure});
                    continue;
                }
                const std::string benchName =
                    "latency/" + latencyCase->id() + "/" + latencyCase->transport();
                benchmark::RegisterBenchmark(benchName.c_str(), RunLatencyCase, latencyCase.get())
                    ->UseManualTime()
                    ->Iterations(requests)
                    ->Unit(benchmark::kMicrosecond);
            }
            benchmark::RunSpecifiedBenchmarks();
            PrintSummary(idle);
        }
        overPipe.Close();
        overHttp.Close();
        standIn.Stop();
    }
    benchmark::Shutdown();
    curl_global_cleanup();
    return status;
}
