// The GTK layer on a real display (Xvfb): frames in bottom-up screen points, the timer inside a
// modal dialog, termination outside of it, tracking areas, keys and the folder chooser. Input is
// injected with GDK's test utilities (XTest underneath).
#include "platform/appkit/appkit.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/appkit/gtk_leaks_test_support.h"
#include "platform/appkit/xvfb_test_support.h"
#include "testing/temp_folder.h"

namespace Platform::AppKit {
namespace {

using testing::PumpPending;
using testing::PumpUntil;

class AppKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::XvfbServer::Display() == nullptr) {
            if (!testing::XvfbServer::Installed())
                GTEST_SKIP() << testing::XvfbServer::SkipReason();
            FAIL() << testing::XvfbServer::SkipReason();
        }
        ASSERT_TRUE(Application::Init()) << "the virtual display could not be opened";
    }
};

class RecordingView : public View {
public:
    void MouseDown(const Event& e) override { events.push_back("down " + Text(e)); }
    void MouseUp(const Event& e) override { events.push_back("up " + Text(e)); }
    void MouseEntered(const Event&) override { events.push_back("entered"); }
    void MouseExited(const Event&) override { events.push_back("exited"); }
    void KeyDown(const Event& e) override {
        events.push_back("key " +
                         std::to_string(static_cast<int>(e.charactersIgnoringModifiers.empty()
                                                             ? 0
                                                             : e.charactersIgnoringModifiers[0])));
    }
    static std::string Text(const Event& e) {
        return std::to_string(static_cast<int>(e.locationInWindow.x)) + "," +
               std::to_string(static_cast<int>(e.locationInWindow.y));
    }
    std::vector<std::string> events;
};

