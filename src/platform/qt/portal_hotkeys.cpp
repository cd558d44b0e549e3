#include "platform/qt/portal_hotkeys.h"

#include <xkbcommon/xkbcommon.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/accelerator.h"
#include "platform/log.h"
#include "platform/qt/portal_request.h"

namespace quillet::platform::qt {

namespace {

constexpr char SHORTCUTS_INTERFACE[] = "org.freedesktop.portal.GlobalShortcuts";
// The same at every launch: KDE Plasma keeps a session's shortcuts under the program's id and
// this token, so a key the user gave them in its settings is found again next time.
constexpr char SESSION_TOKEN[] = "quillet_hotkeys";

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
  QString id;
  QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& s) {
  out.beginStructure();
  out << s.id << s.properties;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& s) {
  in.beginStructure();
  in >> s.id >> s.properties;
  in.endStructure();
  return in;
}

}  // namespace

}  // namespace quillet::platform::qt

Q_DECLARE_METATYPE(quillet::platform::qt::PortalShortcut)

namespace quillet::platform::qt {

std::string portal_trigger(const std::string& accelerator) {
  const auto parsed = parse_accelerator(accelerator);
  if (!parsed) {
    return {};
  }
  char name[64] = {};
  if (xkb_keysym_get_name(parsed->keysym, name, sizeof name) <= 0) {
    return {};
  }
  std::string out;
  const std::pair<unsigned, const char*> modifiers[] = {
      {MOD_CONTROL, "CTRL"}, {MOD_ALT, "ALT"}, {MOD_SHIFT, "SHIFT"}, {MOD_SUPER, "LOGO"}};
  for (const auto& [bit, text] : modifiers) {
    if ((parsed->modifiers & bit) != 0) {
      out += text;
      out += '+';
    }
  }
  return out + name;
}

class PortalHotkeyGrabber final : public QObject, public HotkeyGrabber {
  Q_OBJECT

 public:
  PortalHotkeyGrabber(QDBusConnection bus, Listener listener, Reporter reporter,
                      std::chrono::milliseconds answer_wait)
      : bus_(std::move(bus)), listener_(std::move(listener)), reporter_(std::move(reporter)) {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    // The slots' types are found by name, and Qt names a type only once it is registered.
    qRegisterMetaType<QDBusObjectPath>();
    answer_timer_.setSingleShot(true);
    answer_timer_.setInterval(answer_wait);
    connect(&answer_timer_, &QTimer::timeout, this, [this] { on_no_answer(); });
    bus_.connect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameOwnerChanged", this, SLOT(on_name_owner_changed(QString, QString, QString)));
  }

  ~PortalHotkeyGrabber() override {
    close_session();
    listen_to({});
  }

  Status grab(const std::string& accelerator) override {
    const auto parsed = parse_accelerator(accelerator);
    if (!parsed) {
      return make_error(parsed.error());
    }
    for (const auto& w : wanted_) {
      if (const auto held = parse_accelerator(w); held && *held == *parsed) {
        return make_error(accelerator + " is already registered");
      }
    }
    if (portal_trigger(accelerator).empty()) {
      return make_error(accelerator + ": the desktop has no name for its key");
    }
    wanted_.push_back(accelerator);
    schedule_bind();
    // The desktop may show its user a dialog: until it answers, nothing is held.
    report(accelerator, HotkeyReport::Kind::waiting, PORTAL_HOTKEY_WAITING);
    return {};
  }

  void ungrab_all() override {
    wanted_.clear();
    held_.clear();
    ++generation_;
    close_session();
  }

  bool answers_later() const override { return true; }

 public slots:
  void on_activated(const QDBusObjectPath& session, const QString& id, qulonglong,
                    const QVariantMap&) {
    pass_on(session, id, true);
  }
  void on_deactivated(const QDBusObjectPath& session, const QString& id, qulonglong,
                      const QVariantMap&) {
    pass_on(session, id, false);
  }
  void on_name_owner_changed(const QString& name, const QString& old_owner,
                             const QString& new_owner) {
    if (name != PORTAL_SERVICE || owner_.isEmpty() || old_owner != owner_ || wanted_.empty()) {
      return;
    }
    // The portal went away (and may be back under a new name): its sessions went with it.
    const std::string reason = new_owner.isEmpty()
                                   ? "the desktop portal stopped; binding again when it is back"
                                   : "the desktop portal started anew; binding again";
    log_line("global hotkeys: " + reason);
    forget_session();
    listen_to({});
    // A request the old portal had not answered never will be.
    creating_ = false;
    for (const auto& a : std::exchange(held_, {})) {
      report(a, HotkeyReport::Kind::lost, reason);
    }
    schedule_bind();
  }

