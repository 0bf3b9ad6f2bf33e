// Platform::AppKit: the few application and window services the setup window's front end uses,
// over GTK3: the application with its run loop and termination answer, one borderless window,
// its content view with a drawing area, tracking areas, mouse and key events, the main screen's
// visible frame, a repeating timer, a modal folder chooser and alert, and the main menu.
//
// Coordinates are bottom-up, as the front end expects them: a screen point has its origin at
// the bottom-left corner of the main screen, a window point at the bottom-left corner of the
// window. GTK's top-down coordinates are turned over here and nowhere else. A window frame is
// the rectangle of the whole window in screen points (a borderless window has no decorations,
// so its content fills the frame).
//
// Modality and the timer: the timer is a GLib timeout on the default main context. The modal
// dialogs run GTK's nested main loop (gtk_dialog_run) on that same context, so the timer keeps
// firing while a dialog is up: a timer callback can run nested inside the call that opened the
// dialog. Termination is therefore never carried out inside a callback: Terminate() only asks
// for it, and the answer and the end of the run loop happen at the next turn of the outermost
// loop, after every modal dialog has closed.
//
// Threads: main thread only (the one that called Application::Init), like GTK itself;
// PerformOnMainThread alone may be called from any thread.
// Failure behaviour: Application::Init returns false when no display can be opened; nothing
// else here fails or throws.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _GtkWidget GtkWidget;

namespace Platform::AppKit {

struct Point {
    double x = 0;
    double y = 0;
};

struct Size {
    double width = 0;
    double height = 0;
};

struct Rect {
    Point origin;
    Size size;
};

// The main screen: its whole frame and the part windows may use (less panels and docks).
struct ScreenInfo {
    Rect frame;
    Rect visibleFrame;
};
// The main screen's frames; both empty before Application::Init.
ScreenInfo MainScreen();

// The longest time between the two clicks of a double click, in seconds: the display's
// "gtk-double-click-time" setting (400 ms unless the desktop sets another). Before
// Application::Init, the default.
double DoubleClickInterval();

class View;
class Window;

// A mouse or key event as the view receives it.
struct Event {
    Point locationInWindow;                   // bottom-up window point
    std::string charactersIgnoringModifiers;  // key events: the key's character, UTF-8
};

// Answers of ApplicationDelegate::ShouldTerminate.
enum TerminateReply { kTerminateCancel = 0, kTerminateNow = 1 };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Once, when Run starts its loop.
    virtual void DidFinishLaunching() {}
    // Asked before terminating; kTerminateCancel keeps the application running.
    virtual TerminateReply ShouldTerminate() { return kTerminateNow; }
    // The application is about to end its run loop.
    virtual void WillTerminate() {}
};

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    // The window is asked to close (window manager's close); false keeps it open.
    virtual bool WindowShouldClose() { return true; }
};

// A tracking area: the view receives MouseEntered and MouseExited when the pointer crosses the
// rectangle's edge (bottom-up view points). Areas are told apart by their id.
struct TrackingArea {
    int id = 0;
    Rect rect;
};

// The content view: a GTK drawing area. Subclasses override the event handlers.
class View {
public:
    View();
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Draws the view into `cr`, a context in GTK's top-down view coordinates (one unit a
    // point). The area has been cleared before (transparent in a non-opaque window, the
    // background colour in an opaque one), since GTK keeps no earlier drawing.
    virtual void DrawRect(cairo_t* cr, const Rect& dirty);
    virtual void MouseDown(const Event&) {}
    virtual void MouseUp(const Event&) {}
    virtual void MouseDragged(const Event&) {}
    virtual void MouseEntered(const Event&) {}
    virtual void MouseExited(const Event&) {}
    // Unhandled keys end here; the base does nothing.
    virtual void KeyDown(const Event&) {}

    // Asks for a redraw at the next turn of the loop.
    void SetNeedsDisplay(bool needed);
    // The view's frame in window points; the view sizes the window's content to it.
    void SetFrame(const Rect& frame);
    Rect Frame() const { return frame_; }

