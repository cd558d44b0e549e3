// Presses keys on a headless desktop as its keyboard would, through the compositor's own input
// path (so that its global shortcuts see them, as they see a person's):
//
//   desktop_keys kde KEYCODE...     the desktop portal's remote desktop (KDE Plasma grants it to a
//                                   program without an application id without asking)
//   desktop_keys gnome KEYCODE...   mutter's own remote-desktop API
//   (org.gnome.Mutter.RemoteDesktop)
//
// The keys are evdev key codes, pressed in the order given and let go in the reverse order
// (29 57 is Control+Space). It exits 0 once every key went out, 1 with the reason otherwise.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

namespace {

constexpr char PORTAL[] = "org.freedesktop.portal.Desktop";
constexpr char PORTAL_PATH[] = "/org/freedesktop/portal/desktop";
constexpr char REMOTE[] = "org.freedesktop.portal.RemoteDesktop";

[[noreturn]] void fail(const QString& why) {
  std::fprintf(stderr, "desktop_keys: %s\n", qPrintable(why));
  std::exit(1);
}

QDBusMessage call_or_fail(QDBusConnection& bus, const QDBusMessage& call) {
  QDBusMessage reply = bus.call(call, QDBus::Block, 30000);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    fail(call.member() + ": " + reply.errorMessage());
  }
  return reply;
}

// One portal call answered through its Request object: listens first, then calls.
class Requests : public QObject {
  Q_OBJECT

 public:
  explicit Requests(QDBusConnection bus) : bus_(std::move(bus)) {
    sender_ = bus_.baseService().mid(1).replace('.', '_');
  }

  void ask(const QString& member, QList<QVariant> args, QVariantMap options,
           std::function<void(const QVariantMap&)> then) {
    const QString token = QStringLiteral("keys%1").arg(++count_);
    const QString path = QStringLiteral("%1/request/%2/%3").arg(PORTAL_PATH, sender_, token);
    then_ = std::move(then);
    bus_.connect(PORTAL, path, "org.freedesktop.portal.Request", "Response", this,
                 SLOT(on_response(uint, QVariantMap)));
    options.insert("handle_token", token);
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL, PORTAL_PATH, REMOTE, member);
    args.append(options);
    call.setArguments(args);
    call_or_fail(bus_, call);
  }

 public slots:
  void on_response(uint code, const QVariantMap& results) {
    if (code != 0) {
      fail(QStringLiteral("the portal answered %1").arg(code));
    }
    auto then = std::exchange(then_, nullptr);
    if (then) {
      then(results);
    }
  }

 private:
  QDBusConnection bus_;
  QString sender_;
  int count_ = 0;
  std::function<void(const QVariantMap&)> then_;
};

void press_through_portal(QDBusConnection bus, const QList<int>& keys) {
  auto* requests = new Requests(bus);
  requests->ask(
      "CreateSession", {}, {{"session_handle_token", "keys"}},
      [=](const QVariantMap& created) mutable {
        const QString session = created.value("session_handle").toString();
        const QVariant handle = QVariant::fromValue(QDBusObjectPath(session));
        requests->ask("SelectDevices", {handle}, {{"types", uint{1}}}, [=](const QVariantMap&) {
          requests->ask("Start", {handle, QString()}, {}, [=](const QVariantMap&) mutable {
            const auto send = [&](int key, uint state) {
              QDBusMessage call = QDBusMessage::createMethodCall(PORTAL, PORTAL_PATH, REMOTE,
                                                                 "NotifyKeyboardKeycode");
              call << handle << QVariantMap{} << key << state;
              call_or_fail(bus, call);
            };
            for (int key : keys) {
              send(key, 1);
            }
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
              send(*it, 0);
            }
            call_or_fail(bus, QDBusMessage::createMethodCall(
                                  PORTAL, session, "org.freedesktop.portal.Session", "Close"));
            QCoreApplication::exit(0);
          });
        });
      });
}

void press_through_mutter(QDBusConnection bus, const QList<int>& keys) {
  const QDBusMessage created =
      call_or_fail(bus, QDBusMessage::createMethodCall(
                            "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                            "org.gnome.Mutter.RemoteDesktop", "CreateSession"));
  const QString session = created.arguments().value(0).value<QDBusObjectPath>().path();
  const auto session_call = [&](const QString& member) {
    return QDBusMessage::createMethodCall("org.gnome.Mutter.RemoteDesktop", session,
                                          "org.gnome.Mutter.RemoteDesktop.Session", member);
  };
  call_or_fail(bus, session_call("Start"));
  const auto send = [&](int key, bool down) {
    QDBusMessage call = session_call("NotifyKeyboardKeycode");
    call << uint(key) << down;
    call_or_fail(bus, call);
  };
  for (int key : keys) {
    send(key, true);
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    send(*it, false);
  }
  call_or_fail(bus, session_call("Stop"));
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 3 || (args[1] != "kde" && args[1] != "gnome")) {
    std::fprintf(stderr, "usage: desktop_keys kde|gnome KEYCODE...\n");
    return 2;
  }
  QList<int> keys;
  for (int i = 2; i < args.size(); ++i) {
    keys.append(args[i].toInt());
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    fail("no session bus");
  }
  QTimer::singleShot(0, [&] {
    if (args[1] == "kde") {
      press_through_portal(bus, keys);
    } else {
      press_through_mutter(bus, keys);
    }
  });
  QTimer::singleShot(60000, [] { fail("the desktop did not answer within 60 s"); });
  return QCoreApplication::exec();
}

#include "desktop_keys.moc"
