// The client for a server's model proxy: POST
// {base}/api/v1/providers/{id}/chat with the account's bearer token. The body
// is the request itself in declared member order (model, system, messages,
// tools, jsonSchema?, maxTokens, temperature?), the messages in their one JSON
// form; each server-sent event carries one Event as {"type","data"}.
//
// Naming: "{id}@{host}", the id as given; the URL takes the id as one
// percent-encoded path segment, so an id such as "../x?" cannot reach another
// path of the server ("a/b" is sent as "a%2Fb").
//
// Reading is strict: a payload that is not an Event is read as the server's
// error record ({"error":{"code","message","details"}}), and one that is
// neither ends the answer with Protocol "event is not JSON: …". A done from
// the server ends the reading at once, whatever follows.
#pragma once

#include "agent/providers/mod.hpp"

#include <memory>
#include <string>

namespace tarnelo::agent {

class ProxyClient final : public ModelProvider {
 public:
  // `base_url` is the server's base address as the registry holds it and
  // `provider_id` the raw id; both are joined here.
  ProxyClient(std::string_view base_url, std::string_view provider_id, std::string token,
              ModelCapabilities capabilities, std::shared_ptr<const platform::http::Client> http);

  std::string_view name() const override { return name_; }
  ModelCapabilities capabilities() const override { return capabilities_; }
  tl::expected<EventStream, ProviderError> stream(Request request, const StreamLimits& limits = {}) const override;

  const std::string& chat_url() const { return chat_url_; }

 private:
  std::string name_;
  std::string chat_url_;
  std::string token_;
  ModelCapabilities capabilities_;
  std::shared_ptr<const platform::http::Client> http_;
};

// "{id}@{host}", and "{base}/api/v1/providers/{encoded id}/chat".
std::string proxy_client_name(std::string_view base_url, std::string_view provider_id);
std::string proxy_chat_url(std::string_view base_url, std::string_view provider_id);

std::string proxy_chat_body(const Request& request);
// The shortest text that reads back as the same 32-bit float, with ".0" on
// whole numbers; not finite: "null".
std::string proxy_temperature_text(float t);

// One payload of the proxy's stream: an Event, or the reason it is not one
// (the message of a server error record, or "event is not JSON: …").
tl::expected<Event, std::string> read_proxy_event(std::string_view data);

std::unique_ptr<StreamMapper> map_proxy_stream(std::string provider);

}  // namespace tarnelo::agent
