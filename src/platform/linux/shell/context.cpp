// The shell builder: collects the services, then turns the application
// record into the backend's configuration and runs the shell.
#include <memory>

#include "config/app_context.h"
#include "platform/linux/shell/shell_internal.h"

namespace kelvo::platform {
namespace linux_backend {
namespace {

// Only window entries whose create flag is set become a WindowDef; the rest produce no window. An
// empty identifier or product name keeps ShellConfig's own default, while the version is copied
// even when empty. The shared context is captured by the serve, allowed and refusal callbacks, so
// it stays alive as long as the returned config holds any of them.
ShellConfig shell_config_from(std::shared_ptr<const config::AppContext> ctx) {
  ShellConfig c;
  if (!ctx->config.identifier.empty()) c.app_id = ctx->config.identifier;
  if (!ctx->config.product_name.empty()) c.product_name = ctx->config.product_name;
  c.version = ctx->config.version;
  for (const auto& d : ctx->config.windows) {
    if (!d.create) continue;
    WindowDef w;
    w.label = d.label;
    w.page = d.url;
    w.title = d.title;
    w.width = d.width;
    w.height = d.height;
    w.center = d.center;
    w.visible = d.visible;
    w.decorated = d.decorations;
    w.transparent = d.transparent;
    w.shadow = d.shadow;
    w.always_on_top = d.always_on_top;
    w.skip_taskbar = d.skip_taskbar;
    w.resizable = d.resizable;
    w.minimizable = d.minimizable;
    w.maximizable = d.maximizable;
    w.closable = d.closable;
    // A window takes focus only when the record both asks for focus and allows it.
    w.focus = d.focus && d.focusable;
    c.windows.push_back(std::move(w));
  }
  if (ctx->default_window_icon) {
    const auto& icon = *ctx->default_window_icon;
    // The pixels are copied into a vector the config owns, so the image does not depend on the
    // context's storage.
    c.default_icon = RgbaImage{icon.width, icon.height,
                               std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
  }
  // A path config::serve does not find gives nullopt; a found one has its body, MIME type and
  // content security policy moved into the ServedFile rather than copied.
  c.serve = [ctx](std::string_view path) -> std::optional<ServedFile> {
    auto served = config::serve(*ctx, path);
    if (!served) return std::nullopt;
    return ServedFile{std::move(served->body), std::move(served->mime_type),
                      std::move(served->content_security_policy)};
  };
  // Only local pages reach the check: the bridge refuses every other origin first.
  c.allowed = [ctx](std::string_view key, std::string_view label) {
    return ctx->allows(label, true, key);
  };
  c.refusal = [ctx](std::string_view key) {
    return config::refusal_text(ctx->permission_manifests, key);
  };
  return c;
}

class ShellBuilderGtk : public ShellBuilder {
 public:
  ShellBuilderGtk(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Each service call only records a request, in the order made; nothing starts until run hands
  // the whole list to run_shell.
  void single_instance(std::string app_id, SecondInstanceHandler on_second) override {
    ServiceRequest r(ServiceRequest::Guard);
    r.app_id = std::move(app_id);
    r.on_second = std::move(on_second);
    requests_.push_back(std::move(r));
  }
  void clipboard() override { requests_.emplace_back(ServiceRequest::ClipboardService); }
  void command_handler(CommandHandler handler) override {
    ServiceRequest r(ServiceRequest::Commands);
    r.commands = std::move(handler);
    requests_.push_back(std::move(r));
  }
  void global_hotkeys(HotkeyHandler handler) override {
    ServiceRequest r(ServiceRequest::Hotkeys);
    r.on_hotkey = std::move(handler);
    requests_.push_back(std::move(r));
  }
  void launch_at_login(std::vector<std::string> args) override {
    ServiceRequest r(ServiceRequest::LaunchAtLogin);
    r.args = std::move(args);
    requests_.push_back(std::move(r));
  }
  void setup(SetupStep step) override {
    ServiceRequest r(ServiceRequest::Setup);
    r.setup = std::move(step);
    requests_.push_back(std::move(r));
  }
  // A null context fails before any service starts. The unique_ptr becomes a shared_ptr so each
  // callback built by shell_config_from can hold it. The working-window source is copied in here,
  // so working_window must be called before run to have any effect.
  Result<int> run(std::unique_ptr<config::AppContext> context) override {
    if (!context) return Result<int>::fail("no application context");
    std::shared_ptr<const config::AppContext> shared(std::move(context));
    ShellConfig config = shell_config_from(shared);
    config.working_window = working_window_;
    return run_shell(argc_, argv_, requests_, std::move(config));
  }
  void working_window(std::function<WindowId()> source) override { working_window_ = std::move(source); }

 private:
  int argc_;
  char** argv_;
  ServiceRequests requests_;
  std::function<WindowId()> working_window_;
};
}  // namespace
}  // namespace linux_backend

// Hands out the GTK builder behind the ShellBuilder interface, constructed from the process's
// arguments.
std::unique_ptr<ShellBuilder> make_shell_builder(int argc, char** argv) {
  return std::make_unique<linux_backend::ShellBuilderGtk>(argc, argv);
}

}  // namespace kelvo::platform
