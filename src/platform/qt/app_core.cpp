/*
 * Holds the running app together: AppCore keeps the web windows, tray, hotkey grabber and instance
 * guard, and answers what the pages ask. create_window sets up each window so that its page's
 * calls reach dispatch, which checks the window and its page, then sends permitted built-in names
 * to the BUILTINS rows and other names to the command handler. Events go the other way, from
 * emit_event to the windows' bridges. A closed window leaves windows_ at once but is deleted
 * later, and retired_ tracks it until then.
 */
#include "platform/qt/app_core.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QWebEngineProfile>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/before_relaunch.h"
#include "platform/folders.h"
#include "platform/hotkey_grabber.h"
#include "platform/log.h"
#include "platform/portal_keys.h"
#include "platform/qt/page_scheme.h"
#include "platform/qt/portal_keyboard.h"
#include "platform/qt/relaunch.h"
#include "platform/qt/screen_geometry.h"
#include "platform/qt/web_window.h"
#include "platform/qt/x11_window.h"

namespace quillet::platform::qt {

namespace {

using nlohmann::json;

// The first QImage only points into the caller's pixels, so copy() gives the icon pixels of its
// own. `rgba` must hold width * height * 4 bytes, as decode_icon fills it; no image gives an empty
// icon.
QIcon icon_of(const std::optional<IconImage>& image) {
  if (!image || image->rgba.empty()) {
    return {};
  }
  const QImage q(image->rgba.data(), image->width, image->height, image->width * 4,
                 QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(q.copy()));
}

// An empty result does not stop the caller: create_window then injects no script at all, and the
// window opens without a bridge.
QString channel_script() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!file.open(QIODevice::ReadOnly)) {
    log_line("the web channel's script is missing; pages cannot reach the app");
    return {};
  }
  return QString::fromUtf8(file.readAll());
}

json point_json(PhysicalPoint p) {
  return {{"x", p.x}, {"y", p.y}};
}

json rect_json(const PhysicalRect& r) {
  return {{"position", {{"x", r.x}, {"y", r.y}}},
          {"size", {{"height", r.height}, {"width", r.width}}}};
}

json monitor_json(const QScreen* screen) {
  if (screen == nullptr) {
    return nullptr;
  }
  const auto m = monitor_info(screen);
  auto out = rect_json(m.bounds);
  out["name"] = screen->name().toStdString();
  out["scaleFactor"] = m.scale_factor;
  out["workArea"] = rect_json(m.work_area);
  return out;
}

// The JSON library keeps non-negative parsed integers as unsigned, so those are compared as
// unsigned 64-bit values first: 4294967295 exceeds 2147483647 and is refused, and a value above
// the signed range cannot wrap to a negative one. A number written as 3.0 is a float and is
// refused. Arguments that are no object hold no key and give the same error.
Result<std::int32_t> int_arg(const json& args, const char* key, const std::string& command) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer() ||
      (it->is_number_unsigned() &&
       it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) ||
      (!it->is_number_unsigned() &&
       (it->get<std::int64_t>() < INT32_MIN || it->get<std::int64_t>() > INT32_MAX))) {
    return make_error(command + ": \"" + key + "\" must be a 32-bit integer");
  }
  return static_cast<std::int32_t>(it->get<std::int64_t>());
}

Result<double> number_arg(const json& args, const char* key, const std::string& command) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number() || !std::isfinite(it->get<double>())) {
    return make_error(command + ": \"" + key + "\" must be a number");
  }
  return it->get<double>();
}

Result<bool> bool_arg(const json& args, const char* key, const std::string& command) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) {
    return make_error(command + ": \"" + key + "\" must be true or false");
  }
  return it->get<bool>();
}

Result<std::string> text_arg(const json& args, const char* key, const std::string& command) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return make_error(command + ": \"" + key + "\" must be a text");
  }
  return it->get<std::string>();
}

// One call of a built-in command: the command, its arguments, and the window it acts on (the
// label's, null when there is none).
struct BuiltinCall {
  // These refer to objects that live only as long as the run_builtin call, so a body must not keep
  // them past its return.
  AppCore& app;
  const std::string& command;
  const json& args;
  const std::string& label;
  WebWindow* window;

