// Serving our CLIPBOARD on X11: taking the selection, and answering every client that asks for a
// format of what we placed, large ones in pieces (INCR).

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_selection_parts.h"

namespace quillet::platform::x11 {

namespace {

using clipboard::Clock;
using clipboard::Reply;

// Larger formats go out in pieces of this size (the INCR protocol): a property change must fit
// in one request, and receivers take pieces more readily than one huge property.
constexpr std::size_t PIECE_BYTES = 256 * 1024;
// A receiver that takes no piece for this long has gone away; its transfer is dropped.
constexpr auto TRANSFER_IDLE_LIMIT = std::chrono::seconds(10);

}  // namespace

// One format going out to one receiver in pieces.
struct SelectionServer::Transfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::uint8_t unit = 8;
  std::shared_ptr<const Owned> owned;  // a placement meanwhile must not change a transfer
  std::size_t format = 0;
  std::size_t sent = 0;
  bool finished = false;  // the closing empty piece is out
  Clock::time_point last_activity;

  const std::string& data() const { return owned->contents.formats[format].data; }
};

std::optional<std::string> Owned::text(const SelectionLink& link) const {
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (link.is_text(atoms[i].second)) {
      return clipboard::cut_at_zero(contents.formats[i].data);
    }
  }
  return std::nullopt;
}

SelectionServer::SelectionServer(const SelectionLink& link) : link_(link) {}
SelectionServer::~SelectionServer() = default;

void SelectionServer::take(SelectionCommand command, xcb_timestamp_t time) {
  std::vector<std::string> names;
  for (const auto& format : command.contents.formats) {
    names.push_back(format.name);
    names.push_back(format.type);
  }
  auto atoms = link_.intern(names);
  if (!command.ticket->commit()) {
    return;  // the caller gave up: placing the text now would surprise it
  }
  xcb_connection_t* c = link_.c;
  if (!atoms) {
    command.ticket->fail(unknown_error(CLIPBOARD_NOT_PLACED));
    return;
  }
  xcb_set_selection_owner(c, link_.window, link_.atoms.clipboard, time);
  const xcb_window_t owner = link_.selection_owner();
  if (xcb_connection_has_error(c) != 0) {
    command.ticket->fail(unknown_error(CLIPBOARD_NOT_PLACED));
    return;
  }
  if (owner != link_.window) {
    // Another client took the selection with a later time than ours.
    command.ticket->fail(CLIPBOARD_HELD);
    return;
  }
  auto owned = std::make_shared<Owned>();
  owned->contents = std::move(command.contents);
  for (std::size_t i = 0; i + 1 < atoms->size(); i += 2) {
    owned->atoms.emplace_back((*atoms)[i], (*atoms)[i + 1]);
  }
  owned_ = std::move(owned);
  owned_since_ = time;
  command.ticket->finish(Reply{});
}

void SelectionServer::on_clear(const xcb_selection_clear_event_t& clear) {
  // A clear from before we took the selection again is stale.
  if (clear.selection == link_.atoms.clipboard && clear.owner == link_.window &&
      clear.time >= owned_since_) {
    owned_.reset();
  }
}

void SelectionServer::answer(const xcb_selection_request_event_t& request) {
  xcb_connection_t* c = link_.c;
  const Atoms& names = link_.atoms;
  // Clients from before ICCCM 2 name no property: the target then serves as one.
  const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
  bool served = false;
  if (request.owner == link_.window && request.selection == names.clipboard && owned_) {
    // A paste shows itself this way: the focused app asks us.
    clipboard::RequestLog::instance().add(request.requestor);
    const auto& atoms = owned_->atoms;
    if (request.target == names.targets) {
      std::vector<xcb_atom_t> targets{names.targets, names.timestamp};
      for (const auto& [target, type] : atoms) {
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
          targets.push_back(target);
        }
      }
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(targets.size()), targets.data());
      served = true;
    } else if (request.target == names.timestamp) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER,
                          32, 1, &owned_since_);
      served = true;
    } else {
      const auto format = std::find_if(atoms.begin(), atoms.end(), [&](const auto& pair) {
        return pair.first == request.target;
      });
      if (format != atoms.end()) {
        serve_format(request.requestor, property, static_cast<std::size_t>(format - atoms.begin()));
        served = true;
      }
    }
  }
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = served ? property : XCB_NONE;
  xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&notify));
}

void SelectionServer::serve_format(xcb_window_t requestor, xcb_atom_t property, std::size_t index) {
  xcb_connection_t* c = link_.c;
  const ClipboardFormat& format = owned_->contents.formats[index];
  const xcb_atom_t type = owned_->atoms[index].second;
  const auto unit =
      static_cast<std::uint8_t>(format.unit == 16 || format.unit == 32 ? format.unit : 8);
  if (format.data.size() <= PIECE_BYTES) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, unit,
                        static_cast<std::uint32_t>(format.data.size() / (unit / 8)),
                        format.data.data());
    return;
  }
  // The receiver deletes the INCR property to ask for each piece; we hear of that through
  // its window's property events.
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &events);
  const auto size =
      static_cast<std::uint32_t>(std::min<std::size_t>(format.data.size(), UINT32_MAX));
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, link_.atoms.incr, 32, 1,
                      &size);
  transfers_.push_back(
      Transfer{requestor, property, type, unit, owned_, index, 0, false, Clock::now()});
}

void SelectionServer::on_deleted_property(const xcb_property_notify_event_t& event) {
  auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (transfer != transfers_.end()) {
    send_piece(transfer);
  }
}

void SelectionServer::send_piece(std::vector<Transfer>::iterator transfer) {
  if (transfer->finished) {
    end_transfer(transfer);
    return;
  }
  const std::string& data = transfer->data();
  const std::size_t piece = std::min(PIECE_BYTES, data.size() - transfer->sent);
  xcb_change_property(link_.c, XCB_PROP_MODE_REPLACE, transfer->requestor, transfer->property,
                      transfer->type, transfer->unit,
                      static_cast<std::uint32_t>(piece / (transfer->unit / 8)),
                      data.data() + transfer->sent);
  transfer->sent += piece;
  // The empty piece that closes the transfer is a piece like the others.
  transfer->finished = piece == 0;
  transfer->last_activity = Clock::now();
}

void SelectionServer::end_transfer(std::vector<Transfer>::iterator transfer) {
  const xcb_window_t requestor = transfer->requestor;
  transfers_.erase(transfer);
  const bool still_used = std::any_of(transfers_.begin(), transfers_.end(),
                                      [&](const Transfer& t) { return t.requestor == requestor; });
  if (!still_used) {
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(link_.c, requestor, XCB_CW_EVENT_MASK, &none);
  }
}

bool SelectionServer::expire(Clock::time_point now) {
  bool any = false;
  for (auto transfer = transfers_.begin(); transfer != transfers_.end();) {
    if (transfer->last_activity + TRANSFER_IDLE_LIMIT <= now) {
      const std::size_t index = static_cast<std::size_t>(transfer - transfers_.begin());
      end_transfer(transfer);
      transfer = transfers_.begin() + static_cast<std::ptrdiff_t>(index);
      any = true;
    } else {
      ++transfer;
    }
  }
  return any;
}

std::optional<Clock::time_point> SelectionServer::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& t : transfers_) {
    const auto at = t.last_activity + TRANSFER_IDLE_LIMIT;
    next = next ? std::min(*next, at) : at;
  }
  return next;
}

void SelectionServer::drop_all() {
  transfers_.clear();
  owned_.reset();
}

}  // namespace quillet::platform::x11
