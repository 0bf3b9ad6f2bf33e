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
#include "platform/appkit/x11_test_support.h"
#include "platform/appkit/xvfb_test_support.h"
#include "testing/temp_folder.h"

namespace Platform::AppKit {
namespace {

using testing::PumpPending;
using testing::PumpUntil;

// Shared set-up for the GTK tests: no test body runs unless a virtual display is up and the
// toolkit has been initialised on it.
class AppKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing display has two meanings. Without Xvfb installed the test is skipped, since
        // the machine cannot run it; with Xvfb installed but no display, the test fails, so a
        // broken server is not mistaken for an absent one.
        if (testing::XvfbServer::Display() == nullptr) {
            if (!testing::XvfbServer::Installed())
                GTEST_SKIP() << testing::XvfbServer::SkipReason();
            FAIL() << testing::XvfbServer::SkipReason();
        }
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the bodies can
        // use GTK and GDK without checking again.
        ASSERT_TRUE(Application::Init()) << "the virtual display could not be opened";
    }
};

// Turns each callback into a short string in arrival order, so that a test can compare both the
// content and the sequence of events. Tests clear the list before the step they want to observe.
class RecordingView : public View {
public:
    void MouseDown(const Event& e) override { events.push_back("down " + Text(e)); }
    void MouseUp(const Event& e) override { events.push_back("up " + Text(e)); }
    void MouseEntered(const Event&) override { events.push_back("entered"); }
    void MouseExited(const Event&) override { events.push_back("exited"); }
    // Records the code of the first character, not the key symbol: Return gives "key 13" and the
    // letter a gives "key 97". An event without characters is recorded as "key 0", which avoids
    // indexing an empty string.
    void KeyDown(const Event& e) override {
        events.push_back("key " +
                         std::to_string(static_cast<int>(e.charactersIgnoringModifiers.empty()
                                                             ? 0
                                                             : e.charactersIgnoringModifiers[0])));
    }
    // Coordinates are cut to whole numbers, so a fraction of a point does not change the recorded
    // text.
    static std::string Text(const Event& e) {
        return std::to_string(static_cast<int>(e.locationInWindow.x)) + "," +
               std::to_string(static_cast<int>(e.locationInWindow.y));
    }
    std::vector<std::string> events;
};

// GTK counts y downwards from the top of the screen to the window's top edge, while Rect counts
// upwards to its bottom edge. The expected value is therefore screen height minus (y + height): on
// the 800-point screen, the top-edge case gives 800 - (700 + 100) = 0 and the first case gives 800
// - (0 + 100) = 700.
TEST_F(AppKitTest, FramesAreBottomUpScreenPointsTurnedOverOnce) {
    const ScreenInfo screen = MainScreen();
    // The gtkY values in the table are worked out for this height, so any other screen has to stop
    // the test here instead of failing each case with a misleading position.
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
        // The X server places the window asynchronously, so the origin is polled while events are
        // handled. The variables live outside the lambda so that a failure can print the last
        // position seen.
        ASSERT_TRUE(PumpUntil([&] {
            gdk_window_get_origin(gtk_widget_get_window(window.Widget()), &x, &y);
            return x == c.gtkX && y == c.gtkY;
        })) << "at "
            << x << "," << y;
        // Reading the frame back must give the bottom-up values that went in; a second conversion,
        // or a missing one, would show up here as a changed y.
        EXPECT_EQ(window.Frame().origin.x, c.frame.origin.x);
        EXPECT_EQ(window.Frame().origin.y, c.frame.origin.y);
    }
}

TEST_F(AppKitTest, CentreLiesInsideTheVisibleFrame) {
    Window window(Rect{{0, 0}, {400, 200}});
    window.Center();
    const Rect visible = MainScreen().visibleFrame;
    // The horizontal position is checked exactly, but the vertical one only has to keep the
    // 200-point-high window within the visible frame, so the test does not prescribe how the
    // height left over is divided.
    EXPECT_EQ(window.Frame().origin.x, visible.origin.x + (visible.size.width - 400) / 2);
    EXPECT_GT(window.Frame().origin.y, visible.origin.y);
    EXPECT_LE(window.Frame().origin.y + 200, visible.origin.y + visible.size.height);
}

