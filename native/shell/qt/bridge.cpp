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

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "shell/qt/assets_scheme.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/qt_app.hpp"

namespace vocalith::shell::qt {
namespace {

using Json = nlohmann::ordered_json;

// The members of a message that belong to the bridge, not to the command's arguments.
constexpr std::string_view kOwnFields[] = {"cmd", "callback", "error", "__module", "__invokeKey"};

QString text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// Far beyond anything the page sends; deeper values are never built, so nothing copies or frees
// them by recursion.
constexpr std::size_t kMaxDepth = 512;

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

void Bridge::connected() {
  if (is_own_origin(widget_->page()->url())) Q_EMIT page_connected();
}

void Bridge::post(const QString& text) {
  // Only the program's own page speaks to the native side.
  if (!is_own_origin(widget_->page()->url())) return;
  std::optional<Reply> reply;
  try {
    const QStringView view(text);
    json_text::ReadMessage read = json_text::read_message({view.utf16(), std::size_t(view.size())}, kMaxDepth);
    Json& msg = read.value;
    if (!msg.is_object()) return;
    // A message without the run's key never gets further, and gets no answer.
    auto key = msg.find("__invokeKey");
    if (key == msg.end() || !key->is_string() || key->get<std::string>() != invoke_key_) return;
    // From here on the page waits for an answer: a malformed request gets one that says why.
    reply = Reply{msg.value("callback", Json()), msg.value("error", Json())};
    if (read.too_deep)
      return answer(*reply, tl::unexpected(fmt::format("invalid message: nested more than {} levels deep", kMaxDepth)));
    if (read.lone_surrogate)
      return answer(*reply, tl::unexpected(std::string("invalid message: lone surrogate in a string")));
    if (read.number_out_of_range)
      return answer(*reply, tl::unexpected(std::string("invalid message: number out of range")));
    auto cmd = msg.find("cmd");
    if (cmd == msg.end()) return answer(*reply, tl::unexpected(std::string("invalid message: missing field `cmd`")));
    if (!cmd->is_string()) return answer(*reply, tl::unexpected(not_text("cmd", *cmd)));
    const std::string name = cmd->get<std::string>();
    auto module = msg.find("__module");
    const bool own = module != msg.end() && !module->is_null();
    if (own && !module->is_string()) return answer(*reply, tl::unexpected(not_text("__module", *module)));
    const std::string module_name = own ? module->get<std::string>() : std::string();

    // The message's keys are distinct already: no search for each one again.
    Json args = Json::object();
    auto& members = msg.get_ref<Json::object_t&>();
    args.get_ref<Json::object_t&>().reserve(members.size());
    for (auto& [member, value] : members)
      if (std::find(std::begin(kOwnFields), std::end(kOwnFields), member) == std::end(kOwnFields))
        json_text::append_new_member(args.get_ref<Json::object_t&>(), member, std::move(value));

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