  Status need_window() const {
    if (window == nullptr) {
      return make_error(command + ": no window is labelled \"" + label + "\"");
    }
    return {};
  }
};

// A built-in command: its exact name, whether its window must exist before the body runs, and the
// body.
struct BuiltinRow {
  std::string_view name;
  bool on_window;
  Result<json> (*body)(const BuiltinCall&);
};

// Looks at the part before the colon, or at the whole name without one: "window:frob" gives
// "window" and counts, "app:name" does not.
bool acts_on_window(std::string_view command) {
  const std::string_view module = command.substr(0, command.find(':'));
  return module == "webview" || module == "window";
}

Result<json> listen_or_unlisten(const BuiltinCall& call, bool listen) {
  auto event = text_arg(call.args, "event", call.command);
  if (!event) {
    return make_error(event.error());
  }
  if (auto s = call.need_window(); !s) {
    return make_error(s.error());
  }
  listen ? call.window->bridge().listen(*event) : call.window->bridge().unlisten(*event);
  return json(nullptr);
}

// Without a target, emit_event reaches every window, the sender included. A target that names no
// window is no error: nobody receives the event and the page still gets null.
Result<json> emit_from_page(const BuiltinCall& call, bool to_target) {
  auto event = text_arg(call.args, "event", call.command);
  if (!event) {
    return make_error(event.error());
  }
  std::optional<std::string> target;
  if (to_target) {
    auto t = text_arg(call.args, "target", call.command);
    if (!t) {
      return make_error(t.error());
    }
    target = *t;
  }
  // A missing payload travels as null. value() throws on anything but an object, but a found
  // "event" has already proved that the arguments are one.
  call.app.emit_event(target, *event, call.args.value("payload", json(nullptr)));
  return json(nullptr);
}

// Pages are given physical pixels while Qt counts logical ones: at a scale of 1.5 a height of 333
// gives 499.5 and rounds to 500.
json size_json(const WebWindow& w, const QSize& size) {
  const double f = w.scale_factor();
  return json{{"height", std::lround(size.height() * f)}, {"width", std::lround(size.width() * f)}};
}

// Both numbers are read before the window moves, so a bad y never leaves it half moved; with two
// bad ones, x is reported.
Result<json> set_position(const BuiltinCall& call) {
  auto x = int_arg(call.args, "x", call.command);
  auto y = int_arg(call.args, "y", call.command);
  if (!x) {
    return make_error(x.error());
  }
  if (!y) {
    return make_error(y.error());
  }
  call.window->move_to({*x, *y});
  return json(nullptr);
}

Result<json> set_size(const BuiltinCall& call) {
  auto width = number_arg(call.args, "width", call.command);
  auto height = number_arg(call.args, "height", call.command);
  if (!width) {
    return make_error(width.error());
  }
  if (!height) {
    return make_error(height.error());
  }
  call.window->resize_to(*width, *height);
  return json(nullptr);
}

Result<json> set_always_on_top(const BuiltinCall& call) {
  auto on = bool_arg(call.args, "alwaysOnTop", call.command);
  if (!on) {
    return make_error(on.error());
  }
  WebWindow* w = call.window;
  if (QWindow* handle = w->windowHandle()) {
    Qt::WindowFlags f = w->windowFlags();
    f.setFlag(Qt::WindowStaysOnTopHint, *on);
    // setWindowFlags would hide the window. overrideWindowFlags only updates the widget's own
    // record, so the native window has to be told through its handle.
    w->overrideWindowFlags(f);
    handle->setFlags(f);
  }
  return json(nullptr);
}

Result<json> set_ignore_cursor_events(const BuiltinCall& call) {
  auto on = bool_arg(call.args, "ignore", call.command);
  if (!on) {
    return make_error(on.error());
  }
  call.window->set_click_through(*on);
  return json(nullptr);
}

// Null is the answer of commands that have nothing to report.
Result<json> done() {
  return json(nullptr);
}

