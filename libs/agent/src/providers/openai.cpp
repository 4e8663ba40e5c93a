#include "agent/providers/openai.hpp"

#include "agent/providers/sse.hpp"
#include "base/unicode.hpp"

#include <mutex>

namespace tarnelo::agent {

namespace pj = provider_json;
using nlohmann::json;

namespace {

std::string data_url(const Image& image) { return "data:" + image.mime + ";base64," + image.data_base64; }

// The JSON array of the values, in order.
json collect_json_values(std::vector<json> values) {
  json out = json::array();
  for (auto& v : values) out.push_back(std::move(v));
  return out;
}

// ---------------------------------------------------------------------------
// Responses.

json responses_user_content(const Message& m) {
  std::vector<json> entries;
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<Text>(&part))
      entries.push_back({{"text", t->text}, {"type", "input_text"}});
    else if (const auto* i = std::get_if<Image>(&part))
      entries.push_back({{"image_url", data_url(*i)}, {"type", "input_image"}});
  }
  return collect_json_values(std::move(entries));
}

json responses_assistant_text(const Message& m) {
  std::vector<json> entries;
  for (const auto& part : m.content)
    if (const auto* t = std::get_if<Text>(&part)) entries.push_back({{"text", t->text}, {"type", "output_text"}});
  return collect_json_values(std::move(entries));
}

std::vector<json> responses_tool_outputs(const Message& m) {
  std::vector<json> items;
  for (const auto& part : m.content)
    if (const auto* r = std::get_if<ToolResult>(&part))
      items.push_back({{"call_id", r->call_id}, {"output", r->content}, {"type", "function_call_output"}});
  return items;
}

class ResponsesMapper final : public StreamMapper {
 public:
  explicit ResponsesMapper(std::string provider) : provider_(std::move(provider)) {}

  bool on_event(const SseEvent& event, EventSink& sink) override {
    auto parsed = pj::parse(event.data);
    if (!parsed) return true;
    const json& data = *parsed;
    std::string type;
    if (event.event) type = *event.event;
    else if (auto t = pj::string_member(data, "type")) type = *t;

    if (type == "response.output_text.delta") {
      auto delta = pj::string_member(data, "delta");
      if (!delta) return true;
      return sink.push(Event(TextDelta{std::move(*delta)}));
    }
    if (type == "response.output_item.done") {
      const json* item = pj::member(data, "item");
      if (item == nullptr || pj::string_member(*item, "type") != "function_call") return true;
      if (held_) return true;
      const std::string arguments = pj::string_member(*item, "arguments").value_or("");
      std::string name = pj::string_member(*item, "name").value_or("");
      std::string id = pj::string_member(*item, "call_id").value_or("call_0");
      if (auto over = calls_.add(provider_, 0, id.size() + name.size() + arguments.size())) {
        sink.push(tl::unexpected(std::move(*over)));
        return false;
      }
      auto args = parse_tool_arguments(provider_, arguments);
      if (!args) {
        // A call cut by the token cap is told as such when the answer ends.
        held_ = args.error();
        return true;
      }
      ToolCall call{std::move(id), std::move(name), std::move(*args)};
      return sink.push(Event(std::move(call)));
    }
    if (held_ && type == "response.output_text.delta") return true;
    if (type == "response.incomplete")
      if (const json* reason = pj::at_pointer(data, "/response/incomplete_details/reason");
          reason && *reason == "max_output_tokens")
        at_cap_ = true;
    if (type == "response.completed" || type == "response.incomplete") {
      ended_ = true;
      if (const json* u = pj::at_pointer(data, "/response/usage")) {
        usage_ = Usage{};
        if (u->is_object()) {
          usage_.input_tokens = pj::token_count(pj::member(*u, "input_tokens"));
          usage_.output_tokens = pj::token_count(pj::member(*u, "output_tokens"));
          if (const json* cost = pj::member(*u, "cost"); cost && cost->is_number()) usage_.cost_usd = cost->get<double>();
        }
      }
      return true;
    }
    if (type == "error" || type == "response.failed") {
      const json* found = pj::at_pointer(data, "/response/error/message");
      if (found == nullptr) found = pj::member(data, "message");
      std::string message = found && found->is_string() ? shown_server_text(found->get<std::string>()) : "response failed";
      sink.push(tl::unexpected(ProviderError::protocol(provider_, std::move(message))));
      return false;
    }
    return true;
  }

