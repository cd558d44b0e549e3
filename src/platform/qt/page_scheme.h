#pragma once
// The pages' own origin, "quillet://localhost/", answered from the embedded asset table. The
// scheme must be made known to the web engine before the QApplication exists.

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include <string>

#include "platform/qt/asset_table.h"

namespace quillet::platform::qt {

inline constexpr char PAGE_SCHEME[] = "quillet";
inline constexpr char PAGE_HOST[] = "localhost";

// Idempotent; must run before the QApplication is constructed.
void register_page_scheme();

// The address of a page name ("widget.html") on the app's own origin.
QUrl page_url(const std::string& page);
// True for addresses on the app's own origin: only these pages are the app's.
bool is_own_page(const QUrl& url);

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  PageSchemeHandler(AssetTable table, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  AssetTable table_;
};

}  // namespace quillet::platform::qt