// GLib timeouts are sources of the default context, which gtk_dialog_run's nested loop iterates.
TEST_F(AppKitTest, TimerKeepsFiringWhileAModalAlertRuns) {
    int fires = 0;
    int depthSeen = 0;
    // The callback runs only while some loop iterates the default context. Here that is the
    // alert's own loop, so the third call has to end the dialog or RunModal would not return.
    auto timer = Timer::ScheduledRepeating(0.01, [&] {
        ++fires;
        depthSeen = Application::Shared().ModalDepth();
        if (fires == 3)
            Application::Shared().StopModal(1);
    });
    Alert alert;
    alert.messageText = "Ostravel Setup";
    alert.informativeText = "a message";
    // RunModal hands back the value given to StopModal.
    EXPECT_EQ(alert.RunModal(), 1);
    // The count stays at three because nothing iterates the main context between the end of the
    // dialog and this check.
    EXPECT_EQ(fires, 3);
    EXPECT_EQ(depthSeen, 1);
    EXPECT_EQ(Application::Shared().ModalDepth(), 0);
}

// Scripted application delegate: it hands out the queued answers to termination requests and
// counts the callbacks, so a test can tell how often and at which modal depth it was asked.
class CountingDelegate : public ApplicationDelegate {
public:
    void DidFinishLaunching() override { ++launched; }
    TerminateReply ShouldTerminate() override {
        ++asked;
        depthWhenAsked = Application::Shared().ModalDepth();
        // Once the scripted answers have run out, the reply is to terminate now, so a test needs
        // to list only the answers that come before the final one.
        return answers.empty() ? kTerminateNow : Next();
    }
    void WillTerminate() override { ++willTerminate; }
    // Takes the oldest answer off the queue. The list must not be empty, which ShouldTerminate
    // checks before calling.
    TerminateReply Next() {
        const TerminateReply reply = answers.front();
        answers.erase(answers.begin());
        return reply;
    }
    std::vector<TerminateReply> answers;
    int launched = 0;
    int asked = 0;
    // Starts at -1 because 0 is a real result, meaning asked outside of any dialog.
    int depthWhenAsked = -1;
    int willTerminate = 0;
};

// The timer drives the whole sequence. Tick 1 requests termination inside the alert, tick 2 finds
// the delegate not yet asked and closes the alert, and the delegate then answers with the queued
// cancel. Tick 3 therefore still runs, and its request meets an empty queue, is answered "now" and
// ends Run.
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
    // One question was answered with cancel and one with "now"; the two back-to-back calls on the
    // third tick add only a single question.
    EXPECT_EQ(delegate.asked, 2);
    // A depth of 0 shows that the last question was put outside of the dialog, although the first
    // request was made inside it.
    EXPECT_EQ(delegate.depthWhenAsked, 0);
    EXPECT_EQ(delegate.willTerminate, 1);
    // The delegate is a local of this test, while the shared application is used by other tests
    // too, so the pointer must be cleared before the delegate goes away.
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
    // The pointer is first parked outside the area: top-down (150, 20) is bottom-up (150, 180) in
    // the 200-point-high window. Draining and clearing the events afterwards means that the next
    // "entered" comes from a real crossing, wherever the pointer was before.
    gdk_device_warp(pointer, gdk_screen_get_default(), ox + 150, oy + 20);
    PumpPending();
    view.events.clear();
    gdk_device_warp(pointer, gdk_screen_get_default(), ox + 50, oy + 180);
    ASSERT_TRUE(PumpUntil([&] { return !view.events.empty(); }));
    EXPECT_EQ(view.events.back(), "entered");
    // The position is relative to the window and bottom-up, so the warp to top-down y 180 reads as
    // 200 - 180 = 20.
    const Point where = window.MouseLocationOutsideOfEventStream();
    EXPECT_EQ(static_cast<int>(where.x), 50);
    EXPECT_EQ(static_cast<int>(where.y), 20);

    // GDK's test call takes window coordinates counted from the top, hence 180 here and 20 in the
    // recorded events.
    gdk_test_simulate_button(gdk, 50, 180, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    gdk_test_simulate_button(gdk, 50, 180, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
    // Calling back() is valid because the list already holds "entered". The rfind call with
    // position 0 is a prefix test, so the wait ends on an "up" event at any coordinates and the
    // exact ones are compared below.
    ASSERT_TRUE(PumpUntil([&] { return view.events.back().rfind("up", 0) == 0; }));
    EXPECT_EQ(view.events[view.events.size() - 2], "down 50,20");
    EXPECT_EQ(view.events.back(), "up 50,20");

    gdk_device_warp(pointer, gdk_screen_get_default(), ox + 250, oy + 20);
    ASSERT_TRUE(PumpUntil([&] { return view.events.back() == "exited"; }));

    view.RemoveTrackingArea(area);
    view.events.clear();
    // The same move produced "entered" while the area existed, so an empty list now is due to the
    // removal.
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
        // No modifiers are held, and the press is what the view records, as RecordingView handles
        // key-down only. The two Enter keys must stay distinguishable: 13 for Return, 3 for the
        // keypad.
        gdk_test_simulate_key(gdk, 10, 10, c.keyval, GdkModifierType(0), GDK_KEY_PRESS);
        gdk_test_simulate_key(gdk, 10, 10, c.keyval, GdkModifierType(0), GDK_KEY_RELEASE);
        ASSERT_TRUE(PumpUntil([&] { return !view.events.empty(); }));
        EXPECT_EQ(view.events.front(), c.event);
    }
}

