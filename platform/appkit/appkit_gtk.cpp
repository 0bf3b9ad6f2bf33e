// GTK3 implementation of Platform::AppKit.
#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

#include "platform/appkit/appkit.h"

namespace Platform::AppKit {
namespace {

// Init sets both flags, so one failed attempt is remembered and not repeated. MainScreen and
// DoubleClickInterval read g_initOk before touching GDK or GTK, which is what lets them be called
// before Init.
bool g_initTried = false;
bool g_initOk = false;

// The bottom edge of the main screen in GTK's top-down root coordinates: the line that
// bottom-up y = 0 stands on.
double ScreenBaseline() {
    return MainScreen().frame.size.height;
}

GdkMonitor* MainMonitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return nullptr;
    // A display need not name a primary monitor; the first one then stands in for it. The result
    // is null without a display or without monitors.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// Turns a top-down rectangle over: its new origin is its lower edge, measured up from the
// baseline. With a baseline of 1080, a work area at y 27 and 1000 high gets y = 1080 - 27 - 1000 =
// 53, the room a panel takes at the bottom.
Rect FlipRect(const GdkRectangle& r, double baseline) {
    return Rect{Point{static_cast<double>(r.x), baseline - r.y - r.height},
                Size{static_cast<double>(r.width), static_cast<double>(r.height)}};
}

// The left and bottom edges belong to the rectangle, the right and top ones do not, so a point on
// the line between two adjoining areas lies in one of them. An empty rectangle contains nothing.
bool Contains(const Rect& r, const Point& p) {
    return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
           p.y < r.origin.y + r.size.height;
}

void RunStoredWork(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
}

void DeleteStoredWork(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// G_SOURCE_REMOVE makes the source run once. GLib then calls DeleteStoredWork, the destroy notify
// given in PerformOnMainThread, so the work must not be deleted here as well.
gboolean RunIdleWork(gpointer data) {
    RunStoredWork(data);
    return G_SOURCE_REMOVE;
}

}  // namespace

ScreenInfo MainScreen() {
    ScreenInfo info;
    GdkMonitor* monitor = g_initOk ? MainMonitor() : nullptr;
    if (monitor == nullptr)
        return info;
    GdkRectangle geometry{};
    GdkRectangle workarea{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    // Both rectangles are turned over at the monitor's own lower edge, which puts frame.origin.y
    // at 0 and keeps visibleFrame in the same coordinates.
    const double baseline = geometry.y + geometry.height;
    info.frame = FlipRect(geometry, baseline);
    info.visibleFrame = FlipRect(workarea, baseline);
    return info;
}

double DoubleClickInterval() {
    constexpr int kDefaultMs = 400;  // GTK's own default
    GtkSettings* settings = g_initOk ? gtk_settings_get_default() : nullptr;
    int ms = kDefaultMs;
    if (settings != nullptr)
        g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
    return ms < 0 ? 0.0 : ms / 1000.0;
}

// ---- View ---------------------------------------------------------------------------------

// The GTK signal handlers of the view and the window, friends of both.
struct ViewEvents {
    // The height against which y is turned over: the one given to SetFrame, or the widget's
    // allocated height as long as no frame has been set.
    static double ViewHeight(View* view) {
        if (view->frame_.size.height > 0)
            return view->frame_.size.height;
        return gtk_widget_get_allocated_height(view->widget_);
    }
    // GTK counts y down from the top edge, so in a view 300 high an event at y = 20 becomes y =
    // 280.
    static Event MouseEvent(View* view, double x, double y) {
        Event event;
        event.locationInWindow = Point{x, ViewHeight(view) - y};
        return event;
    }
    static bool Ignored(View* view) {
        return view->window_ == nullptr || view->window_->ignoresMouse_;
    }

    static gboolean Draw(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* view = static_cast<View*>(data);
        cairo_save(cr);
        // SOURCE replaces the pixels, alpha included. With the default operator, painting a fully
        // transparent colour would change nothing and old content would stay. The save and restore
        // around it keep the operator and colour from reaching DrawRect.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        if (view->window_ != nullptr && view->window_->transparent_)
            cairo_set_source_rgba(cr, 0, 0, 0, 0);
        else
            cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_restore(cr);
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        // The clip is the part GTK wants redrawn, still top-down. The lower edge y2 becomes the
        // origin of the flipped rectangle: in a view 300 high, a clip from y 20 to 50 is passed on
        // as origin.y 250 and height 30.
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        const double height = ViewHeight(view);
        view->DrawRect(cr, Rect{Point{x1, height - y2}, Size{x2 - x1, y2 - y1}});
        // Counted after DrawRect has returned, so a changed DrawCount means that a whole draw is
        // done.
        ++view->drawCount_;
        return TRUE;
    }

    static gboolean ButtonPress(GtkWidget*, GdkEventButton* e, gpointer data) {
        auto* view = static_cast<View*>(data);
        if (Ignored(view) || e->type != GDK_BUTTON_PRESS)
            return TRUE;  // double and triple clicks come as extra events beside the presses
        if (e->button == GDK_BUTTON_PRIMARY)
            view->MouseDown(MouseEvent(view, e->x, e->y));
        else if (e->button == GDK_BUTTON_SECONDARY)
            Application::Shared().PopUpMainMenu(*view);
        return TRUE;
    }

    static gboolean ButtonRelease(GtkWidget*, GdkEventButton* e, gpointer data) {
        auto* view = static_cast<View*>(data);
        if (!Ignored(view) && e->button == GDK_BUTTON_PRIMARY)
            view->MouseUp(MouseEvent(view, e->x, e->y));
        return TRUE;
    }

    // Compares the areas under the pointer with those of the last call and reports the
    // differences, exits before entries. Moving from area 1 straight into area 2 gives
    // MouseExited, then MouseEntered. The event does not name the area, so a handler has to work
    // that out from the location.
    static void Track(View* view, const Event& event) {
        std::vector<int> nowInside;
        for (const TrackingArea& area : view->areas_) {
            if (Contains(area.rect, event.locationInWindow))
                nowInside.push_back(area.id);
        }
        // The loops below run over local copies, and inside_ is already up to date when the first
        // handler is called. A handler may therefore add or remove tracking areas without
        // disturbing the iteration.
        const std::vector<int> before = view->inside_;
        view->inside_ = nowInside;
        for (int id : before) {
            if (std::find(nowInside.begin(), nowInside.end(), id) == nowInside.end())
                view->MouseExited(event);
        }
        for (int id : nowInside) {
            if (std::find(before.begin(), before.end(), id) == before.end())
                view->MouseEntered(event);
        }
    }

    static gboolean Motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
        auto* view = static_cast<View*>(data);
        if (Ignored(view))
            return TRUE;
        const Event event = MouseEvent(view, e->x, e->y);
        // A move with the primary button held is reported as a drag first and still goes through
        // the tracking areas, so both kinds of handler can run for one motion event.
        if ((e->state & GDK_BUTTON1_MASK) != 0)
            view->MouseDragged(event);
        Track(view, event);
        return TRUE;
    }

    static gboolean Leave(GtkWidget*, GdkEventCrossing* e, gpointer data) {
        auto* view = static_cast<View*>(data);
        // Crossings with another mode come from pointer grabs starting or ending, such as a menu
        // opening, and do not mean that the pointer moved out.
        if (Ignored(view) || e->mode != GDK_CROSSING_NORMAL)
            return FALSE;
        const Event event = MouseEvent(view, e->x, e->y);
        // The set is emptied before the handlers run; each area the pointer was in then gets one
        // MouseExited. When the pointer returns, the next motion event finds the areas again
        // through Track and reports them as entered.
        const std::vector<int> before = std::exchange(view->inside_, {});
        for (size_t i = 0; i < before.size(); ++i)
            view->MouseExited(event);
        return FALSE;
    }

    // Connected to the window, not to the view: the first responder gets the key, or the content
    // view when none is set. The mouse-ignoring flag has no effect here. Returning TRUE keeps
    // GTK's own key handling, such as moving the focus, from running as well.
    static gboolean Key(GtkWidget*, GdkEventKey* e, gpointer data) {
        auto* window = static_cast<Window*>(data);
        View* target = window->firstResponder_ != nullptr ? window->firstResponder_ : window->view_;
        if (target == nullptr)
            return FALSE;
        Event event;
        if (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_ISO_Enter) {
            event.charactersIgnoringModifiers = "\r";
        } else if (e->keyval == GDK_KEY_KP_Enter) {
            event.charactersIgnoringModifiers = "\x03";
        } else {
            const gunichar c = gdk_keyval_to_unicode(e->keyval);
            // Keys without a character, such as the arrows, give 0 and reach KeyDown with an empty
            // string.
            if (c != 0) {
                // g_unichar_to_utf8 writes at most 6 bytes and no terminator; the zeroed buffer of
                // 8 supplies it.
                char utf8[8] = {};
                g_unichar_to_utf8(c, utf8);
                event.charactersIgnoringModifiers = utf8;
            }
        }
        target->KeyDown(event);
        return TRUE;
    }

    static gboolean Delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        // Without a delegate the close request is granted. TRUE must be returned in either case,
        // because GTK's default answer to this event destroys the widget, which Window still uses.
        if (window->delegate_ == nullptr || window->delegate_->WindowShouldClose())
            window->OrderOut();
        return TRUE;  // the window object stays; it is only hidden
    }