  void on_end(EventSink& sink) override {
    if (held_ && !at_cap_) {
      sink.push(tl::unexpected(std::move(*held_)));
      return;
    }
    // Without "response.completed" (or "incomplete") the answer is not whole.
    if (!ended_) {
      sink.push(tl::unexpected(broken_off(provider_)));
      return;
    }
    sink.push(Event(Done{usage_, at_cap_}));
  }

 private:
  std::string provider_;
  CallBytes calls_;
  Usage usage_;
  bool at_cap_ = false;
  bool ended_ = false;
  std::optional<ProviderError> held_;  // a call whose arguments are not JSON
};

// ---------------------------------------------------------------------------
// Chat Completions.

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

class ChatCompletionsMapper final : public StreamMapper {
 public:
  explicit ChatCompletionsMapper(std::string provider) : provider_(std::move(provider)) {}

  bool on_event(const SseEvent& event, EventSink& sink) override {
    if (base::trim_unicode(event.data) == "[DONE]") {
      finish(sink);
      return false;
    }
    auto parsed = pj::parse(event.data);
    if (!parsed) {
      sink.push(tl::unexpected(ProviderError::protocol(provider_, "chunk is not JSON: " + parsed.error())));
      return false;
    }
    const json& chunk = *parsed;
    if (chunk.is_object()) {
      if (const json* error = pj::member(chunk, "error")) {
        std::string message = shown_server_text(pj::string_member(*error, "message").value_or("error"));
        sink.push(tl::unexpected(ProviderError::protocol(provider_, std::move(message))));
        return false;
      }
      if (const json* u = pj::member(chunk, "usage"); u && !u->is_null()) {
        usage_ = Usage{};
        if (u->is_object()) {
          usage_.input_tokens = pj::token_count(pj::member(*u, "prompt_tokens"));
          usage_.output_tokens = pj::token_count(pj::member(*u, "completion_tokens"));
          if (const json* cost = pj::member(*u, "cost"); cost && cost->is_number()) usage_.cost_usd = cost->get<double>();
        }
      }
    }
    if (const json* reason = pj::at_pointer(chunk, "/choices/0/finish_reason"); reason && reason->is_string()) {
      // A finish reason ends the choice; servers that send no "[DONE]" after it are whole too.
      finished_ = true;
      if (*reason == "length") at_cap_ = true;
    }
    const json* delta = pj::at_pointer(chunk, "/choices/0/delta");
    if (delta == nullptr || !delta->is_object()) return true;
    if (auto content = pj::string_member(*delta, "content"); content && !content->empty())
      if (!sink.push(Event(TextDelta{std::move(*content)}))) return false;
    const json* calls = pj::member(*delta, "tool_calls");
    if (calls == nullptr || !calls->is_array()) return true;
    for (const json& fragment : *calls) {
      std::uint64_t index = 0;
      if (const json* i = pj::member(fragment, "index"); i && i->is_number_unsigned()) index = i->get<std::uint64_t>();
      if (index > kMaxToolCallIndex) {
        sink.push(tl::unexpected(ProviderError::protocol(provider_, "tool call index out of range")));
        return false;
      }
      auto id = pj::string_member(fragment, "id");
      // A new id at an index that holds another call is a call of its own:
      // Ollama sends parallel calls whole, each in its own chunk, all at 0.
      const bool another = index < slots_.size() && id && !id->empty() && !pending_[slots_[index]].id.empty() &&
                           pending_[slots_[index]].id != *id;
      while (slots_.size() <= index || another) {
        if (pending_.size() >= kMaxAnswerCalls) {
          sink.push(tl::unexpected(ProviderError::protocol(
              provider_, "an answer holds more than " + std::to_string(kMaxAnswerCalls) + " tool calls")));
          return false;
        }
        if (slots_.size() <= index) slots_.push_back(pending_.size());
        else slots_[index] = pending_.size();
        pending_.emplace_back();
        if (another) break;
      }
      PendingToolCall& entry = pending_[slots_[index]];
      const json* n = pj::at_pointer(fragment, "/function/name");
      const json* a = pj::at_pointer(fragment, "/function/arguments");
      const std::size_t added = (id ? id->size() : 0) + (n && n->is_string() ? n->get_ref<const std::string&>().size() : 0) +
                                (a && a->is_string() ? a->get_ref<const std::string&>().size() : 0);
      if (auto over = calls_.add(provider_, entry.id.size() + entry.name.size() + entry.arguments.size(), added)) {
        sink.push(tl::unexpected(std::move(*over)));
        return false;
      }
      if (id) entry.id = std::move(*id);
      if (n && n->is_string()) entry.name += n->get_ref<const std::string&>();
      if (a && a->is_string()) entry.arguments += a->get_ref<const std::string&>();
    }
    return true;
  }

