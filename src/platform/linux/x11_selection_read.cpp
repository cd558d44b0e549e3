// Reading another client's CLIPBOARD on X11: its text, or every format it offers.
//
// Each read has a window of its own that receives the answers, so that a late answer to an
// earlier, abandoned read can never be taken for this one. A text read converts one target; a
// read of the whole content first asks for the targets, then converts each in turn, taking large
// ones in pieces (INCR) and keeping at most Clipboard::CONTENTS_CAP bytes together.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_selection_parts.h"

namespace quillet::platform::x11 {

namespace {

using clipboard::Clock;
using clipboard::cut_at_zero;
using clipboard::Reply;
using clipboard::Ticket;

// Targets that name an operation or the selection's own facts, not a format of its content.
constexpr std::array<const char*, 7> NOT_FORMATS{
    "TARGETS",          "TIMESTAMP",       "MULTIPLE",    "DELETE",
    "INSERT_SELECTION", "INSERT_PROPERTY", "SAVE_TARGETS"};

}  // namespace

struct SelectionReader::Read {
  xcb_window_t window = XCB_NONE;
  std::shared_ptr<Ticket> ticket;
  Clock::time_point deadline;
  bool whole = false;
  xcb_atom_t current = XCB_NONE;  // the target asked for now
  std::deque<xcb_atom_t> pending;
  bool in_pieces = false;
  bool over_cap = false;  // the pieces still come, but are not kept
  xcb_atom_t piece_type = XCB_NONE;
  std::uint8_t piece_unit = 8;
  std::string data;
  ClipboardContents got;
  std::size_t kept_bytes = 0;
};

// A property as we read it: its type, unit and bytes.
struct SelectionReader::Property {
  xcb_atom_t type = XCB_NONE;
  std::uint8_t unit = 8;
  std::string data;
};

SelectionReader::SelectionReader(const SelectionLink& link) : link_(link) {}
SelectionReader::~SelectionReader() = default;

void SelectionReader::start(SelectionCommand command, const Owned* ours) {
  xcb_connection_t* c = link_.c;
  const xcb_window_t owner = link_.selection_owner();
  if (xcb_connection_has_error(c) != 0) {
    command.ticket->fail(lost_connection(link_.display));
    return;
  }
  const bool whole = command.kind == SelectionCommand::Kind::read_contents;
  if (owner == link_.window) {
    // Ours: answered from our own copy, not by asking the server to ask us.
    Reply reply;
    if (whole && ours != nullptr) {
      reply.contents = ours->contents;
    } else if (!whole && ours != nullptr) {
      reply.text = ours->text(link_);
    }
    command.ticket->finish(std::move(reply));
    return;
  }
  if (owner == XCB_NONE) {
    command.ticket->finish(Reply{});
    return;
  }
  Read read;
  read.window = link_.new_window();
  if (read.window == XCB_NONE) {
    command.ticket->fail(lost_connection(link_.display));
    return;
  }
  read.ticket = std::move(command.ticket);
  read.deadline = command.deadline;
  read.whole = whole;
  reads_.push_back(std::move(read));
  ask(reads_.back(), whole ? link_.atoms.targets : link_.atoms.utf8_string);
}

void SelectionReader::ask(Read& read, xcb_atom_t target) {
  read.current = target;
  read.in_pieces = false;
  read.over_cap = false;
  read.data.clear();
  xcb_convert_selection(link_.c, read.window, link_.atoms.clipboard, target,
                        link_.atoms.read_property, XCB_CURRENT_TIME);
}

void SelectionReader::on_selection_notify(const xcb_selection_notify_event_t& event) {
  auto read = std::find_if(reads_.begin(), reads_.end(),
                           [&](const Read& r) { return r.window == event.requestor; });
  if (read == reads_.end() || read->in_pieces) {
    return;
  }
  if (event.property == XCB_NONE) {
    // The owner refused this target. For a text read that is an empty clipboard to us (an
    // image, say); an owner that does not list its targets gets asked for its text.
    if (read->whole && read->current == link_.atoms.targets) {
      read->pending.push_back(link_.atoms.utf8_string);
    } else if (read->whole) {
      note_not_kept(*read, "its owner did not hand it over");
    }
    next_target(read);
    return;
  }
  auto property = take_property(read->window);
  if (!property) {
    finish_read(read, Reply::failure(lost_connection(link_.display)));
    return;
  }
  if (property->type == link_.atoms.incr) {
    // Deleting the INCR property (take_property did) asks for the first piece.
    read->in_pieces = true;
    read->piece_type = XCB_NONE;
    return;
  }
  got(read, std::move(*property));
}

void SelectionReader::on_new_property(const xcb_property_notify_event_t& event) {
  auto read = std::find_if(reads_.begin(), reads_.end(),
                           [&](const Read& r) { return r.window == event.window; });
  if (read != reads_.end() && read->in_pieces) {
    next_piece(read);
  }
}

void SelectionReader::next_piece(std::vector<Read>::iterator read) {
  auto piece = take_property(read->window);
  if (!piece) {
    finish_read(read, Reply::failure(lost_connection(link_.display)));
    return;
  }
  if (read->piece_type == XCB_NONE) {
    read->piece_type = piece->type;
    read->piece_unit = piece->unit;
  }
  if (piece->data.empty()) {
    got(read, Property{read->piece_type, read->piece_unit, std::move(read->data)});
    return;
  }
  if (!read->whole && !link_.is_text(piece->type)) {
    finish_read(read, Reply{});
    return;
  }
  read->over_cap =
      read->over_cap || (read->whole && read->kept_bytes + read->data.size() + piece->data.size() >
                                            Clipboard::CONTENTS_CAP);
  if (read->over_cap) {
    read->data.clear();
  } else {
    read->data += piece->data;
  }
}

// The whole of the target asked for has come.
void SelectionReader::got(std::vector<Read>::iterator read, Property property) {
  if (!read->whole) {
    finish_read(read, Reply{link_.is_text(property.type) ? std::optional(cut_at_zero(property.data))
                                                         : std::nullopt,
                            std::nullopt, std::nullopt});
    return;
  }
  if (read->current == link_.atoms.targets) {
    take_targets(*read, property);
  } else if (read->over_cap || read->kept_bytes + property.data.size() > Clipboard::CONTENTS_CAP) {
    note_not_kept(
        *read, "over the " + std::to_string(Clipboard::CONTENTS_CAP >> 20) + " MiB that is kept");
  } else {
    read->kept_bytes += property.data.size();
    read->got.formats.push_back(ClipboardFormat{link_.name_of(read->current),
                                                link_.name_of(property.type), property.unit,
                                                std::move(property.data)});
  }
  next_target(read);
}

void SelectionReader::take_targets(Read& read, const Property& property) {
  std::vector<xcb_atom_t> targets;
  if (property.unit == 32) {
    targets.resize(property.data.size() / sizeof(xcb_atom_t));
    std::memcpy(targets.data(), property.data.data(), targets.size() * sizeof(xcb_atom_t));
  }
  const auto names = link_.names_of(targets);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const bool format =
        !names[i].empty() && std::none_of(NOT_FORMATS.begin(), NOT_FORMATS.end(),
                                          [&](const char* n) { return names[i] == n; });
    if (format &&
        std::find(read.pending.begin(), read.pending.end(), targets[i]) == read.pending.end()) {
      read.pending.push_back(targets[i]);
    }
  }
}