    std::vector<TrackingArea> TrackingAreas() const { return areas_; }
    // Adds an area and returns its id.
    int AddTrackingArea(const Rect& rect);
    void RemoveTrackingArea(int id);

    // How many draws the view has finished; tests wait on it for a redraw.
    int DrawCount() const { return drawCount_; }

    // The window whose content view this is; null before SetContentView.
    Window* GetWindow() const { return window_; }
    GtkWidget* Widget() const { return widget_; }

private:
    friend class Window;
    friend struct ViewEvents;

    GtkWidget* widget_;  // owned by GTK once the window holds it; a reference is kept
    Window* window_ = nullptr;
    Rect frame_;
    std::vector<TrackingArea> areas_;
    std::vector<int> inside_;  // ids of the areas the pointer is in
    int nextAreaId_ = 1;
    int drawCount_ = 0;
};

// A borderless top-level window. Non-opaque (transparent where nothing is drawn) when the
// screen has a compositor; otherwise its frame is drawn opaque on the background colour.
//
// Its size is the one its frame gives, and only SetFrame changes it: the window tells the
// window manager it cannot be resized (its least and largest size are both the frame's size),
// so neither the user nor the window manager resizes or maximises it, and a size imposed on it
// anyway (a resize by another client, a maximised or full-screen state) is put back.
class Window {
public:
    // `contentRect`: frame in screen points. The window starts hidden.
    explicit Window(const Rect& contentRect);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Rect Frame() const { return frame_; }
    // Moves and resizes the window; `display` redraws at once.
    void SetFrame(const Rect& frame, bool display);
    void SetFrameOrigin(const Point& origin);
    // Places the window in the middle of the main screen's visible frame, a little above the
    // vertical middle.
    void Center();
    void OrderOut();
    void MakeKeyAndOrderFront();
    void Miniaturize();
    void Deminiaturize();
    bool IsMiniaturized() const { return miniaturized_; }
    bool IsVisible() const { return visible_; }
    void SetTitle(const std::string& title);
    std::string Title() const { return title_; }
    // False when the window draws on an opaque frame (no compositor).
    bool IsOpaque() const { return !transparent_; }
    void SetIgnoresMouseEvents(bool ignores);
    bool IgnoresMouseEvents() const { return ignoresMouse_; }

    // `view` is not owned and must outlive the window (or be replaced first).
    void SetContentView(View* view);
    View* ContentView() const { return view_; }
    // The view receives the key events.
    void MakeFirstResponder(View* view);
    void SetDelegate(WindowDelegate* delegate) { delegate_ = delegate; }
    WindowDelegate* Delegate() const { return delegate_; }

    // Where the pointer is now, in window points, read from the pointer device (not from the
    // last event).
    Point MouseLocationOutsideOfEventStream() const;
    // A window point in screen points.
    Point ConvertBaseToScreen(const Point& point) const;

    // Writes what the display shows of the window as a PNG file; false when the window is not
    // shown or the file cannot be written.
    bool SaveScreenshot(const std::string& path) const;

    GtkWidget* Widget() const { return widget_; }

private:
    friend struct ViewEvents;
    void ApplyFrame();

    GtkWidget* widget_;
    View* view_ = nullptr;                // not owned
    View* firstResponder_ = nullptr;      // not owned
    WindowDelegate* delegate_ = nullptr;  // not owned
    Rect frame_;
    std::string title_;
    // The size of the last configure event that was not the frame's, put back once; a window
    // manager that answers the put-back with the same size again is not asked a second time.
    int refusedWidth_ = 0;
    int refusedHeight_ = 0;
    bool transparent_ = false;
    bool visible_ = false;
    bool miniaturized_ = false;
    bool ignoresMouse_ = false;
};

