/*
 * Picks one model from the text of the models file and returns its checked settings. SelectModel
 * first flattens the providers into a list of pairs, then chooses by "provider/model", by bare
 * model id, or by being the only one, and hands the chosen pair to readModel. Only that pair is
 * checked in full, so a faulty entry elsewhere in a model list does not block the others, while a
 * provider of the wrong shape fails the whole file.
 */
#include "agent/models.h"

#include <vector>

#include <boost/json.hpp>

#include "common/json.h"

namespace velk::agent {

namespace bj = boost::json;

namespace {

// Merges two levels of the file: the address and the key's variable come from the provider p, the
// id and the limits from the model m.
Result<ModelSpec> readModel(const std::string& provider, const bj::object& p, const bj::value& m) {
  if (!m.is_object()) return Failf("models file: a model of \"{}\" is not an object", provider);
  const auto& o = m.get_object();
  ModelSpec s;
  s.Provider = provider;
  if (!json::ReadString(o, "id", s.ID) || s.ID.empty()) {
    return Failf("models file: a model of \"{}\" has no \"id\"", provider);
  }
  if (!json::ReadString(p, "baseUrl", s.BaseURL) || s.BaseURL.empty()) {
    return Failf("models file: provider \"{}\" has no \"baseUrl\"", provider);
  }
  if (!s.BaseURL.starts_with("http://") && !s.BaseURL.starts_with("https://")) {
    return Failf("models file: provider \"{}\": \"baseUrl\" must start with http:// or https://",
                 provider);
  }
  // The request path is appended with its own slash, so a base ending in "/v1//" is cut to "/v1".
  while (s.BaseURL.ends_with('/'))
    s.BaseURL.pop_back();
  if (!json::ReadString(p, "apiKeyEnv", s.APIKeyEnv)) {
    return Failf("models file: provider \"{}\": \"apiKeyEnv\" is not a string", provider);
  }
  if (s.APIKeyEnv.empty()) s.APIKeyEnv = defaultAPIKeyEnv;
  if (!json::ReadInt64(o, "contextWindow", s.ContextWindow) ||
      !json::ReadInt64(o, "maxTokens", s.MaxTokens)) {
    return Failf("models file: model \"{}/{}\": \"contextWindow\" and \"maxTokens\" are integers",
                 provider, s.ID);
  }
  if (s.ContextWindow < minContextWindow || s.ContextWindow > maxContextWindow) {
    return Failf("models file: model \"{}/{}\": \"contextWindow\" must lie in [{}, {}]", provider,
                 s.ID, minContextWindow, maxContextWindow);
  }
  // loop compares this field with maxTokensField to decide whether it may still switch, so no
  // third name is let through.
  if (!json::ReadString(o, "maxTokensField", s.MaxTokensField) ||
      (s.MaxTokensField != maxTokensField && s.MaxTokensField != maxCompletionTokensField)) {
    return Failf("models file: model \"{}/{}\": \"maxTokensField\" must be \"{}\" or \"{}\"",
                 provider, s.ID, maxTokensField, maxCompletionTokensField);
  }
  // Checked after the window's range, so the half is taken of a sound number. A window of 32768
  // allows up to 16384; with the twentieth held back, 32768 - 16384 - 1638 = 14746 tokens are
  // still left for the request.
  if (s.MaxTokens < 1 || s.MaxTokens > s.ContextWindow / 2) {
    return Failf("models file: model \"{}/{}\": \"maxTokens\" must lie in [1, contextWindow/2]",
                 provider, s.ID);
  }
  return s;
}

}  // namespace

Result<ModelSpec> SelectModel(std::string_view fileText, std::string_view want) {
  if (fileText.size() > maxModelsFileBytes) {
    return Failf("models file: larger than {} bytes", maxModelsFileBytes);
  }
  auto v = json::Parse(fileText);
  if (!v) return Failf("models file: not JSON: {}", v.error());
  if (!v->is_object()) return Failf("models file: not a JSON object");
  const auto& root = v->get_object();
  std::string def;
  if (!json::ReadString(root, "default", def))
    return Failf("models file: \"default\" is not a string");
  // An explicit want beats the file's default. want then views def's characters, so def must live
  // until the function returns.
  if (want.empty()) want = def;

  const bj::value* providers = root.if_contains("providers");
  if (!providers || !providers->is_object() || providers->get_object().empty()) {
    return Failf("models file: no \"providers\"");
  }
  // Every (provider, model) pair, in the file's order.
  struct Entry {
    std::string provider;
    const bj::object* p;
    const bj::value* m;
    std::string id;
  };
  std::vector<Entry> all;
  for (const auto& [name, p] : providers->get_object()) {
    if (!p.is_object())
      return Failf("models file: provider \"{}\" is not an object", std::string(name));
    const bj::value* models = p.get_object().if_contains("models");
    if (!models || !models->is_array()) {
      return Failf("models file: provider \"{}\" has no \"models\" list", std::string(name));
    }
    for (const auto& m : models->get_array()) {
      // A model that is no object gets an empty id here instead of an error, and readModel reports
      // it if it is the one chosen.
      std::string id = m.is_object() ? json::StringOr(m.get_object(), "id") : "";
      all.push_back({std::string(name), &p.get_object(), &m, std::move(id)});
    }
  }
  if (want.empty()) {
    if (all.size() != 1) {
      return Failf(
          "models file: no \"default\", and {} models to choose from; set \"default\" or "
          "VELK_AGENT_MODEL",
          all.size());
    }
    return readModel(all[0].provider, *all[0].p, *all[0].m);
  }
  // Split at the first slash, as model ids may hold slashes themselves: "hub/org/m" is model
  // "org/m" of provider "hub". An id with a slash therefore has to be given with its provider in
  // front.
  size_t slash = want.find('/');
  if (slash != std::string_view::npos) {
    std::string_view prov = want.substr(0, slash), id = want.substr(slash + 1);
    bool provSeen = false;
    for (const auto& e : all) {
      if (e.provider != prov) continue;
      provSeen = true;
      // If a provider lists the same id twice, the first entry wins.
      if (e.id == id) return readModel(e.provider, *e.p, *e.m);
    }
    if (!provSeen) return Failf("models file: no provider \"{}\"", std::string(prov));
    return Failf("models file: provider \"{}\" has no model \"{}\"", std::string(prov),
                 std::string(id));
  }
  // A bare id must be unique in the whole file, so the search goes on after a hit: "m" offered by
  // both "a" and "b" is an error that names the two, not a silent choice of the first.
  const Entry* found = nullptr;
  for (const auto& e : all) {
    if (e.id != want) continue;
    if (found) {
      return Failf(
          "models file: model \"{}\" is offered by \"{}\" and \"{}\"; name it as "
          "provider/model",
          std::string(want), found->provider, e.provider);
    }
    found = &e;
  }
  if (!found) return Failf("models file: no model \"{}\"", std::string(want));
  return readModel(found->provider, *found->p, *found->m);
}

}  // namespace velk::agent
