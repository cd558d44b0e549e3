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

#include "platform/folders.h"
#include "platform/linux/x11_hotkeys.h"
#include "platform/log.h"
#include "platform/qt/page_scheme.h"
#include "platform/qt/relaunch.h"
#include "platform/qt/screen_geometry.h"
#include "platform/qt/web_window.h"
#include "platform/qt/x11_window.h"

namespace quillet::platform::qt {

namespace {

using nlohmann::json;

QIcon icon_of(const std::optional<IconImage>& image) {
  if (!image || image->rgba.empty()) {
    return {};
  }
  const QImage q(image->rgba.data(), image->width, image->height, image->width * 4,
                 QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(q.copy()));
}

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

}  // namespace

// The page side of the bridge (bridge.js, compiled in).
std::string_view bridge_script_source();

AppCore::AppCore(AppContext context, std::vector<std::string> args)
    : context_(std::move(context)),
      args_(std::move(args)),
      executor_(std::make_shared<GuiExecutor>(this)) {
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

AppCore::~AppCore() {
  executor_->close();
  grabber_.reset();
  // Pages before the profile that serves them.
  for (auto& [label, w] : windows_) {
    delete w;
  }
  windows_.clear();
  for (auto& w : retired_) {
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
    const std::string label_json = json(label).dump();
    QString shim = QString::fromUtf8(bridge_script_source().data(),
                                     static_cast<qsizetype>(bridge_script_source().size()));
    shim.replace(QStringLiteral("__QUILLET_LABEL__"), QString::fromStdString(label_json));
    script = QStringLiteral("(function () {\n") + script + QStringLiteral("\n") + shim +
             QStringLiteral("\n})();\n");
  }
  WebWindow::Setup setup;
  setup.definition = *definition;
  setup.profile = profile_;
  setup.executor = executor_;
  setup.dispatch = [this, label](const std::string& command, json arguments,
                                 const CommandReply& reply) {
    dispatch(label, command, std::move(arguments), reply);
  };
  setup.bridge_script = script;
  setup.icon = icon_of(context_.default_window_icon);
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

WebWindow* AppCore::window(const std::string& label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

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
  retired_.emplace_back(w);
}

void AppCore::emit_event(const std::optional<std::string>& label, const std::string& event,
                         const json& payload) {
  for (const auto& [l, w] : windows_) {
    if (!label || *label == l) {
      w->bridge().deliver(event, payload);
    }
  }
}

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
    if (is_builtin_name(command)) {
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
    command_handler_(CommandRequest{label, command, std::move(args)}, reply);
  } catch (const std::exception& e) {
    reply.reject(command + ": " + e.what());
  }
}

Result<json> AppCore::run_builtin(const std::string& caller, const std::string& command,
                                  const json& args) {
  // Window and web-view commands act on the calling window unless they name another.
  std::string label = caller;
  if (const auto it = args.find("label"); it != args.end() && it->is_string()) {
    label = it->get<std::string>();
  }
  WebWindow* w = window(label);
  const auto need_window = [&]() -> Status {
    if (w == nullptr) {
      return make_error(command + ": no window is labelled \"" + label + "\"");
    }
    return {};
  };
  const std::string module = command.substr(0, command.find(':'));

  if (command == "app:name") {
    return json(context_.identity.product_name);
  }
  if (command == "app:version") {
    return json(context_.identity.version);
  }
  if (command == "app:identifier") {
    return json(context_.identity.identifier);
  }

  if (command == "event:listen" || command == "event:unlisten") {
    auto event = text_arg(args, "event", command);
    if (!event) {
      return make_error(event.error());
    }
    if (auto s = need_window(); !s) {
      return make_error(s.error());
    }
    if (command == "event:listen") {
      w->bridge().listen(*event);
    } else {
      w->bridge().unlisten(*event);
    }
    return json(nullptr);
  }
  if (command == "event:emit" || command == "event:emit_to") {
    auto event = text_arg(args, "event", command);
    if (!event) {
      return make_error(event.error());
    }
    std::optional<std::string> target;
    if (command == "event:emit_to") {
      auto t = text_arg(args, "target", command);
      if (!t) {
        return make_error(t.error());
      }
      target = *t;
    }
    emit_event(target, *event, args.value("payload", json(nullptr)));
    return json(nullptr);
  }
  if (command == "shortcut:register") {
    return make_error("hotkeys are registered by the app itself, not by its pages");
  }
  if (command == "webview:create_window") {
    return make_error("pages cannot create windows");
  }

  if (module == "webview" || module == "window") {
    if (auto s = need_window(); !s) {
      return make_error(s.error());
    }
  }
  if (command == "webview:url") {
    return json(w->url().toString().toStdString());
  }
  if (command == "window:label") {
    return json(w->label());
  }
  if (command == "window:title") {
    return json(w->windowTitle().toStdString());
  }
  if (command == "window:inner_position") {
    return point_json(w->inner_position());
  }
  if (command == "window:outer_position") {
    return point_json(w->outer_position());
  }
  if (command == "window:inner_size" || command == "window:outer_size") {
    const QSize size = command == "window:inner_size" ? w->size() : w->frameGeometry().size();
    const double f = w->scale_factor();
    return json{{"height", std::lround(size.height() * f)},
                {"width", std::lround(size.width() * f)}};
  }
  if (command == "window:scale_factor") {
    return json(w->scale_factor());
  }
  if (command == "window:is_visible") {
    return json(w->isVisible());
  }
  if (command == "window:is_focused") {
    return json(w->isActiveWindow());
  }
  if (command == "window:is_minimized") {
    return json(w->isMinimized());
  }
  if (command == "window:is_maximized") {
    return json(w->isMaximized());
  }
  if (command == "window:current_monitor") {
    return monitor_json(w->screen());
  }
  if (command == "window:primary_monitor") {
    return monitor_json(QGuiApplication::primaryScreen());
  }
  if (command == "window:available_monitors") {
    json list = json::array();
    for (const QScreen* s : QGuiApplication::screens()) {
      list.push_back(monitor_json(s));
    }
    return list;
  }
  if (command == "window:cursor_position") {
    if (const auto p = x11_pointer_position()) {
      return point_json(*p);
    }
    return point_json(to_physical(QPointF(QCursor::pos()), QGuiApplication::primaryScreen()));
  }
  if (command == "window:toggle_maximize") {
    if (w->definition().maximizable && w->definition().resizable) {
      w->isMaximized() ? w->showNormal() : w->showMaximized();
    }
    return json(nullptr);
  }
  if (command == "window:set_position") {
    auto x = int_arg(args, "x", command);
    auto y = int_arg(args, "y", command);
    if (!x) {
      return make_error(x.error());
    }
    if (!y) {
      return make_error(y.error());
    }
    w->move_to({*x, *y});
    return json(nullptr);
  }
  if (command == "window:set_size") {
    auto width = number_arg(args, "width", command);
    auto height = number_arg(args, "height", command);
    if (!width) {
      return make_error(width.error());
    }
    if (!height) {
      return make_error(height.error());
    }
    w->resize_to(*width, *height);
    return json(nullptr);
  }
  if (command == "window:show") {
    w->show();
    return json(nullptr);
  }
  if (command == "window:hide" || command == "window:close") {
    command == "window:hide" ? w->hide() : static_cast<void>(w->close());
    return json(nullptr);
  }
  if (command == "window:set_focus") {
    w->raise();
    w->activateWindow();
    return json(nullptr);
  }
  if (command == "window:minimize") {
    w->showMinimized();
    return json(nullptr);
  }
  if (command == "window:unminimize") {
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    return json(nullptr);
  }
  if (command == "window:set_always_on_top") {
    auto on = bool_arg(args, "alwaysOnTop", command);
    if (!on) {
      return make_error(on.error());
    }
    if (QWindow* handle = w->windowHandle()) {
      Qt::WindowFlags f = w->windowFlags();
      f.setFlag(Qt::WindowStaysOnTopHint, *on);
      w->overrideWindowFlags(f);
      handle->setFlags(f);
    }
    return json(nullptr);
  }
  if (command == "window:set_ignore_cursor_events") {
    auto on = bool_arg(args, "ignore", command);
    if (!on) {
      return make_error(on.error());
    }
    w->set_click_through(*on);
    return json(nullptr);
  }
  return make_error("unknown command: " + command);
}

Status AppCore::register_hotkey(const std::string& accelerator) {
  if (!grabber_) {
    auto weak = std::weak_ptr<GuiExecutor>(executor_);
    auto grabber = X11HotkeyGrabber::open([this, weak](const std::string& a, bool pressed) {
      // On the grabber's thread: the handler runs on the window thread.
      if (auto executor = weak.lock()) {
        executor->post([this, a, pressed] { on_hotkey(a, pressed); });
      }
    });
    if (!grabber) {
      return make_error(grabber.error());
    }
    grabber_ = std::move(*grabber);
  }
  return grabber_->grab(accelerator);
}

Status AppCore::unregister_all_hotkeys() {
  if (grabber_) {
    grabber_->ungrab_all();
  }
  return {};
}

void AppCore::on_hotkey(const std::string& accelerator, bool pressed) {
  if (hotkey_handler_) {
    hotkey_handler_(accelerator, pressed);
  }
}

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
  exit_requested_ = code;
  QCoreApplication::exit(code);
}

void AppCore::restart(const EnvironmentAdditions& extra_env) {
  // The new instance must find the hotkeys and the instance socket free.
  grabber_.reset();
  if (single_instance_) {
    single_instance_->release();
  }
  if (auto status = relaunch_self(args_, extra_env); !status) {
    log_line("restart failed: " + status.error());
  }
  exit(0);
}

}  // namespace quillet::platform::qt
