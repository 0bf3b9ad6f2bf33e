// The window's start-up and idle cost under a virtual display (Xvfb), beside a plain GTK window
// that draws one image:
// - start to first drawn screen: from spawning the program to its first drawn screen, and from
//   spawning the peer (this program with --peer) to its first drawn image; the median of five
//   runs each, and their ratio (goal: at most 1.5);
// - CPU while idle: the share of one core each process uses over three seconds once its first
//   screen is drawn (the setup program sits on its first screen, its engine waiting).
//
// Output: one line per figure. Run by `make bench` (scripts/bench.sh).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

Run Measure(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    Run run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return run;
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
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
    return std::system(cleanup.c_str()) == 0 ? 0 : 0;
}
