#include "agent/model_run.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "common/json.h"
#include "common/log.h"

namespace velk::agent {

namespace bj = boost::json;

namespace {

// Compaction starts when the conversation fills this share of its budget, and brings it down
// to the lower share.
constexpr double compactAt = 0.85;
constexpr double compactTo = 0.6;
constexpr size_t bytesPerToken = 4;

const std::string& toolDefinitions() {
  static const std::string defs = Tools::Definitions();
  return defs;
}

}  // namespace

std::string DefaultSystemPrompt(std::string_view repo, std::string_view cwd,
                                std::string_view shell) {
  std::string where =
      repo.empty() ? fmt::format("You work in the directory {}.", cwd)
                   : fmt::format("You work on the repository {}, checked out in {}.", repo, cwd);
  return fmt::format(
      "You are velk-agent, a coding agent. {} A person watches your work and sends you tasks.\n"
      "Tools: read_file, write_file, edit_file, list_files and grep work on files inside {} "
      "(paths relative to it); bash runs a shell command there ({}, with the programs the "
      "image has).\n"
      "Look at the code before you change it, make the change with edit_file or write_file, "
      "and run the project's tests or the program with bash when you can. Keep to the task.\n"
      "When you are done, report briefly what you changed (files and why) and what you ran, "
      "with its outcome.",
      where, cwd, shell);
}

namespace detail {

size_t ConversationBudget(const ModelSpec& m, size_t fixedBytes) {
  int64_t tokens = m.ContextWindow - m.MaxTokens - m.ContextWindow / 20;
  int64_t bytes = tokens * static_cast<int64_t>(bytesPerToken) - static_cast<int64_t>(fixedBytes);
  return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

}  // namespace detail

ModelRun::ModelRun(const ModelSettings& settings, Conversation& conv, std::string prompt,
                   ModelCallbacks cb)
    : s_(settings),
      conv_(conv),
      cb_(std::move(cb)),
      tools_(settings.Cwd, settings.ToolTimes),
      thread_([this, p = std::move(prompt)]() mutable { run(std::move(p)); }) {}

ModelRun::~ModelRun() {
  if (thread_.joinable()) thread_.join();
}

void ModelRun::run(std::string prompt) {
  ModelOutcome out;
  try {
    out = loop(prompt);
  } catch (const std::exception& e) {
    // Allocation failures and the like: the run fails, the agent goes on.
    out.Error = fmt::format("internal error: {}", e.what());
    conv_.Repair("aborted by an internal error");
  }
  cb_.OnEnd(std::move(out));
  ended_ = true;
}

std::string ModelRun::requestBody() const {
  json::Writer w(conv_.Bytes() + toolDefinitions().size() + s_.SystemPrompt.size() + 256);
  w.BeginObject();
  w.Member("model", s_.Model.ID);
  w.Key("messages").BeginArray();
  w.BeginObject().Member("role", "system").Member("content", s_.SystemPrompt).EndObject();
  for (const auto& m : conv_.Messages())
    w.Value(m);
  w.EndArray();
  w.Key("tools").Raw(toolDefinitions());
  w.Member("tool_choice", "auto");
  w.Member("stream", true);
  w.Key("stream_options").BeginObject().Member("include_usage", true).EndObject();
  w.Member("max_tokens", s_.Model.MaxTokens);
  w.EndObject();
  return w.Take();
}

void ModelRun::compactIfNeeded() {
  size_t budget =
      detail::ConversationBudget(s_.Model, toolDefinitions().size() + s_.SystemPrompt.size());
  if (conv_.Bytes() <= static_cast<size_t>(static_cast<double>(budget) * compactAt)) return;
  auto rep = conv_.Compact(static_cast<size_t>(static_cast<double>(budget) * compactTo));
  if (rep.Shortened == 0 && rep.Dropped == 0) return;
  cb_.OnStatus(fmt::format(
      "the conversation neared the model's context window ({} tokens): {} old tool outputs "
      "shortened, {} old messages dropped",
      s_.Model.ContextWindow, rep.Shortened, rep.Dropped));
}

ModelOutcome ModelRun::loop(const std::string& prompt) {
  ModelOutcome out;
  auto note = [this](const Status& st) {
    if (!st) {
      Log("agent: {}", st.error());
      cb_.OnStatus(st.error().message());
    }
  };
  if (auto rep = conv_.Load(); !rep.Problem.empty()) {
    Log("agent: {}", rep.Problem);
    cb_.OnError(rep.Problem);
  } else if (rep.Messages > 0) {
    Log("agent: resumed a conversation of {} messages from {}", rep.Messages, conv_.Path());
  }
  note(conv_.Append(bj::object{{"role", "user"}, {"content", prompt}}));

  for (int turn = 1;; ++turn) {
    if (turn > s_.MaxTurns) {
      out.Error = fmt::format(
          "stopped after {} model turns (VELK_AGENT_MAX_TURNS); send a "
          "prompt to let it go on",
          s_.MaxTurns);
      return out;
    }
    if (control_->Cancelled()) {
      out.Aborted = true;
      return out;
    }
    compactIfNeeded();
    out.Turns = turn;
    std::string streamed;
    auto r = StreamTurn(
        s_.Model, s_.APIKey, s_.Client, requestBody(), *control_,
        [&](std::string_view piece) {
          streamed.append(piece);
          cb_.OnText(std::string(piece));
        },
        [&](const std::string& why) {
          Log("agent: model: {}", why);
          cb_.OnStatus(why);
        });
    cb_.OnTurnEnd();
    if (!r) {
      // What was shown stays what the assistant said.
      if (!streamed.empty()) {
        note(conv_.Append(bj::object{{"role", "assistant"}, {"content", streamed}}));
      }
      if (r.error().Is(ErrAborted)) {
        out.Aborted = true;
      } else {
        out.Error = r.error().message();
        cb_.OnError(out.Error);
      }
      return out;
    }
    out.Total.Input += r->TurnUsage.Input;
    out.Total.Output += r->TurnUsage.Output;
    if (r->Malformed > 0) {
      Log("agent: model: skipped {} malformed chunks in turn {}", r->Malformed, turn);
    }

    bj::object msg{{"role", "assistant"}};
    if (r->Text.empty()) {
      msg["content"] = nullptr;
    } else {
      msg["content"] = r->Text;
    }
    std::vector<ToolCall> calls = r->Calls;
    if (!calls.empty()) {
      bj::array tcs;
      for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].ID.empty()) calls[i].ID = fmt::format("call_{}_{}", turn, i);
        tcs.push_back(bj::object{
            {"id", calls[i].ID},
            {"type", "function"},
            {"function", bj::object{{"name", calls[i].Name}, {"arguments", calls[i].Arguments}}}});
      }
      msg["tool_calls"] = std::move(tcs);
    }
    if (r->Text.empty() && calls.empty()) msg["content"] = "";
    note(conv_.Append(std::move(msg)));
    if (calls.empty()) return out;

    for (const auto& call : calls) {
      cb_.OnToolCall(call.ID, call.Name, call.Arguments);
      ToolOutcome res = control_->Cancelled() ? ToolOutcome{"aborted before it ran", true}
                                              : tools_.Run(call.Name, call.Arguments, control_);
      cb_.OnToolResult(call.ID, res.Output, res.IsError);
      note(conv_.Append(
          bj::object{{"role", "tool"}, {"tool_call_id", call.ID}, {"content", res.Output}}));
    }
  }
}

}  // namespace velk::agent