    static gboolean State(GtkWidget*, GdkEventWindowState* e, gpointer data) {
        auto* window = static_cast<Window*>(data);
        if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0)
            window->miniaturized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        // The layout is drawn for the frame's size only: a window manager that maximises or
        // fills the screen with the window regardless of its fixed size is asked to undo it.
        const auto imposed = e->new_window_state & e->changed_mask;
        if ((imposed & GDK_WINDOW_STATE_MAXIMIZED) != 0)
            gtk_window_unmaximize(GTK_WINDOW(window->widget_));
        if ((imposed & GDK_WINDOW_STATE_FULLSCREEN) != 0)
            gtk_window_unfullscreen(GTK_WINDOW(window->widget_));
        return FALSE;
    }

    // A size that is not the frame's came from outside (another client, or a window manager
    // that ignores the size hints): the frame's size is asked for again, once per such size, so
    // that a window manager that insists does not start an endless exchange.
    static gboolean Configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
        auto* window = static_cast<Window*>(data);
        // The same truncation and lower limit of 1 as in ApplyFrame; if the two differed, the
        // window's own size would look like one imposed from outside.
        const int width = std::max(1, static_cast<int>(window->frame_.size.width));
        const int height = std::max(1, static_cast<int>(window->frame_.size.height));
        if (e->width == width && e->height == height) {
            // Reaching the right size forgets the refused one. With a frame of 400 x 300, a first
            // event of 500 x 300 is answered with a resize and a second is let pass; after an
            // event of 400 x 300, another 500 x 300 is answered again.
            window->refusedWidth_ = 0;
            window->refusedHeight_ = 0;
            return FALSE;
        }
        if (e->width == window->refusedWidth_ && e->height == window->refusedHeight_)
            return FALSE;
        window->refusedWidth_ = e->width;
        window->refusedHeight_ = e->height;
        if (GdkWindow* gdk = gtk_widget_get_window(window->widget_))
            gdk_window_resize(gdk, width, height);
        return FALSE;
    }
};

