/*
 * Turns portal calls answered by a later D-Bus signal into single callbacks. portal_request puts a
 * fresh token in the call's options, derives the request path from that token and subscribes there
 * before sending, then corrects the path if the method reply names another. A failed call and a
 * Response signal both end in PortalRequestWatcher::finish, which runs the callback at most once.
 * Watchers are children of the caller's context object, so destroying the context drops the
 * subscription and the callback never runs.
 */
#include "platform/qt/portal_request.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <atomic>
#include <utility>

#include <unistd.h>

namespace quillet::platform::qt {

namespace {

constexpr char REQUEST_INTERFACE[] = "org.freedesktop.portal.Request";

}  // namespace

// Process 4242 gets quillet_4242_1, then quillet_4242_2. The counter is atomic because requests
// may start on several threads, and the process id keeps two running instances apart.
QString portal_token() {
  static std::atomic<unsigned> next{0};
  return QStringLiteral("quillet_%1_%2").arg(::getpid()).arg(next.fetch_add(1) + 1);
}

// The portal builds the same path from the caller's unique name, with the colon dropped and dots
// turned into underscores: ":1.42" and token quillet_4242_1 give .../request/1_42/quillet_4242_1.
QString portal_request_path(const QDBusConnection& bus, const QString& token) {
  QString sender = bus.baseService();
  if (sender.startsWith(':')) {
    sender.remove(0, 1);
  }
  sender.replace('.', '_');
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

// An object path held in a QVariant does not convert through toString(), so it is unpacked by type
// first. A missing handle gives an empty string, which callers must treat as no session.
QString session_handle_of(const QVariantMap& results) {
  const QVariant v = results.value(QStringLiteral("session_handle"));
  if (v.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
    return v.value<QDBusObjectPath>().path();
  }
  return v.toString();
}

// The "error" entry is the one portal_request adds when the call itself fails; without it, the
// text depends on the code alone.
QString portal_refusal(uint code, const QVariantMap& results) {
  if (const QString error = results.value(QStringLiteral("error")).toString(); !error.isEmpty()) {
    return error;
  }
  return code == 1 ? QStringLiteral("the request was declined")
                   : QStringLiteral("the request failed");
}

PortalRequestWatcher::PortalRequestWatcher(QDBusConnection bus, QString path, PortalResponse done,
                                           QObject* parent, QString sender)
    : QObject(parent),
      bus_(std::move(bus)),
      sender_(std::move(sender)),
      path_(std::move(path)),
      done_(std::move(done)) {
  listen(true);
}

PortalRequestWatcher::~PortalRequestWatcher() {
  listen(false);
}

// Connect and disconnect must be given identical arguments, or the old subscription stays. An
// empty path means there is nothing to listen to, as after finish().
void PortalRequestWatcher::listen(bool on) {
  if (path_.isEmpty()) {
    return;
  }
  const auto signature = SLOT(on_response(uint, QVariantMap));
  if (on) {
    bus_.connect(sender_, path_, REQUEST_INTERFACE, "Response", this, signature);
  } else {
    bus_.disconnect(sender_, path_, REQUEST_INTERFACE, "Response", this, signature);
  }
}

void PortalRequestWatcher::move_to(const QString& path) {
  if (path == path_) {
    return;
  }
  listen(false);
  path_ = path;
  listen(true);
}

void PortalRequestWatcher::on_response(uint code, const QVariantMap& results) {
  finish(code, results);
}

// The order matters: listen(false) still needs path_, and done_ is emptied before the callback
// runs, so a second answer or a re-entrant call returns at the top. deleteLater() leaves the
// object alive until control is back in the event loop.
void PortalRequestWatcher::finish(uint code, const QVariantMap& results) {
  if (!done_) {
    return;
  }
  listen(false);
  path_.clear();
  auto done = std::exchange(done_, nullptr);
  deleteLater();
  done(code, results);
}

PortalSessionWatcher::PortalSessionWatcher(QDBusConnection bus, QString session,
                                           std::function<void()> closed, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      session_(std::move(session)),
      closed_(std::move(closed)) {
  bus_.connect(PORTAL_SERVICE, session_, PORTAL_SESSION, "Closed", this,
               SLOT(on_closed(QVariantMap)));
}

PortalSessionWatcher::~PortalSessionWatcher() {
  bus_.disconnect(PORTAL_SERVICE, session_, PORTAL_SESSION, "Closed", this,
                  SLOT(on_closed(QVariantMap)));
}

// The callback is moved out first, so a repeated signal does nothing.
void PortalSessionWatcher::on_closed(const QVariantMap&) {
  if (auto closed = std::exchange(closed_, nullptr)) {
    deleteLater();
    closed();
  }
}

void portal_request(QDBusConnection bus, QDBusMessage call, PortalResponse done, QObject* context,
                    const QString& sender) {
  const QString token = portal_token();
  QList<QVariant> args = call.arguments();
  QVariantMap options = args.isEmpty() ? QVariantMap{} : args.takeLast().toMap();
  // Replaces any handle_token the caller set, since the watcher listens on the path made from this
  // one.
  options.insert(QStringLiteral("handle_token"), token);
  args.append(options);
  call.setArguments(args);
  auto* watcher =
      new PortalRequestWatcher(bus, portal_request_path(bus, token), std::move(done), context,
                               sender.isEmpty() ? QString(PORTAL_SERVICE) : sender);
  auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call), watcher);
  QObject::connect(pending, &QDBusPendingCallWatcher::finished, watcher,
                   [watcher](QDBusPendingCallWatcher* p) {
                     p->deleteLater();
                     const QDBusPendingReply<QDBusObjectPath> reply = *p;
                     if (reply.isError()) {
                       // Code 2, not 1: a call that failed on the bus must not pass for the user
                       // declining.
                       watcher->finish(2, {{QStringLiteral("error"), reply.error().message()}});
                       return;
                     }
                     // A successful reply only means the request was accepted; the result still
                     // comes with the Response signal.
                     watcher->move_to(reply.value().path());
                   });
}

bool portal_present(QDBusConnection& bus) {
  if (!bus.isConnected()) {
    return false;
  }
  QDBusConnectionInterface* daemon = bus.interface();
  if (daemon == nullptr) {
    return false;
  }
  // A portal that is not running yet still counts if the bus can start it on the first call.
  if (daemon->isServiceRegistered(PORTAL_SERVICE).value()) {
    return true;
  }
  return daemon->activatableServiceNames().value().contains(PORTAL_SERVICE);
}

void portal_interface_version(
    QDBusConnection bus, const QString& interface,
    std::function<void(uint version, const QString& error, const QString& owner)> done,
    QObject* context) {
  QDBusMessage get = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH,
                                                    "org.freedesktop.DBus.Properties", "Get");
  get << interface << QStringLiteral("version");
  auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(get), context);
  QObject::connect(pending, &QDBusPendingCallWatcher::finished, context,
                   [done = std::move(done)](QDBusPendingCallWatcher* p) {
                     p->deleteLater();
                     const QDBusPendingReply<QDBusVariant> reply = *p;
                     if (reply.isError()) {
                       const QString name = reply.error().name();
                       // No portal on the bus, or no such interface or property: the portal
                       // lacks it, which is no failure of the bus.
                       const bool absent = name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                                           name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                                           name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                                           name == "org.freedesktop.DBus.Error.UnknownProperty" ||
                                           name == "org.freedesktop.DBus.Error.InvalidArgs";
                       // Version 0 with an empty error means the interface is absent; with a text,
                       // the query itself failed, for instance by timing out.
                       done(0, absent ? QString() : reply.error().message(), QString());
                       return;
                     }
                     done(reply.value().variant().toUInt(), QString(), p->reply().service());
                   });
}

}  // namespace quillet::platform::qt
