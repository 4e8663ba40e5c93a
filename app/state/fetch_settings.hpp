// The fixed values of a capture's fetches, held in the state's seams so a
// test may shorten the time-outs and point the endpoints at a loopback
// server. Alone in a header of its own: the fetches' own library sees only it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

struct sockaddr;

namespace tarnelo::app {

// Where a captured video's details are asked for (capture/source_rules.hpp).
struct OembedEndpoints {
  std::string youtube = "https://www.youtube.com/oembed?format=json";
  std::string vimeo = "https://vimeo.com/api/oembed.json?";
};

// The fixed values of a capture's fetches (capture/source_fetch.hpp).
struct FetchSettings {
  std::chrono::milliseconds page_timeout{15'000};
  std::chrono::milliseconds pdf_timeout{120'000};
  std::chrono::milliseconds oembed_timeout{15'000};
  OembedEndpoints oembed;
  // Whether an address the fetch dials counts as public; empty: the
  // assistant web_fetch's rule.
  std::function<bool(const struct sockaddr*, std::size_t)> is_public;
};

}  // namespace tarnelo::app