View::View() : widget_(gtk_drawing_area_new()) {
    // Takes over the new widget's floating reference as the view's own. The widget thus survives
    // removal from a window and can be put into another one until ~View releases it.
    g_object_ref_sink(widget_);
    // A drawing area does not receive these pointer events unless they are asked for. Handlers get
    // the view's address as data, which is one reason a View cannot be copied.
    gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                       GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK |
                                       GDK_ENTER_NOTIFY_MASK);
    // A drawing area cannot take the focus by default, and gtk_widget_grab_focus in
    // MakeFirstResponder needs it to.
    gtk_widget_set_can_focus(widget_, TRUE);
    g_signal_connect(widget_, "draw", G_CALLBACK(&ViewEvents::Draw), this);
    g_signal_connect(widget_, "button-press-event", G_CALLBACK(&ViewEvents::ButtonPress), this);
    g_signal_connect(widget_, "button-release-event", G_CALLBACK(&ViewEvents::ButtonRelease), this);
    g_signal_connect(widget_, "motion-notify-event", G_CALLBACK(&ViewEvents::Motion), this);
    g_signal_connect(widget_, "leave-notify-event", G_CALLBACK(&ViewEvents::Leave), this);
}

View::~View() {
    // The order matters: first no signal can reach the half-destroyed view, then the window drops
    // its pointers to it and releases the widget, and last the view gives up its own reference.
    g_signal_handlers_disconnect_by_data(widget_, this);
    if (window_ != nullptr && window_->ContentView() == this)
        window_->SetContentView(nullptr);
    g_object_unref(widget_);
}

void View::DrawRect(cairo_t*, const Rect&) {}

