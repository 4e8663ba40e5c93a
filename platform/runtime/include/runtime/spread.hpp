// Short work shared out over a few helper threads for one call: `work` runs
// on this thread and on up to threads - 1 helpers, and the call returns when
// all are done. `work` takes its own items (an atomic counter, say) until
// none are left. Helpers that cannot be started leave more to this thread.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnelo::platform::runtime {

template <class Work>
void run_spread(std::size_t threads, Work& work) {
  std::vector<std::thread> helpers;
  if (threads > 1) helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&work] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& h : helpers) h.join();
}

}  // namespace tarnelo::platform::runtime
