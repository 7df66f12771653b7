#pragma once
// The program's own origin, vocalith://localhost, answered from the embedded asset table.
#include <span>
#include <string_view>

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include "assets/assets.hpp"

namespace vocalith::shell::qt {

inline constexpr char kScheme[] = "vocalith";
inline constexpr char kHost[] = "localhost";

// Registers the scheme as a secure, CORS-enabled origin. Before QApplication exists.
void register_scheme();

// True for addresses of the program's own origin.
bool is_own_origin(const QUrl& url);

// The address of a page of the assets, e.g. "index.html".
QUrl page_url(std::string_view page);

// Serves every request of the origin from `table` (UI thread, as Qt calls it).
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(std::span<const assets::Asset> table, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), table_(table) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::span<const assets::Asset> table_;
};

}  // namespace vocalith::shell::qt
