// The window's start-up and idle cost under a virtual display (Xvfb), beside a plain GTK window
// that draws one image, and its wake-ups on each screen where it waits for the user:
// - start to first drawn screen: from spawning the program to its first drawn screen, and from
//   spawning the peer (this program with --peer) to its first drawn image; the median of five
//   runs each, and their ratio (goal: at most 1.5);
// - CPU while idle: the share of one core each process uses over three seconds once its first
//   screen is drawn (the setup program sits on its first screen, its engine waiting);
// - wake-ups while waiting: the program runs against the local stand-ins (patch service, geo-IP
//   service, the update agent from its setup archive) until it waits on one screen: the
//   language screen, the bootstrap screen (the patch service stalls), the install form (the
//   agent keeps asking for it), the screen with Play (the install is done), the update form (a
//   second run, the product installed and out of date) and the error screen (no setup
//   archive). Over a span on each, every thread's wake-ups (voluntary and involuntary context
//   switches, from /proc) per second are reported for the main thread, the engine's thread
//   ("Bootstrapper") and the busiest other thread, beside the 0.33 s tick's rate (goal: none
//   above it).
//
// Output: one line per figure. Run by `make bench` (scripts/bench.sh).
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/appkit/xvfb_test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMark[] = "first screen drawn";
constexpr int kRuns = 5;
constexpr std::chrono::seconds kIdleSpan(3);

// ---- The peer: one GTK window drawing one image ----

gboolean PeerDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    static bool marked = false;
    gdk_cairo_set_source_pixbuf(cr, static_cast<GdkPixbuf*>(data), 0, 0);
    cairo_paint(cr);
    if (!marked) {
        marked = true;
        std::fprintf(stderr, "%s\n", kMark);
        std::fflush(stderr);
    }
    return TRUE;
}

int RunPeer(const char* image) {
    if (!gtk_init_check(nullptr, nullptr))
        return 1;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(image, nullptr);
    if (pixbuf == nullptr)
        return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), gdk_pixbuf_get_width(pixbuf),
                                gdk_pixbuf_get_height(pixbuf));
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(&PeerDraw), pixbuf);
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// ---- Measuring ----

struct Run {
    bool ok = false;
    double firstDrawMs = 0;
    double idleCpuPercent = 0;
};

// utime + stime of `pid`, in clock ticks; -1 when it cannot be read.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// Starts argv[0] with `argv`, this process's environment plus `extraEnv` (first, so it wins)
// and `actions`; the posix_spawn result.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
          const posix_spawn_file_actions_t* actions, pid_t* pid) {
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    return posix_spawn(pid, argp[0], actions, nullptr, argp.data(), envp.data());
}

Run Measure(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    Run run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    const int spawned = Spawn(argv, extraEnv, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return run;
    }
    std::string line;
    char c = 0;
    while (read(fds[0], &c, 1) == 1) {
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (line.find(kMark) != std::string::npos) {
            run.ok = true;
            break;
        }
        line.clear();
    }
    run.firstDrawMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (run.ok) {
        // Keep reading the pipe so the program never blocks on it while idle.
        std::thread drain([fd = fds[0]] {
            char buffer[256];
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
        });
        const long before = CpuTicks(pid);
        std::this_thread::sleep_for(kIdleSpan);
        const long after = CpuTicks(pid);
        const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
        run.idleCpuPercent =
            100.0 * static_cast<double>(after - before) / ticksPerSecond / kIdleSpan.count();
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        drain.join();
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return run;
}

// ---- Wake-ups while waiting on a screen ----

constexpr double kTickSeconds = 0.33;
constexpr std::chrono::seconds kWakeSpan(3);
// After the screen's mark, before the span: the screen's first draws and the engine's arrival
// at its wait.
constexpr std::chrono::milliseconds kSettle(1000);

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child process, started with posix_spawn, its output into `logFile`; its end is watched
// through a pidfd.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
          const std::string& logFile) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (Spawn(argv, extraEnv, &actions, &pid_) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0)
            pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool ok() const { return pid_ > 0 && pidfd_ >= 0; }

    // Waits up to `limit` for the end; true when it has ended (and is collected).
    bool WaitForEnd(std::chrono::milliseconds limit) {
        if (pid_ <= 0)
            return true;
        pollfd fd{pidfd_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(limit.count())) <= 0)
            return false;
        waitpid(pid_, &status_, 0);
        close(pidfd_);
        pid_ = -1;
        pidfd_ = -1;
        return true;
    }
    // SIGTERM (what closing the window does for the program), then SIGKILL when it lingers.
    void Stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (!WaitForEnd(std::chrono::seconds(20))) {
            kill(pid_, SIGKILL);
            WaitForEnd(std::chrono::seconds(5));
        }
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int status_ = 0;
};