  void on_end(EventSink& sink) override {
    // Neither a finish reason nor "[DONE]": the body ended inside the answer,
    // and its text and calls are cut.
    if (!finished_) {
      sink.push(tl::unexpected(broken_off(provider_)));
      return;
    }
    finish(sink);
  }

 private:
  void finish(EventSink& sink) {
    // Calls cut at the token cap are not complete, whether they parse or not.
    if (at_cap_) pending_.clear();
    for (std::size_t p = 0; p < pending_.size(); ++p) {
      PendingToolCall& entry = pending_[p];
      auto args = parse_tool_arguments(provider_, entry.arguments);
      if (!args) {
        sink.push(tl::unexpected(args.error()));
        return;
      }
      std::string id = entry.id.empty() ? "call_" + std::to_string(p) : std::move(entry.id);
      if (!sink.push(Event(ToolCall{std::move(id), std::move(entry.name), std::move(*args)}))) return;
    }
    sink.push(Event(Done{usage_, at_cap_}));
  }

  std::string provider_;
  bool at_cap_ = false;
  bool finished_ = false;
  std::vector<PendingToolCall> pending_;  // in the order the calls began
  std::vector<std::size_t> slots_;        // by the server's index: the call it now adds to
  CallBytes calls_;
  Usage usage_;
};

// ---------------------------------------------------------------------------
// What an endpoint takes. Current reasoning models refuse "max_tokens" (they
// take "max_completion_tokens") and any temperature but their default, while
// many local servers read only "max_tokens": the body keeps the common form
// until the endpoint refuses a member in the documented way, and is then
// sent once more without it or with its replacement. What worked is kept for
// the endpoint and model for the life of the process (and by the client's
// owner beyond it).

using SentForm = RequestForm;

class LearnedForms {
 public:
  // None when this process has not learned one (the common form, once
  // learned after another, is kept as such).
  std::optional<SentForm> get(const std::string& key) {
    std::lock_guard l(m_);
    auto it = forms_.find(key);
    if (it == forms_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, SentForm form) {
    std::lock_guard l(m_);
    if (forms_.size() >= kMaxKept && !forms_.contains(key)) forms_.clear();
    forms_[key] = form;
  }

 private:
  static constexpr std::size_t kMaxKept = 1024;
  std::mutex m_;
  std::map<std::string, SentForm> forms_;
};

LearnedForms& learned_forms() {
  static LearnedForms forms;
  return forms;
}

void apply_form(json& body, SentForm form) {
  if (form.completion_tokens && body.contains("max_tokens")) {
    body["max_completion_tokens"] = std::move(body["max_tokens"]);
    body.erase("max_tokens");
  }
  if (form.no_temperature) body.erase("temperature");
}

// The member a 400 refuses as unsupported ("unsupported_parameter",
// "unsupported_value"), or the empty text.
std::string refused_member(const ProviderError& e) {
  if (e.kind != ProviderErrorKind::Http || e.status != 400 || !e.refusal) return {};
  const ServerRefusal& r = *e.refusal;
  if (r.code == "unsupported_parameter" || r.code == "unsupported_value") return r.param;
  // Servers that pass the message on without its members.
  for (const char* member : {"max_tokens", "max_completion_tokens", "temperature"})
    for (const char* lead : {"Unsupported parameter: '", "Unsupported value: '"})
      if (r.message.starts_with(std::string(lead) + member + "'")) return member;
  return {};
}

// What one request has mended so far: each part of the form changes once.
struct FormMends {
  bool tokens = false;
  bool temperature = false;
};

// The form to try after a refusal, or nothing when it is not one to mend.
// The token cap goes either way: a kept "max_completion_tokens" refused by
// a server that reads only "max_tokens" goes back to the common form.
std::optional<SentForm> mended_form(SentForm form, const ProviderError& e, const json& body, FormMends& mends) {
  const std::string member = refused_member(e);
  if (!mends.tokens && member == "max_tokens" && !form.completion_tokens && body.contains("max_tokens")) {
    form.completion_tokens = true;
    mends.tokens = true;
    return form;
  }
  if (!mends.tokens && member == "max_completion_tokens" && form.completion_tokens &&
      body.contains("max_completion_tokens")) {
    form.completion_tokens = false;
    mends.tokens = true;
    return form;
  }
  if (!mends.temperature && member == "temperature" && !form.no_temperature && body.contains("temperature")) {
    form.no_temperature = true;
    mends.temperature = true;
    return form;
  }
  return std::nullopt;
}

}  // namespace