// The commands the framework answers itself. Those with a window check it before the body runs;
// the event listeners check theirs after the event's name, so that a call without one says so.
const BuiltinRow BUILTINS[] = {
    {"app:name", false,
     [](const BuiltinCall& c) -> Result<json> {
       return json(c.app.context().identity.product_name);
     }},
    {"app:version", false,
     [](const BuiltinCall& c) -> Result<json> { return json(c.app.context().identity.version); }},
    {"app:identifier", false,
     [](const BuiltinCall& c) -> Result<json> {
       return json(c.app.context().identity.identifier);
     }},
    {"event:listen", false, [](const BuiltinCall& c) { return listen_or_unlisten(c, true); }},
    {"event:unlisten", false, [](const BuiltinCall& c) { return listen_or_unlisten(c, false); }},
    {"event:emit", false, [](const BuiltinCall& c) { return emit_from_page(c, false); }},
    {"event:emit_to", false, [](const BuiltinCall& c) { return emit_from_page(c, true); }},
    {"shortcut:register", false,
     [](const BuiltinCall&) -> Result<json> {
       return make_error("hotkeys are registered by the app itself, not by its pages");
     }},
    // Ahead of the window check: no window is needed to be told no.
    {"webview:create_window", false,
     [](const BuiltinCall&) -> Result<json> { return make_error("pages cannot create windows"); }},
    {"webview:url", true,
     [](const BuiltinCall& c) -> Result<json> {
       return json(c.window->url().toString().toStdString());
     }},
    {"window:label", true,
     [](const BuiltinCall& c) -> Result<json> { return json(c.window->label()); }},
    {"window:title", true,
     [](const BuiltinCall& c) -> Result<json> {
       return json(c.window->windowTitle().toStdString());
     }},
    {"window:inner_position", true,
     [](const BuiltinCall& c) -> Result<json> { return point_json(c.window->inner_position()); }},
    {"window:outer_position", true,
     [](const BuiltinCall& c) -> Result<json> { return point_json(c.window->outer_position()); }},
    {"window:inner_size", true,
     [](const BuiltinCall& c) -> Result<json> { return size_json(*c.window, c.window->size()); }},
    {"window:outer_size", true,
     [](const BuiltinCall& c) -> Result<json> {
       return size_json(*c.window, c.window->frameGeometry().size());
     }},
    {"window:scale_factor", true,
     [](const BuiltinCall& c) -> Result<json> { return json(c.window->scale_factor()); }},
    {"window:is_visible", true,
     [](const BuiltinCall& c) -> Result<json> { return json(c.window->isVisible()); }},
    {"window:is_focused", true,
     [](const BuiltinCall& c) -> Result<json> { return json(c.window->isActiveWindow()); }},
    {"window:is_minimized", true,
     [](const BuiltinCall& c) -> Result<json> { return json(c.window->isMinimized()); }},
    {"window:is_maximized", true,
     [](const BuiltinCall& c) -> Result<json> { return json(c.window->isMaximized()); }},
    {"window:current_monitor", true,
     [](const BuiltinCall& c) -> Result<json> { return monitor_json(c.window->screen()); }},
    {"window:primary_monitor", true,
     [](const BuiltinCall&) -> Result<json> {
       return monitor_json(QGuiApplication::primaryScreen());
     }},
    {"window:available_monitors", true,
     [](const BuiltinCall&) -> Result<json> {
       json list = json::array();
       for (const QScreen* s : QGuiApplication::screens()) {
         list.push_back(monitor_json(s));
       }
       return list;
     }},
    {"window:cursor_position", true,
     [](const BuiltinCall&) -> Result<json> {
       // The X11 answer is used as it comes; only without one is Qt's logical position converted,
       // by the primary screen.
       if (const auto p = x11_pointer_position()) {
         return point_json(*p);
       }
       return point_json(to_physical(QPointF(QCursor::pos()), QGuiApplication::primaryScreen()));
     }},
    {"window:toggle_maximize", true,
     [](const BuiltinCall& c) -> Result<json> {
       WebWindow* w = c.window;
       // A window whose definition forbids maximizing or resizing stays as it is, and the page
       // still gets null.
       if (w->definition().maximizable && w->definition().resizable) {
         w->isMaximized() ? w->showNormal() : w->showMaximized();
       }
       return done();
     }},
    {"window:set_position", true, set_position},
    {"window:set_size", true, set_size},
    {"window:show", true,
     [](const BuiltinCall& c) -> Result<json> {
       c.window->show();
       return done();
     }},
    {"window:hide", true,
     [](const BuiltinCall& c) -> Result<json> {
       c.window->hide();
       return done();
     }},
    {"window:close", true,
     [](const BuiltinCall& c) -> Result<json> {
       static_cast<void>(c.window->close());
       return done();
     }},
    {"window:set_focus", true,
     [](const BuiltinCall& c) -> Result<json> {
       c.window->raise();
       c.window->activateWindow();
       return done();
     }},
    {"window:minimize", true,
     [](const BuiltinCall& c) -> Result<json> {
       c.window->showMinimized();
       return done();
     }},
    {"window:unminimize", true,
     [](const BuiltinCall& c) -> Result<json> {
       // Clears the minimized bit alone, so a window that was maximized comes back maximized;
       // showNormal would lose that.
       c.window->setWindowState(c.window->windowState() & ~Qt::WindowMinimized);
       return done();
     }},
    {"window:set_always_on_top", true, set_always_on_top},
    {"window:set_ignore_cursor_events", true, set_ignore_cursor_events},
};

