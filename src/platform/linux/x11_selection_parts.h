#pragma once
// The parts of the X11 selection's thread (x11_selection.cpp): what they share of the session
// (its connection, its window, the atoms), the reader of other clients' clipboards
// (x11_selection_read.cpp) and the server of ours (x11_selection_serve.cpp). Only the thread
// that owns the session calls them.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/clipboard_request.h"
#include "platform/linux/x11_selection.h"

namespace quillet::platform::x11 {

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t targets = XCB_NONE;
  xcb_atom_t timestamp = XCB_NONE;
  xcb_atom_t utf8_string = XCB_NONE;
  xcb_atom_t text_plain_utf8 = XCB_NONE;
  xcb_atom_t incr = XCB_NONE;
  xcb_atom_t read_property = XCB_NONE;  // where owners put what we ask for
  xcb_atom_t time_property = XCB_NONE;  // touched to learn the server's time
};

// The session's connection as its parts use it.
struct SelectionLink {
  xcb_connection_t* c = nullptr;
  std::string display;
  xcb_window_t root = XCB_NONE;
  xcb_window_t window = XCB_NONE;  // ours, that owns the selection
  Atoms atoms;

  // An invisible window that hears about changes of its properties; XCB_NONE when the
  // connection has run out of ids.
  xcb_window_t new_window() const;
  xcb_window_t selection_owner() const;
  // All requests first, then all replies: one round trip however many names.
  std::optional<std::vector<xcb_atom_t>> intern(const std::vector<std::string>& names) const;
  // The atoms' names, empty where the server knows none.
  std::vector<std::string> names_of(const std::vector<xcb_atom_t>& atoms) const;
  std::string name_of(xcb_atom_t atom) const { return names_of({atom}).front(); }
  // Some owners answer every target with whatever they hold (xclip with an image does): only
  // data that says it is text counts as text.
  bool is_text(xcb_atom_t type) const {
    return type == atoms.utf8_string || type == atoms.text_plain_utf8;
  }
};

// What we serve while we own the selection: the content, and each format's target and type as
// this server's atoms.
struct Owned {
  ClipboardContents contents;
  std::vector<std::pair<xcb_atom_t, xcb_atom_t>> atoms;  // target, type; one per format

  // Its first text format, cut at a zero.
  std::optional<std::string> text(const SelectionLink& link) const;
};

// Reads of other clients' clipboards, each answered on its ticket.
class SelectionReader {
 public:
  explicit SelectionReader(const SelectionLink& link);
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  // A read_text or read_contents command; `ours`: what we serve, when we own the selection.
  void start(SelectionCommand command, const Owned* ours);
  void on_selection_notify(const xcb_selection_notify_event_t& event);
  void on_new_property(const xcb_property_notify_event_t& event);
  // Gives up on reads past their time; true when it did.
  bool expire(clipboard::Clock::time_point now);
  std::optional<clipboard::Clock::time_point> next_deadline() const;
  // The thread ends: every read open gets the reason.
  void fail_all(const std::string& reason);

 private:
  struct Read;
  struct Property;
  void ask(Read& read, xcb_atom_t target);
  void next_piece(std::vector<Read>::iterator read);
  void got(std::vector<Read>::iterator read, Property property);
  void take_targets(Read& read, const Property& property);
  void note_not_kept(Read& read, const std::string& why);
  void next_target(std::vector<Read>::iterator read);
  std::optional<Property> take_property(xcb_window_t window);
  void finish_read(std::vector<Read>::iterator read, clipboard::Reply reply);

  const SelectionLink& link_;
  std::vector<Read> reads_;
};

// Our ownership of the selection and the answers to every client that asks for it.
class SelectionServer {
 public:
  explicit SelectionServer(const SelectionLink& link);
  ~SelectionServer();
  SelectionServer(const SelectionServer&) = delete;
  SelectionServer& operator=(const SelectionServer&) = delete;

  // Takes the selection for a place command at the server's `time`.
  void take(SelectionCommand command, xcb_timestamp_t time);
  const Owned* owned() const { return owned_.get(); }
  void on_clear(const xcb_selection_clear_event_t& event);
  void answer(const xcb_selection_request_event_t& request);
  void on_deleted_property(const xcb_property_notify_event_t& event);
  // Drops receivers that stopped taking pieces; true when it did.
  bool expire(clipboard::Clock::time_point now);
  std::optional<clipboard::Clock::time_point> next_deadline() const;
  void drop_all();

 private:
  struct Transfer;
  void serve_format(xcb_window_t requestor, xcb_atom_t property, std::size_t index);
  void send_piece(std::vector<Transfer>::iterator transfer);
  void end_transfer(std::vector<Transfer>::iterator transfer);

  const SelectionLink& link_;
  std::shared_ptr<const Owned> owned_;
  xcb_timestamp_t owned_since_ = 0;
  std::vector<Transfer> transfers_;
};

std::string unknown_error(std::string_view detail);

}  // namespace quillet::platform::x11
