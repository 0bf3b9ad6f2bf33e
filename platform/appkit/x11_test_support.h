// Tests' input and window-manager stand-ins that go through the X server itself, not through
// GDK's event queue: keys pressed with XTest reach whichever window holds the keyboard focus,
// as a real keyboard's do, and a second connection to the display plays another client (or a
// window manager) that resizes or closes a window, also one of another process. The test display
// has no window manager, so a test focuses the window explicitly (what a window manager does when
// the user clicks it).
//
// Threads: the test's main thread, after Application::Init on the virtual display.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace Platform::AppKit::testing {

// The X window of a realised GTK top-level; 0 when it has none yet.
inline ::Window XWindowOf(GtkWidget* toplevel) {
    GdkWindow* gdk = gtk_widget_get_window(toplevel);
    return gdk != nullptr ? GDK_WINDOW_XID(gdk) : 0;
}

// Gives the window the keyboard focus through the server.
inline void FocusThroughServer(GtkWidget* toplevel) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XSetInputFocus(display, XWindowOf(toplevel), RevertToParent, CurrentTime);
    XSync(display, False);
}

// Whether the server's keyboard focus is on the window (or inside it).
inline bool HasServerFocus(GtkWidget* toplevel) {
    return gtk_window_has_toplevel_focus(GTK_WINDOW(toplevel)) != FALSE;
}

// Presses and releases the key of `keysym` on the server's keyboard.
inline bool PressKeyThroughServer(KeySym keysym) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const KeyCode code = XKeysymToKeycode(display, keysym);
    if (code == 0)
        return false;
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
    return true;
}

// Another client of the display: resizes windows as a window manager would, without asking
// the window's own toolkit.
class ForeignClient {
public:
    ForeignClient() : display_(XOpenDisplay(nullptr)) {}
    ~ForeignClient() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    ForeignClient(const ForeignClient&) = delete;
    ForeignClient& operator=(const ForeignClient&) = delete;

    bool ok() const { return display_ != nullptr; }

    void Resize(::Window window, int width, int height) {
        XResizeWindow(display_, window, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
        XSync(display_, False);
    }

    // The window's size as the server has it.
    bool Size(::Window window, int* width, int* height) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, window, &attributes) == 0)
            return false;
        *width = attributes.width;
        *height = attributes.height;
        return true;
    }

    // The window's size hints for window managers (WM_NORMAL_HINTS); false when it has none.
    bool SizeHints(::Window window, XSizeHints* hints) {
        long supplied = 0;
        return XGetWMNormalHints(display_, window, hints, &supplied) != 0;
    }

    // The shown top-level window of the process `pid` (its _NET_WM_PID, which GTK sets; GTK's
    // hidden client-leader window has one too); 0 when it has none on this display. The display
    // has no window manager, so the top-levels are the root's own children.
    ::Window FindTopLevelOfProcess(long pid) {
        const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", True);
        if (pidAtom == None)
            return 0;
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) ==
            0) {
            return 0;
        }
        ::Window found = 0;
        for (unsigned i = 0; i < count && found == 0; ++i) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* value = nullptr;
            if (XGetWindowProperty(display_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type,
                                   &format, &items, &after, &value) == Success &&
                value != nullptr) {
                XWindowAttributes attributes{};
                if (format == 32 && items == 1 &&
                    *reinterpret_cast<unsigned long*>(value) == static_cast<unsigned long>(pid) &&
                    XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    found = children[i];
                }
                XFree(value);
            }
        }
        if (children != nullptr)
            XFree(children);
        return found;
    }

    // Asks the window's client to close it (WM_DELETE_WINDOW), as a window manager does when
    // the user clicks the window's close button.
    bool AskToClose(::Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        const bool sent = XSendEvent(display_, window, False, NoEventMask, &event) != 0;
        XSync(display_, False);
        return sent;
    }

private:
    Display* display_;
};

}  // namespace Platform::AppKit::testing
