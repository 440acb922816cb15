/*
 * Lets a command body fetch the shared state and answer its call; a null state means the call has
 * already been rejected, so the body must return without answering again.
 */
#include "main/command_support.hpp"

#include "main/app_state.hpp"

namespace corbelwick::launcher {

std::shared_ptr<AppState> state_for(const shell::App& app, const shell::Invocation& call) {
  auto state = app.state<AppState>();
  if (!state) call.responder.reject("the launcher is still starting");
  return state;
}

void answer(const shell::Invocation& call, std::expected<nlohmann::ordered_json, std::string> result) {
  if (result) {
    call.responder.resolve(std::move(*result));
  } else {
    call.responder.reject(std::move(result.error()));
  }
}

}  // namespace corbelwick::launcher