json responses_body(const Request& request) {
  json body = json::object();
  body["model"] = request.model;
  body["instructions"] = request.system;
  std::vector<json> input;
  for (const auto& m : request.messages) {
    switch (m.role) {
      case Role::User:
        input.push_back({{"content", responses_user_content(m)}, {"role", "user"}});
        break;
      case Role::Assistant: {
        json text = responses_assistant_text(m);
        if (!text.empty()) input.push_back({{"content", std::move(text)}, {"role", "assistant"}});
        for (const auto& part : m.content)
          if (const auto* c = std::get_if<ToolCall>(&part))
            input.push_back({{"arguments", pj::dump(c->arguments)},
                             {"call_id", c->id},
                             {"name", c->name},
                             {"type", "function_call"}});
        break;
      }
      case Role::Tool:
        for (auto& item : responses_tool_outputs(m)) input.push_back(std::move(item));
        break;
    }
  }
  body["input"] = collect_json_values(std::move(input));
  body["stream"] = true;
  body["max_output_tokens"] = request.max_tokens;
  if (request.temperature) body["temperature"] = pj::vendor_temperature(*request.temperature);
  if (!request.tools.empty()) {
    json tools = json::array();
    for (const auto& t : request.tools)
      tools.push_back({{"description", t.description}, {"name", t.name}, {"parameters", t.schema}, {"type", "function"}});
    body["tools"] = std::move(tools);
  }
  if (request.json_schema)
    body["text"] = {{"format", {{"name", "output"}, {"schema", *request.json_schema}, {"strict", true}, {"type", "json_schema"}}}};
  return body;
}

json chat_completions_body(const Request& request) {
  json body = json::object();
  body["max_tokens"] = request.max_tokens;
  std::vector<json> messages;
  messages.push_back({{"content", request.system}, {"role", "system"}});
  for (const auto& m : request.messages) {
    switch (m.role) {
      case Role::User: {
        json parts = json::array();
        std::vector<std::string> texts;
        bool only_text = true;
        for (const auto& part : m.content) {
          if (const auto* t = std::get_if<Text>(&part)) {
            parts.push_back({{"text", t->text}, {"type", "text"}});
            texts.push_back(t->text);
          } else if (const auto* i = std::get_if<Image>(&part)) {
            parts.push_back({{"image_url", {{"url", data_url(*i)}}}, {"type", "image_url"}});
            only_text = false;
          }
        }
        json content;
        if (only_text) {
          std::string joined;
          for (std::size_t k = 0; k < texts.size(); ++k) joined += (k ? "\n" : "") + texts[k];
          content = joined;
        } else {
          content = std::move(parts);
        }
        messages.push_back({{"content", std::move(content)}, {"role", "user"}});
        break;
      }
      case Role::Assistant: {
        std::optional<std::string> text;
        json calls = json::array();
        for (const auto& part : m.content) {
          if (const auto* t = std::get_if<Text>(&part)) {
            text = text ? *text + "\n" + t->text : t->text;
          } else if (const auto* c = std::get_if<ToolCall>(&part)) {
            calls.push_back({{"function", {{"arguments", pj::dump(c->arguments)}, {"name", c->name}}},
                             {"id", c->id},
                             {"type", "function"}});
          }
        }
        // An answer that held nothing (a cap reached at once, a content
        // filter) is not sent back: strict servers refuse an assistant
        // message with neither content nor calls, and would refuse every
        // later turn of the conversation with it.
        if ((!text || text->empty()) && calls.empty()) break;
        json entry = {{"content", text ? json(*text) : json(nullptr)}, {"role", "assistant"}};
        if (!calls.empty()) entry["tool_calls"] = std::move(calls);
        messages.push_back(std::move(entry));
        break;
      }
      case Role::Tool:
        for (const auto& part : m.content)
          if (const auto* r = std::get_if<ToolResult>(&part))
            messages.push_back({{"content", r->content}, {"role", "tool"}, {"tool_call_id", r->call_id}});
        break;
    }
  }
  body["messages"] = collect_json_values(std::move(messages));
  body["model"] = request.model;
  if (request.json_schema)
    body["response_format"] = {
        {"json_schema", {{"name", "output"}, {"schema", *request.json_schema}, {"strict", true}}},
        {"type", "json_schema"}};
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (request.temperature) body["temperature"] = pj::vendor_temperature(*request.temperature);
  if (!request.tools.empty()) {
    json tools = json::array();
    for (const auto& t : request.tools)
      tools.push_back({{"function", {{"description", t.description}, {"name", t.name}, {"parameters", t.schema}}},
                       {"type", "function"}});
    body["tools"] = std::move(tools);
  }
  return body;
}