  void on_session_closed(const QVariantMap&) {
    if (session_.isEmpty()) {
      return;
    }
    forget_session();
    ++generation_;
    const std::string reason = "the desktop ended the global-shortcut session";
    log_line("global hotkeys: " + reason);
    for (const auto& a : std::exchange(held_, {})) {
      report(a, HotkeyReport::Kind::lost, reason);
    }
  }

 private:
  void pass_on(const QDBusObjectPath& session, const QString& id, bool pressed) {
    const std::string accelerator = id.toStdString();
    if (session.path() != session_ || held_.count(accelerator) == 0 || !listener_) {
      return;
    }
    listener_(accelerator, pressed);
  }

  void report(const std::string& accelerator, HotkeyReport::Kind kind, std::string reason,
              std::string trigger = {}) const {
    if (reporter_) {
      reporter_(HotkeyReport{accelerator, kind, std::move(reason), std::move(trigger)});
    }
  }

  void fail_all(const std::string& reason) {
    answer_timer_.stop();
    log_line("global hotkeys: " + reason);
    for (const auto& a : wanted_) {
      report(a, HotkeyReport::Kind::failed, reason);
    }
  }

  // The grabs of one turn of the event loop (both hotkeys at start-up) go to the desktop together.
  void schedule_bind() {
    if (bind_scheduled_) {
      return;
    }
    bind_scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
      bind_scheduled_ = false;
      bind();
    });
  }

  void bind() {
    const unsigned generation = ++generation_;
    close_session();
    held_.clear();
    answer_timer_.stop();
    if (wanted_.empty()) {
      return;
    }
    answer_timer_.start();
    if (creating_) {
      // Every session has the one token: the session on its way is closed as it comes, and
      // this binding starts after it (create_session's answer).
      return;
    }
    portal_interface_version(
        bus_, SHORTCUTS_INTERFACE,
        [this, generation](uint version, const QString& error, const QString& owner) {
          if (generation != generation_) {
            return;
          }
          if (version == 0) {
            fail_all(error.isEmpty() ? std::string(WAYLAND_HOTKEY_UNAVAILABLE)
                                     : "the desktop portal did not answer: " + error.toStdString());
            return;
          }
          listen_to(owner);
          create_session(generation);
        },
        this);
  }

  void create_session(unsigned generation) {
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH,
                                                       SHORTCUTS_INTERFACE, "CreateSession");
    // KDE Plasma 5.27 binds the shortcuts this option names, and only those: its BindShortcuts
    // opens its settings and binds nothing.
    call << QVariantMap{{QStringLiteral("session_handle_token"), QString(SESSION_TOKEN)},
                        {QStringLiteral("shortcuts"), QVariant::fromValue(shortcut_list())}};
    creating_ = true;
    portal_request(
        bus_, call,
        [this, generation](uint code, const QVariantMap& results) {
          creating_ = false;
          const QString session = code == 0 ? session_handle_of(results) : QString();
          if (generation != generation_) {
            close_session_at(session);
            if (!wanted_.empty()) {
              bind();
            }
            return;
          }
          if (session.isEmpty()) {
            fail_all("the desktop refused a global-shortcut session: " +
                     portal_refusal(code, results).toStdString());
            return;
          }
          session_ = session;
          bus_.connect(owner_, session_, PORTAL_SESSION, "Closed", this,
                       SLOT(on_session_closed(QVariantMap)));
          // A portal that bound them as the session was made lists them in its answer.
          if (results.contains(QStringLiteral("shortcuts"))) {
            take_bound(results);
            return;
          }
          bind_shortcuts(generation);
        },
        this, owner_);
  }

  QList<PortalShortcut> shortcut_list() const {
    QList<PortalShortcut> shortcuts;
    for (const auto& a : wanted_) {
      shortcuts.append(PortalShortcut{
          QString::fromStdString(a),
          {{QStringLiteral("description"), QStringLiteral("Quillet: %1").arg(a.c_str())},
           {QStringLiteral("preferred_trigger"), QString::fromStdString(portal_trigger(a))}}});
    }
    return shortcuts;
  }

  // The shortcuts the desktop's answer lists are held, with the key it names for each; the
  // rest are not.
  // Nothing came from the desktop in time: the status stops saying that it asks, and an answer
  // that comes later still binds.
  void on_no_answer() {
    log_line(std::string("global hotkeys: ") + PORTAL_HOTKEY_UNANSWERED);
    for (const auto& a : wanted_) {
      report(a, HotkeyReport::Kind::failed, PORTAL_HOTKEY_UNANSWERED);
    }
  }

  void take_bound(const QVariantMap& results) {
    answer_timer_.stop();
    std::map<std::string, std::string> bound;
    const auto list = qdbus_cast<QList<PortalShortcut>>(results.value(QStringLiteral("shortcuts")));
    for (const auto& s : list) {
      bound[s.id.toStdString()] =
          s.properties.value(QStringLiteral("trigger_description")).toString().toStdString();
    }
    for (const auto& a : wanted_) {
      if (const auto it = bound.find(a); it != bound.end()) {
        held_.insert(a);
        report(a, HotkeyReport::Kind::registered_again, "", it->second);
      } else {
        report(a, HotkeyReport::Kind::failed, PORTAL_HOTKEY_UNBOUND);
      }
    }
  }

  void bind_shortcuts(unsigned generation) {
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH,
                                                       SHORTCUTS_INTERFACE, "BindShortcuts");
    call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(shortcut_list())
         << QString() << QVariantMap{};
    portal_request(
        bus_, call,
        [this, generation](uint code, const QVariantMap& results) {
          if (generation != generation_) {
            return;
          }
          if (code != 0) {
            fail_all("the desktop did not bind it: " + portal_refusal(code, results).toStdString());
            return;
          }
          take_bound(results);
        },
        this, owner_);
  }

  // Hears the portal's presses by its unique name: by the well-known name, Qt would ask the bus
  // who owns it and wait for the answer on this thread.
  void listen_to(const QString& owner) {
    if (owner == owner_) {
      return;
    }
    const auto activated = SLOT(on_activated(QDBusObjectPath, QString, qulonglong, QVariantMap));
    const auto deactivated =
        SLOT(on_deactivated(QDBusObjectPath, QString, qulonglong, QVariantMap));
    if (!owner_.isEmpty()) {
      bus_.disconnect(owner_, PORTAL_PATH, SHORTCUTS_INTERFACE, "Activated", this, activated);
      bus_.disconnect(owner_, PORTAL_PATH, SHORTCUTS_INTERFACE, "Deactivated", this, deactivated);
    }
    owner_ = owner;
    if (owner_.isEmpty()) {
      return;
    }
    if (!bus_.connect(owner_, PORTAL_PATH, SHORTCUTS_INTERFACE, "Activated", this, activated)) {
      log_line("global hotkeys: cannot listen to the desktop portal's shortcuts");
    }
    bus_.connect(owner_, PORTAL_PATH, SHORTCUTS_INTERFACE, "Deactivated", this, deactivated);
  }

  void close_session_at(const QString& session) {
    if (session.isEmpty()) {
      return;
    }
    bus_.asyncCall(
        QDBusMessage::createMethodCall(PORTAL_SERVICE, session, PORTAL_SESSION, "Close"));
  }

  void forget_session() {
    if (!session_.isEmpty()) {
      bus_.disconnect(owner_, session_, PORTAL_SESSION, "Closed", this,
                      SLOT(on_session_closed(QVariantMap)));
    }
    session_.clear();
  }

  void close_session() {
    const QString session = session_;
    forget_session();
    close_session_at(session);
  }

  QDBusConnection bus_;
  Listener listener_;
  Reporter reporter_;
  std::vector<std::string> wanted_;  // in the order grabbed
  std::set<std::string> held_;       // bound by the desktop in the current session
  QString owner_;                    // the portal's unique bus name, once it answered
  QString session_;
  unsigned generation_ = 0;  // answers to an older binding are dropped
  bool bind_scheduled_ = false;
  bool creating_ = false;  // a CreateSession is on its way
  QTimer answer_timer_;    // runs from a binding's start to the desktop's answer
};

Result<std::unique_ptr<HotkeyGrabber>> open_portal_hotkey_grabber(
    HotkeyGrabber::Listener listener, HotkeyGrabber::Reporter reporter,
    std::chrono::milliseconds answer_wait) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return make_error(WAYLAND_HOTKEY_UNAVAILABLE);
  }
  return std::unique_ptr<HotkeyGrabber>(
      new PortalHotkeyGrabber(bus, std::move(listener), std::move(reporter), answer_wait));
}

}  // namespace quillet::platform::qt

#include "portal_hotkeys.moc"