const BuiltinRow* find_builtin(std::string_view name) {
  for (const BuiltinRow& row : BUILTINS) {
    if (row.name == name) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

// The page side of the bridge (bridge.js, compiled in).
std::string_view bridge_script_source();

AppCore::AppCore(AppContext context, std::vector<std::string> args)
    : context_(std::move(context)),
      args_(std::move(args)),
      executor_(std::make_shared<GuiExecutor>(this)) {
  // The paste keys may go through the desktop portal, whose answers need this event loop.
  install_portal_keyboard(
      {open_portal_key_sender, portal_keyboard_ready, ask_portal_keyboard_early});
  // Has to follow the installation above, before which the paste-key chain has no portal to ask.
  ask_for_paste_keys_early();
  // A profile with a name can keep its data on disk; one without a name would forget cookies and
  // local storage at exit.
  profile_ = new QWebEngineProfile(QString::fromStdString(context_.identity.package_name), this);
  if (const auto base = local_app_data_base()) {
    const auto dir = *base / context_.identity.package_name / "webview";
    profile_->setPersistentStoragePath(QString::fromStdString(dir.string()));
    profile_->setCachePath(QString::fromStdString((dir / "cache").string()));
  }
  // Every page comes from memory; a disk cache would only hold copies of it.
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  scheme_handler_ = new PageSchemeHandler(context_.assets, this);
  profile_->installUrlSchemeHandler(PAGE_SCHEME, scheme_handler_);
  bridge_script_ = channel_script();
}

// The profile and its scheme handler are children of this object, so QObject's destructor deletes
// them after this body, when the windows are gone.
AppCore::~AppCore() {
  executor_->close();
  grabber_.reset();
  // Pages before the profile that serves them.
  for (auto& [label, w] : windows_) {
    delete w;
  }
  windows_.clear();
  for (auto& w : retired_) {
    // Deleted directly, as the event loop that deleteLater counts on may not run again. Pointers
    // to windows already gone are null, and deleting null does nothing.
    delete w.data();
  }
  tray_.reset();
}

Status AppCore::create_window(const std::string& label) {
  const WindowDefinition* definition = context_.window(label);
  if (definition == nullptr) {
    return make_error("no window is defined with the label \"" + label + "\"");
  }
  if (windows_.count(label) != 0) {
    return make_error("the window \"" + label + "\" exists already");
  }
  QString script = bridge_script_;
  if (!script.isEmpty()) {
    // dump() yields a quoted and escaped literal, so the label main arrives with its quotes and
    // the placeholder in the script needs none of its own.
    const std::string label_json = json(label).dump();
    QString shim = QString::fromUtf8(bridge_script_source().data(),
                                     static_cast<qsizetype>(bridge_script_source().size()));
    shim.replace(QStringLiteral("__QUILLET_LABEL__"), QString::fromStdString(label_json));
    // The enclosing function lets the shim use the channel script's names without making them
    // globals of the page.
    script = QStringLiteral("(function () {\n") + script + QStringLiteral("\n") + shim +
             QStringLiteral("\n})();\n");
  }
  WebWindow::Setup setup;
  setup.definition = *definition;
  setup.profile = profile_;
  setup.executor = executor_;
  // The label is captured by value, so a call is attributed to the window it came from, whatever
  // its arguments say. Capturing `this` requires that no window outlive AppCore, which is why the
  // destructor deletes the retired ones as well.
  setup.dispatch = [this, label](const std::string& command, json arguments,
                                 const CommandReply& reply) {
    dispatch(label, command, std::move(arguments), reply);
  };
  setup.bridge_script = script;
  setup.icon = icon_of(context_.default_window_icon);
  // Decided once, when the window is made, and by its own label.
  setup.clipboard_write = context_.permissions.allows("clipboard:write_text", label);
  auto* w = new WebWindow(std::move(setup));
  windows_[label] = w;
  connect(w, &WebWindow::page_lost, this,
          [this](const QString& lost) { destroy_window(lost.toStdString()); });
  connect(w, &WebWindow::close_allowed, this,
          [this](const QString& closed) { destroy_window(closed.toStdString()); });
  if (definition->visible) {
    w->show();
    if (definition->focus) {
      w->activateWindow();
    }
  }
  return {};
}

// Shows the window even if its definition starts it hidden. The old window must have left windows_
// first, through destroy_window, or create_window refuses the label.
Status AppCore::rebuild_window(const std::string& label) {
  if (auto status = create_window(label); !status) {
    return status;
  }
  WebWindow* w = window(label);
  w->show();
  if (w->definition().focus) {
    w->raise();
    w->activateWindow();
    w->setFocus(Qt::OtherFocusReason);
  }
  return {};
}

// Null also for a window that destroy_window has retired, even while the object still exists;
// dispatch uses this to turn away late calls.
WebWindow* AppCore::window(const std::string& label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// create_window fills windows_ only with defined labels, so walking the definitions finds each
// live window and keeps their order.
std::vector<std::string> AppCore::window_labels() const {
  std::vector<std::string> out;
  // In the order of the definitions, then any others.
  for (const auto& d : context_.windows) {
    if (windows_.count(d.label) != 0) {
      out.push_back(d.label);
    }
  }
  return out;
}

// An unknown label is ignored. The entry goes before the object does, which frees the label for
// rebuild_window at once and hides the window from events and calls while it waits for deletion.
void AppCore::destroy_window(const std::string& label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) {
    return;
  }
  WebWindow* w = it->second;
  windows_.erase(it);
  w->hide();
  // Later: this may run inside one of the window's own signals.
  w->deleteLater();
  retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                [](const QPointer<WebWindow>& p) { return p.isNull(); }),
                 retired_.end());
  // The QPointer turns null when the deferred deletion runs; if the loop ends before that, the
  // destructor deletes the window.
  retired_.emplace_back(w);
}