void View::SetNeedsDisplay(bool needed) {
    // False does nothing; in particular it does not withdraw a redraw already queued.
    if (needed)
        gtk_widget_queue_draw(widget_);
}

void View::SetFrame(const Rect& frame) {
    // The height stored here is the one ViewHeight uses, so it decides how event and drawing
    // coordinates are turned over. The call itself does not resize the widget.
    frame_ = frame;
    gtk_widget_queue_draw(widget_);
}

int View::AddTrackingArea(const Rect& rect) {
    // Ids start at 1 and are not reused after a removal, so an old id cannot hit a newer area. An
    // area added under a resting pointer is entered with the next motion event.
    const int id = nextAreaId_++;
    areas_.push_back(TrackingArea{id, rect});
    return id;
}

void View::RemoveTrackingArea(int id) {
    areas_.erase(std::remove_if(areas_.begin(), areas_.end(),
                                [id](const TrackingArea& a) { return a.id == id; }),
                 areas_.end());
    // Without this the removed id would count as left at the next motion and cause a late
    // MouseExited. Removal itself sends no exit event; an unknown id changes nothing.
    inside_.erase(std::remove(inside_.begin(), inside_.end(), id), inside_.end());
}

// ---- Window -------------------------------------------------------------------------------

Window::Window(const Rect& contentRect)
    : widget_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), frame_(contentRect) {
    // GTK keeps a reference of its own to a top-level window. This additional one keeps the widget
    // valid until the destructor has finished with it.
    g_object_ref_sink(widget_);
    gtk_window_set_decorated(GTK_WINDOW(widget_), FALSE);
    // Not resizable: GTK sizes the window to its size request (the frame's, see ApplyFrame)
    // and gives the window manager that size as both the least and the largest one.
    gtk_window_set_resizable(GTK_WINDOW(widget_), FALSE);
    gtk_widget_add_events(widget_, GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
    GdkScreen* screen = gtk_widget_get_screen(widget_);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    // Transparency needs both a running compositor and a visual with an alpha channel. The visual
    // has to be set before the window is realized, so the choice is made here, and Draw reads it
    // when clearing. App-paintable stops GTK from painting its own background over the transparent
    // parts.
    if (gdk_screen_is_composited(screen) && rgba != nullptr) {
        gtk_widget_set_visual(widget_, rgba);
        gtk_widget_set_app_paintable(widget_, TRUE);
        transparent_ = true;
    }
    g_signal_connect(widget_, "key-press-event", G_CALLBACK(&ViewEvents::Key), this);
    g_signal_connect(widget_, "delete-event", G_CALLBACK(&ViewEvents::Delete), this);
    g_signal_connect(widget_, "window-state-event", G_CALLBACK(&ViewEvents::State), this);
    g_signal_connect(widget_, "configure-event", G_CALLBACK(&ViewEvents::Configure), this);
    ApplyFrame();
}

Window::~Window() {
    // Destroying a GTK container destroys its children too. The view is not owned, so its widget
    // is taken out first and stays usable.
    if (view_ != nullptr)
        SetContentView(nullptr);
    g_signal_handlers_disconnect_by_data(widget_, this);
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
}

// The one place where the stored frame reaches GTK; the methods that change the frame end up here.
// Sizes below 1 are raised to 1, as GTK takes no empty window and reads -1 as unset.
void Window::ApplyFrame() {
    const double baseline = ScreenBaseline();
    const int width = std::max(1, static_cast<int>(frame_.size.width));
    const int height = std::max(1, static_cast<int>(frame_.size.height));
    gtk_widget_set_size_request(widget_, width, height);
    // GTK places a window by its upper left corner. On a screen 1080 high, a frame at y = 100 with
    // height 300 goes to 1080 - 100 - 300 = 680 from the top.
    gtk_window_move(GTK_WINDOW(widget_), static_cast<int>(frame_.origin.x),
                    static_cast<int>(baseline - frame_.origin.y - height));
}

void Window::SetFrame(const Rect& frame, bool display) {
    frame_ = frame;
    ApplyFrame();
    if (display && view_ != nullptr)
        gtk_widget_queue_draw(view_->widget_);
}

void Window::SetFrameOrigin(const Point& origin) {
    frame_.origin = origin;
    ApplyFrame();
}

void Window::Center() {
    const Rect visible = MainScreen().visibleFrame;
    frame_.origin.x = visible.origin.x + (visible.size.width - frame_.size.width) / 2;
    // Two thirds of the spare height go below the window and one third above. A window 300 high in
    // a visible frame 1053 high leaves 753: 502 below and 251 above.
    frame_.origin.y = visible.origin.y + (visible.size.height - frame_.size.height) * 2 / 3;
    ApplyFrame();
}

void Window::OrderOut() {
    gtk_widget_hide(widget_);
    visible_ = false;
}

void Window::MakeKeyAndOrderFront() {
    gtk_widget_show_all(widget_);
    gtk_window_present(GTK_WINDOW(widget_));
    ApplyFrame();  // a window shown for the first time may have been placed by the system
    visible_ = true;
}

void Window::Miniaturize() {
    // Set at once, so that IsMiniaturized answers before the window manager has reacted; the State
    // handler later overwrites it with what was really reported.
    miniaturized_ = true;
    gtk_window_iconify(GTK_WINDOW(widget_));
}

void Window::Deminiaturize() {
    miniaturized_ = false;
    gtk_window_deiconify(GTK_WINDOW(widget_));
    gtk_window_present(GTK_WINDOW(widget_));
}

void Window::SetTitle(const std::string& title) {
    title_ = title;
    gtk_window_set_title(GTK_WINDOW(widget_), title.c_str());
}

void Window::SetIgnoresMouseEvents(bool ignores) {
    // The flag is looked up by the view's mouse handlers at each event, so a change applies from
    // the next event on.
    ignoresMouse_ = ignores;
}

void Window::SetContentView(View* view) {
    if (view_ != nullptr) {
        // The window holds a single child, so the old view must leave before a new one is added.
        // The container drops its reference here, and the view's own keeps the widget alive.
        // Setting the same view again also passes through here and loses its first responder role.
        gtk_container_remove(GTK_CONTAINER(widget_), view_->widget_);
        view_->window_ = nullptr;
        if (firstResponder_ == view_)
            firstResponder_ = nullptr;
    }
    view_ = view;
    if (view_ != nullptr) {
        view_->window_ = this;
        gtk_container_add(GTK_CONTAINER(widget_), view_->widget_);
    }
}

void Window::MakeFirstResponder(View* view) {
    firstResponder_ = view;
    if (view != nullptr)
        gtk_widget_grab_focus(view->widget_);
}

Point Window::MouseLocationOutsideOfEventStream() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pointer position is top-down on the screen. With a baseline of 1080, a frame origin of
    // (760, 502) and the pointer at (800, 300), the result is (40, 278). Nothing is clamped:
    // outside the window the values are negative or larger than its size.
    return Point{x - frame_.origin.x, ScreenBaseline() - y - frame_.origin.y};
}