// The real input path: the window holds the server's keyboard focus and the keys come from the
// server's keyboard, as they do for a user under a window manager.
TEST_F(AppKitTest, KeysOfTheServersKeyboardReachTheFocusedWindowsView) {
    Window window(Rect{{100, 100}, {300, 200}});
    RecordingView view;
    window.SetContentView(&view);
    window.MakeFirstResponder(&view);
    window.MakeKeyAndOrderFront();
    // X refuses to give the input focus to a window that is not viewable, so the window has to be
    // mapped before focus is requested.
    ASSERT_TRUE(
        PumpUntil([&] { return gdk_window_is_viewable(gtk_widget_get_window(window.Widget())); }));
    testing::FocusThroughServer(window.Widget());
    // The server delivers keyboard input to the window holding the focus; a key pressed before the
    // focus has arrived would not reach this view.
    ASSERT_TRUE(PumpUntil([&] { return testing::HasServerFocus(window.Widget()); }));
    const struct {
        const char* name;
        KeySym key;
        const char* event;
    } cases[] = {
        {"Return", XK_Return, "key 13"},
        {"keypad Enter", XK_KP_Enter, "key 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view.events.clear();
        ASSERT_TRUE(testing::PressKeyThroughServer(c.key));
        ASSERT_TRUE(PumpUntil([&] { return !view.events.empty(); }));
        // The whole list is compared, not just its first entry, so a key reported twice by this
        // point would fail.
        EXPECT_EQ(view.events, (std::vector<std::string>{c.event}));
    }
}

TEST_F(AppKitTest, DoubleClickIntervalIsTheDisplaysSetting) {
    GtkSettings* settings = gtk_settings_get_default();
    ASSERT_NE(settings, nullptr);
    int before = 0;
    g_object_get(settings, "gtk-double-click-time", &before, nullptr);
    EXPECT_EQ(before, 400) << "GTK's default on a display without a settings daemon";
    // GTK keeps the setting in milliseconds and the function returns seconds: 400 becomes 0.4, and
    // 250 below becomes 0.25. The second check also shows that the value is not remembered from
    // the first call.
    EXPECT_DOUBLE_EQ(DoubleClickInterval(), 0.4);
    g_object_set(settings, "gtk-double-click-time", 250, nullptr);
    EXPECT_DOUBLE_EQ(DoubleClickInterval(), 0.25);
    // The settings object is shared by the whole process, so the old value is put back for the
    // tests that follow.
    g_object_set(settings, "gtk-double-click-time", before, nullptr);
}

// The window manager is told the window has one size, and a size imposed from outside (the
// test display has no window manager, so another client plays one that ignores the hints) or
// asked for through the toolkit is put back; only SetFrame changes it.
TEST_F(AppKitTest, WindowKeepsItsFramesSizeWhateverElseAsksForAnother) {
    Window window(Rect{{100, 100}, {300, 200}});
    RecordingView view;
    window.SetContentView(&view);
    window.MakeKeyAndOrderFront();
    GtkWidget* top = window.Widget();
    ASSERT_TRUE(PumpUntil([&] { return gdk_window_is_viewable(gtk_widget_get_window(top)); }));
    testing::ForeignClient other;
    ASSERT_TRUE(other.ok());
    const ::Window xid = testing::XWindowOf(top);
    // Asks the server through the second client instead of trusting the toolkit's own idea of the
    // size. A failed query counts as a mismatch, so polling simply continues.
    auto sizeIs = [&](int width, int height) {
        int w = 0, h = 0;
        return other.Size(xid, &w, &h) && w == width && h == height;
    };
    ASSERT_TRUE(PumpUntil([&] { return sizeIs(300, 200); }));

    const struct {
        const char* name;
        std::function<void()> ask;
    } asks[] = {
        {"another client resizes it", [&] { other.Resize(xid, 700, 500); }},
        {"the same size again", [&] { other.Resize(xid, 700, 500); }},
        {"the toolkit is asked to resize it",
         [&] { gtk_window_resize(GTK_WINDOW(top), 640, 480); }},
        {"the toolkit is asked to maximise it", [&] { gtk_window_maximize(GTK_WINDOW(top)); }},
    };
    for (const auto& a : asks) {
        SCOPED_TRACE(a.name);
        a.ask();
        // The window already has the right size before each request, so the wait below could
        // succeed at once; handling the pending events first gives the request a chance to take
        // effect.
        PumpPending();
        ASSERT_TRUE(PumpUntil([&] { return sizeIs(300, 200); }));
        XSizeHints hints{};
        ASSERT_TRUE(other.SizeHints(xid, &hints));
        // The limits count only when their flags are set. Equal minimum and maximum, 300 by 200,
        // are how a window manager is told that the window cannot be resized.
        EXPECT_NE(hints.flags & PMinSize, 0);
        EXPECT_NE(hints.flags & PMaxSize, 0);
        EXPECT_EQ(hints.min_width, 300);
        EXPECT_EQ(hints.min_height, 200);
        EXPECT_EQ(hints.max_width, 300);
        EXPECT_EQ(hints.max_height, 200);
        EXPECT_EQ(window.Frame().size.width, 300);
        EXPECT_EQ(window.Frame().size.height, 200);
    }

    // A new frame is the new fixed size, smaller or larger.
    for (const Size size : {Size{200, 150}, Size{500, 350}}) {
        SCOPED_TRACE(size.width);
        window.SetFrame(Rect{{100, 100}, size}, true);
        const int w = static_cast<int>(size.width);
        const int h = static_cast<int>(size.height);
        XSizeHints hints{};
        // Size and hints are polled together because they need not change at the same moment. The
        // hints are declared outside the lambda so that the failure message shows the last ones
        // read.
        EXPECT_TRUE(PumpUntil([&] {
            return sizeIs(w, h) && other.SizeHints(xid, &hints) && hints.min_width == w &&
                   hints.max_width == w && hints.min_height == h && hints.max_height == h;
        })) << hints.min_width
            << "x" << hints.min_height << " to " << hints.max_width << "x" << hints.max_height;
    }
}

// The label of `dialog` named "selectable-text"; null when there is none.
GtkWidget* SelectableLabel(GtkWidget* dialog) {
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    GtkWidget* found = nullptr;
    for (GList* at = children; at != nullptr; at = at->next) {
        if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(at->data)), "selectable-text") == 0)
            found = GTK_WIDGET(at->data);
    }
    // Only the list nodes belong to the caller; the widgets stay with their container, so the
    // returned label is valid only as long as the dialog is.
    g_list_free(children);
    return found;
}

