#include "platform/qt/web_window.h"

#include <QChildEvent>
#include <QCloseEvent>
#include <QScreen>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/log.h"
#include "platform/qt/page_scheme.h"
#include "platform/qt/screen_geometry.h"
#include "platform/qt/x11_shape.h"
#include "platform/qt/x11_window.h"

namespace quillet::platform::qt {

OwnPage::OwnPage(std::string label, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), label_(std::move(label)) {}

bool OwnPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  // Links out of the app are opened by the program's own commands, never inside a window.
  return !is_main_frame || is_own_page(url);
}

QWebEnginePage* OwnPage::createWindow(WebWindowType) {
  return nullptr;
}

void OwnPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int line, const QString& source) {
  if (level == ErrorMessageLevel) {
    log_line("page " + label_ + ": " + message.toStdString() + " (" + source.toStdString() + ":" +
             std::to_string(line) + ")");
  }
}

namespace {

Qt::WindowFlags flags_for(const WindowDefinition& d) {
  Qt::WindowFlags f = Qt::Window;
  if (!d.decorations) {
    f |= Qt::FramelessWindowHint;
  } else {
    f |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
    if (d.minimizable) {
      f |= Qt::WindowMinimizeButtonHint;
    }
    if (d.maximizable && d.resizable) {
      f |= Qt::WindowMaximizeButtonHint;
    }
    if (d.closable) {
      f |= Qt::WindowCloseButtonHint;
    }
  }
  if (d.always_on_top) {
    f |= Qt::WindowStaysOnTopHint;
  }
  if (!d.focusable) {
    f |= Qt::WindowDoesNotAcceptFocus;
  }
  // A Wayland compositor centres the managed XWayland windows it floats and ignores where they
  // ask to go; a window it does not manage stays where it puts itself, above the others.
  if (!d.focusable && d.always_on_top && running_on_xwayland()) {
    f |= Qt::X11BypassWindowManagerHint;
  }
  return f;
}

QSize logical_size(double width, double height) {
  return {static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height))};
}

}  // namespace

WebWindow::WebWindow(Setup setup) : definition_(std::move(setup.definition)) {
  const auto& d = definition_;
  setWindowFlags(flags_for(d));
  setWindowTitle(QString::fromStdString(d.title));
  if (!setup.icon.isNull()) {
    setWindowIcon(setup.icon);
  }
  setAttribute(Qt::WA_ShowWithoutActivating, !d.focus);
  setAttribute(Qt::WA_DeleteOnClose, false);
  if (d.transparent) {
    setAttribute(Qt::WA_TranslucentBackground, true);
  }
  // A window that never takes the focus is never the active one, and Qt shows tooltips only in
  // the active window unless told otherwise.
  if (!d.focusable) {
    setAttribute(Qt::WA_AlwaysShowToolTips, true);
  }
  if (follows_drawing()) {
    // Often enough for the page's own changes (a ring's controls, a preview sliding in), seldom
    // enough that an animation does not grab the window at its frame rate.
    constexpr int SHAPE_DELAY_MS = 40;
    shape_timer_ = new QTimer(this);
    shape_timer_->setSingleShot(true);
    shape_timer_->setInterval(SHAPE_DELAY_MS);
    connect(shape_timer_, &QTimer::timeout, this, [this] { update_shape(); });
    connect(
        &CompositorWatch::instance(), &CompositorWatch::changed, this, [this] { update_shape(); },
        Qt::QueuedConnection);
  }
  setAcceptDrops(d.drag_drop_enabled);
  if (d.resizable) {
    resize(logical_size(d.width, d.height));
  } else {
    setFixedSize(logical_size(d.width, d.height));
  }

  page_ = new OwnPage(d.label, setup.profile, this);
  // See-through until the window is first shown, the opaque windows' too: an opaque page
  // background other than the base colour of the page's dark colour scheme keeps the web
  // engine's compositor making frames at 60 Hz for as long as the window has never been shown,
  // and the app starts with its windows hidden. An opaque window must not keep it once shown,
  // though: its page then never reaches the screen (the window stays an empty grey), so the
  // engine's own opaque background comes back just before the first show.
  page_->setBackgroundColor(Qt::transparent);
  page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
  page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard,
                                  setup.clipboard_write);

  bridge_ = new PageBridge(std::move(setup.dispatch), setup.executor, this);
  channel_ = new QWebChannel(this);
  channel_->registerObject(QStringLiteral("quillet"), bridge_);
  page_->setWebChannel(channel_);

  QWebEngineScript script;
  script.setName(QStringLiteral("quillet-bridge"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(setup.bridge_script);
  page_->scripts().insert(script);

  connect(page_, &QWebEnginePage::loadStarted, this, [this] { bridge_->reset(); });
  connect(page_, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
            on_render_process_ended(status, code);
          });
  setPage(page_);

  // The native window exists from the start, hidden, so that the window manager and the tools
  // that ask the X server see every window the app has.
  winId();
  page_->load(page_url(d.url));
}

