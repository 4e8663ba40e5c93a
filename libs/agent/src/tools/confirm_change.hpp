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
  if (!context.confirmer->confirm(request))
    return tl::unexpected(
        ToolError::failed("the user denied " + question + "; do not retry it, ask what they want instead"));
  return {};
}

}  // namespace tarnelo::agent
