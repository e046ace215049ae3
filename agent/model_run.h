// One prompt's run against the model, on a thread of its own (curl and the tools block).
//
// The loop: the prompt is added to the conversation; then model turns, each streamed (its
// reasoning to OnReasoning, each block of it closed by OnReasoningEnd when the answer goes on with
// text or the turn ends; its text to OnText, then OnTurnEnd), its tool calls run in order
// (OnToolCall, then OnToolResult) and their answers added, until the model answers without tool
// calls or maxTurns turns were taken.
//
// A turn that did not give a whole answer fails the run, with an error that says why and what to
// change: an empty answer, an answer cut off at the model's maxTokens (its text is kept), a
// finish reason of "error" or "content_filter", a tool call written as text that cannot be read.
// A tool call whose arguments are not a JSON object is not run: it is answered with an error
// that quotes what the model sent, and kept in the conversation with "{}" as its arguments, since
// servers that read the arguments back (vLLM, Ollama) refuse every later request otherwise.
// Reasoning sent as "reasoning_content" is kept with a turn that called tools (DeepSeek refuses
// the next request without it).
// Before each turn the conversation is brought within the model's context window when it nears
// it (Conversation::Fit, the turns before the prompt summarised by the model itself with a request
// of its own; OnStatus says so). A request the server refuses as longer than its context is asked
// once more, the conversation shortened below nine tenths of the refused request (and every
// later one kept so); a second refusal fails the run. Every callback runs on the run's thread, in this order, OnEnd last
// and exactly once; the agent posts them on to its I/O thread.
//
// Cancel (any thread) stops the model request and the running tool at once (bash: SIGTERM to
// its process tree, SIGKILL after the grace). The conversation is left consistent for the next
// prompt: the text streamed so far is kept as the assistant's answer, and tool calls that did
// not run are answered "aborted".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/conversation.h"
#include "agent/git_work.h"
#include "agent/model_client.h"
#include "agent/models.h"
#include "agent/run_control.h"
#include "agent/sse.h"
#include "agent/tools.h"

namespace velk::agent {

struct ModelSettings {
  ModelSpec Model;
  std::string APIKey;
  ClientLimits Client;
  ToolLimits ToolTimes;
  int MaxTurns = 50;
  std::string SystemPrompt;     // as sent
  std::string Cwd;              // the working directory the tools are confined to
  std::optional<GitWork> Work;  // where the commit tool commits; none: no commit tool
};

// How a run ended. Error empty and Aborted false: the model finished its answer.
struct ModelOutcome {
  Usage Total;        // over the run's turns
  std::string Error;  // why it failed
  bool Aborted = false;
  int Turns = 0;
};

struct ModelCallbacks {
  std::function<void(std::string text)> OnReasoning;
  std::function<void()> OnReasoningEnd;
  std::function<void(std::string text)> OnText;
  std::function<void()> OnTurnEnd;
  std::function<void(std::string id, std::string name, std::string arguments)> OnToolCall;
  std::function<void(std::string id, std::string output, bool isError)> OnToolResult;
  std::function<void(std::string text)> OnStatus;
  std::function<void(std::string text)> OnError;
  // The commit tool made a commit, or failed to.
  std::function<void(CommitResult)> OnCommit;
  std::function<void(ModelOutcome)> OnEnd;
};

class ModelRun {
 public:
  // settings, conv and background must outlive the run; conv is the run's alone until OnEnd.
  // background: where bash's background processes go (none refuses them).
  ModelRun(const ModelSettings& settings, Conversation& conv, std::string prompt, ModelCallbacks cb,
           Background* background = nullptr);
  // Joins the thread: call after OnEnd, or after Cancel when the end is near.
  ~ModelRun();
  ModelRun(const ModelRun&) = delete;
  ModelRun& operator=(const ModelRun&) = delete;

  void Cancel() { control_->Cancel(); }
  bool Ended() const { return ended_.load(); }

 private:
  void run(std::string prompt);
  ModelOutcome loop(const std::string& prompt);
  std::string requestBody(std::string_view tokensField) const;
  // The bytes of conversation that fit the model now (detail::ConversationBudget).
  size_t budget() const;
  // Brings the conversation within the model's window (Conversation::Fit), the old turns
  // summarised by the model; says what it did with OnStatus.
  void fitWindow(const std::string& tokensField, ModelOutcome& out, bool force);
  // The model's summary of a transcript (its tokens counted in out).
  Result<std::string> summarise(const std::string& transcript, const std::string& tokensField,
                                ModelOutcome& out);

  const ModelSettings& s_;
  Conversation& conv_;
  ModelCallbacks cb_;
  Tools tools_;
  std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The built-in system prompt: where the agent is (repo may be empty), what it has (shell: the bash
// tool's), what to do.
std::string DefaultSystemPrompt(std::string_view repo, std::string_view cwd,
                                std::string_view shell);

namespace detail {
// Bytes of conversation that fit the model: its context window less the answer's room and a
// twentieth, at bytesPerToken bytes of request JSON a token, less fixedBytes (the system prompt and
// the tool definitions).
size_t ConversationBudget(const ModelSpec& m, size_t fixedBytes, double bytesPerToken);
// Why a tool call's arguments cannot be run ("" when they can): not JSON, or not an object. An
// empty text stands for {}.
std::string ArgumentsProblem(std::string_view arguments);
}  // namespace detail

}  // namespace velk::agent
