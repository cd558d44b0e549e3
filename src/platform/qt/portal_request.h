#pragma once
// One call to the desktop portal (org.freedesktop.portal.Desktop on the session bus) that answers
// through a Request object: the Response signal is listened for on the request's path, worked out
// from our unique bus name and a handle token of our own, before the call goes out, so that an
// answer that comes at once is not missed. The callback runs once, on the thread of the object
// that asked, with the portal's response code (0 done, 1 cancelled by the user, 2 ended another
// way) and its results; a call the portal refuses outright answers 2 with the bus's error text
// under "error".

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace quillet::platform::qt {

inline constexpr char PORTAL_SERVICE[] = "org.freedesktop.portal.Desktop";
inline constexpr char PORTAL_PATH[] = "/org/freedesktop/portal/desktop";
inline constexpr char PORTAL_SESSION[] = "org.freedesktop.portal.Session";

// A token unique within this process, for the handle_token and session_handle_token options.
QString portal_token();

// The path of the Request object the portal makes for `token` on this connection.
QString portal_request_path(const QDBusConnection& bus, const QString& token);

// The session handle of a CreateSession response: documented as a string, sent by some portals
// as an object path.
QString session_handle_of(const QVariantMap& results);

// The portal's own text for a response code that is not 0.
QString portal_refusal(uint code, const QVariantMap& results);

using PortalResponse = std::function<void(uint code, const QVariantMap& results)>;

// Sends `call`, whose last argument is the options map, with "handle_token" added to it. The
// answer is heard from `sender`, the portal's unique bus name where it is known: listening by
// the well-known name makes Qt ask the bus for its owner and wait for the answer.
void portal_request(QDBusConnection bus, QDBusMessage call, PortalResponse done, QObject* context,
                    const QString& sender = {});

// Whether the portal service is running or can be started on this bus; asks only the bus, and
// waits for its answers: never on the window thread.
bool portal_present(QDBusConnection& bus);

// The "version" property of one of the portal's interfaces, answered later on `context`'s
// thread: 0 when the bus has no portal or the portal has no such interface; `owner` is the
// portal's unique bus name.
void portal_interface_version(
    QDBusConnection bus, const QString& interface,
    std::function<void(uint version, const QString& error, const QString& owner)> done,
    QObject* context);

// Listens for one Response signal and hands it on.
class PortalRequestWatcher : public QObject {
  Q_OBJECT

 public:
  PortalRequestWatcher(QDBusConnection bus, QString path, PortalResponse done, QObject* parent,
                       QString sender = PORTAL_SERVICE);
  ~PortalRequestWatcher() override;
  // The portal made its Request object elsewhere (an older portal ignores the token).
  void move_to(const QString& path);
  void finish(uint code, const QVariantMap& results);

 public slots:
  void on_response(uint code, const QVariantMap& results);

 private:
  void listen(bool on);

  QDBusConnection bus_;
  QString sender_;
  QString path_;
  PortalResponse done_;
};

// Hears the Closed signal of one portal session, once.
class PortalSessionWatcher : public QObject {
  Q_OBJECT

 public:
  PortalSessionWatcher(QDBusConnection bus, QString session, std::function<void()> closed,
                       QObject* parent);
  ~PortalSessionWatcher() override;

 public slots:
  void on_closed(const QVariantMap& details);

 private:
  QDBusConnection bus_;
  QString session_;
  std::function<void()> closed_;
};

}  // namespace quillet::platform::qt
