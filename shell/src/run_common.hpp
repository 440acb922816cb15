#pragma once
// The steps every transport takes around its own event loop.

#include <memory>
#include <optional>

#include "core.hpp"
#include "shell/single_instance.hpp"

namespace corbelwick::shell::detail {

// Null with `handed_over` set when another instance runs and took our arguments.
struct InstanceClaim {
  bool handed_over = false;
  std::unique_ptr<InstanceServer> server;
};
std::expected<InstanceClaim, RunError> claim_instance(const AppContext& ctx, const Builder& builder,
                                                      const std::vector<std::string>& args);

// Hands later starts to the application's handler, on the window's thread.
void serve_second_instances(InstanceClaim& claim, const std::shared_ptr<AppInner>& inner);

// Runs the setup step on the calling (window) thread.
std::expected<void, RunError> run_setup(const std::shared_ptr<AppInner>& inner);

// The script put into every page before its own: the transport's part, then the API object.
std::string injected_script(std::string_view transport_script);
extern const std::string_view api_js;
extern const std::string_view transport_webkit_js;
extern const std::string_view transport_loopback_js;

}  // namespace corbelwick::shell::detail
