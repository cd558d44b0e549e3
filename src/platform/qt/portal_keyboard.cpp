#include "platform/qt/portal_keyboard.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/local_data_dir.h"
#include "platform/log.h"
#include "platform/qt/portal_request.h"

namespace quillet::platform::qt {

namespace {

constexpr char REMOTE_DESKTOP[] = "org.freedesktop.portal.RemoteDesktop";
constexpr uint DEVICE_KEYBOARD = 1;
constexpr uint PERSIST_UNTIL_REVOKED = 2;
// The version that added persist_mode and restore_token to SelectDevices.
constexpr uint RESTORE_TOKEN_VERSION = 2;
constexpr int KEY_CALL_TIMEOUT_MS = 5000;

constexpr std::uint32_t KEYSYM_CONTROL_L = 0xffe3;
constexpr std::uint32_t KEYSYM_SHIFT_L = 0xffe1;

// The keysym of a character: Latin-1 is its own, the rest of Unicode is offset.
std::uint32_t keysym_of(char32_t ch) {
  return (ch >= 0x20 && ch <= 0x7e) || (ch >= 0xa0 && ch <= 0xff) ? ch : 0x01000000 | ch;
}

std::string read_token() {
  std::ifstream in(remote_desktop_token_file());
  std::string token;
  std::getline(in, token);
  return token;
}

void keep_token(const std::string& token) {
  const auto file = remote_desktop_token_file();
  std::error_code ignored;
  if (token.empty()) {
    std::filesystem::remove(file, ignored);
    return;
  }
  // The token lets whoever holds it type into this user's desktop without asking: the file is
  // the user's alone from its first byte (made new with that mode, never through a link).
  auto tmp = file;
  tmp += ".tmp";
  if (const auto failed = write_file_atomic(file, tmp, token + "\n", 0600)) {
    log_line("remote desktop: cannot keep the restore token in " + file.string() + ": " +
             error_text(failed.code));
  }
}

// The shared session. Its state is guarded by `mutex`; the portal's answers are handled by
// `home`, which lives on `thread`.
class RemoteKeyboard {
 public:
  static RemoteKeyboard& instance() {
    // Never destroyed: its thread runs until the process ends.
    static auto* keyboard = new RemoteKeyboard();
    return *keyboard;
  }

  Result<QString> session(std::chrono::milliseconds wait) {
    const bool new_bus = reconnect();
    const QString owner = portal_owner();
    std::unique_lock lock(mutex_);
    follow_portal(new_bus, owner);
    if (state_ == State::ready) {
      return session_;
    }
    if (state_ == State::declined) {
      return make_error("the remote-desktop keyboard was declined: " + error_ +
                        " — restart Quillet to be asked again");
    }
    if (state_ == State::idle) {
      begin_start();
    }
    if (asked_early_ && state_ == State::starting) {
      // Asked at start and not answered yet: the user has the dialog in front of them, and the
      // text must not wait for it.
      return make_error(PORTAL_CONFIRM_PENDING);
    }
    if (!changed_.wait_for(lock, wait, [this] { return state_ != State::starting; })) {
      return make_error("the desktop has not confirmed the remote-desktop keyboard yet");
    }
    if (state_ == State::ready) {
      return session_;
    }
    return make_error(error_);
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return state_ == State::ready;
  }

  // Asks for the session now, waiting for nothing, and again whenever it ends.
  void ask_early() {
    const bool new_bus = reconnect();
    const QString owner = portal_owner();
    std::lock_guard lock(mutex_);
    early_ = true;
    follow_portal(new_bus, owner);
    if (state_ == State::idle) {
      log_line("remote desktop: asking the desktop for its keyboard now, not at the first paste");
      begin_start();
      asked_early_ = true;
    }
  }

  bool waiting() {
    std::lock_guard lock(mutex_);
    return state_ == State::starting;
  }

  Status notify(const QString& session, std::uint32_t keysym, bool down) {
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, REMOTE_DESKTOP,
                                                       "NotifyKeyboardKeysym");
    call << QVariant::fromValue(QDBusObjectPath(session)) << QVariantMap{}
         << static_cast<int>(keysym) << static_cast<uint>(down ? 1 : 0);
    const QDBusMessage reply = bus().call(call, QDBus::Block, KEY_CALL_TIMEOUT_MS);
    if (reply.type() == QDBusMessage::ErrorMessage) {
      if (reply.errorName() != "org.freedesktop.DBus.Error.NoReply") {
        // The session is gone or was never good: the next sender starts a new one.
        forget(session);
      }
      return make_error("remote desktop: " + reply.errorMessage().toStdString());
    }
    return {};
  }