bool WebWindow::shows_own_page() const {
  return is_own_page(page_->url());
}

bool WebWindow::exact_positions() const {
  return running_on_x11() && !definition_.decorations;
}

std::optional<PhysicalPoint> WebWindow::pending_move() {
  // A window manager that places the window elsewhere than asked gets the last word after this.
  constexpr qint64 SETTLE_MS = 2000;
  if (requested_position_ && since_request_.elapsed() > SETTLE_MS) {
    requested_position_.reset();
  }
  return requested_position_;
}

PhysicalPoint WebWindow::inner_position() {
  if (!isVisible() && exact_position_) {
    return *exact_position_;
  }
  if (const auto p = x11_inner_position(windowHandle())) {
    if (const auto pending = pending_move(); pending && *pending != *p) {
      return *pending;
    }
    requested_position_.reset();
    return *p;
  }
  return to_physical(QPointF(mapToGlobal(QPoint(0, 0))), screen());
}

PhysicalPoint WebWindow::outer_position() {
  if (!definition_.decorations) {
    return inner_position();
  }
  return to_physical(QPointF(frameGeometry().topLeft()), screen());
}

void WebWindow::move_to(PhysicalPoint position) {
  QScreen* target = screen_at_physical(position);
  const QPointF logical = to_logical(position, target);
  move(QPoint(static_cast<int>(std::lround(logical.x())),
              static_cast<int>(std::lround(logical.y()))));
  if (!exact_positions()) {
    return;
  }
  if (isVisible()) {
    x11_move(windowHandle(), position);
    exact_position_.reset();
    requested_position_ = position;
    since_request_.start();
  } else {
    exact_position_ = position;
  }
}

void WebWindow::resize_to(double logical_width, double logical_height) {
  std::optional<PhysicalPoint> before;
  if (exact_positions() && isVisible()) {
    before = inner_position();
  }
  const QSize size = logical_size(logical_width, logical_height);
  if (definition_.resizable) {
    resize(size);
  } else {
    setFixedSize(size);
  }
  // Qt sends its own position along with the size, rounded through logical pixels; put the
  // window back where it was to the pixel.
  if (before) {
    x11_move(windowHandle(), *before);
  }
}

double WebWindow::scale_factor() const {
  if (const QWindow* w = windowHandle()) {
    return w->devicePixelRatio();
  }
  return screen() != nullptr ? screen()->devicePixelRatio() : 1.0;
}

void WebWindow::set_click_through(bool on) {
  click_through_ = on;
  Qt::WindowFlags f = windowFlags();
  f.setFlag(Qt::WindowTransparentForInput, on);
  // Changed on the native window directly: QWidget::setWindowFlags would re-create the window
  // and hide it. Qt gives the window an empty input shape for this flag, and the whole window
  // back without it: a shaped window's input region is cut again.
  overrideWindowFlags(f);
  if (QWindow* w = windowHandle()) {
    w->setFlags(f);
  }
  if (shaped_) {
    shape_.clear();
    update_shape();
  }
}

bool WebWindow::follows_drawing() const {
  // XWayland's windows are always composited by the Wayland compositor.
  return definition_.transparent && running_on_x11() && !running_on_xwayland();
}

void WebWindow::schedule_shape() {
  if (shape_timer_ != nullptr && !grabbing_ && !shape_timer_->isActive()) {
    shape_timer_->start();
  }
}

void WebWindow::update_shape() {
  if (!follows_drawing() || !isVisible()) {
    return;
  }
  QWindow* w = windowHandle();
  if (x11_compositing()) {
    if (shaped_) {
      x11_clear_shape(w, !click_through_);
      shaped_ = false;
      shape_.clear();
    }
    return;
  }
  // The page's own picture, its see-through pixels included, at the window's physical size.
  grabbing_ = true;
  const QImage picture = grab().toImage();
  grabbing_ = false;
  const auto rectangles = drawn_rectangles(picture);
  QByteArray sent(reinterpret_cast<const char*>(rectangles.data()),
                  static_cast<qsizetype>(rectangles.size() * sizeof(rectangles[0])));
  if (shaped_ && sent == shape_) {
    return;
  }
  x11_set_shape(w, rectangles, convex_rows(rectangles), !click_through_);
  shape_ = std::move(sent);
  shaped_ = true;
}

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  // A size the user chose while shown is the one to keep from now on.
  if (!fitting_ && isVisible()) {
    unshrunk_.reset();
  }
  schedule_shape();
}

bool WebWindow::event(QEvent* event) {
  // The page is drawn by a child widget of the view, made (and made again after a crash) by
  // the web engine: its paints tell when the page drew something new.
  if (event->type() == QEvent::ChildAdded) {
    QObject* child = static_cast<QChildEvent*>(event)->child();
    child->installEventFilter(this);
    if (child->isWidgetType() && !definition_.focusable) {
      static_cast<QWidget*>(child)->setAttribute(Qt::WA_AlwaysShowToolTips, true);
    }
  }
  return QWebEngineView::event(event);
}