TEST_F(AppKitTest, AlertShowsItsSelectableTextForCopying) {
    const struct {
        const char* name;
        const char* selectable;
    } cases[] = {
        {"an address to copy", "https://127.0.0.1/App/enUS/setup/app"},
        {"none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool seen = false;
        bool hasLabel = false;
        bool selectable = false;
        std::string text;
        auto user = Timer::ScheduledRepeating(0.02, [&] {
            GtkWidget* dialog = testing::OpenDialog(GTK_TYPE_MESSAGE_DIALOG);
            // The timer may tick before the dialog is open, and again after it has been read; both
            // are ignored, so each alert is inspected and stopped once.
            if (dialog == nullptr || seen)
                return;
            seen = true;
            if (GtkWidget* label = SelectableLabel(dialog)) {
                hasLabel = true;
                selectable = gtk_label_get_selectable(GTK_LABEL(label)) != FALSE;
                // The text is copied into a string because GTK owns the returned buffer and the
                // label is inspected only while the dialog is open.
                text = gtk_label_get_text(GTK_LABEL(label));
            }
            Application::Shared().StopModal(1);
        });
        Alert alert;
        alert.messageText = "Ostravel Setup";
        alert.informativeText = "The address could not be opened.";
        alert.selectableText = c.selectable;
        EXPECT_EQ(alert.RunModal(), 1);
        EXPECT_TRUE(seen);
        // A label is expected exactly when the case supplies a non-empty text.
        EXPECT_EQ(hasLabel, c.selectable[0] != '\0');
        if (hasLabel) {
            EXPECT_TRUE(selectable);
            EXPECT_EQ(text, c.selectable);
        }
    }
}

// The first open chooser dialog among the top-level windows; null when none.
GtkFileChooser* OpenChooser() {
    GList* windows = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* at = windows; at != nullptr && found == nullptr; at = at->next) {
        // Hidden dialogs are passed over, so a chooser that exists but is not on screen does not
        // count as open.
        if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data)))
            found = GTK_FILE_CHOOSER(at->data);
    }
    g_list_free(windows);
    return found;
}