void SelectionReader::note_not_kept(Read& read, const std::string& why) {
  read.got.not_kept.push_back(link_.name_of(read.current) + " (" + why + ")");
}

void SelectionReader::next_target(std::vector<Read>::iterator read) {
  if (!read->whole || read->pending.empty()) {
    Reply reply;
    if (read->whole && (!read->got.formats.empty() || !read->got.not_kept.empty())) {
      reply.contents = std::move(read->got);
    }
    finish_read(read, std::move(reply));
    return;
  }
  const xcb_atom_t target = read->pending.front();
  read->pending.pop_front();
  ask(*read, target);
}

// Reads and deletes our read property.
std::optional<SelectionReader::Property> SelectionReader::take_property(xcb_window_t window) {
  xcb_connection_t* c = link_.c;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c,
                             xcb_get_property(c, 1, window, link_.atoms.read_property,
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1fffffff),
                             nullptr);
  if (reply == nullptr) {
    return std::nullopt;
  }
  Property property{reply->type, reply->format == 0 ? std::uint8_t{8} : reply->format,
                    std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                                static_cast<std::size_t>(xcb_get_property_value_length(reply)))};
  std::free(reply);
  return property;
}

void SelectionReader::finish_read(std::vector<Read>::iterator read, Reply reply) {
  read->ticket->finish(std::move(reply));
  xcb_destroy_window(link_.c, read->window);
  reads_.erase(read);
}

// A read of the whole content keeps what it has by then, and says what it did not get.
bool SelectionReader::expire(Clock::time_point now) {
  bool any = false;
  for (auto read = reads_.begin(); read != reads_.end();) {
    if (read->deadline <= now || read->ticket->abandoned()) {
      if (read->whole && !read->got.formats.empty()) {
        note_not_kept(*read, "its owner was too slow");
        for (const xcb_atom_t target : read->pending) {
          read->got.not_kept.push_back(link_.name_of(target) + " (its owner was too slow)");
        }
        read->ticket->finish(Reply{std::nullopt, std::move(read->got), std::nullopt});
      } else {
        read->ticket->fail(CLIPBOARD_HELD);
      }
      xcb_destroy_window(link_.c, read->window);
      read = reads_.erase(read);
      any = true;
    } else {
      ++read;
    }
  }
  return any;
}

std::optional<Clock::time_point> SelectionReader::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& r : reads_) {
    next = next ? std::min(*next, r.deadline) : r.deadline;
  }
  return next;
}

void SelectionReader::fail_all(const std::string& reason) {
  for (auto& read : reads_) {
    read.ticket->fail(reason);
  }
  reads_.clear();
}

}  // namespace quillet::platform::x11
