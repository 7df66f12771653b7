#include "shell/qt/assets_scheme.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace vocalith::shell::qt {

void register_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: the page is a secure context. CORS: module scripts (loaded in CORS mode) and
  // requests of the page to its own origin are allowed.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_own_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost) && url.port() == -1;
}

QUrl page_url(std::string_view page) {
  QUrl url;
  url.setScheme(QLatin1String(kScheme));
  url.setHost(QLatin1String(kHost));
  url.setPath(QLatin1Char('/') + QString::fromUtf8(page.data(), qsizetype(page.size())));
  return url;
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_own_origin(url)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The table's rules decode the escapes themselves, so they get the path as it was sent.
  const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  const assets::Asset* asset = assets::resolve(table_, std::string_view(path.constData(), std::size_t(path.size())));
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto bytes = assets::decompress(*asset);
  if (!bytes) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The job owns the buffer: it must outlive the reply, and goes with the job.
  auto* buffer = new QBuffer(job);
  buffer->setData(bytes->data(), qsizetype(bytes->size()));
  buffer->open(QIODevice::ReadOnly);
  const std::string_view type = assets::content_type(asset->path);
  job->reply(QByteArray(type.data(), qsizetype(type.size())), buffer);
}

}  // namespace vocalith::shell::qt