// Waits (bounded) until `done` holds, looking every 50 ms: the program's log and the stand-ins'
// port files are written by other processes.
template <typename Done>
bool WaitUntil(Done done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The text of every log file in `folder`.
std::string ReadLogs(const std::string& folder) {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        text += ReadAll(entry.path().string());
    return text;
}

struct ThreadSample {
    std::string name;
    unsigned long switches = 0;
};

// Every thread of `pid` by its id: its name and its context switches so far.
std::map<std::string, ThreadSample> SampleThreads(pid_t pid) {
    std::map<std::string, ThreadSample> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(tasks, error)) {
        const std::string folder = entry.path().string();
        ThreadSample sample;
        sample.name = ReadAll(folder + "/comm");
        if (!sample.name.empty() && sample.name.back() == '\n')
            sample.name.pop_back();
        std::istringstream status(ReadAll(folder + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                sample.switches += std::stoul(line.substr(line.find(':') + 1));
        }
        threads[entry.path().filename().string()] = sample;
    }
    return threads;
}

struct WakeUps {
    bool ok = false;
    double mainPerSecond = 0;
    double enginePerSecond = 0;  // the engine's thread; 0 once it has ended
    std::string busiestOther;
    double busiestOtherPerSecond = 0;
};

// The wake-ups per second of the program's threads over the span.
WakeUps MeasureWakeUps(pid_t pid) {
    WakeUps result;
    const auto before = SampleThreads(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(kWakeSpan);
    const auto after = SampleThreads(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (before.empty() || after.empty())
        return result;
    result.ok = true;
    const std::string mainId = std::to_string(pid);
    bool engineSeen = false;
    for (const auto& [id, sample] : after) {
        const auto was = before.find(id);
        const unsigned long earlier = was != before.end() ? was->second.switches : 0;
        const double rate = static_cast<double>(sample.switches - earlier) / seconds;
        if (id == mainId) {
            result.mainPerSecond = rate;
        } else if (sample.name == "Bootstrapper" && !engineSeen) {
            // The engine's thread is the first one of that name (the lowest id): it starts
            // before the threads the engine starts.
            engineSeen = true;
            result.enginePerSecond = rate;
        } else if (rate > result.busiestOtherPerSecond || result.busiestOther.empty()) {
            result.busiestOther = sample.name;
            result.busiestOtherPerSecond = rate;
        }
    }
    return result;
}

// One run's world below a temporary folder: a copy of the built bundle under a name of its own
// (the program allows one running copy of a bundle name per machine) whose settings ask the
// geo-IP stand-in, optionally with the agent's setup archive; the product family's folders,
// the preferences and the logs; the patch and geo-IP services' stand-ins.
class World {
public:
    struct Options {
        bool withAgent = true;
        bool withInterstitial = true;
        std::string agentSettings;           // extra members of the agent's settings, ",..."
        std::vector<std::string> patchArgs;  // for the patch service's stand-in
    };

    World(const std::string& root, const std::string& name, const Options& options)
        : folder_(root + "/" + name), options_(options) {
        fs::create_directories(folder_ + "/logs");
        patch_ =
            std::make_unique<Child>(Args({OSTV_PATCH_STUB, "--port-file=" + folder_ + "/patch.port",
                                          "--agent-build=1", "--idle-exit-ms=120000"},
                                         options.patchArgs),
                                    std::vector<std::string>{}, folder_ + "/patch.log");
        geoIp_ = std::make_unique<Child>(
            std::vector<std::string>{OSTV_GEOIP_STUB, "--port-file=" + folder_ + "/geo.port",
                                     "--region=EU", "--country=DE", "--idle-exit-ms=120000"},
            std::vector<std::string>{}, folder_ + "/geo.log");
        if (!WaitUntil(
                [&] {
                    return !ReadAll(folder_ + "/patch.port").empty() &&
                           !ReadAll(folder_ + "/geo.port").empty();
                },
                std::chrono::seconds(10)))
            return;
        ok_ = LayOutBundle(name);
    }

    bool ok() const { return ok_; }
    std::string Logs(int run) const { return folder_ + "/logs/" + std::to_string(run); }

    // Starts the program (run number `run`, its logs in a folder of their own).
    std::unique_ptr<Child> Start(int run, const std::vector<std::string>& arguments) {
        fs::create_directories(Logs(run));
        std::vector<std::string> argv = {bundle_ + "/Contents/MacOS/ostravel-setup",
                                         "--patchurl=http://127.0.0.1:" + Port("patch.port")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<Child>(
            argv,
            std::vector<std::string>{"OSTV_SHARED_DATA_DIR=" + folder_ + "/shared",
                                     "OSTV_PREFERENCES_DIR=" + folder_ + "/prefs",
                                     "OSTV_LOG_FOLDER=" + Logs(run)},
            folder_ + "/program.log");
    }

private:
    static std::vector<std::string> Args(std::vector<std::string> head,
                                         const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
    std::string Port(const std::string& file) const {
        std::string text = ReadAll(folder_ + "/" + file);
        return text.substr(0, text.find('\n'));
    }

    bool LayOutBundle(const std::string& name) {
        const std::string built = OSTV_SETUP_BUNDLE;
        bundle_ = folder_ + "/App/Ostravel Setup " + name + ".app";
        std::error_code error;
        fs::create_directories(bundle_ + "/Contents/MacOS", error);
        fs::copy(built + "/Contents/Resources", bundle_ + "/Contents/Resources",
                 fs::copy_options::recursive, error);
        fs::copy_file(built + "/Contents/Info.plist", bundle_ + "/Contents/Info.plist", error);
        fs::create_hard_link(built + "/Contents/MacOS/ostravel-setup",
                             bundle_ + "/Contents/MacOS/ostravel-setup", error);
        if (error)
            fs::copy_file(built + "/Contents/MacOS/ostravel-setup",
                          bundle_ + "/Contents/MacOS/ostravel-setup", error);
        const std::string resources = bundle_ + "/Contents/Resources";
        fs::remove(resources + "/SetupOSX.zqv", error);
        if (!options_.withInterstitial)
            fs::remove(resources + "/screen.interstitial.json", error);
        std::string settings = ReadAll(resources + "/Settings.json");
        const std::string host = "\"GeoIpHost\": \"127.0.0.1\"";
        const size_t at = settings.find(host);
        if (at == std::string::npos)
            return false;
        settings.replace(at, host.size(), "\"GeoIpHost\": \"127.0.0.1:" + Port("geo.port") + "\"");
        std::ofstream(resources + "/Settings.json", std::ios::trunc) << settings;
        if (!options_.withAgent)
            return true;
        const std::string agentSettings = "{\"idle_ms\": 20000, \"user_id\": \"" +
                                          std::to_string(getuid()) + "\"" + options_.agentSettings +
                                          "}";
        // The agent laid out in a folder, then packed into the archive by the archive writer.
        const std::string layout = folder_ + "/setup-archive-layout";
        const std::string archivePath = resources + "/SetupOSX.zqv";
        const std::vector<std::vector<std::string>> steps = {
            {OSTV_SETUP_ARCHIVE_LAYOUT, "--output=" + layout,
             std::string("--agent=") + OSTV_AGENT_SIM, "--agent-settings=" + agentSettings},
            {OSTV_ZQV, "create", archivePath},
            {OSTV_ZQV, "add", archivePath, layout},
        };
        for (const std::vector<std::string>& step : steps) {
            Child child(step, {}, folder_ + "/archive.log");
            if (!child.ok() || !child.WaitForEnd(std::chrono::seconds(60)))
                return false;
        }
        return fs::exists(archivePath);
    }

    std::string folder_;
    Options options_;
    std::string bundle_;
    std::unique_ptr<Child> patch_;
    std::unique_ptr<Child> geoIp_;
    bool ok_ = false;
};

// The agent's default script with an install form that needs nothing filled in, so the engine
// shows it, and that asks for the form again for every answer not yet confirmed.
bool WriteFormScript(const std::string& path) {
    const std::string printed =
        std::string(OSTV_AGENT_SIM) + " --print-default-script > '" + path + ".default'";
    if (std::system(printed.c_str()) != 0)
        return false;
    nlohmann::json script = nlohmann::json::parse(ReadAll(path + ".default"), nullptr, false);
    if (script.is_discarded() || !script.contains("templates") || !script.contains("rules"))
        return false;
    nlohmann::json& form = script["templates"]["install_form"];
    form["eula"]["eula"] = true;
    form["game_dir"]["game_dir"] = "{home|/tmp}/Ostravel/{uid}";
    form["language"]["language"] = nlohmann::json::array({"{locale|enUS}"});
    nlohmann::json& rules = script["rules"];
    for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
        if ((*rule).value("name", "") != "form answer")
            continue;
        rules.insert(rule, nlohmann::json{{"name", "form not confirmed"},
                                          {"method", "POST"},
                                          {"path", "/operations/install/{uid}"},
                                          {"match_body", {{"finalized", nullptr}}},
                                          {"reply",
                                           {{"status", 201},
                                            {"json",
                                             {{"response_uri", "/operations/install/{uid}"},
                                              {"form", "{install_form}"}}}}}});
        std::ofstream(path, std::ios::trunc) << script.dump(1);
        return true;
    }
    return false;
}

struct Waiting {
    std::string screen;
    WakeUps wakeUps;
};

// Starts the program and measures once `mark` is in its log; the program is left running.
bool MeasureOn(World& world, int run, const std::vector<std::string>& arguments,
               const std::string& mark, const std::string& screen, std::vector<Waiting>& out,
               std::unique_ptr<Child>& program) {
    program = world.Start(run, arguments);
    if (!program->ok())
        return false;
    if (!WaitUntil([&] { return ReadLogs(world.Logs(run)).find(mark) != std::string::npos; },
                   std::chrono::seconds(60))) {
        std::printf("window_bench: the %s screen was not reached\n", screen.c_str());
        return false;
    }
    std::this_thread::sleep_for(kSettle);
    out.push_back(Waiting{screen, MeasureWakeUps(program->pid())});
    return out.back().wakeUps.ok;
}

bool MeasureWaitingScreens(std::vector<Waiting>& out) {
    char root[] = "/tmp/window-bench-wait-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return false;
    const std::string base = root;
    const std::string screen = "} Active screen changed: ";
    bool ok = true;
    std::unique_ptr<Child> program;
    {
        World world(base, "language", World::Options{false, true, "", {}});
        ok = world.ok() && MeasureOn(world, 1, {}, screen + "language", "language", out, program);
        program.reset();
    }
    if (ok) {
        // The patch service answers nothing for a minute: the engine waits for it.
        World world(base, "bootstrap", World::Options{true, true, "", {"--stall-ms=60000"}});
        ok = world.ok() && MeasureOn(world, 1, {"--locale=enUS"}, screen + "bootstrap",
                                     "bootstrap progress", out, program);
        program.reset();
    }
    if (ok) {
        const std::string script = base + "/form-script.json";
        ok = WriteFormScript(script);
        World world(base, "form",
                    World::Options{true, false, ", \"script\": \"" + script + "\"", {}});
        ok =
            ok && world.ok() &&
            MeasureOn(world, 1, {"--locale=enUS"}, screen + "splash", "install form", out, program);
        program.reset();
    }
    if (ok) {
        // The first run installs and waits for Play; the second finds the product installed
        // and out of date (the agent keeps its state between its runs) and offers the update.
        World world(
            base, "update",
            World::Options{
                true, true, ", \"scenario\": \"version_not_playable\", \"keep_state\": true", {}});
        ok = world.ok() &&
             MeasureOn(world, 1, {"--locale=enUS"}, "} Bootstrapper State: STATE_LAUNCH_CLIENT",
                       "screen with Play", out, program);
        program.reset();
        ok = ok && MeasureOn(world, 2, {"--locale=enUS"},
                             "} Waiting for user to finish update configuration.", "update form",
                             out, program);
        program.reset();
    }
    if (ok) {
        World world(base, "error", World::Options{false, true, "", {}});
        ok = world.ok() &&
             MeasureOn(world, 1, {"--locale=enUS"}, screen + "error", "error", out, program);
        program.reset();
    }
    std::error_code error;
    fs::remove_all(base, error);
    return ok;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peer")
        return RunPeer(argv[2]);
    if (Platform::AppKit::testing::XvfbServer::Display() == nullptr) {
        std::printf("window_bench: skipped: %s\n",
                    Platform::AppKit::testing::XvfbServer::SkipReason().c_str());
        return 0;
    }
    const std::string bundle = OSTV_SETUP_BUNDLE;
    const std::string program = bundle + "/Contents/MacOS/ostravel-setup";
    const std::string image = bundle + "/Contents/Resources/" + OSTV_BENCH_IMAGE;
    char logs[] = "/tmp/window-bench-XXXXXX";
    if (mkdtemp(logs) == nullptr)
        return 1;

    std::vector<double> setupDraw, peerDraw, setupCpu, peerCpu;
    for (int i = 0; i < kRuns; ++i) {
        const Run setup =
            Measure({program}, {"OSTV_MARK_FIRST_DRAW=1", std::string("OSTV_LOG_FOLDER=") + logs});
        const Run peer = Measure({argv[0], "--peer", image}, {});
        if (!setup.ok || !peer.ok) {
            std::printf("window_bench: a run did not draw (setup %d, peer %d)\n", setup.ok,
                        peer.ok);
            return 1;
        }
        setupDraw.push_back(setup.firstDrawMs);
        peerDraw.push_back(peer.firstDrawMs);
        setupCpu.push_back(setup.idleCpuPercent);
        peerCpu.push_back(peer.idleCpuPercent);
    }
    const double setupMs = Median(setupDraw);
    const double peerMs = Median(peerDraw);
    std::printf(
        "start to first drawn screen: setup program %.1f ms, GTK window with one image "
        "%.1f ms, ratio %.2f (goal at most 1.5)\n",
        setupMs, peerMs, setupMs / peerMs);
    std::printf(
        "CPU while idle on a screen: setup program %.2f%%, GTK window %.2f%% of one "
        "core\n",
        Median(setupCpu), Median(peerCpu));
    std::string cleanup = std::string("rm -rf '") + logs + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::printf("window_bench: %s was not removed\n", logs);

    std::vector<Waiting> waiting;
    const bool reached = MeasureWaitingScreens(waiting);
    const double tickRate = 1.0 / kTickSeconds;
    for (const Waiting& w : waiting) {
        const WakeUps& u = w.wakeUps;
        const bool within = u.mainPerSecond <= tickRate && u.enginePerSecond <= tickRate &&
                            u.busiestOtherPerSecond <= tickRate;
        std::printf(
            "wake-ups per second waiting on the %s screen: main thread %.1f, engine thread %.1f, "
            "busiest other (%s) %.1f; the tick %.2f (goal: none above it%s)\n",
            w.screen.c_str(), u.mainPerSecond, u.enginePerSecond,
            u.busiestOther.empty() ? "none" : u.busiestOther.c_str(), u.busiestOtherPerSecond,
            tickRate, within ? ", met" : ", not met");
    }
    return reached ? 0 : 1;
}
