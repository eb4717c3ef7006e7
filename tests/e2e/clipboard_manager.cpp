// A clipboard manager as desktops run one: it owns CLIPBOARD_MANAGER, and an
// application that ends asks it (SAVE_TARGETS) to keep its clipboard. It
// keeps the text only, serves it from then on, and says "SAVED <text>".
// "READY" once it is the manager.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

int main() {
  // Line buffering sends each READY and SAVED line out at once, so a test reading through a pipe
  // sees it without waiting for exit.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);
  const Atom manager = XInternAtom(dpy, "CLIPBOARD_MANAGER", False);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom save = XInternAtom(dpy, "SAVE_TARGETS", False);
  const Atom targets = XInternAtom(dpy, "TARGETS", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom kept = XInternAtom(dpy, "KELVO_TEST_KEPT", False);
  XSetSelectionOwner(dpy, manager, win, CurrentTime);
  // If another program keeps CLIPBOARD_MANAGER, the program exits with 1 and never prints READY.
  if (XGetSelectionOwner(dpy, manager) != win) return 1;
  std::printf("READY\n");

  std::string text;
  bool have = false;
  // A zero requestor means no save is pending; it is set when SAVE_TARGETS arrives and cleared
  // once that request is answered.
  XSelectionRequestEvent saving{};  // the request answered once the text is in
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == SelectionRequest) {
      XSelectionRequestEvent& rq = ev.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = rq.requestor;
      reply.selection = rq.selection;
      reply.target = rq.target;
      reply.time = rq.time;
      reply.property = None;
      // The reply to SAVE_TARGETS is held back: the clipboard's current owner is first asked for
      // UTF8_STRING into KELVO_TEST_KEPT on this window, and continue skips the immediate refusal
      // below.
      if (rq.selection == manager && rq.target == save) {
        saving = rq;
        XConvertSelection(dpy, clipboard, utf8, kept, win, rq.time);
        continue;
      }
      // Clipboard requests are served only after text was saved and while this window still owns
      // CLIPBOARD; otherwise the reply keeps property None, a refusal.
      if (rq.selection == clipboard && have) {
        // A requestor that names no property gets the data in a property named after the target,
        // as ICCCM allows for old clients.
        const Atom prop = rq.property == None ? rq.target : rq.property;
        if (rq.target == targets) {
          const Atom list[] = {targets, utf8, XA_STRING};
          XChangeProperty(dpy, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list), 3);
          reply.property = prop;
        } else if (rq.target == utf8 || rq.target == XA_STRING) {
          XChangeProperty(dpy, rq.requestor, prop, rq.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
          reply.property = prop;
        }
      }
      // Any other selection or target is answered with property None.
      XSendEvent(dpy, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(dpy);
    } else if (ev.type == SelectionNotify && ev.xselection.selection == clipboard && saving.requestor) {
      if (ev.xselection.property != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // Delete is True, so the property is removed once read; the length is counted in 32-bit
        // units, allowing up to 4 MiB, and count is in bytes for 8-bit data.
        XGetWindowProperty(dpy, win, kept, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
        if (data) {
          text.assign(reinterpret_cast<char*>(data), count);
          XFree(data);
          have = true;
          // Taking CLIPBOARD lets the kept text be served after the application that asked for the
          // save has gone.
          XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
          std::printf("SAVED %s\n", text.c_str());
        }
      }
      // The saving application gets its answer whether or not any text arrived, with its own
      // property echoed.
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = saving.requestor;
      reply.selection = saving.selection;
      reply.target = saving.target;
      reply.time = saving.time;
      reply.property = saving.property;
      XSendEvent(dpy, saving.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(dpy);
      saving = {};
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
      // Once another program owns CLIPBOARD, requests are refused again until the next save.
      have = false;
    }
  }
}