Point Window::ConvertBaseToScreen(const Point& point) const {
    return Point{point.x + frame_.origin.x, point.y + frame_.origin.y};
}

bool Window::SaveScreenshot(const std::string& path) const {
    GdkWindow* gdk = gtk_widget_get_window(widget_);
    // A window that has not been realized has no GdkWindow, and a hidden one has nothing to read
    // from.
    if (gdk == nullptr || !gdk_window_is_viewable(gdk))
        return false;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                 gdk_window_get_height(gdk));
    if (shot == nullptr)
        return false;
    GError* error = nullptr;
    const bool saved =
        gdk_pixbuf_save(shot, path.c_str(), "png", &error, "compression", "9", nullptr) != FALSE;
    if (error != nullptr)
        g_error_free(error);
    g_object_unref(shot);
    return saved;
}

// ---- Menu ---------------------------------------------------------------------------------

MenuItem* Menu::AddItem(std::string itemTitle, std::function<void()> action) {
    auto item = std::make_unique<MenuItem>();
    item->title = std::move(itemTitle);
    item->action = std::move(action);
    items.push_back(std::move(item));
    // The items are held through pointers, so the returned address stays valid when the vector
    // grows. Callers can keep it, for example to attach a submenu.
    return items.back().get();
}

// Compares the whole title exactly; of several items with the same title, the first added is
// returned.
MenuItem* Menu::ItemWithTitle(const std::string& itemTitle) const {
    for (const auto& item : items) {
        if (item->title == itemTitle)
            return item.get();
    }
    return nullptr;
}

