// The models file: which OpenAI-compatible servers velk-agent may talk to, and which model it
// uses. Our own format (docs/AGENT.md):
//
//   {"default": "local/qwen2.5-coder",
//    "providers": {"local": {"baseUrl": "http://127.0.0.1:8080/v1",
//                            "apiKeyEnv": "ZAI_QUOLIX_API_KEY",
//                            "models": [{"id": "qwen2.5-coder", "contextWindow": 32768,
//                                        "maxTokens": 4096,
//                                        "maxTokensField": "max_tokens"}]}}}
//
// Parsing only: the caller reads the file (at most maxModelsFileBytes) and the key variable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velk::agent {

// Largest models file read.
inline constexpr size_t maxModelsFileBytes = 1 << 20;
// The key variable of a provider that names none: the one the daemon hands every container.
inline constexpr std::string_view defaultAPIKeyEnv = "ZAI_QUOLIX_API_KEY";
inline constexpr int64_t defaultContextWindow = 32768;
inline constexpr int64_t defaultMaxTokens = 4096;
// The request member that carries maxTokens: what every server takes, and what OpenAI's newer
// models (the GPT-5 and o-series families) take instead.
inline constexpr std::string_view maxTokensField = "max_tokens";
inline constexpr std::string_view maxCompletionTokensField = "max_completion_tokens";
// Bounds of the figures a models file may give.
inline constexpr int64_t minContextWindow = 2048;
inline constexpr int64_t maxContextWindow = 10'000'000;

struct ModelSpec {
  std::string Provider;
  std::string ID;
  std::string BaseURL;  // http:// or https://, without a trailing "/"
  std::string APIKeyEnv;
  int64_t ContextWindow = defaultContextWindow;
  int64_t MaxTokens = defaultMaxTokens;
  std::string MaxTokensField{maxTokensField};  // or maxCompletionTokensField

  std::string Name() const { return Provider + "/" + ID; }
};

// The model named by want ("provider/model", or a model id that only one provider offers), or,
// when want is empty, the file's "default" (or its only model). Errors say what is wrong in
// words a user can act on: "models file: no provider \"x\"", "models file: not JSON: ...".
Result<ModelSpec> SelectModel(std::string_view fileText, std::string_view want);

}  // namespace velk::agent
