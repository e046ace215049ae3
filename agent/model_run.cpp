/*
 * Drives the conversation turn by turn: loop shrinks the history to budget(), builds the whole
 * request anew from it, streams the answer, records it, runs the tool calls and starts over. The
 * Conversation holds what the model gets to see of earlier turns, so text that is not appended
 * there is unknown to it in the next request. An assistant message with tool calls goes in before
 * its calls are handled, and their answers follow in the same order. The model requests, the
 * summary requests and the tools share control_, so one Cancel reaches whichever is running.
 */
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

// The most tokens a summary of old turns may take.
constexpr int64_t summaryMaxTokens = 1024;
constexpr std::string_view summaryPrompt =
    "You summarise the conversation of a coding agent with its user, so that the agent can go on "
    "without the conversation itself. Write at most about 300 words of plain text, no preamble: "
    "what the user asked for; what was found and done (files read and changed, commands run and "
    "their outcomes); what is still open; and the facts needed to go on (paths, names, numbers, "
    "decisions). A summary so far, if there is one, comes first in the transcript: keep what of "
    "it still matters.";
// How much of a tool call's unreadable arguments its error answer quotes back to the model.
constexpr size_t quotedArgumentsBytes = 2048;

// Both texts are built on the first call, whichever is asked for, and live as long as the program,
// so the reference stays valid. requestBody sends this text and budget() subtracts its size: both
// must pass the same flag, or the budget is counted for other tools than those sent.
const std::string& toolDefinitions(bool commits) {
  static const std::string defs = Tools::Definitions(false);
  static const std::string withCommits = Tools::Definitions(true);
  return commits ? withCommits : defs;
}

}  // namespace