namespace {

// The popup opened last. It is kept after it closes and destroyed when the next one is opened.
GtkWidget* g_popup = nullptr;

// The work is posted as a copy, so it does not depend on the menu entry, which may be destroyed
// before the work runs.
void ActivateItem(GtkMenuItem*, gpointer data) {
    // Chosen from the popup: run it once the menu has closed, outside GTK's signal emission.
    Application::PerformOnMainThread(*static_cast<std::function<void()>*>(data));
}

// Builds the GTK menu recursively from the current items. A submenu takes precedence over an
// action, and an item with neither becomes an entry that does nothing when chosen.
GtkWidget* BuildGtkMenu(const Menu& menu) {
    GtkWidget* shell = gtk_menu_new();
    for (const auto& item : menu.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item->title.c_str());
        if (item->submenu) {
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), BuildGtkMenu(*item->submenu));
        } else if (item->action) {
            // Each entry owns a copy of its action. The notify below frees it when the signal
            // connection goes away, at the latest with the entry.
            auto* action = new std::function<void()>(item->action);
            g_signal_connect_data(
                entry, "activate", G_CALLBACK(&ActivateItem), action,
                [](gpointer data, GClosure*) { DeleteStoredWork(data); }, GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), entry);
    }
    return shell;
}

}  // namespace

// ---- Application --------------------------------------------------------------------------

bool Application::Init() {
    if (!g_initTried) {
        g_initTried = true;
        g_initOk = gtk_init_check(nullptr, nullptr) != FALSE;
    }
    return g_initOk;
}

Application& Application::Shared() {
    static Application* shared = new Application();  // lives as long as the process
    return *shared;
}

void Application::Run() {
    running_ = true;
    // Runs before the loop. A Terminate called from here is only posted and so takes effect once
    // gtk_main is running; gtk_main_quit could not end a loop that has not started.
    if (delegate_ != nullptr)
        delegate_->DidFinishLaunching();
    gtk_main();
    running_ = false;
}

void Application::Terminate() {
    if (terminationAsked_)
        return;
    terminationAsked_ = true;
    PerformOnMainThread([this] { CarryOutTermination(); });
}

void Application::CarryOutTermination() {
    // The work can be posted twice for one request, by Terminate and again when a dialog closes.
    // The first to get through clears the flag, and the other stops here.
    if (!terminationAsked_)
        return;
    if (modalDepth_ > 0)
        return;  // RunModalDialog tries again when the last dialog has closed
    // Cleared before the delegate is asked: after a cancel, a later Terminate counts again, and a
    // dialog opened by ShouldTerminate itself does not post another attempt when it closes.
    terminationAsked_ = false;
    if (delegate_ != nullptr && delegate_->ShouldTerminate() == kTerminateCancel)
        return;
    if (delegate_ != nullptr)
        delegate_->WillTerminate();
    if (running_ && gtk_main_level() > 0)
        gtk_main_quit();
}

void Application::Activate(bool /*ignoringOtherApps*/) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
        GtkWidget* widget = GTK_WIDGET(at->data);
        if (gtk_widget_get_visible(widget))
            gtk_window_present(GTK_WINDOW(widget));
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(windows);
}

void Application::PopUpMainMenu(View& view) {
    if (g_popup != nullptr)
        gtk_widget_destroy(g_popup);
    // Built anew each time, so changes made to the main menu since the last popup are shown.
    g_popup = BuildGtkMenu(mainMenu_);
    gtk_menu_attach_to_widget(GTK_MENU(g_popup), view.Widget(), nullptr);
    gtk_widget_show_all(g_popup);
    // A null event stands for the one being handled, here the button press from which ButtonPress
    // calls this.
    gtk_menu_popup_at_pointer(GTK_MENU(g_popup), nullptr);
}

int Application::RunModalDialog(GtkWidget* dialog, int okResponse,
                                const std::function<void(int)>& beforeClose) {
    ++modalDepth_;
    modalDialogs_.push_back(dialog);
    // Dialogs differ in their confirming response (the folder chooser uses ACCEPT, the alert OK),
    // so it is stored on the dialog for StopModal to translate its 1.
    g_object_set_data(G_OBJECT(dialog), "ostv-ok-response", GINT_TO_POINTER(okResponse));
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    modalDialogs_.pop_back();
    --modalDepth_;
    // Must come before gtk_widget_destroy, since OpenPanel reads the chosen folder from the
    // chooser here. Any response but the confirming one, closing the window included, is passed as
    // 0.
    if (beforeClose)
        beforeClose(response == okResponse ? 1 : 0);
    gtk_widget_destroy(dialog);
    // An attempt made while a dialog was up returned without effect but left the flag set, so it
    // is posted again once the outermost dialog is gone.
    if (modalDepth_ == 0 && terminationAsked_)
        PerformOnMainThread([this] { CarryOutTermination(); });
    return response == okResponse ? 1 : 0;
}

