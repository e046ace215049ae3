#include "agent/model_run.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "agent/event.h"
#include "common/env.h"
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
// How much of a tool call's unreadable arguments its error answer quotes back to the model.
constexpr size_t quotedArgumentsBytes = 2048;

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
      "image has), and with background set keeps a server or a watcher running, which the "
      "processes tool lists, reads and stops.\n"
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

std::string ArgumentsProblem(std::string_view arguments) {
  if (TrimSpace(arguments).empty()) return "";
  auto v = json::Parse(arguments);
  if (!v) return fmt::format("the arguments are not valid JSON ({})", v.error().message());
  if (!v->is_object()) return "the arguments are not a JSON object";
  return "";
}

}  // namespace detail

ModelRun::ModelRun(const ModelSettings& settings, Conversation& conv, std::string prompt,
                   ModelCallbacks cb, Background* background)
    : s_(settings),
      conv_(conv),
      cb_(std::move(cb)),
      tools_(settings.Cwd, settings.ToolTimes, background),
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

std::string ModelRun::requestBody(std::string_view tokensField) const {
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
  w.Member(tokensField, s_.Model.MaxTokens);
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

  std::string tokensField = s_.Model.MaxTokensField;
  bool toldTextCalls = false;
  auto fail = [&](std::string why) {
    out.Error = std::move(why);
    cb_.OnError(out.Error);
    return out;
  };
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
    bool reasoning = false;  // a reasoning block is open
    auto endReasoning = [&] {
      if (!reasoning) return;
      reasoning = false;
      cb_.OnReasoningEnd();
    };
    TurnCallbacks tcb{
        .Text =
            [&](std::string_view piece) {
              endReasoning();
              streamed.append(piece);
              cb_.OnText(std::string(piece));
            },
        .Reasoning =
            [&](std::string_view piece) {
              reasoning = true;
              cb_.OnReasoning(std::string(piece));
            },
        .Retry =
            [&](const std::string& why) {
              Log("agent: model: {}", why);
              cb_.OnStatus(why);
            },
    };
    const auto deadline = RunControl::Clock::now() + s_.Client.TurnLimit;
    auto r = StreamTurn(s_.Model, s_.APIKey, s_.Client, deadline, requestBody(tokensField),
                        *control_, tcb);
    if (!r && r.error().Has(maxTokensRefused) && tokensField == maxTokensField) {
      // Once per run: the other field, and a word on how to make it the first choice.
      tokensField = maxCompletionTokensField;
      std::string why = fmt::format(
          "{}; asking again with \"{}\" (set \"maxTokensField\": \"{}\" for this model in the "
          "models file to ask so at once)",
          r.error().message(), tokensField, tokensField);
      Log("agent: model: {}", why);
      cb_.OnStatus(why);
      r = StreamTurn(s_.Model, s_.APIKey, s_.Client, deadline, requestBody(tokensField), *control_,
                     tcb);
    }
    endReasoning();
    cb_.OnTurnEnd();
    if (!r) {
      // What was shown stays what the assistant said.
      if (!streamed.empty()) {
        note(conv_.Append(bj::object{{"role", "assistant"}, {"content", streamed}}));
      }
      if (r.error().Is(ErrAborted)) {
        out.Aborted = true;
        return out;
      }
      return fail(r.error().message());
    }
    out.Total.Input += r->TurnUsage.Input;
    out.Total.Output += r->TurnUsage.Output;
    if (r->Malformed > 0) {
      Log("agent: model: skipped {} malformed chunks in turn {}", r->Malformed, turn);
    }
    const Turn& t = *r;
    const std::string limit =
        fmt::format("its limit of {} tokens (\"maxTokens\" of {} in the models file)",
                    s_.Model.MaxTokens, s_.Model.Name());
    const bool cut = t.FinishReason == "length";

    if (t.FinishReason == "error" || t.FinishReason == "content_filter") {
      if (!t.Text.empty()) {
        note(conv_.Append(bj::object{{"role", "assistant"}, {"content", t.Text}}));
      }
      return fail(t.FinishReason == "error"
                      ? "the model server ended the answer with finish_reason \"error\" and no "
                        "word of why; try again, or look in the server's log"
                      : "the provider's content filter stopped the answer (finish_reason "
                        "\"content_filter\")");
    }
    if (t.Calls.empty() && TrimSpace(t.Text).empty()) {
      // Nothing to keep: the next prompt goes on from the user's message.
      if (cut && !t.Reasoning.empty()) {
        return fail(fmt::format(
            "the model spent {} on reasoning and wrote no answer; raise \"maxTokens\", or ask "
            "for less thinking",
            limit));
      }
      if (cut) {
        return fail(
            fmt::format("the model's answer was cut off at {} before it wrote anything", limit));
      }
      return fail(
          fmt::format("the model sent an empty answer{} (finish_reason \"{}\"); try "
                      "again, or look in the model server's log",
                      t.Reasoning.empty() ? "" : " after its reasoning",
                      t.FinishReason.empty() ? "none" : t.FinishReason));
    }

    // The calls as they go into the conversation: only arguments the server can read back.
    struct Planned {
      ToolCall call;        // as the model sent it (its arguments shown as they came)
      std::string stored;   // the arguments kept in the conversation
      std::string problem;  // not empty: why it is not run (its answer)
    };
    std::vector<Planned> plan;
    for (size_t i = 0; i < t.Calls.size(); ++i) {
      Planned p{.call = t.Calls[i]};
      if (p.call.ID.empty()) p.call.ID = fmt::format("call_{}_{}", turn, i);
      std::string bad = detail::ArgumentsProblem(p.call.Arguments);
      if (cut) {
        p.problem = fmt::format(
            "not run: the answer was cut off at {} tokens while the model wrote its tool calls",
            s_.Model.MaxTokens);
      } else if (!bad.empty()) {
        std::string_view sent = p.call.Arguments;
        p.problem = fmt::format("not run: {}; the arguments sent were: {}{}", bad,
                                sent.substr(0, Utf8Cut(sent, quotedArgumentsBytes)),
                                sent.size() > quotedArgumentsBytes ? " ..." : "");
      }
      p.stored = !bad.empty() || TrimSpace(p.call.Arguments).empty() ? "{}" : p.call.Arguments;
      plan.push_back(std::move(p));
    }
    bj::object msg{{"role", "assistant"}};
    msg["content"] = t.Text.empty() ? bj::value(nullptr) : bj::value(t.Text);
    if (!plan.empty()) {
      bj::array tcs;
      for (const auto& p : plan) {
        tcs.push_back(
            bj::object{{"id", p.call.ID},
                       {"type", "function"},
                       {"function", bj::object{{"name", p.call.Name}, {"arguments", p.stored}}}});
      }
      msg["tool_calls"] = std::move(tcs);
      if (t.ReasoningField == "reasoning_content" && !t.Reasoning.empty()) {
        msg["reasoning_content"] = t.Reasoning;
      }
    }
    note(conv_.Append(std::move(msg)));

    if (plan.empty()) {
      if (cut) {
        return fail(fmt::format(
            "the model's answer was cut off at {}; raise it, or ask the model to go on", limit));
      }
      if (t.UnreadToolMarkup) {
        return fail(
            "the model wrote a tool call as text that could not be read, so nothing ran: the "
            "model server is not parsing tool calls. Start it with tool-call parsing on (vLLM: "
            "--enable-auto-tool-choice and the model's --tool-call-parser; llama.cpp: --jinja)");
      }
      return out;
    }
    if (t.CallsFromText && !toldTextCalls) {
      toldTextCalls = true;
      std::string why =
          "the model server sent tool calls as text, not as structured calls; they were read "
          "and run, but start the server with tool-call parsing on (vLLM: "
          "--enable-auto-tool-choice and the model's --tool-call-parser; llama.cpp: --jinja)";
      Log("agent: model: {}", why);
      cb_.OnStatus(why);
    }

    for (const auto& p : plan) {
      cb_.OnToolCall(p.call.ID, p.call.Name, p.call.Arguments);
      ToolOutcome res = !p.problem.empty()      ? ToolOutcome{p.problem, true}
                        : control_->Cancelled() ? ToolOutcome{"aborted before it ran", true}
                                                : tools_.Run(p.call.Name, p.stored, control_);
      cb_.OnToolResult(p.call.ID, res.Output, res.IsError);
      note(conv_.Append(
          bj::object{{"role", "tool"}, {"tool_call_id", p.call.ID}, {"content", res.Output}}));
    }
    if (cut) {
      return fail(fmt::format(
          "the model's answer was cut off at {} while it wrote a call of {}, so no call ran; "
          "raise \"maxTokens\", or ask for smaller steps",
          limit, plan.back().call.Name));
    }
  }
}

}  // namespace velk::agent