std::string DefaultSystemPrompt(std::string_view repo, std::string_view cwd,
                                std::string_view shell) {
  // An empty repo drops the repository from the sentence: with "a/b" and "/w" it reads "You work
  // on the repository a/b, checked out in /w.", without a repo "You work in the directory /w."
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

size_t ConversationBudget(const ModelSpec& m, size_t fixedBytes, double bytesPerToken) {
  // Example: a window of 100000 and 8000 tokens for the answer leave 100000 - 8000 - 5000 = 87000
  // tokens. At 4 bytes a token that is 348000 bytes, and with 20000 fixed bytes 328000 remain for
  // the conversation. The twentieth is slack, since bytes per token is only an estimate.
  int64_t tokens = m.ContextWindow - m.MaxTokens - m.ContextWindow / 20;
  double bytes = static_cast<double>(tokens) * bytesPerToken - static_cast<double>(fixedBytes);
  // The sign is tested before the cast, because converting a negative double to size_t is
  // undefined. Zero means that the fixed parts alone fill the window.
  return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

std::string ArgumentsProblem(std::string_view arguments) {
  // Blank arguments pass here, and loop stores "{}" for them before the tool sees them. Text such
  // as [1] is valid JSON and still refused below, since tools take named arguments.
  if (TrimSpace(arguments).empty()) return "";
  auto v = json::Parse(arguments);
  if (!v) return fmt::format("the arguments are not valid JSON ({})", v.error().message());
  if (!v->is_object()) return "the arguments are not a JSON object";
  return "";
}

}  // namespace detail

// thread_ is the last member declared, so control_, ended_ and tools_ exist before run starts on
// the new thread; a member added after it would not be ready in time. The thread and the commit
// lambda both hold this, which is why the class cannot be copied.
ModelRun::ModelRun(const ModelSettings& settings, Conversation& conv, std::string prompt,
                   ModelCallbacks cb, Background* background)
    : s_(settings),
      conv_(conv),
      cb_(std::move(cb)),
      tools_(settings.Cwd, settings.ToolTimes, background, settings.Work,
             [this](const CommitResult& r) {
               if (cb_.OnCommit) cb_.OnCommit(r);
             }),
      thread_([this, p = std::move(prompt)]() mutable { run(std::move(p)); }) {}

// This waits for the run and does not cancel it. It must not happen inside a callback: those run
// on thread_, and a thread cannot join itself.
ModelRun::~ModelRun() {
  if (thread_.joinable()) thread_.join();
}

// The thread's whole body. An exception that left it would end the process, so those derived from
// std::exception become an outcome here. In that case out is still the default one: the tokens and
// turns counted inside loop are not reported.
void ModelRun::run(std::string prompt) {
  ModelOutcome out;
  try {
    out = loop(prompt);
  } catch (const std::exception& e) {
    // Allocation failures and the like: the run fails, the agent goes on.
    out.Error = fmt::format("internal error: {}", e.what());
    // The exception may have struck between an assistant message with tool calls and their
    // answers, a state that the next request must not be built from.
    conv_.Repair("aborted by an internal error");
  }
  cb_.OnEnd(std::move(out));
  // Set after OnEnd has returned, so Ended() is still false inside OnEnd, and once it is true no
  // further callback comes from this run.
  ended_ = true;
}

std::string ModelRun::requestBody(std::string_view tokensField) const {
  json::Writer w(conv_.Bytes() + toolDefinitions(s_.Work.has_value()).size() +
                 s_.SystemPrompt.size() + 256);
  w.BeginObject();
  w.Member("model", s_.Model.ID);
  w.Key("messages").BeginArray();
  // The conversation's note (a summary of its old turns) goes with the system prompt: some
  // chat templates refuse a system message anywhere but first.
  const bj::object* note = conv_.Note();
  // A copy, so the note is joined to this request only and s_.SystemPrompt stays as configured for
  // the next one.
  std::string system = s_.SystemPrompt;
  if (note) system += "\n\n" + json::StringOr(*note, "content");
  w.BeginObject().Member("role", "system").Member("content", system).EndObject();
  for (const auto& m : conv_.Messages()) {
    // The note is one of the messages and has already gone out with the system prompt; it is told
    // apart by its address, so the loop must go over references, not copies.
    if (&m != note) w.Value(m);
  }
  w.EndArray();
  w.Key("tools").Raw(toolDefinitions(s_.Work.has_value()));
  w.Member("tool_choice", "auto");
  w.Member("stream", true);
  // In a streamed answer the protocol gives token counts only when asked. The totals and the
  // calibration of bytes per token both depend on them.
  w.Key("stream_options").BeginObject().Member("include_usage", true).EndObject();
  w.Member(tokensField, s_.Model.MaxTokens);
  w.EndObject();
  return w.Take();
}

// The smaller of two limits holds: what the model's window takes and the conversation's own cap on
// a request. The cap counts the whole request, so the fixed parts come off it too; the comparison
// keeps the unsigned subtraction from wrapping to a huge budget when they exceed it.
size_t ModelRun::budget() const {
  size_t fixed = toolDefinitions(s_.Work.has_value()).size() + s_.SystemPrompt.size();
  size_t most = conv_.MaxRequestBytes();
  return std::min(detail::ConversationBudget(s_.Model, fixed, conv_.BytesPerToken()),
                  most > fixed ? most - fixed : 0);
}

// Called back by Conversation::Fit from within fitWindow. The request carries no tools, so the
// model has only text to answer with, and it gets a full TurnLimit of its own. Its tokens are
// added to the run's total when it succeeds, but it does not count as one of the MaxTurns turns.
Result<std::string> ModelRun::summarise(const std::string& transcript,
                                        const std::string& tokensField, ModelOutcome& out) {
  Log("agent: model: summarising {} bytes of earlier conversation", transcript.size());
  cb_.OnStatus("summarising the earlier conversation to fit the model's context window");
  json::Writer w(transcript.size() + summaryPrompt.size() + 256);
  w.BeginObject();
  w.Member("model", s_.Model.ID);
  w.Key("messages").BeginArray();
  w.BeginObject().Member("role", "system").Member("content", summaryPrompt).EndObject();
  w.BeginObject().Member("role", "user").Member("content", transcript).EndObject();
  w.EndArray();
  w.Member("stream", true);
  w.Key("stream_options").BeginObject().Member("include_usage", true).EndObject();
  // A model with maxTokens 8192 is asked for 1024 here, one with 512 for 512, since its own limit
  // must not be exceeded.
  w.Member(tokensField, std::min(s_.Model.MaxTokens, summaryMaxTokens));
  w.EndObject();
  // The summary is not part of the answer, so its text and reasoning are swallowed; pauses and
  // retries are still shown, as the user is waiting for them.
  TurnCallbacks quiet{
      .Text = [](std::string_view) {},
      .Reasoning = [](std::string_view) {},
      .Retry =
          [this](const std::string& why) {
            Log("agent: model: {}", why);
            cb_.OnStatus(why);
          },
  };
  auto r = StreamTurn(s_.Model, s_.APIKey, s_.Client,
                      RunControl::Clock::now() + s_.Client.TurnLimit, w.Take(), *control_, quiet);
  if (!r) return Fail(r.error());
  out.Total.Input += r->TurnUsage.Input;
  out.Total.Output += r->TurnUsage.Output;
  return std::move(r->Text);
}

// force is set after the server has refused a request as too long, when the estimate that says it
// fits has been proven wrong. A conversation that still does not fit is only reported: the request
// goes out all the same and the server has the last word.
void ModelRun::fitWindow(const std::string& tokensField, ModelOutcome& out, bool force) {
  auto rep = conv_.Fit(
      budget(),
      [&](const std::string& transcript) { return summarise(transcript, tokensField, out); },
      force);
  if (!rep.Changed()) return;
  std::vector<std::string> done;
  if (rep.Shortened) done.push_back(fmt::format("{} old tool outputs shortened", rep.Shortened));
  if (rep.Summarised) {
    done.push_back(fmt::format("{} earlier messages summarised", rep.Summarised));
  }
  if (rep.Dropped) {
    done.push_back(fmt::format("{} earlier messages dropped, since no summary could be had ({})",
                               rep.Dropped, rep.SummaryError));
  }
  std::string text = fmt::format("the conversation neared the model's context window ({} tokens): ",
                                 s_.Model.ContextWindow);
  for (size_t i = 0; i < done.size(); ++i)
    text += (i ? ", " : "") + done[i];
  if (!rep.Fits) text += "; it is still longer than the window";
  Log("agent: {}", text);
  cb_.OnStatus(text);
}

ModelOutcome ModelRun::loop(const std::string& prompt) {
  ModelOutcome out;
  // A message that could not be appended is logged and shown, but the run goes on.
  auto note = [this](const Status& st) {
    if (!st) {
      Log("agent: {}", st.error());
      cb_.OnStatus(st.error().message());
    }
  };
  // Load comes before the Append below, so that the prompt lands after the earlier messages. A
  // problem while loading is reported and does not stop the run.
  if (auto rep = conv_.Load(); !rep.Problem.empty()) {
    Log("agent: {}", rep.Problem);
    cb_.OnError(rep.Problem);
  } else if (rep.Messages > 0) {
    Log("agent: resumed a conversation of {} messages from {}", rep.Messages, conv_.Path());
  }
  note(conv_.Append(bj::object{{"role", "user"}, {"content", prompt}}));

  // Kept for the whole run, so a switch to the other field also holds for later turns and
  // summaries. The next run starts from the settings again.
  std::string tokensField = s_.Model.MaxTokensField;
  bool toldTextCalls = false;
  // Captures out by reference and returns a copy, so the tokens and turns counted so far go along
  // with the error.
  auto fail = [&](std::string why) {
    out.Error = std::move(why);
    cb_.OnError(out.Error);
    return out;
  };
  for (int turn = 1;; ++turn) {
    // With MaxTurns 50, turns 1 to 50 run and the check stops at 51 with out.Turns still 50. This
    // error goes out in the outcome alone, without OnError. Tool answers of the last turn are
    // already recorded, so a new prompt can go on from them.
    if (turn > s_.MaxTurns) {
      out.Error = fmt::format(
          "stopped after {} model turns (VELK_AGENT_MAX_TURNS); send a "
          "prompt to let it go on",
          s_.MaxTurns);
      return out;
    }
    // Checked before fitWindow, so that no summary is requested for a cancelled run. A Cancel
    // during the tools of the previous turn also ends here.
    if (control_->Cancelled()) {
      out.Aborted = true;
      return out;
    }
    fitWindow(tokensField, out, false);
    out.Turns = turn;
    // What the user has seen of this turn. A failed StreamTurn returns an error and no Turn, so
    // this is the only copy of the partial text.
    std::string streamed;
    bool reasoning = false;  // a reasoning block is open
    // The flag makes a second call harmless, so a block is closed once, by the first text after it
    // or by the end of the turn. Reasoning, text, reasoning, end of turn gives two OnReasoningEnd
    // calls.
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
    // Taken after fitWindow, so a summary made there costs the turn no time. The repeated requests
    // below share this deadline, and a summary forced by a refusal runs against it.
    const auto deadline = RunControl::Clock::now() + s_.Client.TurnLimit;
    std::string body = requestBody(tokensField);
    auto r = StreamTurn(s_.Model, s_.APIKey, s_.Client, deadline, body, *control_, tcb);
    // The test of tokensField lets this happen only while the first field is in use, so it cannot
    // repeat. It stands before the context check because the second request may in turn be refused
    // as too long.
    if (!r && r.error().Has(maxTokensRefused) && tokensField == maxTokensField) {
      // Once per run: the other field, and a word on how to make it the first choice.
      tokensField = maxCompletionTokensField;
      std::string why = fmt::format(
          "{}; asking again with \"{}\" (set \"maxTokensField\": \"{}\" for this model in the "
          "models file to ask so at once)",
          r.error().message(), tokensField, tokensField);
      Log("agent: model: {}", why);
      cb_.OnStatus(why);
      body = requestBody(tokensField);
      r = StreamTurn(s_.Model, s_.APIKey, s_.Client, deadline, body, *control_, tcb);
    }
    if (!r && r.error().Has(contextLengthExceeded)) {
      // The estimate of bytes per token was too high: lower it, shrink, and ask once more.
      std::string why =
          fmt::format("{}; shortening the conversation and asking again", r.error().message());
      Log("agent: model: {}", why);
      cb_.OnStatus(why);
      // The order matters: Overflowed needs the size of the refused body, so it comes before body
      // is rebuilt, and fitWindow needs the lowered estimate, since budget() reads it afresh.
      conv_.Overflowed(body.size());
      fitWindow(tokensField, out, true);
      body = requestBody(tokensField);
      r = StreamTurn(s_.Model, s_.APIKey, s_.Client, deadline, body, *control_, tcb);
      if (!r && r.error().Has(contextLengthExceeded)) {
        r = Fail(Error::Wrap(
            r.error(), fmt::format("{}; even shortened and summarised, the conversation does not "
                                   "fit: send a shorter prompt, or use a model with a larger "
                                   "window",
                                   r.error().message())));
      }
    }
    // body is the request last sent, so its size belongs to the token count the server reports:
    // 400000 bytes counted as 100000 tokens means 4 bytes a token. A body rebuilt without updating
    // this variable would spoil the estimate.
    if (r) conv_.Calibrate(body.size(), r->TurnUsage.Input);
    endReasoning();
    cb_.OnTurnEnd();
    if (!r) {
      // What was shown stays what the assistant said.
      if (!streamed.empty()) {
        // Stored as plain text without tool calls, so nothing in the conversation waits for an
        // answer.
        note(conv_.Append(bj::object{{"role", "assistant"}, {"content", streamed}}));
      }
      // An abort is the user's wish and not an error, so OnError is not called.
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
        // Tool calls of such an answer are left out on purpose of the record: none of them will
        // run, and a recorded call needs an answer.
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
      // The answer names its call by this id, so a missing one is made up from turn and position:
      // the second call of turn 3 becomes call_3_1.
      if (p.call.ID.empty()) p.call.ID = fmt::format("call_{}_{}", turn, i);
      std::string bad = detail::ArgumentsProblem(p.call.Arguments);
      // A cut answer blocks all its calls, also those whose arguments look whole, so that no part
      // of an unfinished plan is carried out.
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
      // Arguments of {"path": that break off are stored as {}, blank ones too, and a readable
      // object stays as sent. The tool is run with this text, while OnToolCall shows the original.
      p.stored = !bad.empty() || TrimSpace(p.call.Arguments).empty() ? "{}" : p.call.Arguments;
      plan.push_back(std::move(p));
    }
    bj::object msg{{"role", "assistant"}};
    // Null occurs only beside tool calls, since an answer with neither text nor calls has failed
    // above.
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
      // The one way out with neither Error nor Aborted set: the model gave a whole answer and
      // asked for no tool.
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
      // A call with a problem is never run, cancelled or not. After a Cancel the remaining calls
      // are answered at once, so each recorded call still gets its tool message.
      ToolOutcome res = !p.problem.empty()      ? ToolOutcome{p.problem, true}
                        : control_->Cancelled() ? ToolOutcome{"aborted before it ran", true}
                                                : tools_.Run(p.call.Name, p.stored, control_);
      cb_.OnToolResult(p.call.ID, res.Output, res.IsError);
      note(conv_.Append(
          bj::object{{"role", "tool"}, {"tool_call_id", p.call.ID}, {"content", res.Output}}));
    }
    // Only now, with the answers recorded, may the run fail. The last call is named because it was
    // the one being written at the cut.
    if (cut) {
      return fail(fmt::format(
          "the model's answer was cut off at {} while it wrote a call of {}, so no call ran; "
          "raise \"maxTokens\", or ask for smaller steps",
          limit, plan.back().call.Name));
    }
  }
}

}  // namespace velk::agent