 private:
  enum class State { idle, starting, ready, declined };

  // The portal's unique name on the bus; empty when none runs.
  QString portal_owner() {
    QDBusConnectionInterface* daemon = bus().interface();
    if (daemon == nullptr) {
      return {};
    }
    const QDBusReply<QString> owner = daemon->serviceOwner(PORTAL_SERVICE);
    return owner.isValid() ? owner.value() : QString();
  }

  QDBusConnection bus() {
    std::lock_guard lock(bus_mutex_);
    return bus_;
  }

  // A session bus that went away (the desktop's bus restarted) is never connected again by the
  // connection made to it, so a connection of our own goes to the bus the environment names now.
  // True when it replaced the old one.
  bool reconnect() {
    std::lock_guard lock(bus_mutex_);
    if (bus_.isConnected()) {
      return false;
    }
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
      return false;
    }
    const QString old_name = bus_.name();
    bus_ = QDBusConnection::connectToBus(
        address, QStringLiteral("quillet portal keyboard %1").arg(++connections_));
    if (old_name.startsWith(QStringLiteral("quillet portal keyboard"))) {
      QDBusConnection::disconnectFromBus(old_name);
    }
    return bus_.isConnected();
  }

  RemoteKeyboard() : bus_(QDBusConnection::sessionBus()) {
    thread_ = new QThread();
    thread_->setObjectName("portal keyboard");
    home_ = new QObject();
    home_->moveToThread(thread_);
    thread_->start();
  }

  // With mutex_ held. A portal that started anew (the desktop or its bus restarted) holds none
  // of the old one's sessions and was asked nothing yet.
  void follow_portal(bool new_bus, const QString& owner) {
    if (state_ != State::starting && (new_bus || owner != owner_)) {
      state_ = State::idle;
      session_.clear();
      owner_ = owner;
    }
  }

  // With mutex_ held.
  void begin_start() {
    state_ = State::starting;
    QMetaObject::invokeMethod(
        home_, [this] { start(); }, Qt::QueuedConnection);
  }

  void forget(const QString& session) {
    std::lock_guard lock(mutex_);
    if (state_ == State::ready && session_ == session) {
      state_ = State::idle;
      session_.clear();
      if (early_) {
        // The session ended (the user stopped sharing, or the desktop closed it): ask again now
        // rather than at the next paste.
        begin_start();
        asked_early_ = true;
      }
    }
  }

  void finish(State state, QString session, std::string error) {
    {
      std::lock_guard lock(mutex_);
      state_ = state;
      asked_early_ = false;
      session_ = std::move(session);
      error_ = std::move(error);
    }
    changed_.notify_all();
  }

  void fail(uint code, const std::string& what) {
    log_line("remote desktop: " + what);
    finish(code == 1 ? State::declined : State::idle, {}, what);
  }

  // On home_'s thread from here on.
  void start() {
    QDBusConnection connection = bus();
    if (!portal_present(connection)) {
      fail(2, "the session bus has no desktop portal");
      return;
    }
    portal_interface_version(
        connection, REMOTE_DESKTOP,
        [this](uint version, const QString& error, const QString& owner) {
          {
            // The portal that answers is the one the state is about: asked before it ran (only
            // activatable), the owner recorded then was nobody, and the next paste would take
            // the portal for a new one and ask again.
            std::lock_guard lock(mutex_);
            owner_ = owner;
          }
          if (version == 0) {
            fail(2, error.isEmpty() ? "the desktop portal has no remote desktop"
                                    : "the desktop portal did not answer: " + error.toStdString());
            return;
          }
          create_session(version);
        },
        home_);
  }

