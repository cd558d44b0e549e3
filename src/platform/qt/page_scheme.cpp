/*
 * Sets up the pages' URL scheme, builds and recognises its addresses, and answers requests on it
 * from the asset table. A request passes the host check, the table lookup and decompression in
 * that order; a failure at any of them fails the job and returns. Otherwise the bytes go out with
 * the content type found in the lookup.
 */
#include "platform/qt/page_scheme.h"
#include "platform/log.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <cstdio>

namespace quillet::platform::qt {

void register_page_scheme() {
  // The initialiser of a function's static runs once, even when first calls coincide, so later
  // calls register nothing.
  static const bool registered = [] {
    QWebEngineUrlScheme scheme(PAGE_SCHEME);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: the pages get a secure context (the clipboard and other guarded web features);
    // CORS-enabled: module scripts, which are fetched in CORS mode, may come from it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    return true;
  }();
  (void)registered;
}

QUrl page_url(const std::string& page) {
  QUrl url;
  url.setScheme(PAGE_SCHEME);
  url.setHost(PAGE_HOST);
  url.setPath("/" + QString::fromStdString(page));
  return url;
}

bool is_own_page(const QUrl& url) {
  return url.scheme() == QLatin1String(PAGE_SCHEME) && url.host() == QLatin1String(PAGE_HOST);
}

PageSchemeHandler::PageSchemeHandler(AssetTable table, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), table_(table) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(PAGE_HOST)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const auto found = resolve_asset(table_, url.path().toStdString());
  if (!found) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto bytes = decompress_asset(*found->entry);
  if (!bytes) {
    log_line(bytes.error());
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The engine reads the body after this function has returned, so the buffer cannot be a local;
  // as a child of the job it is deleted with it.
  auto* body = new QBuffer(job);
  body->setData(bytes->data(), static_cast<qsizetype>(bytes->size()));
  body->open(QIODevice::ReadOnly);
  job->reply(
      QByteArray(found->content_type.data(), static_cast<qsizetype>(found->content_type.size())),
      body);
}

}  // namespace quillet::platform::qt
