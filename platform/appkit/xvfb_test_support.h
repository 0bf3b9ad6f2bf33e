// Tests' virtual display: starts one Xvfb server for the test process, the first time a test
// asks for it, and points DISPLAY at it before GTK opens a display. The server ends when the
// process exits. When Xvfb is not installed, Display() returns null and the tests skip with
// SkipReason().
//
// Threads: call from the test's main thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdk.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace Platform::AppKit::testing {

class XvfbServer {
public:
    // The display name (":N") of the process's server; null when none could be started.
    static const char* Display() {
        return Server().display_.empty() ? nullptr : Server().display_.c_str();
    }
    // Whether the Xvfb program is there; tests skip only when it is not, and fail when it is
    // there but did not start.
    static bool Installed() { return Server().installed_; }
    static std::string SkipReason() {
        if (!Server().installed_)
            return "Xvfb is not installed (scripts/install-deps.sh installs it): no display to "
                   "test the window on";
        return "Xvfb is installed but did not start: no display to test the window on";
    }

private:
    static XvfbServer& Server() {
        static XvfbServer server;
        return server;
    }

    XvfbServer() {
        installed_ = access("/usr/bin/Xvfb", X_OK) == 0;
        if (!installed_)
            return;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child: its own process group, so a test's end takes no part in its signals.
            setpgid(0, 0);
            const std::string fd = std::to_string(fds[1]);
            fcntl(fds[1], F_SETFD, 0);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                  "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return;
        }
        // Xvfb writes the display number once it accepts connections.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        close(fds[0]);
        if (number.empty()) {
            Stop();
            return;
        }
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        // GDK's test utilities send core X events, which GDK reads only without XInput 2.
        setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
        // No settings daemon on the test display: keep GTK's settings in memory.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // No accessibility bus either: GTK's bridge to it would keep trying (and holds its
        // connection's buffers past the end of the process).
        setenv("NO_AT_BRIDGE", "1", 1);
    }
    ~XvfbServer() { Stop(); }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    bool installed_ = false;
    pid_t pid_ = -1;
    std::string display_;
};

// Runs the default main loop until `done` holds or `limit` passes; false on the time-out. The
// display is synced each turn so that injected input and window changes reach the loop.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        gdk_display_sync(gdk_display_get_default());
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr))
            g_usleep(1000);
    }
    return true;
}

// Runs what the default main loop has pending, after syncing the display.
inline void PumpPending() {
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

// The first visible top-level window of `type` (a dialog class); null when none is open.
inline GtkWidget* OpenDialog(GType type) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* at = windows; at != nullptr && found == nullptr; at = at->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(at->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(at->data)))
            found = GTK_WIDGET(at->data);
    }
    g_list_free(windows);
    return found;
}

}  // namespace Platform::AppKit::testing
