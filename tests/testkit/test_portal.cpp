// A desktop portal for the tests: org.freedesktop.portal.Desktop at
// /org/freedesktop/portal/desktop on the session bus it is started on, with the GlobalShortcuts
// and RemoteDesktop interfaces as they are documented (Request objects answered by a Response
// signal, Session objects with Close and Closed), granting what it is asked. Every call it
// gets is appended to the record file as one JSON line; the line {"ready":true} says the name
// is taken.
//
//   test_portal RECORD [--no-global-shortcuts] [--no-remote-desktop] [--decline]
//                      [--hold-bind] [--hold-start] [--bind-none] [--bind-at-create]
//                      [--remote-desktop-version N]
//
// The tests steer it on the interface org.quillet.TestPortal at /org/quillet/TestPortal:
// Activate(s id) sends Activated then Deactivated for that shortcut in every shortcut session;
// CloseSessions() closes every session as the desktop would (the Closed signal); with
// --hold-bind, BindShortcuts is answered only at Answer(), as a desktop whose user has not yet
// confirmed its dialog, and with --hold-start so is RemoteDesktop's Start; with --bind-none it
// answers a binding with no shortcut bound; with
// --bind-at-create it binds as KDE Plasma 5.27 does: the shortcuts of CreateSession's
// "shortcuts" option, listed in its answer, while BindShortcuts binds nothing.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <map>
#include <utility>

namespace {

// One entry of a shortcuts array on the bus. Qt can marshal it only with both stream operators
// below, the metatype declaration, and the registration of this type and its list in main.
struct Shortcut {
  QString id;
  QVariantMap properties;
};

// The order of the two fields fixes the wire signature, (sa{sv}): id first, then the property map.
// The reader below must keep the same order.
QDBusArgument& operator<<(QDBusArgument& out, const Shortcut& s) {
  out.beginStructure();
  out << s.id << s.properties;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, Shortcut& s) {
  in.beginStructure();
  in >> s.id >> s.properties;
  in.endStructure();
  return in;
}

}  // namespace

// The macro specialises a Qt template, so it has to stand at global scope; that is why the unnamed
// namespace is closed before it and opened again after it.
Q_DECLARE_METATYPE(Shortcut)

namespace {

// Besides being the portal's own object, this is the prefix of the request and session paths built
// further down.
constexpr char PATH[] = "/org/freedesktop/portal/desktop";
constexpr char SHORTCUTS[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char REMOTE[] = "org.freedesktop.portal.RemoteDesktop";
constexpr char CONTROL_PATH[] = "/org/quillet/TestPortal";
constexpr char CONTROL[] = "org.quillet.TestPortal";

// The defaults describe a desktop that offers both interfaces and grants everything at once; each
// command line flag takes one step away from that.
struct Options {
  bool shortcuts = true;
  bool remote = true;
  bool decline = false;
  bool hold_bind = false;
  bool hold_start = false;
  bool bind_none = false;
  bool bind_at_create = false;
  uint remote_version = 2;
};

// Kept in the portal's map under its object path. `started` matters to remote sessions only, and
// `bound` is what Activate searches for an id.
struct Session {
  QString owner;  // the unique name that made it
  QString kind;   // "shortcuts" or "remote"
  bool started = false;
  QList<Shortcut> bound;
};

// Turns D-Bus values into JSON for the record. Object paths and variants are types QJsonValue does
// not know, so they are unwrapped first, and maps are walked recursively because either may sit
// inside them.
QJsonValue to_json(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
    return v.value<QDBusObjectPath>().path();
  }
  if (v.metaType() == QMetaType::fromType<QDBusVariant>()) {
    return to_json(v.value<QDBusVariant>().variant());
  }
  if (v.metaType() == QMetaType::fromType<QVariantMap>()) {
    QJsonObject o;
    const auto map = v.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
      o.insert(it.key(), to_json(it.value()));
    }
    return o;
  }
  return QJsonValue::fromVariant(v);
}