// No label means all windows, an unknown one means none. Delivery must not destroy a window while
// this loop walks the map, since that could erase the entry it stands on.
void AppCore::emit_event(const std::optional<std::string>& label, const std::string& event,
                         const json& payload) {
  for (const auto& [l, w] : windows_) {
    if (!label || *label == l) {
      w->bridge().deliver(event, payload);
    }
  }
}

// For a payload that is JSON text already: it is converted once and passed to each window
// unparsed, so its validity is up to the caller.
void AppCore::emit_event_text(const std::optional<std::string>& label, const std::string& event,
                              const std::string& payload_json) {
  const QString text = QString::fromStdString(payload_json);
  for (const auto& [l, w] : windows_) {
    if (!label || *label == l) {
      w->bridge().deliver_text(event, text);
    }
  }
}

// Each refusal rejects the reply, so the page learns why its call failed; once the command handler
// has the reply, answering is its task.
void AppCore::dispatch(const std::string& label, const std::string& command, json args,
                       const CommandReply& reply) {
  WebWindow* w = window(label);
  if (w == nullptr) {
    reply.reject("the window \"" + label + "\" is gone");
    return;
  }
  if (!w->shows_own_page()) {
    reply.reject(command + ": only the app's own pages may call the app");
    return;
  }
  try {
    // A built-in name never falls through to the command handler, even if the table has no row for
    // it.
    if (is_builtin_name(command)) {
      // The permission is judged by the calling window; a "label" argument is read only later, in
      // run_builtin.
      if (!context_.permissions.allows(command, label)) {
        reply.reject(command + " is not allowed for the window \"" + label + "\"");
        return;
      }
      auto result = run_builtin(label, command, args);
      if (result) {
        reply.resolve(std::move(*result));
      } else {
        reply.reject(result.error());
      }
      return;
    }
    if (!command_handler_) {
      reply.reject("unknown command: " + command);
      return;
    }
    // The catch below covers only what the handler throws before it returns; work it puts off must
    // report its own failures.
    command_handler_(CommandRequest{label, command, std::move(args)}, reply);
  } catch (const std::exception& e) {
    reply.reject(command + ": " + e.what());
  }
}

