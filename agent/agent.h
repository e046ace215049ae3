// velk-agent's core: one connection to the daemon's agent channel, the outbox of recorded
// events, and the prompt runs, all driven from one I/O thread.
//
// A prompt is recorded as a user message, then runs, by the mode (config.h): against the model
// (model_run.h: its text streamed, each tool call a "tool_call" and a "tool_result" event), as
// the agent command (sh -c, in the working directory, under a guard (reaper.h), the prompt
// on standard input and in VELK_PROMPT, its output streamed by streamer.h), as the echo, or, with
// nothing configured, as an "error" event saying what is missing. It ends with a final "status"
// (a model run's carries the prompt's token usage). Prompts that arrive during a run wait and run
// in order, at most maxWaitingPrompts and maxWaitingPromptBytes of them; one more is answered at
// once with an "error" saying the agent is busy. Every prompt ends with one final status:
// "done", "error", or "interrupted" when the agent stopped before it ended (the running prompt and
// each waiting one at a stop; after a crash or SIGKILL, the prompts the journal names, at the next
// start: prompt_journal.h). The event order for a prompt, an abort and a reconnect is written down
// in docs/AGENT_PROTOCOL.md ("velk-agent").
//
// Every recorded event stays in the outbox until a welcome shows it stored; a new connection
// sends what is left (outbox.h). On a long connection, after every ackAfterBytes of events the
// agent says hello again: the daemon answers every hello with a fresh welcome, and its "lastSeq"
// lets the outbox forget what is stored.
//
// Threading: everything here runs on the one I/O thread, as coroutines: the connection loop,
// its writer, the shutdown, and one short task per timed step (the echo's second half, the kill
// after the grace, the streamer's ticks, the bye's limit). Nothing is guarded, since nothing is
// shared; the runs' threads reach the agent only by posting to the I/O thread. A task waits
// either on a timer that counts real time or on a Wake (common/wake.h) that another task
// notifies; each Wake has one waiter, named where it is declared.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/background.h"
#include "agent/backoff.h"
#include "agent/command_run.h"
#include "agent/config.h"
#include "agent/conversation.h"
#include "agent/model_run.h"
#include "agent/outbox.h"
#include "agent/prompt_journal.h"
#include "agent/streamer.h"
#include "common/wake.h"

namespace velk::agent {

class WsClient;

// After SIGTERM, a command's group has this long before it gets SIGKILL.
inline constexpr std::chrono::seconds abortGrace{3};
// How long a shutdown waits for a killed command's output to close before it leaves it behind.
inline constexpr std::chrono::seconds runEndWait{5};
// How long "bye" may take to go out before the connection is cut.
inline constexpr std::chrono::seconds byeWait{3};
// Events sent on one connection between two requests for a fresh "lastSeq".
inline constexpr size_t ackAfterBytes = 1 << 20;
// A prompt longer than this is not put into VELK_PROMPT (the kernel limits one environment
// string to 128 KiB); standard input always carries all of it.
inline constexpr size_t maxPromptEnvBytes = 64 * 1024;
// Updates are skipped while this many messages wait to be written (a slow link).
inline constexpr size_t maxQueuedForUpdates = 256;
// Prompts that may wait behind the running one, and the bytes of their texts together; one more
// is refused as busy (a burst of large prompts must not exhaust a container's memory).
inline constexpr size_t maxWaitingPrompts = 16;
inline constexpr size_t maxWaitingPromptBytes = 8 << 20;

class Agent final : private StreamSink {
 public:
  Agent(boost::asio::io_context& io, Config cfg);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Connects, serves prompts and reconnects until SIGTERM or SIGINT (or Stop), then ends a
  // running command, says "bye" and gives the exit status (0).
  boost::asio::awaitable<int> Run();
  // Starts the shutdown; on the I/O thread.
  void Stop(std::string_view why);
  // A killed command whose output is still held open by an escaped process: its thread cannot
  // be joined, and the process must end without waiting for it.
  bool RunnerStuck() const {
    return (command_ && !command_->Ended()) || (model_ && !model_->Ended()) ||
           runState_ == RunState::Committing;
  }

 private:
  struct Link;
  struct Prompt {
    std::string ID;
    std::string Text;
  };
  // How a run ended: the command's exit status, or why it could not start; neither for an echo
  // that was stopped. A model run: its outcome.
  struct RunEnd {
    std::optional<ExitStatus> Exit;
    std::string Error;
    std::optional<ModelOutcome> Model;
  };

  // A prompt's run.
  //   Idle     --a prompt is waiting-->           Running
  //   Running  --abort or shutdown (SIGTERM)-->   Stopping  (the guard: SIGKILL after abortGrace)
  //   Running, Stopping --output closed and child reaped, or echo done--> Idle, or, with a
  //                                              branch to commit to and no shutdown, Committing
  //   Committing --the commit and push are done (git's time limits bound them)--> Idle
  enum class RunState { Idle, Running, Stopping, Committing };

  // The agent's own life.
  //   Serving  --SIGTERM, SIGINT or Stop-->  Stopping  (prompts dropped, the run ended)
  //   Stopping --bye queued, or no connection to say it on-->  Stopped  (Run returns)
  enum class Phase { Serving, Stopping, Stopped };

