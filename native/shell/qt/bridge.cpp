#include "shell/qt/bridge.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStringList>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "shell/qt/assets_scheme.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/qt_app.hpp"

namespace vocalith::shell::qt {
namespace {

using Json = nlohmann::ordered_json;

// The members of a message that belong to the bridge, not to the command's arguments.
constexpr const char* kOwnFields[] = {"cmd", "callback", "error", "__module", "__invokeKey"};

QString text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// Far beyond anything the page sends; deeper values are never built, so nothing copies or frees
// them by recursion.
constexpr int kMaxDepth = 512;

// Lone surrogates, raw or written as \u escapes, become U+FFFD: the JSON reader refuses them,
// and the call's ids must still be read to answer it. True when there was one.
bool mend_lone_surrogates(QString& text) {
  const qsizetype n = text.size();
  // The code unit of a "\uXXXX" escape at `at`, or -1.
  const auto escaped = [&](qsizetype at) {
    if (at + 6 > n || text[at] != QLatin1Char('\\') || text[at + 1] != QLatin1Char('u')) return -1;
    int unit = 0;
    for (qsizetype k = at + 2; k < at + 6; ++k) {
      const char16_t c = text[k].unicode(), lower = c | 0x20;
      if (c >= '0' && c <= '9') unit = unit * 16 + (c - '0');
      else if (lower >= 'a' && lower <= 'f') unit = unit * 16 + (lower - 'a' + 10);
      else return -1;
    }
    return unit;
  };
  bool found = false;
  for (qsizetype i = 0; i < n;) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
      i += 2;
    } else if (c.isSurrogate()) {
      text[i++] = QChar(QChar::ReplacementCharacter);
      found = true;
    } else if (const int unit = escaped(i); unit >= 0) {
      const int next = QChar::isHighSurrogate(char32_t(unit)) ? escaped(i + 6) : -1;
      if (next >= 0 && QChar::isLowSurrogate(char32_t(next))) {
        i += 12;
        continue;
      }
      if (QChar::isSurrogate(char32_t(unit))) {
        text.replace(i + 2, 4, QStringLiteral("fffd"));
        found = true;
      }
      i += 6;
    } else {
      // A backslash starts a two-character escape at least: "\\u" is no \u escape.
      i += c == QLatin1Char('\\') ? 2 : 1;
    }
  }
  return found;
}

// A requested window size in whole pixels, within [lowest, highest].
int clamp_size(double requested, int lowest, int highest) {
  return int(std::clamp(requested + 0.5, double(lowest), double(std::max(lowest, highest))));
}

std::string not_text(std::string_view field, const Json& found) {
  return fmt::format("invalid message: field `{}`: {}", field, json_text::invalid_type(found, "a string"));
}

// "Audio (*.wav *.mp3)" for {name: "Audio", extensions: ["wav", "mp3"]}.
QStringList name_filters(const Json& options) {
  QStringList filters;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return filters;
  for (const Json& filter : *it) {
    if (!filter.is_object()) continue;
    QStringList patterns;
    if (auto ext = filter.find("extensions"); ext != filter.end() && ext->is_array())
      for (const Json& e : *ext)
        if (e.is_string()) patterns << QStringLiteral("*.") + QString::fromStdString(e.get<std::string>());
    if (patterns.isEmpty()) continue;
    filters << QStringLiteral("%1 (%2)").arg(text_member(filter, "name"), patterns.join(QLatin1Char(' ')));
  }
  return filters;
}

}  // namespace

Bridge::Bridge(std::string invoke_key, InvokeHandler handler, std::shared_ptr<QtApp> app,
               std::shared_ptr<QtWindow> window, MainWindow* widget)
    : QObject(widget),
      invoke_key_(std::move(invoke_key)),
      handler_(std::move(handler)),
      app_(std::move(app)),
      window_(window),
      widget_(widget) {
  // A burst of commands (thousands of files added, a long task list sent) leaves the allocator
  // holding the memory its copies took, though it is free again; give it back once quiet.
  trim_.setSingleShot(true);
  trim_.setInterval(1000);
  connect(&trim_, &QTimer::timeout, this, [] { malloc_trim(0); });
}

void Bridge::deliver(const std::string& text) { Q_EMIT message(QString::fromStdString(text)); }