Result<json> AppCore::run_builtin(const std::string& caller, const std::string& command,
                                  const json& args) {
  // Window and web-view commands act on the calling window unless they name another.
  std::string label = caller;
  // So "window:hide" called from the window main with the label settings hides settings. A label
  // that is no string is ignored and the caller's is used.
  if (const auto it = args.find("label"); it != args.end() && it->is_string()) {
    label = it->get<std::string>();
  }
  // The window may be null here; rows marked false have to cope with that themselves, as
  // listen_or_unlisten does.
  const BuiltinCall call{*this, command, args, label, window(label)};
  const BuiltinRow* row = find_builtin(command);
  // A window or web-view name the table lacks still needs its window before it is unknown.
  const bool on_window = row != nullptr ? row->on_window : acts_on_window(command);
  if (on_window) {
    if (auto s = call.need_window(); !s) {
      return make_error(s.error());
    }
  }
  if (row == nullptr) {
    return make_error("unknown command: " + command);
  }
  return row->body(call);
}

// Has three outcomes: an error, false when the launch was handed over to another instance, and
// true when this process holds the claim. Only then is the guard kept, for restart to release.
Result<bool> AppCore::claim_single_instance(SecondInstanceHandler handler) {
  bool handed_over = false;
  auto guard =
      SingleInstance::claim(context_.identity.identifier, args_, std::move(handler), handed_over);
  if (!guard) {
    return make_error(guard.error());
  }
  if (handed_over) {
    return false;
  }
  single_instance_ = std::move(*guard);
  return true;
}

Status AppCore::create_tray(const IconImage& image, const std::string& tooltip,
                            std::shared_ptr<TrayMenu> menu, TrayMenuHandler on_menu,
                            TrayIconHandler on_icon) {
  auto tray = Tray::create(image, tooltip, std::move(menu), std::move(on_menu), std::move(on_icon));
  if (!tray) {
    return make_error(tray.error());
  }
  tray_ = std::move(*tray);
  return {};
}

void AppCore::exit(int code) {
  // QCoreApplication::exit does nothing while no event loop runs, so the code is also kept here
  // for a request that comes earlier.
  exit_requested_ = code;
  QCoreApplication::exit(code);
}

void AppCore::restart(const EnvironmentAdditions& extra_env) {
  // The new instance must find the hotkeys, the instance socket and the endpoint's port free.
  grabber_.reset();
  if (single_instance_) {
    single_instance_->release();
  }
  release_before_relaunch();
  // Has to come after the releases above, because the new process may claim the same things while
  // this one is still ending. It gets the arguments of this launch plus `extra_env`.
  if (auto status = relaunch_self(args_, extra_env); !status) {
    log_line("restart failed: " + status.error());
  }
  // This is AppCore's own exit, not the C library's: it notes the code and ends the event loop
  // instead of ending the process on the spot.
  exit(0);
}

}  // namespace quillet::platform::qt