// A menu of the main menu and its items. A menu item with a submenu opens it; one without calls
// its action when chosen.
class Menu;
struct MenuItem {
    std::string title;
    std::function<void()> action;
    std::unique_ptr<Menu> submenu;
};

class Menu {
public:
    explicit Menu(std::string title) : title(std::move(title)) {}
    // Appends an item and returns it (owned by the menu).
    MenuItem* AddItem(std::string itemTitle, std::function<void()> action = nullptr);
    // The item of this menu (not of its submenus) with the title; null when none.
    MenuItem* ItemWithTitle(const std::string& itemTitle) const;

    std::string title;
    std::vector<std::unique_ptr<MenuItem>> items;
};

class Application {
public:
    // Opens the display (gtk_init_check). False when none can be opened; the application can
    // then not be used. Safe to call again: later calls return the first answer.
    static bool Init();
    static Application& Shared();

    // `delegate` is not owned and must outlive the run.
    void SetDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* Delegate() const { return delegate_; }

    // Runs the loop until a termination is carried out: DidFinishLaunching first, then events,
    // timers and posted work.
    void Run();
    // Asks for the termination; see the header comment for when it is carried out. Repeated
    // requests before then count once.
    void Terminate();
    // Brings the application's visible windows to the front.
    void Activate(bool ignoringOtherApps);

    // The main menu; GTK has no global menu bar, so it opens as a popup over the content view
    // on the secondary button.
    Menu& MainMenu() { return mainMenu_; }
    // No menu bar takes room on the screen.
    double MenuBarHeight() const { return 0; }
    // Opens the main menu at the pointer, over `view`.
    void PopUpMainMenu(View& view);

    // How many modal dialogs are running now (nested).
    int ModalDepth() const { return modalDepth_; }
    // Ends the innermost running modal dialog with `response` (1 is OK); nothing when none runs.
    void StopModal(int response);

    // Runs `work` on the main thread at the next turn of the loop (from any thread).
    static void PerformOnMainThread(std::function<void()> work);

private:
    friend class OpenPanel;
    friend class Alert;
    Application() : mainMenu_("Main") {}
    // Runs a modal dialog and destroys it; returns 1 for OK, 0 otherwise. `beforeClose` (may be
    // empty) gets that answer while the dialog can still be read.
    int RunModalDialog(GtkWidget* dialog, int okResponse,
                       const std::function<void(int)>& beforeClose);
    void CarryOutTermination();

    ApplicationDelegate* delegate_ = nullptr;
    Menu mainMenu_;
    int modalDepth_ = 0;
    std::vector<GtkWidget*> modalDialogs_;
    bool terminationAsked_ = false;
    bool running_ = false;
};

// A repeating timer on the main loop. It also fires inside modal dialogs (see above).
class Timer {
public:
    // Starts at once; the first fire is one interval from now.
    static std::unique_ptr<Timer> ScheduledRepeating(double seconds, std::function<void()> fire);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    // Stops the timer; it never fires again.
    void Invalidate();

private:
    explicit Timer(std::function<void()> fire) : fire_(std::move(fire)) {}
    static int Fire(void* self);
    std::function<void()> fire_;
    unsigned source_ = 0;
};

// A modal folder chooser.
class OpenPanel {
public:
    std::string title;
    std::string prompt = "Open";  // the confirming button's label
    bool canCreateDirectories = true;
    // Runs the chooser starting in `directory`; 1 when a folder was chosen, 0 when cancelled.
    int RunModal(const std::string& directory);
    // The chosen folder's path after a result of 1 (a local path, UTF-8); empty when the choice
    // was not a local file.
    std::string path;
};

// A modal alert with one button.
class Alert {
public:
    std::string messageText;
    std::string informativeText;
    // Shown below the informative text, selectable so that the user can copy it (an address,
    // for example); empty: none.
    std::string selectableText;
    std::string defaultButton = "OK";
    // Runs the alert over no window (the caller may have hidden its own); returns 1.
    int RunModal();
};

}  // namespace Platform::AppKit