bool WebWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint || event->type() == QEvent::UpdateRequest) {
    schedule_shape();
  }
  return QWebEngineView::eventFilter(watched, event);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  // Qt never destroys the window here: either it stays alive with its page, or the app forgets
  // it once the handler has let the close pass.
  event->ignore();
  if (!event_handler_) {
    hide();
    return;
  }
  // A copy: the handler may replace itself.
  const auto handler = event_handler_;
  WindowEvent e(WindowEventKind::close_requested);
  handler(e);
  if (!e.close_prevented()) {
    emit close_allowed(QString::fromStdString(label()));
  }
}

QRect WebWindow::work_area() {
  QScreen* s = screen();
  const QRect frame = frameGeometry();
  // The work area of the monitor the window is on, in Qt's logical pixels.
  const PhysicalPoint corner = to_physical(QPointF(frame.topLeft()), s);
  const double f = s->devicePixelRatio();
  const PhysicalRect physical =
      monitor_of({corner.x, corner.y, static_cast<std::int32_t>(std::lround(frame.width() * f)),
                  static_cast<std::int32_t>(std::lround(frame.height() * f))},
                 s)
          .work_area;
  const QPointF origin = to_logical({physical.x, physical.y}, s);
  return {origin.toPoint(),
          QSize(static_cast<int>(physical.width / f), static_cast<int>(physical.height / f))};
}

void WebWindow::fit_into_work_area() {
  if (screen() == nullptr) {
    return;
  }
  // The window manager's frame is known once the window has been mapped; before, a title bar's
  // worth is kept free.
  constexpr int TITLE_BAR_ALLOWANCE = 40;
  const QRect frame = frameGeometry();
  const int extra_w = std::max(0, frame.width() - width());
  const int extra_h = frame.height() > height() ? frame.height() - height() : TITLE_BAR_ALLOWANCE;
  const QRect area = work_area();
  // The size the window would have with room enough: the one it had before it was last shrunk
  // here, so that a larger screen gives it back.
  const QSize wanted = unshrunk_.value_or(size());
  const QSize fitted(std::min(wanted.width(), area.width() - extra_w),
                     std::min(wanted.height(), area.height() - extra_h));
  if (fitted.width() <= 0 || fitted.height() <= 0) {
    return;
  }
  if (fitted != wanted) {
    unshrunk_ = wanted;
  } else {
    unshrunk_.reset();
  }
  if (fitted != size()) {
    fitting_ = true;
    if (definition_.resizable) {
      resize(fitted);
    } else {
      setFixedSize(fitted);
    }
    fitting_ = false;
  }
}

void WebWindow::showEvent(QShowEvent* event) {
  if (!event->spontaneous()) {
    if (!definition_.transparent && page_->backgroundColor() == QColor(Qt::transparent)) {
      page_->setBackgroundColor(Qt::white);
    }
    // A window taller than the screen (the settings window at a large scale on a small screen)
    // would hide its bottom, and the Save bar with it, past the screen's edge.
    if (definition_.decorations) {
      fit_into_work_area();
    }
  }
  QWebEngineView::showEvent(event);
  schedule_shape();
  if (event->spontaneous()) {
    return;
  }
  set_window_manager_hints_before_map(
      windowHandle(),
      {definition_.skip_taskbar, definition_.visible_on_all_workspaces, !definition_.focusable,
       windowFlags().testFlag(Qt::X11BypassWindowManagerHint)});
  if (exact_position_) {
    // After the map request that Qt is about to send on the same connection.
    QTimer::singleShot(0, this, [this] {
      if (exact_position_ && isVisible()) {
        x11_move(windowHandle(), *exact_position_);
        exact_position_.reset();
      }
    });
  }
}

void WebWindow::hideEvent(QHideEvent* event) {
  if (!event->spontaneous() && exact_positions() && !exact_position_) {
    exact_position_ = x11_inner_position(windowHandle());
  }
  QWebEngineView::hideEvent(event);
}

void WebWindow::on_render_process_ended(QWebEnginePage::RenderProcessTerminationStatus status,
                                        int code) {
  if (status == QWebEnginePage::NormalTerminationStatus) {
    return;
  }
  // One crash gets the page back by a reload; a second within a minute means the page cannot be
  // shown, and the window is given up until it is rebuilt.
  const bool again = since_last_crash_.isValid() && since_last_crash_.elapsed() < 60000;
  log_line("the page of window '" + label() + "' ended (status " +
           std::to_string(static_cast<int>(status)) + ", code " + std::to_string(code) + ")" +
           (again ? " again — the window is gone until it is rebuilt" : " — reloading it"));
  since_last_crash_.start();
  if (again) {
    emit page_lost(QString::fromStdString(label()));
    return;
  }
  page_->load(page_url(definition_.url));
}

}  // namespace quillet::platform::qt
