#include "shell/qt/x11_focus.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

namespace vocalith::shell::qt {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

// A connection of our own: the time stamp comes as an event, which on Qt's connection would go to
// Qt's event reader instead of to us. The display and screen are Qt's, as the program passes Qt no
// options: DISPLAY names both (":1.1" is the second screen).
class Connection {
 public:
  Connection() : c_(xcb_connect(nullptr, &screen_)) {}
  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  xcb_connection_t* get() const { return c_; }

  // The root window of the screen that DISPLAY names, or none when the server has no such screen.
  xcb_window_t root() const {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it))
      if (i == screen_) return it.data->root;
    return XCB_WINDOW_NONE;
  }

 private:
  int screen_ = 0;
  xcb_connection_t* c_;
};

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto reply = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The window that the property `name` of `window` names, or none.
xcb_window_t window_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
  auto reply = own(xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, XCB_ATOM_WINDOW, 0, 1), nullptr));
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return XCB_WINDOW_NONE;
  return *static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
}

// Whether a live window manager says it acts on _NET_ACTIVE_WINDOW. The check window must name
// itself, so properties that an ended manager left on the root don't count.
bool wm_activates(xcb_connection_t* c, xcb_window_t root, xcb_atom_t active) {
  const xcb_atom_t check = intern(c, "_NET_SUPPORTING_WM_CHECK");
  const xcb_window_t wm = window_property(c, root, check);
  if (wm == XCB_WINDOW_NONE || window_property(c, wm, check) != wm) return false;
  auto reply = own(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, intern(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 4096), nullptr));
  if (!reply || reply->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  for (int i = 0; i < count; ++i)
    if (atoms[i] == active) return true;
  return false;
}

// The server's time now: the time of a zero-length append to a property of `window`, which
// leaves an empty property of our own on it and changes nothing else.
xcb_timestamp_t server_time(xcb_connection_t* c, xcb_window_t window) {
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &events);
  const xcb_atom_t stamp = intern(c, "_VOCALITH_TIME_STAMP");
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window, stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(c);
  while (auto event = own(xcb_wait_for_event(c))) {
    if (event->response_type == 0) break;  // an error: the window has gone
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    if (notify->window == window && notify->atom == stamp) return notify->time;
  }
  return XCB_CURRENT_TIME;
}

// Whether the focus is `window` or one of its descendants.
bool holds_focus(xcb_connection_t* c, xcb_window_t window, xcb_window_t root) {
  auto focus = own(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus) return false;
  // None (0) and PointerRoot (1) are no window.
  for (xcb_window_t w = focus->focus; w > 1 && w != root;) {
    if (w == window) return true;
    auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree) return false;
    w = tree->parent;
  }
  return false;
}

}  // namespace

Result<void> focus_x11_window(std::uint32_t window, std::chrono::milliseconds wm_wait) {
  Connection connection;
  if (!connection.ok()) return fail("cannot connect to the X server");
  xcb_connection_t* c = connection.get();
  const xcb_window_t root = connection.root();
  if (root == XCB_WINDOW_NONE) return fail("the X server has no screen that DISPLAY names");
  const xcb_atom_t active = intern(c, "_NET_ACTIVE_WINDOW");
  const xcb_timestamp_t time = server_time(c, window);
  if (time == XCB_CURRENT_TIME) return fail("no time stamp from the X server");

  const bool through_wm = wm_activates(c, root, active);
  if (through_wm) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = active;
    // Source 2, a request on the user's behalf: a later launch is the user asking for the window,
    // and managers apply no focus-stealing rules to it.
    event.data.data32[0] = 2;
    event.data.data32[1] = time;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
  } else {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, time);
  }

  // Without a manager the server has acted by the time it answers; a manager acts when it can.
  const auto deadline = std::chrono::steady_clock::now() + (through_wm ? wm_wait : std::chrono::milliseconds(0));
  while (!holds_focus(c, window, root)) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("the window did not take the focus");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace vocalith::shell::qt