std::unique_ptr<StreamMapper> map_responses_stream(std::string provider) {
  return std::make_unique<ResponsesMapper>(std::move(provider));
}

std::unique_ptr<StreamMapper> map_chat_completions_stream(std::string provider) {
  return std::make_unique<ChatCompletionsMapper>(std::move(provider));
}

OpenAiClient::OpenAiClient(std::string name, std::string base_url, std::optional<std::string> key,
                           ModelCapabilities capabilities, std::shared_ptr<const platform::http::Client> http,
                           std::map<std::string, std::string> headers, FormMemory forms)
    : name_(std::move(name)),
      base_url_(model_api_root(std::move(base_url))),
      key_(std::move(key)),
      capabilities_(capabilities),
      http_(std::move(http)),
      forms_(std::move(forms)) {
  if (auto it = headers.find(std::string(kApiSwitchHeader)); it != headers.end()) {
    responses_ = it->second == "responses";
    headers.erase(it);
  }
  headers_ = std::move(headers);
}

std::string OpenAiClient::url() const {
  return model_api_address(base_url_, responses_ ? "/responses" : "/chat/completions");
}

tl::expected<EventStream, ProviderError> OpenAiClient::stream(Request request, const StreamLimits& limits) const {
  const json plain = responses_ ? responses_body(request) : chat_completions_body(request);
  const std::string form_key = name_ + '\n' + url() + '\n' + request.model;
  std::optional<SentForm> known = learned_forms().get(form_key);
  // Else a form learned by an earlier process, kept with the provider.
  if (!known)
    if (auto kept = forms_.known.find(request.model); kept != forms_.known.end()) known = kept->second;
  const SentForm learned = known.value_or(SentForm{});
  auto remember = [&](SentForm taken) {
    learned_forms().put(form_key, taken);
    if (forms_.learned) forms_.learned(request.model, taken);
  };
  SentForm form = learned;
  FormMends mends;
  bool learned_refused = false;
  for (;;) {
    json body = plain;
    apply_form(body, form);
    auto http_request = new_event_request(url());
    set_json_body(http_request, pj::dump(body));
    if (key_) set_bearer_key(http_request, *key_);
    add_extra_headers(http_request, headers_);
    auto opened = open_event_stream(name_, http_, std::move(http_request),
                                    responses_ ? map_responses_stream(name_) : map_chat_completions_stream(name_),
                                    limits);
    if (opened) {
      if (form != learned) remember(form);
      return opened;
    }
    // Each part is mended once, so this ends after at most three requests.
    auto next = mended_form(form, opened.error(), body, mends);
    if (!next) {
      // The form taken before is refused now and its token cap is refused
      // the other way too: it goes, so the next request starts from the
      // common form. Any other failure (a busy server after a mend of the
      // temperature) tells nothing against it.
      const std::string refused = refused_member(opened.error());
      if (learned_refused && learned != SentForm{} && (refused == "max_tokens" || refused == "max_completion_tokens"))
        remember(SentForm{});
      return opened;
    }
    if (form == learned) learned_refused = true;
    form = *next;
  }
}

}  // namespace tarnelo::agent
