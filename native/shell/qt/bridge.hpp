#pragma once
// The IPC bridge of one window: the page posts message texts, the native side answers each
// request once and passes events on. Exposed to the page through QWebChannel. UI thread.
//
// Page -> native: the message object as JSON text (see web/src/shell/index.js).
// Native -> page, through the `message` signal, as JSON text:
//   {"answer": ID, "other": ID2, "payload": VALUE}   call callback ID with VALUE, drop ID2
//   {"event": RECORD}                                an event record for the page's listeners
#include <memory>
#include <string>

#include <QObject>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace vocalith::shell::qt {

class MainWindow;
class QtApp;
class QtWindow;

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(std::string invoke_key, InvokeHandler handler, std::shared_ptr<QtApp> app,
         std::shared_ptr<QtWindow> window, MainWindow* widget);

  // One message text to the page.
  void deliver(const std::string& text);

 public Q_SLOTS:
  void post(const QString& message);
  // The shell's script calls it once the page's side of the channel is up.
  void connected();

 Q_SIGNALS:
  void message(const QString& text);
  // The page of the program's own origin can now receive messages.
  void page_connected();

 private:
  using Json = nlohmann::ordered_json;
  struct Reply {
    Json callback, error;
  };
  void answer(const Reply& reply, const InvokeAnswer& result);
  void shell_request(const std::string& module, const std::string& cmd, const Json& args, const Reply& reply);
  void open_dialog(const Json& args, const Reply& reply);
  void ask_dialog(const Json& args, const Reply& reply);

  const std::string invoke_key_;
  const InvokeHandler handler_;
  const std::shared_ptr<QtApp> app_;
  const std::weak_ptr<QtWindow> window_;
  MainWindow* const widget_;  // the parent of this bridge's widgets; outlives it
  QTimer trim_;               // hands freed memory back once the page has gone quiet
};

}  // namespace vocalith::shell::qt
