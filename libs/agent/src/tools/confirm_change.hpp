// Asking the user before a file is moved or deleted.
#pragma once

#include "agent/confirm.hpp"
#include "agent/tool.hpp"

namespace tarnelo::agent {

// `question`: "deleting {path}" or "moving {from} to {to}". Blocks until the
// user answers or the question times out.
inline tl::expected<void, ToolError> confirm_change(const ToolContext& context, const ConfirmRequest& request,
                                                    const std::string& question) {
  if (!context.confirmer)
    return tl::unexpected(ToolError::failed(
        question + " needs the user's confirmation and this client cannot ask; tell the user what you would change instead"));
  switch (context.confirmer->ask(request)) {
    case ConfirmAnswer::Allowed:
      return {};
    case ConfirmAnswer::Denied:
      return tl::unexpected(
          ToolError::failed("the user denied " + question + "; do not retry it, ask what they want instead"));
    case ConfirmAnswer::Unanswered:
      break;
  }
  // Nobody said no: the question went unanswered, and the model must not
  // tell the user they refused.
  return tl::unexpected(ToolError::failed("no answer in time to " + question +
                                          "; nothing was changed, tell the user what you would change instead"));
}

}  // namespace tarnelo::agent