TEST_F(AppKitTest, OpenPanelReturnsTheChosenFolderOrNothingWhenCancelled) {
    ostv::testing::TempFolder temp;
    const std::string chosen = temp.path() + "/Games";
    // The folder must exist before the panel opens, since the chooser is asked to select it by
    // name.
    ASSERT_EQ(mkdir(chosen.c_str(), 0755), 0);
    for (const bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
        int waited = 0;
        bool selected = false;
        auto timer = Timer::ScheduledRepeating(0.02, [&] {
            GtkFileChooser* chooser = OpenChooser();
            if (chooser == nullptr)
                return;
            // The selection is made on one tick only; later ticks just watch for it to appear.
            if (!selected) {
                selected = true;
                gtk_file_chooser_select_filename(chooser, chosen.c_str());
            }
            // The chooser reads the folder in the background; answer once it shows the choice
            // (or after 10 s, when the test fails on the result).
            char* now = gtk_file_chooser_get_filename(chooser);
            const bool shown = now != nullptr && chosen == now;
            // The chooser returns a newly allocated string, which is released after the comparison
            // on every tick. It may also be null while nothing is selected, hence the check before
            // comparing.
            g_free(now);
            // Ticks are counted only while the choice is not shown: 500 ticks of 0.02 s make the
            // 10 s limit. Stopping the panel then as well keeps RunModal from waiting for ever.
            if (shown || ++waited == 500)
                Application::Shared().StopModal(confirm ? 1 : 0);
        });
        OpenPanel panel;
        panel.title = "Choose";
        panel.prompt = "Save";
        const int result = panel.RunModal(temp.path());
        EXPECT_EQ(result, confirm ? 1 : 0);
        // The folder is selected in both rounds, so the empty path after a cancel shows that the
        // answer decides, not the selection.
        EXPECT_EQ(panel.path, confirm ? chosen : std::string());
    }
}

}  // namespace
}  // namespace Platform::AppKit