TEST_F(AppKitTest, FramesAreBottomUpScreenPointsTurnedOverOnce) {
    const ScreenInfo screen = MainScreen();
    ASSERT_EQ(screen.frame.size.height, 800);  // the test server's screen
    const struct {
        const char* name;
        Rect frame;
        int gtkX;
        int gtkY;
    } cases[] = {
        {"bottom-left corner", Rect{{0, 0}, {200, 100}}, 0, 700},
        {"top edge", Rect{{50, 700}, {200, 100}}, 50, 0},
        {"middle", Rect{{300, 250}, {400, 300}}, 300, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window window(c.frame);
        RecordingView view;
        window.SetContentView(&view);
        window.MakeKeyAndOrderFront();
        int x = -1, y = -1;
        ASSERT_TRUE(PumpUntil([&] {
            gdk_window_get_origin(gtk_widget_get_window(window.Widget()), &x, &y);
            return x == c.gtkX && y == c.gtkY;
        })) << "at "
            << x << "," << y;
        EXPECT_EQ(window.Frame().origin.x, c.frame.origin.x);
        EXPECT_EQ(window.Frame().origin.y, c.frame.origin.y);
    }
}

TEST_F(AppKitTest, CentreLiesInsideTheVisibleFrame) {
    Window window(Rect{{0, 0}, {400, 200}});
    window.Center();
    const Rect visible = MainScreen().visibleFrame;
    EXPECT_EQ(window.Frame().origin.x, visible.origin.x + (visible.size.width - 400) / 2);
    EXPECT_GT(window.Frame().origin.y, visible.origin.y);
    EXPECT_LE(window.Frame().origin.y + 200, visible.origin.y + visible.size.height);
}

// GLib timeouts are sources of the default context, which gtk_dialog_run's nested loop iterates.
TEST_F(AppKitTest, TimerKeepsFiringWhileAModalAlertRuns) {
    int fires = 0;
    int depthSeen = 0;
    auto timer = Timer::ScheduledRepeating(0.01, [&] {
        ++fires;
        depthSeen = Application::Shared().ModalDepth();
        if (fires == 3)
            Application::Shared().StopModal(1);
    });
    Alert alert;
    alert.messageText = "Ostravel Setup";
    alert.informativeText = "a message";
    EXPECT_EQ(alert.RunModal(), 1);
    EXPECT_EQ(fires, 3);
    EXPECT_EQ(depthSeen, 1);
    EXPECT_EQ(Application::Shared().ModalDepth(), 0);
}

class CountingDelegate : public ApplicationDelegate {
public:
    void DidFinishLaunching() override { ++launched; }
    TerminateReply ShouldTerminate() override {
        ++asked;
        depthWhenAsked = Application::Shared().ModalDepth();
        return answers.empty() ? kTerminateNow : Next();
    }
    void WillTerminate() override { ++willTerminate; }
    TerminateReply Next() {
        const TerminateReply reply = answers.front();
        answers.erase(answers.begin());
        return reply;
    }
    std::vector<TerminateReply> answers;
    int launched = 0;
    int asked = 0;
    int depthWhenAsked = -1;
    int willTerminate = 0;
};

TEST_F(AppKitTest, TerminationAskedInsideAModalDialogIsCarriedOutAfterItCloses) {
    CountingDelegate delegate;
    delegate.answers = {kTerminateCancel};  // the first answer keeps the application running
    Application& app = Application::Shared();
    app.SetDelegate(&delegate);
    int fires = 0;
    auto timer = Timer::ScheduledRepeating(0.01, [&] {
        ++fires;
        if (fires == 1) {
            app.Terminate();
        } else if (fires == 2) {
            // Still inside the alert: the request has waited.
            EXPECT_EQ(delegate.asked, 0);
            app.StopModal(1);
        } else if (fires == 3) {
            EXPECT_EQ(delegate.asked, 1) << "asked once the dialog had closed";
            app.Terminate();  // answered "now" this time
            app.Terminate();  // a repeated request counts once
        }
    });
    // The alert runs inside the application's loop, as the controller's would.
    Application::PerformOnMainThread([] {
        Alert alert;
        alert.messageText = "nested";
        alert.RunModal();
    });
    app.Run();
    EXPECT_EQ(delegate.launched, 1);
    EXPECT_EQ(delegate.asked, 2);
    EXPECT_EQ(delegate.depthWhenAsked, 0);
    EXPECT_EQ(delegate.willTerminate, 1);
    app.SetDelegate(nullptr);
}

TEST_F(AppKitTest, TrackingAreasReportCrossingsAndClicksArriveBottomUp) {
    Window window(Rect{{100, 100}, {300, 200}});
    RecordingView view;
    view.SetFrame(Rect{{0, 0}, {300, 200}});
    window.SetContentView(&view);
    const int area = view.AddTrackingArea(Rect{{0, 0}, {100, 50}});  // bottom-left corner
    window.MakeKeyAndOrderFront();
    GdkWindow* gdk = gtk_widget_get_window(view.Widget());
    ASSERT_TRUE(PumpUntil([&] { return gdk_window_is_viewable(gdk); }));

    // Top-down (50, 180) is bottom-up (50, 20): inside the area.
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    gdk_device_warp(pointer, gdk_screen_get_default(), ox + 150, oy + 20);
    PumpPending();
    view.events.clear();
    gdk_device_warp(pointer, gdk_screen_get_default(), ox + 50, oy + 180);
    ASSERT_TRUE(PumpUntil([&] { return !view.events.empty(); }));
    EXPECT_EQ(view.events.back(), "entered");
    const Point where = window.MouseLocationOutsideOfEventStream();
    EXPECT_EQ(static_cast<int>(where.x), 50);
    EXPECT_EQ(static_cast<int>(where.y), 20);

    gdk_test_simulate_button(gdk, 50, 180, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    gdk_test_simulate_button(gdk, 50, 180, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
    ASSERT_TRUE(PumpUntil([&] { return view.events.back().rfind("up", 0) == 0; }));
    EXPECT_EQ(view.events[view.events.size() - 2], "down 50,20");
    EXPECT_EQ(view.events.back(), "up 50,20");

    gdk_device_warp(pointer, gdk_screen_get_default(), ox + 250, oy + 20);
    ASSERT_TRUE(PumpUntil([&] { return view.events.back() == "exited"; }));

    view.RemoveTrackingArea(area);
    view.events.clear();
    gdk_device_warp(pointer, gdk_screen_get_default(), ox + 50, oy + 180);
    PumpPending();
    EXPECT_TRUE(view.events.empty()) << "a removed area reports nothing";
}

TEST_F(AppKitTest, ReturnAndKeypadEnterArriveAsTheirCharacters) {
    Window window(Rect{{100, 100}, {300, 200}});
    RecordingView view;
    window.SetContentView(&view);
    window.MakeKeyAndOrderFront();
    window.MakeFirstResponder(&view);
    GdkWindow* gdk = gtk_widget_get_window(window.Widget());
    ASSERT_TRUE(PumpUntil([&] { return gdk_window_is_viewable(gdk); }));
    const struct {
        const char* name;
        guint keyval;
        const char* event;
    } cases[] = {
        {"Return", GDK_KEY_Return, "key 13"},
        {"keypad Enter", GDK_KEY_KP_Enter, "key 3"},
        {"a letter", GDK_KEY_a, "key 97"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view.events.clear();
        gdk_test_simulate_key(gdk, 10, 10, c.keyval, GdkModifierType(0), GDK_KEY_PRESS);
        gdk_test_simulate_key(gdk, 10, 10, c.keyval, GdkModifierType(0), GDK_KEY_RELEASE);
        ASSERT_TRUE(PumpUntil([&] { return !view.events.empty(); }));
        EXPECT_EQ(view.events.front(), c.event);
    }
}

// The first open chooser dialog among the top-level windows; null when none.
GtkFileChooser* OpenChooser() {
    GList* windows = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* at = windows; at != nullptr && found == nullptr; at = at->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data)))
            found = GTK_FILE_CHOOSER(at->data);
    }
    g_list_free(windows);
    return found;
}

TEST_F(AppKitTest, OpenPanelReturnsTheChosenFolderOrNothingWhenCancelled) {
    ostv::testing::TempFolder temp;
    const std::string chosen = temp.path() + "/Games";
    ASSERT_EQ(mkdir(chosen.c_str(), 0755), 0);
    for (const bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
        int waited = 0;
        bool selected = false;
        auto timer = Timer::ScheduledRepeating(0.02, [&] {
            GtkFileChooser* chooser = OpenChooser();
            if (chooser == nullptr)
                return;
            if (!selected) {
                selected = true;
                gtk_file_chooser_select_filename(chooser, chosen.c_str());
            }
            // The chooser reads the folder in the background; answer once it shows the choice
            // (or after 10 s, when the test fails on the result).
            char* now = gtk_file_chooser_get_filename(chooser);
            const bool shown = now != nullptr && chosen == now;
            g_free(now);
            if (shown || ++waited == 500)
                Application::Shared().StopModal(confirm ? 1 : 0);
        });
        OpenPanel panel;
        panel.title = "Choose";
        panel.prompt = "Save";
        const int result = panel.RunModal(temp.path());
        EXPECT_EQ(result, confirm ? 1 : 0);
        EXPECT_EQ(panel.path, confirm ? chosen : std::string());
    }
}

}  // namespace
}  // namespace Platform::AppKit