void Application::StopModal(int response) {
    if (modalDialogs_.empty())
        return;
    GtkWidget* dialog = modalDialogs_.back();
    const int ok = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "ostv-ok-response"));
    gtk_dialog_response(GTK_DIALOG(dialog), response == 1 ? ok : GTK_RESPONSE_CANCEL);
}

void Application::PerformOnMainThread(std::function<void()> work) {
    // GLib lets sources be added from any thread. The default priority puts the work level with
    // timers and events instead of behind redraws, as the usual idle priority would. The notify
    // deletes the stored function after it has run.
    g_idle_add_full(G_PRIORITY_DEFAULT, &RunIdleWork, new std::function<void()>(std::move(work)),
                    &DeleteStoredWork);
}

// ---- Timer --------------------------------------------------------------------------------

std::unique_ptr<Timer> Timer::ScheduledRepeating(double seconds, std::function<void()> fire) {
    std::unique_ptr<Timer> timer(new Timer(std::move(fire)));
    // Rounds to the nearest millisecond: 0.0166 s gives 16.6 + 0.5, cut to 17. Zero and negative
    // values become 0, which fires at each turn of the loop, and no negative number is converted
    // to unsigned.
    const guint interval = seconds <= 0 ? 0u : static_cast<guint>(seconds * 1000.0 + 0.5);
    // The default main context: gtk_dialog_run's nested loop iterates it too.
    timer->source_ =
        g_timeout_add(interval, reinterpret_cast<GSourceFunc>(&Timer::Fire), timer.get());
    return timer;
}

int Timer::Fire(void* self) {
    static_cast<Timer*>(self)->fire_();
    // Keeps the timer repeating. If the callback has called Invalidate, the source is already
    // destroyed and this value does not bring it back.
    return G_SOURCE_CONTINUE;
}

Timer::~Timer() {
    Invalidate();
}

void Timer::Invalidate() {
    // The zero marks a stopped timer, so repeated calls, and the one from the destructor, do not
    // remove an id that GLib no longer knows.
    if (source_ != 0) {
        g_source_remove(source_);
        source_ = 0;
    }
}

// ---- Open panel and alert -----------------------------------------------------------------

int OpenPanel::RunModal(const std::string& directory) {
    path.clear();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, prompt.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, canCreateDirectories ? TRUE : FALSE);
    if (!directory.empty())
        gtk_file_chooser_set_current_folder(chooser, directory.c_str());
    // Kept apart from the dialog's answer: a folder confirmed without a local path leaves this at
    // 0 and path empty.
    int result = 0;
    Application::Shared().RunModalDialog(dialog, GTK_RESPONSE_ACCEPT, [&](int answer) {
        if (answer != 1)
            return;
        GFile* file = gtk_file_chooser_get_file(chooser);
        // Both the path and the GFile are handed over to the caller, so each is released below;
        // path keeps its own copy.
        char* local = file != nullptr && g_file_is_native(file) ? g_file_get_path(file) : nullptr;
        if (local != nullptr) {
            path = local;
            g_free(local);
            result = 1;
        }
        if (file != nullptr)
            g_object_unref(file);
    });
    return result;
}

int Alert::RunModal() {
    // The texts go in as arguments of "%s", so a percent sign in them is shown as it is and not
    // read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", messageText.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             informativeText.c_str());
    if (!selectableText.empty()) {
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        GtkWidget* label = gtk_label_new(selectableText.c_str());
        gtk_label_set_selectable(GTK_LABEL(label), TRUE);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        // Allows a break inside a word, so that a long text without spaces wraps instead of
        // widening the dialog.
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_set_name(label, "selectable-text");
        gtk_container_add(GTK_CONTAINER(area), label);
        // gtk_dialog_run shows the dialog but not children added to it by hand, so the label has
        // to be shown here.
        gtk_widget_show(label);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), defaultButton.c_str(), GTK_RESPONSE_OK);
    // The alert has no parent window to stay in front of, so it is asked to stay above the others.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    Application::Shared().RunModalDialog(dialog, GTK_RESPONSE_OK, nullptr);
    // The answer is the same however the alert was closed, so the dialog's own result is not used.
    return 1;
}

}  // namespace Platform::AppKit
