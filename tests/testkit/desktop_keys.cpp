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
//
// On GNOME it also reads the desktop as the rig needs it:
//
//   desktop_keys gnome-hold          a keyboard that stays (mutter's headless seat has none, and
//                                    windows get keys only from a keyboard they have seen come);
//                                    prints "ready" once it is there, then runs until killed
//   desktop_keys gnome-windows       the windows, one JSON object a line (title, app id, focus),
//                                    from the shell's introspection, which answers only the
//                                    desktop's own portal: the program takes the name of its GTK
//                                    backend, which the rig does not run
//   desktop_keys gnome-shot FILE     the screen as a PNG, from the shell's screenshot service,
//                                    which answers GNOME's own screenshot tool without asking:
//                                    the program takes its name
//
//   desktop_keys kde-shot FILE       the same on KDE Plasma, from KWin's screenshot service
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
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

QString start_mutter_session(QDBusConnection& bus) {
  const QDBusMessage created =
      call_or_fail(bus, QDBusMessage::createMethodCall(
                            "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                            "org.gnome.Mutter.RemoteDesktop", "CreateSession"));
  const QString session = created.arguments().value(0).value<QDBusObjectPath>().path();
  call_or_fail(bus,
               QDBusMessage::createMethodCall("org.gnome.Mutter.RemoteDesktop", session,
                                              "org.gnome.Mutter.RemoteDesktop.Session", "Start"));
  return session;
}

void take_name(QDBusConnection& bus, const QString& name) {
  if (!bus.registerService(name)) {
    fail("the name " + name + " is taken");
  }
}

void print_windows(QDBusConnection bus) {
  take_name(bus, "org.freedesktop.impl.portal.desktop.gtk");
  const QDBusMessage reply = call_or_fail(
      bus, QDBusMessage::createMethodCall("org.gnome.Shell", "/org/gnome/Shell/Introspect",
                                          "org.gnome.Shell.Introspect", "GetWindows"));
  // a{ta{sv}}: by window id, its properties.
  const QDBusArgument windows = reply.arguments().value(0).value<QDBusArgument>();
  windows.beginMap();
  while (!windows.atEnd()) {
    qulonglong id = 0;
    QVariantMap properties;
    windows.beginMapEntry();
    windows >> id >> properties;
    windows.endMapEntry();
    QJsonObject line{{"id", QString::number(id)}};
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      line.insert(it.key(), QJsonValue::fromVariant(it.value()));
    }
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
  }
  windows.endMap();
  std::fflush(stdout);
  QCoreApplication::exit(0);
}

void take_screenshot(QDBusConnection bus, const QString& file) {
  take_name(bus, "org.gnome.Screenshot");
  QDBusMessage call =
      QDBusMessage::createMethodCall("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                     "org.gnome.Shell.Screenshot", "Screenshot");
  call << false << false << file;
  const QDBusMessage reply = call_or_fail(bus, call);
  if (!reply.arguments().value(0).toBool()) {
    fail("the shell took no screenshot");
  }
  QCoreApplication::exit(0);
}

// KWin writes the picture's pixels into a pipe and says their layout in its answer.
void take_kde_screenshot(QDBusConnection bus, const QString& file) {
  int fds[2];
  if (::pipe(fds) != 0) {
    fail("no pipe");
  }
  QDBusMessage reply;
  {
    // Every copy of the pipe's writing end this program holds (the message keeps one) must be
    // gone before the reading, or it never ends. KWin answers first and writes afterwards.
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                       "org.kde.KWin.ScreenShot2", "CaptureWorkspace");
    call << QVariantMap{} << QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]));
    ::close(fds[1]);
    reply = bus.call(call, QDBus::Block, 30000);
  }
  if (reply.type() == QDBusMessage::ErrorMessage) {
    fail("CaptureWorkspace: " + reply.errorMessage());
  }
  QByteArray pixels;
  char chunk[65536];
  for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
    pixels.append(chunk, static_cast<int>(got));
  }
  ::close(fds[0]);
  const QVariantMap results = qdbus_cast<QVariantMap>(reply.arguments().value(0));
  const int width = results.value("width").toInt();
  const int height = results.value("height").toInt();
  const int stride = results.value("stride").toInt();
  const auto format = static_cast<QImage::Format>(results.value("format").toInt());
  if (width <= 0 || height <= 0 || pixels.size() < stride * height) {
    fail("KWin sent no picture");
  }
  const QImage picture(reinterpret_cast<const uchar*>(pixels.constData()), width, height, stride,
                       format);
  if (!picture.save(file, "PNG")) {
    fail("cannot write " + file);
  }
  QCoreApplication::exit(0);
}

void press_through_mutter(QDBusConnection bus, const QList<int>& keys) {
  const QString session = start_mutter_session(bus);
  const auto session_call = [&](const QString& member) {
    return QDBusMessage::createMethodCall("org.gnome.Mutter.RemoteDesktop", session,
                                          "org.gnome.Mutter.RemoteDesktop.Session", member);
  };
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
  const QString mode = args.value(1);
  const bool keys_mode = mode == "kde" || mode == "gnome";
  const bool shot_mode = mode == "gnome-shot" || mode == "kde-shot";
  if ((keys_mode && args.size() < 3) || (shot_mode && args.size() != 3) ||
      (!keys_mode && !shot_mode && mode != "gnome-hold" && mode != "gnome-windows")) {
    std::fprintf(stderr,
                 "usage: desktop_keys kde|gnome KEYCODE... | gnome-hold | gnome-windows | "
                 "gnome-shot FILE | kde-shot FILE\n");
    return 2;
  }
  QList<int> keys;
  for (int i = 2; keys_mode && i < args.size(); ++i) {
    keys.append(args[i].toInt());
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    fail("no session bus");
  }
  if (mode == "gnome-hold") {
    const QString session = start_mutter_session(bus);
    // The seat shows the keyboard to its windows once it has typed: a Shift, pressed and let go.
    for (const bool down : {true, false}) {
      QDBusMessage call = QDBusMessage::createMethodCall("org.gnome.Mutter.RemoteDesktop", session,
                                                         "org.gnome.Mutter.RemoteDesktop.Session",
                                                         "NotifyKeyboardKeycode");
      call << uint(42) << down;
      call_or_fail(bus, call);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
  }
  QTimer::singleShot(0, [&] {
    if (mode == "kde") {
      press_through_portal(bus, keys);
    } else if (mode == "gnome") {
      press_through_mutter(bus, keys);
    } else if (mode == "gnome-windows") {
      print_windows(bus);
    } else if (mode == "kde-shot") {
      take_kde_screenshot(bus, args[2]);
    } else {
      take_screenshot(bus, args[2]);
    }
  });
  QTimer::singleShot(60000, [] { fail("the desktop did not answer within 60 s"); });
  return QCoreApplication::exec();
}

#include "desktop_keys.moc"
