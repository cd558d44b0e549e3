#pragma once
// A page window: a web view as a top-level window, built from its definition, showing one page
// of the app's own origin, with the page bridge attached. A close request goes to the window's
// event handler; without one, closing only hides the window.

#include <QByteArray>
#include <QElapsedTimer>
#include <QIcon>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app_bridge.h"
#include "platform/qt/app_context.h"
#include "platform/qt/page_bridge.h"

class QTimer;
class QWebChannel;
class QWebEngineProfile;

namespace quillet::platform::qt {

// The pages' web page: it stays on the app's own origin, opens no windows of its own and writes
// the page's script errors to standard error.
class OwnPage : public QWebEnginePage {
  Q_OBJECT

 public:
  OwnPage(std::string label, QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  std::string label_;
};

class WebWindow : public QWebEngineView {
  Q_OBJECT

 public:
  struct Setup {
    WindowDefinition definition;
    QWebEngineProfile* profile = nullptr;
    std::shared_ptr<GuiExecutor> executor;
    PageBridge::Dispatch dispatch;
    QString bridge_script;  // the page side of the bridge, run before the page's own scripts
    QIcon icon;
    bool clipboard_write = false;  // the page's script may write the clipboard
  };

  explicit WebWindow(Setup setup);

  const WindowDefinition& definition() const { return definition_; }
  const std::string& label() const { return definition_.label; }
  PageBridge& bridge() { return *bridge_; }
  // The document shown is one of the app's own pages.
  bool shows_own_page() const;

  // Physical screen positions of the content area's and of the frame's top-left corner.
  PhysicalPoint inner_position();
  PhysicalPoint outer_position();
  // Moves the window's top-left corner (the frame's, where there is one) to a physical position.
  void move_to(PhysicalPoint position);
  // Sets the content area's size in logical pixels.
  void resize_to(double logical_width, double logical_height);
  double scale_factor() const;
  void set_click_through(bool on);
  bool click_through() const { return click_through_; }
  void set_event_handler(std::function<void(WindowEvent&)> handler) {
    event_handler_ = std::move(handler);
  }

 signals:
  // The page's render process ended abnormally twice in a short time: the window holds no page.
  void page_lost(const QString& label);
  // The event handler let a close request pass: the window is to be closed for good.
  void close_allowed(const QString& label);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The work area of the monitor the window is on, in logical pixels.
  QRect work_area();
  // Keeps a window inside that work area, frame included: shrunk where it would reach past it,
  // grown back to its own size where there is room again.
  void fit_into_work_area();
  void on_render_process_ended(QWebEnginePage::RenderProcessTerminationStatus status, int code);
  bool exact_positions() const;
  std::optional<PhysicalPoint> pending_move();
  // A see-through window on a screen nobody composites is cut to what its page draws; these
  // follow every frame the page draws (a little later, at most so often) and the compositor.
  bool follows_drawing() const;
  void schedule_shape();
  void update_shape();

  WindowDefinition definition_;
  PageBridge* bridge_ = nullptr;
  QWebChannel* channel_ = nullptr;
  OwnPage* page_ = nullptr;
  // Where the window goes when it is next shown: Qt keeps positions in logical pixels, which
  // cannot hold every physical position at a fractional scale.
  std::optional<PhysicalPoint> exact_position_;
  // The last move of the shown window, until the window manager has carried it out: a read
  // right after a move answers where the window is going, not where it still is.
  std::optional<PhysicalPoint> requested_position_;
  QElapsedTimer since_request_;
  bool click_through_ = false;
  std::optional<QSize> unshrunk_;  // the size before fit_into_work_area last shrank the window
  bool fitting_ = false;
  QTimer* shape_timer_ = nullptr;
  bool grabbing_ = false;
  bool shaped_ = false;
  QByteArray shape_;  // the rectangles last sent, to send only a change
  QElapsedTimer since_last_crash_;
  std::function<void(WindowEvent&)> event_handler_;
};

}  // namespace quillet::platform::qt