  boost::asio::awaitable<void> stopOnSignal(boost::asio::signal_set& signals);
  boost::asio::awaitable<void> reapOnSignal(boost::asio::signal_set& children);
  boost::asio::awaitable<void> linkLoop();
  boost::asio::awaitable<void> writer(std::shared_ptr<Link> l);
  boost::asio::awaitable<void> shutdown();
  boost::asio::awaitable<void> cutAfterByeWait(std::shared_ptr<Link> l);
  void enqueue(Link& l, std::string msg);
  void wakeWriter(Link& l);
  void onMessage(std::string_view text);
  void onWelcome(int64_t lastSeq);
  void onPrompt(std::string promptID, std::string text);
  void onAbort();
  // Ends a prompt that never ran: its "error" (when it has one) and its final status.
  void endUnrun(std::string_view promptID, std::string_view state, std::string_view text,
                bool asError);
  void endLeftoverPrompts();
  void saveJournal();
  // The final state of a run that did not succeed: "interrupted" when the agent stopped it.
  std::string_view failedState() const;

  void record(Event e);
  void maybeRequestAck(Link& l);
  void startNext();
  void startEcho();
  boost::asio::awaitable<void> finishEcho(uint64_t runID, std::string rest);
  void startCommand();
  void startModel();
  void endModelRun(Event& st, const ModelOutcome& m, std::string& outcome);
  // The end of a run after its work is committed: the final status, then the next prompt.
  void finishRun(Event st, const std::string& outcome);
  // Commits and pushes what the run changed on a thread of its own (cfg_.Work), records the
  // commit, then finishes the run with st.
  void startCommit(Event st, std::string outcome);
  void onDaemonMergeRequest(const boost::json::object& o);
  void onOutput(uint64_t runID, std::string_view chunk);
  void endRun(uint64_t runID, RunEnd end);
  void terminate(std::string_view text);
  boost::asio::awaitable<void> killAfterGrace(uint64_t runID);
  // At the end: asks every background process to stop and waits for them, at most the guards'
  // grace and slack.
  boost::asio::awaitable<void> endBackground();
  // Makes the streamer tick at its deadline: starts the tick task, or wakes it when the
  // deadline moved earlier or went.
  void armStream();
  boost::asio::awaitable<void> streamTicks();

  void OnUpdate(const std::string& messageID, std::string_view textSoFar) override;
  void OnMessage(const std::string& messageID, std::string_view text) override;
  // Sends an update (never kept) when the link can take it.
  void sendUpdate(const Event& e);
  std::optional<Clock::time_point> streamDeadline() const;

  // The model's reasoning, streamed as blocks of its own beside the answer's.
  struct ReasoningSink final : StreamSink {
    explicit ReasoningSink(Agent& a) : agent(a) {}
    void OnUpdate(const std::string& messageID, std::string_view textSoFar) override;
    void OnMessage(const std::string& messageID, std::string_view text) override;
    Agent& agent;
  };

  boost::asio::io_context& io_;
  Config cfg_;
  Outbox outbox_;
  BlockStreamer streamer_;
  BlockStreamer reasoning_;  // model mode: the reasoning's blocks
  ReasoningSink reasoningSink_{*this};
  std::mt19937_64 rng_;
  Backoff backoff_;

  std::shared_ptr<Link> link_;         // the open connection, if any
  std::shared_ptr<WsClient> dialing_;  // the connection being made, if any
  boost::asio::steady_timer backoffTimer_;

  std::deque<Prompt> prompts_;  // waiting to run
  size_t waitingBytes_ = 0;     // of their texts
  PromptJournal journal_;
  // The statuses of prompts an earlier run left are recorded; the journal is rewritten once they
  // are on their way (at the first welcome), so that a crash before it names them again.
  bool leftoversRecorded_ = false;
  RunState runState_ = RunState::Idle;
  Prompt current_;
  uint64_t runID_ = 0;  // tells callbacks of an earlier run apart
  bool aborted_ = false;
  std::string abortText_;
  std::unique_ptr<CommandRun> command_;
  std::unique_ptr<ModelRun> model_;
  // The last answer of the running prompt, for its commit's message.
  std::string lastAnswer_;
  // The commit of the last run that had one; joined before the next starts (it posted its
  // end already) and at destruction.
  std::thread committer_;
  // Model mode: the conversation, handed to one run at a time (never touched here meanwhile).
  std::unique_ptr<Conversation> conversation_;
  // Model mode: bash's background processes, shared with the runs (thread-safe), ended last.
  std::unique_ptr<Background> background_;
  boost::asio::steady_timer echoTimer_;  // the echo's second half
  boost::asio::steady_timer killTimer_;  // SIGKILL of the guard after abortGrace + guardSlack
  // While a streamer has a deadline, the tick task waits for the earliest (on streamWake_, woken
  // when the deadline moves earlier or goes); nullopt while there is no tick task.
  std::optional<Clock::time_point> streamWaitUntil_;
  std::shared_ptr<Wake> streamWake_;

  Phase phase_ = Phase::Serving;
  bool byeSent_ = false;
  // One waiter each: the shutdown waits on runIdle_ (notified as each run ends), Run on
  // stopped_ (notified once the phase is Stopped).
  std::shared_ptr<Wake> runIdle_;
  std::shared_ptr<Wake> stopped_;
  boost::asio::steady_timer byeTimer_;
};

}  // namespace velk::agent