void Bridge::post(const QString& text) {
  // Only the program's own page speaks to the native side.
  if (!is_own_origin(widget_->page()->url())) return;
  std::optional<Reply> reply;
  try {
    QString mended = text;
    const bool lone_surrogate = mend_lone_surrogates(mended);
    const QByteArray utf8 = mended.toUtf8();
    bool too_deep = false;
    const Json::parser_callback_t within_depth = [&too_deep](int depth, Json::parse_event_t event, Json&) {
      if (depth < kMaxDepth) return true;
      if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) return true;
      too_deep = true;
      return false;  // not built: the reader goes on over its text without keeping anything of it
    };
    Json msg = Json::parse(utf8.constData(), utf8.constData() + utf8.size(), within_depth, false);
    if (!msg.is_object()) return;
    // A message without the run's key never gets further, and gets no answer.
    auto key = msg.find("__invokeKey");
    if (key == msg.end() || !key->is_string() || key->get<std::string>() != invoke_key_) return;
    // From here on the page waits for an answer: a malformed request gets one that says why.
    reply = Reply{msg.value("callback", Json()), msg.value("error", Json())};
    if (too_deep)
      return answer(*reply, tl::unexpected(fmt::format("invalid message: nested more than {} levels deep", kMaxDepth)));
    if (lone_surrogate) return answer(*reply, tl::unexpected(std::string("invalid message: lone surrogate in a string")));
    auto cmd = msg.find("cmd");
    if (cmd == msg.end()) return answer(*reply, tl::unexpected(std::string("invalid message: missing field `cmd`")));
    if (!cmd->is_string()) return answer(*reply, tl::unexpected(not_text("cmd", *cmd)));
    const std::string name = cmd->get<std::string>();
    auto module = msg.find("__module");
    const bool own = module != msg.end() && !module->is_null();
    if (own && !module->is_string()) return answer(*reply, tl::unexpected(not_text("__module", *module)));
    const std::string module_name = own ? module->get<std::string>() : std::string();

    Json args = Json::object();
    for (auto it = msg.begin(); it != msg.end(); ++it) {
      bool field = false;
      for (const char* f : kOwnFields) field = field || it.key() == f;
      if (!field) args[it.key()] = std::move(it.value());
    }

    if (own) {
      shell_request(module_name, name, args, *reply);
      return;
    }
    auto window = window_.lock();
    if (!window) return answer(*reply, tl::unexpected(std::string("window closed")));
    if (!handler_) return answer(*reply, tl::unexpected(std::string("no command handler")));
    answer(*reply, handler_(InvokeRequest{name, std::move(args), window, app_}));
  } catch (const std::exception& e) {
    // Nothing may escape into Qt's event loop; the page's call is still answered.
    if (reply) answer(*reply, tl::unexpected(std::string(e.what())));
  }
}

void Bridge::answer(const Reply& reply, const InvokeAnswer& result) {
  Json out = Json::object();
  if (result) {
    out["answer"] = reply.callback;
    out["other"] = reply.error;
    out["payload"] = *result;
  } else {
    out["answer"] = reply.error;
    out["other"] = reply.callback;
    out["payload"] = result.error();
  }
  deliver(json_text::dump(out));
  trim_.start();
}

void Bridge::shell_request(const std::string& module, const std::string& cmd, const Json& args, const Reply& reply) {
  if (module == "dialog" && cmd == "open") return open_dialog(args, reply);
  if (module == "dialog" && cmd == "ask") return ask_dialog(args, reply);
  if (module == "window" && cmd == "setSize") {
    auto w = args.find("width"), h = args.find("height");
    if (w == args.end() || h == args.end() || !w->is_number() || !h->is_number())
      return answer(reply, tl::unexpected(std::string("setSize needs a width and a height")));
    // Never below the window's minimum, never past its screen: a backing store for a huge window
    // can't be had, and a double that big has no int.
    const QSize screen = widget_->screen() ? widget_->screen()->virtualSize() : widget_->minimumSize();
    const QSize highest = screen.boundedTo(widget_->maximumSize());
    widget_->resize(clamp_size(w->get<double>(), widget_->minimumWidth(), highest.width()),
                    clamp_size(h->get<double>(), widget_->minimumHeight(), highest.height()));
    return answer(reply, Json());
  }
  if (module == "window" && cmd == "close") {
    answer(reply, Json());
    if (auto window = window_.lock()) (void)window->close();
    return;
  }
  answer(reply, tl::unexpected(fmt::format("unknown request {} of {}", cmd, module)));
}

void Bridge::open_dialog(const Json& args, const Reply& reply) {
  auto options_it = args.find("options");
  const Json options = options_it != args.end() && options_it->is_object() ? *options_it : Json::object();
  auto multiple_it = options.find("multiple");
  const bool multiple = multiple_it != options.end() && multiple_it->is_boolean() && multiple_it->get<bool>();

  // Qt's own dialog, the same on every desktop (and one that tests can type into).
  auto* dialog = new QFileDialog(widget_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  if (const QStringList filters = name_filters(options); !filters.isEmpty()) dialog->setNameFilters(filters);
  connect(dialog, &QFileDialog::finished, this, [this, dialog, reply, multiple](int result) {
    if (result != QDialog::Accepted) return answer(reply, Json());
    const QStringList files = dialog->selectedFiles();
    if (files.isEmpty()) return answer(reply, Json());
    if (!multiple) return answer(reply, Json(files.front().toStdString()));
    Json paths = Json::array();
    for (const QString& f : files) paths.push_back(f.toStdString());
    answer(reply, paths);
  });
  dialog->open();
}

void Bridge::ask_dialog(const Json& args, const Reply& reply) {
  auto* box = new QMessageBox(widget_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(text_member(args, "title"));
  box->setText(text_member(args, "message"));
  QPushButton* yes = box->addButton(QStringLiteral("Yes"), QMessageBox::YesRole);
  QPushButton* no = box->addButton(QStringLiteral("No"), QMessageBox::NoRole);
  box->setDefaultButton(yes);
  box->setEscapeButton(no);
  connect(box, &QMessageBox::finished, this,
          [this, box, yes, reply](int) { answer(reply, Json(box->clickedButton() == yes)); });
  box->open();
}

}  // namespace vocalith::shell::qt
