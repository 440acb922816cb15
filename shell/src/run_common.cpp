/*
 * Glue between the application's builder and the start of a program: it settles whether this
 * process is the first instance, passes on the messages of later ones, runs the optional setup
 * step and assembles the page script.
 */
#include "run_common.hpp"

#include <unistd.h>

#include <filesystem>

namespace corbelwick::shell::detail {

std::expected<InstanceClaim, RunError> claim_instance(const AppContext& ctx, const Builder& builder,
                                                      const std::vector<std::string>& args) {
  InstanceClaim claim;
  // Without a handler no instance lock is taken: the empty claim lets this start go on beside
  // others.
  if (!builder.on_second_instance) return claim;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  auto acquired = acquire_instance(ctx.identity.identifier, {args, ec ? std::string() : cwd.string()});
  if (!acquired) return std::unexpected(RunError{RunError::Stage::Build, acquired.error()});
  if (std::holds_alternative<HandedOver>(*acquired)) {
    claim.handed_over = true;
    return claim;
  }
  claim.server = std::move(std::get<std::unique_ptr<InstanceServer>>(*acquired));
  return claim;
}

void serve_second_instances(InstanceClaim& claim, const std::shared_ptr<AppInner>& inner) {
  if (!claim.server) return;
  // The server's thread and the queued call hold weak references, so neither keeps the application
  // alive; each locks again and drops the message if it has gone.
  std::weak_ptr<AppInner> weak = inner;
  claim.server->start([weak](InstanceMessage message) {
    const auto app = weak.lock();
    if (!app) return;
    app->channel->post([weak, message = std::move(message)]() mutable {
      if (const auto a = weak.lock()) {
        App handle(a);
        a->builder.on_second_instance(handle, std::move(message.args), std::move(message.cwd));
      }
    });
  });
}

std::expected<void, RunError> run_setup(const std::shared_ptr<AppInner>& inner) {
  if (!inner->builder.setup) return {};
  App app(inner);
  auto done = inner->builder.setup(app);
  if (!done) return std::unexpected(RunError{RunError::Stage::Setup, std::move(done.error())});
  return {};
}

std::string injected_script(std::string_view transport_script) {
  // The function wrapper keeps the parts' declarations out of the page's globals while letting
  // them share a scope. The newline after each part ends a trailing line comment.
  std::string script = "(function () {\n'use strict';\n";
  script += transport_script;
  script += "\n";
  script += api_js;
  script += "\n})();\n";
  return script;
}

}  // namespace corbelwick::shell::detail