  void create_session(uint version) {
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, REMOTE_DESKTOP,
                                                       "CreateSession");
    call << QVariantMap{{QStringLiteral("session_handle_token"), portal_token()}};
    portal_request(
        bus(), call,
        [this, version](uint code, const QVariantMap& results) {
          const QString session = code == 0 ? session_handle_of(results) : QString();
          if (session.isEmpty()) {
            fail(code, "no session: " + portal_refusal(code, results).toStdString());
            return;
          }
          select_devices(version, session);
        },
        home_);
  }

  void select_devices(uint version, const QString& session) {
    QVariantMap options{{QStringLiteral("types"), DEVICE_KEYBOARD}};
    if (version >= RESTORE_TOKEN_VERSION) {
      options.insert(QStringLiteral("persist_mode"), PERSIST_UNTIL_REVOKED);
      if (const std::string token = read_token(); !token.empty()) {
        options.insert(QStringLiteral("restore_token"), QString::fromStdString(token));
      }
    }
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, REMOTE_DESKTOP,
                                                       "SelectDevices");
    call << QVariant::fromValue(QDBusObjectPath(session)) << options;
    portal_request(
        bus(), call,
        [this, version, session](uint code, const QVariantMap& results) {
          if (code != 0) {
            close(session);
            fail(code, "no keyboard: " + portal_refusal(code, results).toStdString());
            return;
          }
          start_session(version, session);
        },
        home_);
  }

  void start_session(uint version, const QString& session) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, REMOTE_DESKTOP, "Start");
    call << QVariant::fromValue(QDBusObjectPath(session)) << QString() << QVariantMap{};
    portal_request(
        bus(), call,
        [this, version, session](uint code, const QVariantMap& results) {
          if (code != 0) {
            close(session);
            fail(code, "not started: " + portal_refusal(code, results).toStdString());
            return;
          }
          if ((results.value(QStringLiteral("devices")).toUInt() & DEVICE_KEYBOARD) == 0) {
            close(session);
            fail(2, "the desktop granted no keyboard");
            return;
          }
          if (version >= RESTORE_TOKEN_VERSION) {
            // A token serves one start: the one just handed out replaces it.
            keep_token(results.value(QStringLiteral("restore_token")).toString().toStdString());
          }
          new PortalSessionWatcher(
              bus(), session, [this, session] { forget(session); }, home_);
          log_line("paste keys: the desktop portal's remote-desktop keyboard");
          finish(State::ready, session, {});
        },
        home_);
  }

  void close(const QString& session) {
    bus().asyncCall(
        QDBusMessage::createMethodCall(PORTAL_SERVICE, session, PORTAL_SESSION, "Close"));
  }

  std::mutex bus_mutex_;
  QDBusConnection bus_;  // guarded by bus_mutex_
  int connections_ = 0;
  QThread* thread_ = nullptr;
  QObject* home_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::idle;
  bool early_ = false;        // asked at start, and again whenever the session ends
  bool asked_early_ = false;  // that request waits for its answer: no paste waits for it
  QString session_;
  QString owner_;  // the portal the state is about
  std::string error_;
};

class PortalKeySender final : public KeySender {
 public:
  explicit PortalKeySender(QString session) : session_(std::move(session)) {}

  Status send(Key key, bool down) override {
    return RemoteKeyboard::instance().notify(
        session_, key == Key::control ? KEYSYM_CONTROL_L : KEYSYM_SHIFT_L, down);
  }

  Status click_char(char32_t ch) override {
    auto& keyboard = RemoteKeyboard::instance();
    if (Status pressed = keyboard.notify(session_, keysym_of(ch), true); !pressed) {
      return pressed;
    }
    return keyboard.notify(session_, keysym_of(ch), false);
  }

 private:
  QString session_;
};

}  // namespace

std::filesystem::path remote_desktop_token_file() {
  return local_data_dir() / "remote-desktop-token";
}

bool portal_keyboard_ready() {
  return RemoteKeyboard::instance().ready();
}

void ask_portal_keyboard_early() {
  RemoteKeyboard::instance().ask_early();
}

bool portal_keyboard_waiting() {
  return RemoteKeyboard::instance().waiting();
}

Result<std::unique_ptr<KeySender>> open_portal_key_sender() {
  if (QCoreApplication::instance() == nullptr) {
    return make_error("remote desktop: the portal's answers need the app's event loop");
  }
  auto session = RemoteKeyboard::instance().session(PORTAL_CONFIRM_WAIT);
  if (!session) {
    return make_error(session.error());
  }
  return std::unique_ptr<KeySender>(std::make_unique<PortalKeySender>(*session));
}

}  // namespace quillet::platform::qt