// Takes calls as raw messages instead of through Qt slots, so it can pick the interfaces it admits
// to and send a request's reply and its Response apart. Calls enter at handleMessage, are noted in
// the record, and are answered over `bus_`; sessions live in `sessions_` from CreateSession until
// Close or CloseSessions.
class Portal : public QDBusVirtualObject {
 public:
  Portal(QDBusConnection bus, QString record, Options options)
      : bus_(std::move(bus)), record_(std::move(record)), options_(options) {}

  QString introspect(const QString&) const override { return {}; }

  // True means the call has been answered here, even with an error; false leaves the answer to Qt.
  // The order of the checks matters: control calls and Session.Close come to other paths than PATH
  // and must be taken before the path test.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override {
    const QString iface = m.interface();
    const QString member = m.member();
    if (m.path() == CONTROL_PATH && iface == CONTROL) {
      return control(m);
    }
    if (iface == "org.freedesktop.DBus.Properties" && member == "Get" && m.path() == PATH) {
      return get_property(m);
    }
    // Close is sent to the session's own path, which is also its key in the map. Closing a path
    // that is not there erases nothing and still gets a reply.
    if (iface == "org.freedesktop.portal.Session" && member == "Close") {
      note({{"method", "Session.Close"}, {"session", m.path()}});
      sessions_.erase(m.path());
      reply(m, {});
      return true;
    }
    if (m.path() != PATH) {
      return false;
    }
    if (iface == SHORTCUTS && options_.shortcuts) {
      return shortcuts(m);
    }
    if (iface == REMOTE && options_.remote) {
      return remote(m);
    }
    // An interface switched off by its option ends up here too, so a client sees the same error as
    // on a desktop that lacks it.
    error(m, "org.freedesktop.DBus.Error.UnknownInterface", "no such interface");
    return true;
  }

  // The file is opened and closed for each line, so a test reading along finds the line as soon as
  // this returns. Compact JSON has no line breaks, which keeps one record to a line. If the file
  // cannot be opened the line is dropped.
  void note(const QJsonObject& line) const {
    QFile f(record_);
    if (f.open(QIODevice::Append)) {
      f.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
    }
  }

 private:
  // The caller's unique name in the form the portal paths use: ":1.42" loses its colon and becomes
  // "1_42".
  static QString peer_part(const QDBusMessage& m) {
    QString sender = m.service();
    sender.remove(0, 1);
    sender.replace('.', '_');
    return sender;
  }

  // Relies on the options map being the last argument, as it is in the portal methods that call
  // this. In a received message the map is still an undecoded QDBusArgument and has to be cast; a
  // call without arguments gives an empty map.
  QVariantMap options_of(const QDBusMessage& m) const {
    const auto args = m.arguments();
    if (args.isEmpty()) {
      return {};
    }
    const QVariant last = args.last();
    if (last.canConvert<QDBusArgument>()) {
      return qdbus_cast<QVariantMap>(last.value<QDBusArgument>());
    }
    return last.toMap();
  }

  // Answers with the Request's path, then its Response (held back until Answer() when `hold`).
  void respond(const QDBusMessage& m, uint code, const QVariantMap& results, bool hold = false) {
    const QString token = options_of(m).value("handle_token").toString();
    // For the caller ":1.42" and the token "abc" this is PATH + "/request/1_42/abc". A client can
    // work the path out beforehand and listen on it before it calls, so the Response cannot slip
    // past it.
    const QString request =
        QStringLiteral("%1/request/%2/%3").arg(PATH, peer_part(m), token.isEmpty() ? "t" : token);
    reply(m, {QVariant::fromValue(QDBusObjectPath(request))});
    QDBusMessage signal =
        QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
    signal << code << results;
    // The method call itself has been answered already, so the client is not blocked; only the
    // finished signal waits in `held_`.
    if (hold) {
      held_.append(signal);
      return;
    }
    bus_.send(signal);
  }

  void reply(const QDBusMessage& m, const QList<QVariant>& args) {
    QDBusMessage r = m.createReply(args);
    bus_.send(r);
  }

  void error(const QDBusMessage& m, const QString& name, const QString& text) {
    bus_.send(m.createErrorReply(name, text));
  }

  bool get_property(const QDBusMessage& m) {
    const auto args = m.arguments();
    const QString iface = args.value(0).toString();
    const QString name = args.value(1).toString();
    note({{"method", "Properties.Get"}, {"interface", iface}, {"property", name}});
    // Zero stands for "interface not offered", so a Get for a disabled interface gets the same
    // error as one for an unknown property.
    uint version = 0;
    if (iface == SHORTCUTS && options_.shortcuts) {
      version = 1;
    } else if (iface == REMOTE && options_.remote) {
      version = options_.remote_version;
    }
    if (version == 0 || name != "version") {
      error(m, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
      return true;
    }
    // Properties.Get has to return a variant; without the QDBusVariant wrapper a bare number would
    // go out.
    reply(m, {QVariant::fromValue(QDBusVariant(version))});
    return true;
  }

  // The session the call names, when the caller made it and it is of this kind.
  Session* session_of(const QDBusMessage& m, const QString& kind) {
    // A missing argument yields an empty path, which no session has, so it ends in the error
    // below.
    const QString path = m.arguments().value(0).value<QDBusObjectPath>().path();
    const auto it = sessions_.find(path);
    // On failure the error reply has already gone out, so callers only return true and must not
    // reply again.
    if (it == sessions_.end() || it->second.owner != m.service() || it->second.kind != kind) {
      error(m, "org.freedesktop.portal.Error.InvalidArgument", "no such session: " + path);
      return nullptr;
    }
    return &it->second;
  }

  // The shortcuts asked for, as the desktop lists them bound: the trigger it took for each.
  static QList<Shortcut> bound_from(const QVariant& asked) {
    QList<Shortcut> bound;
    // An option that was not given arrives as an empty QVariant and counts as no shortcuts.
    if (!asked.canConvert<QDBusArgument>()) {
      return bound;
    }
    // The trigger the client preferred is handed back as the trigger in force: a preferred
    // "CTRL+d" is listed as the trigger description "CTRL+d".
    for (const auto& shortcut : qdbus_cast<QList<Shortcut>>(asked.value<QDBusArgument>())) {
      bound.append(
          Shortcut{shortcut.id,
                   {{"description", shortcut.properties.value("description")},
                    {"trigger_description", shortcut.properties.value("preferred_trigger")}}});
    }
    return bound;
  }

  void create_session(const QDBusMessage& m, const QString& kind) {
    const QVariantMap options = options_of(m);
    const QString token = options.value("session_handle_token").toString();
    const QString path =
        QStringLiteral("%1/session/%2/%3").arg(PATH, peer_part(m), token.isEmpty() ? "s" : token);
    // The path depends only on caller and token, so a client that reuses a token, or leaves it out
    // twice, while its first session is open is refused.
    if (sessions_.count(path) != 0) {
      error(m, "org.freedesktop.portal.Error.Failed", "the session exists: " + path);
      return;
    }
    sessions_[path] = Session{m.service(), kind, false, {}};
    // The number of shortcuts passed at creation is recorded in every mode, not only when they are
    // bound here.
    note({{"method",
           kind == "remote" ? "RemoteDesktop.CreateSession" : "GlobalShortcuts.CreateSession"},
          {"session", path},
          {"shortcuts", static_cast<int>(bound_from(options.value("shortcuts")).size())}});
    // The handle travels as a plain string, not as an object path.
    QVariantMap results{{"session_handle", path}};
    if (kind == "shortcuts" && options_.bind_at_create) {
      sessions_[path].bound = bound_from(options.value("shortcuts"));
      results.insert("shortcuts", QVariant::fromValue(sessions_[path].bound));
    }
    // Neither declining nor holding back applies here; those options act on BindShortcuts and
    // Start.
    respond(m, 0, results);
  }

  bool shortcuts(const QDBusMessage& m) {
    const QString member = m.member();
    if (member == "CreateSession") {
      create_session(m, "shortcuts");
      return true;
    }
    if (member == "BindShortcuts") {
      Session* s = session_of(m, "shortcuts");
      if (s == nullptr) {
        return true;
      }
      const auto list = qdbus_cast<QList<Shortcut>>(m.arguments().value(1).value<QDBusArgument>());
      QJsonArray asked;
      QList<Shortcut> bound;
      for (const auto& shortcut : list) {
        asked.append(QJsonObject{
            {"id", shortcut.id},
            {"description", shortcut.properties.value("description").toString()},
            {"preferred_trigger", shortcut.properties.value("preferred_trigger").toString()}});
        bound.append(
            Shortcut{shortcut.id,
                     {{"description", shortcut.properties.value("description")},
                      {"trigger_description", shortcut.properties.value("preferred_trigger")}}});
      }
      note({{"method", "GlobalShortcuts.BindShortcuts"},
            {"session", m.arguments().value(0).value<QDBusObjectPath>().path()},
            {"shortcuts", asked}});
      // The request is in the record by now, so a test can still see what was asked. The answer
      // carries code 1 and no results, and what the session had bound stays as it was.
      if (options_.decline) {
        respond(m, 1, {});
        return true;
      }
      // Both modes answer with success and an empty list.
      if (options_.bind_none || options_.bind_at_create) {
        bound.clear();
      }
      // In the bind-at-create mode the session keeps what CreateSession bound, so Activate still
      // reaches it after this empty answer.
      if (!options_.bind_at_create) {
        s->bound = bound;
      }
      // The shortcuts count as bound from now on, even when the answer is held back until
      // Answer().
      respond(m, 0, {{"shortcuts", QVariant::fromValue(bound)}}, options_.hold_bind);
      return true;
    }
    error(m, "org.freedesktop.DBus.Error.UnknownMethod", "no such method: " + member);
    return true;
  }

  bool remote(const QDBusMessage& m) {
    const QString member = m.member();
    if (member == "CreateSession") {
      create_session(m, "remote");
      return true;
    }
    // The choice of devices is recorded and accepted, but not kept; Start does not depend on it.
    if (member == "SelectDevices") {
      if (session_of(m, "remote") == nullptr) {
        return true;
      }
      note({{"method", "RemoteDesktop.SelectDevices"},
            {"options", to_json(QVariant(options_of(m)))}});
      respond(m, 0, {});
      return true;
    }
    if (member == "Start") {
      Session* s = session_of(m, "remote");
      if (s == nullptr) {
        return true;
      }
      note({{"method", "RemoteDesktop.Start"}});
      // A declined Start leaves `started` false, so key events on this session are refused later.
      if (options_.decline) {
        respond(m, 1, {});
        return true;
      }
      s->started = true;
      QVariantMap results{{"devices", uint{1}}};
      // Restore tokens are offered from version 2 on. Each granted Start gets a new one,
      // "token-1", then "token-2", so a test can tell which was used.
      if (options_.remote_version >= 2) {
        results.insert("restore_token", QStringLiteral("token-%1").arg(++tokens_));
      }
      respond(m, 0, results, options_.hold_start);
      return true;
    }
    // Both calls carry session, options, key and state in that order, hence the indexes 2 and 3
    // below.
    if (member == "NotifyKeyboardKeysym" || member == "NotifyKeyboardKeycode") {
      Session* s = session_of(m, "remote");
      if (s == nullptr) {
        return true;
      }
      if (!s->started) {
        error(m, "org.freedesktop.portal.Error.InvalidArgument", "the session is not started");
        return true;
      }
      const auto args = m.arguments();
      // The cast to int is needed because an unsigned value converts to QJsonValue in several
      // equally good ways. The line is written before the reply, so it is in the record once the
      // client's call returns.
      note({{"method", "RemoteDesktop." + member},
            {"key", args.value(2).toInt()},
            {"state", static_cast<int>(args.value(3).toUInt())}});
      reply(m, {});
      return true;
    }
    error(m, "org.freedesktop.DBus.Error.UnknownMethod", "no such method: " + member);
    return true;
  }

  bool control(const QDBusMessage& m) {
    if (m.member() == "Activate") {
      const QString id = m.arguments().value(0).toString();
      int sent = 0;
      // Searches every session, whoever owns it. An id nobody has bound sends nothing, and the
      // reply is then 0.
      for (const auto& [path, s] : sessions_) {
        bool has = false;
        for (const auto& b : s.bound) {
          has = has || b.id == id;
        }
        if (!has) {
          continue;
        }
        for (const char* name : {"Activated", "Deactivated"}) {
          // Addressed to the session's owner, so other clients on the bus do not get it.
          QDBusMessage signal = QDBusMessage::createTargetedSignal(s.owner, PATH, SHORTCUTS, name);
          signal << QVariant::fromValue(QDBusObjectPath(path)) << id
                 << static_cast<qulonglong>(QDateTime::currentMSecsSinceEpoch()) << QVariantMap{};
          bus_.send(signal);
        }
        ++sent;
      }
      note({{"control", "Activate"}, {"id", id}, {"sessions", sent}});
      reply(m, {sent});
      return true;
    }
    if (m.member() == "Answer") {
      // Noted first, because the next step empties the list whose size is recorded.
      note({{"control", "Answer"}, {"requests", static_cast<int>(held_.size())}});
      // The list is swapped for an empty one, so each held response goes out once, in the order
      // the requests came; a second Answer() finds nothing.
      for (const auto& signal : std::exchange(held_, {})) {
        bus_.send(signal);
      }
      reply(m, {});
      return true;
    }
    if (m.member() == "CloseSessions") {
      for (const auto& [path, s] : sessions_) {
        QDBusMessage signal =
            QDBusMessage::createSignal(path, "org.freedesktop.portal.Session", "Closed");
        signal << QVariantMap{};
        bus_.send(signal);
      }
      note({{"control", "CloseSessions"}, {"sessions", static_cast<int>(sessions_.size())}});
      // After this a call naming one of the old sessions gets "no such session", and the same
      // tokens may be used again.
      sessions_.clear();
      reply(m, {});
      return true;
    }
    return false;
  }

  QDBusConnection bus_;
  QString record_;
  Options options_;
  // A std::map keeps its elements in place, so the pointer from session_of stays good while other
  // sessions are added.
  std::map<QString, Session> sessions_;
  QList<QDBusMessage> held_;  // responses waiting for the user
  int tokens_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Must come before any message with shortcuts is read or sent, and the list needs its own
  // registration beside the element type.
  qDBusRegisterMetaType<Shortcut>();
  qDBusRegisterMetaType<QList<Shortcut>>();
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: test_portal RECORD [options]\n");
    return 2;
  }
  Options options;
  // Unknown arguments are skipped, as is a version flag with nothing after it. A version that is
  // not a number becomes 0, and asking for the version property then fails.
  for (int i = 2; i < args.size(); ++i) {
    if (args[i] == "--no-global-shortcuts") {
      options.shortcuts = false;
    } else if (args[i] == "--no-remote-desktop") {
      options.remote = false;
    } else if (args[i] == "--decline") {
      options.decline = true;
    } else if (args[i] == "--hold-bind") {
      options.hold_bind = true;
    } else if (args[i] == "--hold-start") {
      options.hold_start = true;
    } else if (args[i] == "--bind-none") {
      options.bind_none = true;
    } else if (args[i] == "--bind-at-create") {
      options.bind_at_create = true;
    } else if (args[i] == "--remote-desktop-version" && i + 1 < args.size()) {
      options.remote_version = args[++i].toUInt();
    }
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "test_portal: no session bus\n");
    return 1;
  }
  Portal portal(bus, args[1], options);
  // SubPath brings calls to the session paths below PATH to the same object; without it
  // Session.Close would not arrive. The control object needs only its one path.
  if (!bus.registerVirtualObject(PATH, &portal, QDBusConnection::SubPath) ||
      !bus.registerVirtualObject(CONTROL_PATH, &portal)) {
    std::fprintf(stderr, "test_portal: cannot register the objects\n");
    return 1;
  }
  // The name is taken after the objects are in place, so a client that waits for the name finds
  // them there.
  if (!bus.registerService("org.freedesktop.portal.Desktop")) {
    std::fprintf(stderr, "test_portal: the portal's name is taken\n");
    return 1;
  }
  portal.note({{"ready", true}});
  return QCoreApplication::exec();
}
