#include "agent/agent.h"

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "agent/git_work.h"
#include "agent/reaper.h"
#include "agent/ws_client.h"
#include "common/json.h"
#include "common/log.h"
#include "common/uuid.h"

namespace velk::agent {

namespace asio = boost::asio;
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

// One connection.
//   Open      --welcome-->                    Welcomed (the outbox's messages are resent)
//   Open, Welcomed --read or write failure, or after bye--> Ended
struct Agent::Link {
  Link(std::shared_ptr<WsClient> w, asio::any_io_executor ex)
      : ws(std::move(w)), wake(std::make_shared<Wake>(std::move(ex))) {}
  std::shared_ptr<WsClient> ws;
  std::deque<std::string> queue;  // messages for the writer, in order
  enum class State { Open, Welcomed, Ended };
  State state = State::Open;
  bool welcomed() const { return state == State::Welcomed; }
  // The writer: Idle once it found the queue empty, waiting on wake; whoever queues a message
  // or ends the link notifies it then, and only then.
  enum class Writer { Busy, Idle };
  Writer writer = Writer::Busy;
  std::shared_ptr<Wake> wake;
  bool ackPending = false;  // a hello was sent to learn "lastSeq"; its welcome is due
  size_t sentSinceAck = 0;  // bytes of events sent since the last hello
  bool closeAfterDrain = false;
};

namespace {

// The echo's reply is this, then the prompt.
constexpr std::string_view echoPrefix = "echo: ";

// Why a prompt ended "interrupted".
constexpr std::string_view stoppingText = "agent stopping";
constexpr std::string_view refusedStoppingText =
    "the agent is stopping; send the prompt again once it is back";
constexpr std::string_view droppedText = "the agent stopped before this prompt ran; send it again";
constexpr std::string_view leftRunningText =
    "the agent ended while this prompt ran (it was killed or crashed); the prompt did not finish";
constexpr std::string_view leftWaitingText =
    "the agent ended before this prompt ran (it was killed or crashed); send it again";

}  // namespace

Agent::Agent(asio::io_context& io, Config cfg)
    : io_(io),
      cfg_(std::move(cfg)),
      outbox_(cfg_.Session.ID),
      streamer_([] { return newUUID(); }),
      reasoning_([] { return newUUID(); }),
      rng_(std::random_device{}()),
      backoffTimer_(io),
      journal_(cfg_.PromptsPath),
      echoTimer_(io),
      killTimer_(io),
      streamWake_(std::make_shared<Wake>(io.get_executor())),
      runIdle_(std::make_shared<Wake>(io.get_executor())),
      stopped_(std::make_shared<Wake>(io.get_executor())),
      byeTimer_(io) {
  if (cfg_.RunMode == Mode::Model) {
    conversation_ = std::make_unique<Conversation>(cfg_.StatePath);
    // Each process's end is told to the shutdown, which waits on runIdle_ for them too.
    background_ =
        std::make_unique<Background>(GuardSpec{cfg_.GuardProgram, abortGrace}, cfg_.TmpDir,
                                     [this] { asio::post(io_, [this] { runIdle_->Notify(); }); });
  }
  reasoning_.SetQuietEnds(false);  // a block of reasoning ends when the model goes on
}

Agent::~Agent() {
  // A commit still running makes main end the process without destructors (RunnerStuck).
  if (committer_.joinable()) committer_.join();
}

asio::awaitable<int> Agent::Run() {
  // The two signal tasks wait on sets of this frame: they are cancelled below, before it ends,
  // and touch their set no more once cancelled.
  asio::signal_set signals(io_, SIGTERM, SIGINT);
  asio::co_spawn(io_, stopOnSignal(signals), asio::detached);
  // As a child subreaper (main.cpp), or as a container's first process, the agent inherits the
  // orphans of what it runs.
  asio::signal_set children(io_, SIGCHLD);
  asio::co_spawn(io_, reapOnSignal(children), asio::detached);
  endLeftoverPrompts();
  co_await linkLoop();
  while (phase_ != Phase::Stopped)
    co_await stopped_->Wait();
  children.cancel();
  signals.cancel();
  if (!byeSent_ && outbox_.Size() > 0) {
    Log("agent: stopped while cut off from the daemon; {} recorded events may be lost",
        outbox_.Size());
  }
  co_return 0;
}

asio::awaitable<void> Agent::stopOnSignal(asio::signal_set& signals) {
  auto [ec, sig] = co_await signals.async_wait(tupled);
  if (!ec) Stop(sig == SIGINT ? "SIGINT" : "SIGTERM");
}

asio::awaitable<void> Agent::reapOnSignal(asio::signal_set& children) {
  for (;;) {
    auto [ec, sig] = co_await children.async_wait(tupled);
    if (ec) co_return;  // cancelled: the set may be gone by now
    ReapOrphans();
  }
}

void Agent::Stop(std::string_view why) {
  if (phase_ != Phase::Serving) return;
  phase_ = Phase::Stopping;
  Log("agent: {}: stopping", why);
  asio::co_spawn(io_, shutdown(), asio::detached);
}

asio::awaitable<void> Agent::shutdown() {
  if (!prompts_.empty()) Log("agent: {} waiting prompts end as interrupted", prompts_.size());
  for (const auto& p : prompts_)
    endUnrun(p.ID, "interrupted", droppedText, false);
  prompts_.clear();
  waitingBytes_ = 0;
  saveJournal();
  terminate(stoppingText);
  if (runState_ != RunState::Idle) {
    auto limit = Clock::now() + abortGrace + runEndWait;
    // runIdle_ may hold the notice of an earlier run's end: the state decides, not the wake.
    while (runState_ != RunState::Idle) {
      if (!co_await runIdle_->Wait(limit)) break;
    }
    if (runState_ == RunState::Committing) {
      Log("agent: the prompt's commit has not ended; leaving it behind");
      record(StatusEvent("interrupted", current_.ID, NowMillis()).Str("text", stoppingText));
      journal_.Save({});
    } else if (runState_ != RunState::Idle) {
      Log("agent: the command's output is still open; leaving it behind");
      // Its run will never end now: the prompt gets its final status here.
      record(StatusEvent("interrupted", current_.ID, NowMillis()).Str("text", stoppingText));
      journal_.Save({});
    }
  }
  co_await endBackground();
  EndStrays();
  if (link_) {
    link_->closeAfterDrain = true;
    enqueue(*link_, EncodeBye(cfg_.Session.ID, NowMillis()));
    asio::co_spawn(io_, cutAfterByeWait(link_), asio::detached);
  } else {
    if (dialing_) dialing_->Cancel();
    backoffTimer_.cancel();
  }
  phase_ = Phase::Stopped;
  stopped_->Notify();
}

asio::awaitable<void> Agent::cutAfterByeWait(std::shared_ptr<Link> l) {
  // The link may have ended before this task began; linkLoop cancels the timer when it ends.
  if (l->state == Link::State::Ended) co_return;
  byeTimer_.expires_after(byeWait);
  auto [ec] = co_await byeTimer_.async_wait(tupled);
  if (!ec && l->state != Link::State::Ended) l->ws->Cancel();
}

// ---- the connection ----

asio::awaitable<void> Agent::linkLoop() {
  Log("agent: session {}, daemon {}", cfg_.Session.ID, cfg_.URL.Shown);
  while (phase_ == Phase::Serving) {
    auto ws = std::make_shared<WsClient>(io_.get_executor());
    dialing_ = ws;
    auto st = co_await ws->Connect(cfg_.URL, cfg_.Token);
    dialing_.reset();
    if (st) {
      auto l = std::make_shared<Link>(ws, io_.get_executor());
      link_ = l;
      enqueue(*l, EncodeHello(cfg_.Session, NowMillis()));
      asio::co_spawn(io_, writer(l), asio::detached);
      Result<std::string> msg;
      while ((msg = co_await ws->Read()))
        onMessage(*msg);
      l->state = Link::State::Ended;
      wakeWriter(*l);
      ws->Cancel();
      link_.reset();
      byeTimer_.cancel();
      if (phase_ != Phase::Serving) break;
      Log("agent: connection lost: {}", msg.error());
    } else {
      if (phase_ != Phase::Serving) break;
      Log("agent: connect {}: {}", cfg_.URL.Shown, st.error());
    }
    backoffTimer_.expires_after(backoff_.Next(rng_));
    co_await backoffTimer_.async_wait(tupled);
  }
}

asio::awaitable<void> Agent::writer(std::shared_ptr<Link> l) {
  while (l->state != Link::State::Ended) {
    if (l->queue.empty()) {
      if (l->closeAfterDrain) {
        byeSent_ = true;  // the bye was the last message queued, and everything is written
        co_await l->ws->Close();
        l->ws->Cancel();
        break;
      }
      l->writer = Link::Writer::Idle;
      co_await l->wake->Wait();
      continue;
    }
    std::string msg = std::move(l->queue.front());
    l->queue.pop_front();
    auto st = co_await l->ws->Write(msg);
    if (!st) {
      if (l->state != Link::State::Ended) Log("agent: {}", st.error());
      l->ws->Cancel();
      break;
    }
  }
}

void Agent::enqueue(Link& l, std::string msg) {
  l.queue.push_back(std::move(msg));
  wakeWriter(l);
}

void Agent::wakeWriter(Link& l) {
  if (l.writer != Link::Writer::Idle) return;
  l.writer = Link::Writer::Busy;
  l.wake->Notify();
}

void Agent::onMessage(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) {
    Log("agent: malformed message from the daemon");
    return;
  }
  const auto& o = v->get_object();
  std::string type = json::StringOr(o, "type");
  if (type == "welcome") {
    onWelcome(json::Int64Or(o, "lastSeq"));
  } else if (type == "prompt") {
    onPrompt(json::StringOr(o, "promptId"), json::StringOr(o, "message"));
  } else if (type == "abort") {
    onAbort();
  } else if (type == "merge_request") {
    onDaemonMergeRequest(o);
  } else {
    Log("agent: ignoring a \"{}\" message from the daemon", type);
  }
}

void Agent::onWelcome(int64_t lastSeq) {
  if (!link_) return;
  Link& l = *link_;
  size_t kept = outbox_.Size();
  outbox_.Acknowledge(lastSeq);
  if (l.welcomed()) {
    // What went out after that hello is not covered yet: after a burst, ask again at once.
    l.ackPending = false;
    maybeRequestAck(l);
    return;
  }
  l.state = Link::State::Welcomed;
  backoff_.Reset();
  auto pending = outbox_.Pending();
  Log("agent: welcome: the daemon stores up to seq {}; {} events kept, {} to resend", lastSeq, kept,
      pending.size());
  for (auto& m : pending) {
    l.sentSinceAck += m.size();
    enqueue(l, std::move(m));
  }
  if (leftoversRecorded_) {
    leftoversRecorded_ = false;
    saveJournal();
  }
}

void Agent::record(Event e) {
  auto msg = outbox_.Add(std::move(e));
  if (!msg || !link_ || !link_->welcomed()) return;
  Link& l = *link_;
  l.sentSinceAck += msg->size();
  enqueue(l, std::move(*msg));
  maybeRequestAck(l);
}

void Agent::maybeRequestAck(Link& l) {
  if (l.ackPending || l.sentSinceAck < ackAfterBytes) return;
  l.ackPending = true;
  l.sentSinceAck = 0;
  enqueue(l, EncodeHello(cfg_.Session, NowMillis()));
}

void Agent::sendUpdate(const Event& e) {
  // Updates are for watchers of the moment: never kept, never resent.
  if (!link_ || !link_->welcomed() || link_->queue.size() >= maxQueuedForUpdates) return;
  // The number the final message will probably get, so that a browser sees no gap.
  enqueue(*link_, Encode(e, cfg_.Session.ID, outbox_.NextSeq()));
}

void Agent::OnUpdate(const std::string& messageID, std::string_view textSoFar) {
  sendUpdate(AssistantUpdate(messageID, textSoFar, current_.ID, NowMillis()));
}

void Agent::OnMessage(const std::string& messageID, std::string_view text) {
  record(AssistantMessage(messageID, text, current_.ID, NowMillis()));
  lastAnswer_.assign(text.substr(0, Utf8Cut(text, maxCommitMessageBytes)));
}

void Agent::ReasoningSink::OnUpdate(const std::string& messageID, std::string_view textSoFar) {
  agent.sendUpdate(ReasoningUpdate(messageID, textSoFar, agent.current_.ID, NowMillis()));
}

void Agent::ReasoningSink::OnMessage(const std::string& messageID, std::string_view text) {
  agent.record(ReasoningEvent(messageID, text, agent.current_.ID, NowMillis()));
}

// ---- prompts ----

void Agent::onPrompt(std::string promptID, std::string text) {
  record(UserMessage(text, promptID, NowMillis()));
  if (phase_ != Phase::Serving) {
    Log("agent: prompt {} refused: stopping", promptID);
    endUnrun(promptID, "interrupted", refusedStoppingText, false);
    return;
  }
  bool busy = runState_ != RunState::Idle || !prompts_.empty();
  if (busy && (prompts_.size() >= maxWaitingPrompts ||
               waitingBytes_ + text.size() > maxWaitingPromptBytes)) {
    std::string why = fmt::format(
        "the agent is busy: {} prompts ({} bytes) are waiting, and at most {} prompts and {} "
        "bytes may wait; send this one again once they have run",
        prompts_.size(), waitingBytes_, maxWaitingPrompts, maxWaitingPromptBytes);
    Log("agent: prompt {} refused: {} waiting ({} bytes)", promptID, prompts_.size(),
        waitingBytes_);
    endUnrun(promptID, "error", why, true);
    return;
  }
  waitingBytes_ += text.size();
  prompts_.push_back({std::move(promptID), std::move(text)});
  startNext();
  saveJournal();
}

void Agent::endUnrun(std::string_view promptID, std::string_view state, std::string_view text,
                     bool asError) {
  int64_t now = NowMillis();
  if (asError) record(ErrorEvent(text, promptID, now));
  record(StatusEvent(state, promptID, now).Str("text", text));
}

void Agent::endLeftoverPrompts() {
  auto left = journal_.Load();
  if (left.empty()) return;
  Log("agent: {} prompts of an earlier run were left without a final status; they end as "
      "interrupted",
      left.size());
  for (const auto& e : left) {
    record(StatusEvent("interrupted", e.PromptID, NowMillis())
               .Str("text", e.Running ? leftRunningText : leftWaitingText));
  }
  leftoversRecorded_ = true;
}

void Agent::saveJournal() {
  // Until the leftovers' statuses are on their way, the file keeps naming them.
  if (leftoversRecorded_) return;
  std::vector<PromptJournal::Entry> taken;
  if (runState_ != RunState::Idle) taken.push_back({current_.ID, true});
  for (const auto& p : prompts_)
    taken.push_back({p.ID, false});
  journal_.Save(taken);
}

std::string_view Agent::failedState() const {
  return aborted_ && phase_ != Phase::Serving ? "interrupted" : "error";
}

void Agent::onAbort() {
  if (runState_ == RunState::Running) {
    Log("agent: abort: stopping prompt {}", current_.ID);
    terminate("");
  } else if (runState_ == RunState::Idle) {
    Log("agent: abort: nothing is running");
  }
}

void Agent::startNext() {
  if (runState_ != RunState::Idle || prompts_.empty() || phase_ != Phase::Serving) return;
  current_ = std::move(prompts_.front());
  prompts_.pop_front();
  waitingBytes_ -= current_.Text.size();
  runState_ = RunState::Running;
  ++runID_;
  aborted_ = false;
  abortText_.clear();
  record(StatusEvent("running", current_.ID, NowMillis()));
  streamer_.SetQuietEnds(cfg_.RunMode != Mode::Model);
  switch (cfg_.RunMode) {
    case Mode::Echo:
      startEcho();
      break;
    case Mode::Command:
      startCommand();
      break;
    case Mode::Model:
      startModel();
      break;
    case Mode::Unconfigured:
      Log("agent: prompt {}: {}", current_.ID, cfg_.Unconfigured);
      record(ErrorEvent(cfg_.Unconfigured, current_.ID, NowMillis()));
      endRun(runID_, RunEnd{.Error = cfg_.Unconfigured});
      break;
  }
}

void Agent::startModel() {
  Log("agent: prompt {}: asking {}", current_.ID, cfg_.Model.Model.Name());
  auto ex = io_.get_executor();
  uint64_t id = runID_;
  // Each callback is posted to the I/O thread, in order, and dropped there if its run is over.
  auto post = [this, ex, id](std::function<void()> fn) {
    asio::post(ex, [this, id, fn = std::move(fn)] {
      if (id == runID_ && runState_ != RunState::Idle) fn();
    });
  };
  model_ = std::make_unique<ModelRun>(
      cfg_.Model, *conversation_, current_.Text,
      ModelCallbacks{
          .OnReasoning =
              [this, post](std::string text) {
                post([this, text = std::move(text)] {
                  reasoning_.Feed(text, Clock::now(), reasoningSink_);
                  armStream();
                });
              },
          .OnReasoningEnd =
              [this, post] {
                post([this] {
                  reasoning_.Finish(reasoningSink_);
                  armStream();
                });
              },
          .OnText =
              [this, post](std::string text) {
                post([this, text = std::move(text)] {
                  streamer_.Feed(text, Clock::now(), *this);
                  armStream();
                });
              },
          .OnTurnEnd =
              [this, post] {
                post([this] {
                  streamer_.Finish(*this);
                  armStream();
                });
              },
          .OnToolCall =
              [this, post](std::string callID, std::string name, std::string args) {
                post([this, callID = std::move(callID), name = std::move(name),
                      args = std::move(args)] {
                  record(ToolCallEvent(callID, name, args, current_.ID, NowMillis()));
                });
              },
          .OnToolResult =
              [this, post](std::string callID, std::string output, bool isError) {
                post([this, callID = std::move(callID), output = std::move(output), isError] {
                  record(ToolResultEvent(callID, output, isError, current_.ID, NowMillis()));
                });
              },
          .OnStatus =
              [this, post](std::string text) {
                post([this, text = std::move(text)] {
                  record(StatusEvent("running", current_.ID, NowMillis()).Str("text", text));
                });
              },
          .OnError =
              [this, post](std::string text) {
                post([this, text = std::move(text)] {
                  record(ErrorEvent(text, current_.ID, NowMillis()));
                });
              },
          .OnCommit =
              [this, post](CommitResult r) {
                post(
                    [this, r = std::move(r)] { record(CommitEvent(r, current_.ID, NowMillis())); });
              },
          .OnEnd =
              [ex, id, this](ModelOutcome out) {
                asio::post(ex,
                           [this, id, out = std::move(out)] { endRun(id, RunEnd{.Model = out}); });
              },
      },
      background_.get());
}

void Agent::startEcho() {
  std::string reply = std::string(echoPrefix) + current_.Text;
  // Two steps, one update interval apart, so that the reply is seen streaming.
  size_t half = Utf8Cut(reply, echoPrefix.size() + current_.Text.size() / 2);
  streamer_.Feed(std::string_view(reply).substr(0, half), Clock::now(), *this);
  armStream();
  asio::co_spawn(io_, finishEcho(runID_, reply.substr(half)), asio::detached);
}

asio::awaitable<void> Agent::finishEcho(uint64_t runID, std::string rest) {
  // Stopped before this task began: endRun's cancel found no wait to end.
  if (runID != runID_ || runState_ != RunState::Running) co_return;
  echoTimer_.expires_after(updateInterval);
  auto [ec] = co_await echoTimer_.async_wait(tupled);
  if (ec || runID != runID_) co_return;
  streamer_.Feed(rest, Clock::now(), *this);
  endRun(runID, RunEnd{.Exit = ExitStatus{}});
}

void Agent::startCommand() {
  Command cmd = Guarded(
      {cfg_.GuardProgram, abortGrace},
      {
          .Args = {"sh", "-c", cfg_.Command},
          .Dir = cfg_.Session.Cwd,
          .Env = {{"VELK_PROMPT_ID", current_.ID},
                  {"VELK_PROMPT", current_.Text.size() <= maxPromptEnvBytes ? current_.Text : ""}},
          .Stdin = current_.Text,
          .OwnProcessGroup = true,
      },
      GuardMode::Command);
  Log("agent: prompt {}: running the agent command", current_.ID);
  auto ex = io_.get_executor();
  uint64_t id = runID_;
  command_ = std::make_unique<CommandRun>(
      std::move(cmd),
      CommandRun::Callbacks{
          .OnOutput =
              [this, ex, id](std::string chunk) {
                asio::post(ex, [this, id, chunk = std::move(chunk)] { onOutput(id, chunk); });
              },
          .OnEnd =
              [this, ex, id](Result<ExitStatus> r) {
                RunEnd end;
                if (r) {
                  end.Exit = *r;
                } else {
                  end.Error = r.error().message();
                }
                asio::post(ex, [this, id, end = std::move(end)] { endRun(id, end); });
              },
      });
}

void Agent::onOutput(uint64_t runID, std::string_view chunk) {
  if (runID != runID_ || runState_ == RunState::Idle) return;
  streamer_.Feed(chunk, Clock::now(), *this);
  armStream();
}

std::optional<Clock::time_point> Agent::streamDeadline() const {
  auto a = streamer_.Deadline(), b = reasoning_.Deadline();
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

void Agent::armStream() {
  auto d = streamDeadline();
  if (!streamWaitUntil_) {
    if (!d) return;
    streamWaitUntil_ = *d;
    asio::co_spawn(io_, streamTicks(), asio::detached);
    return;
  }
  // A later deadline is found when the task wakes at the one it waits for.
  if (!d || *d < *streamWaitUntil_) streamWake_->Notify();
}

asio::awaitable<void> Agent::streamTicks() {
  while (auto d = streamDeadline()) {
    streamWaitUntil_ = *d;
    co_await streamWake_->Wait(*d);
    auto now = Clock::now();
    // Woken early (the deadline moved or went): nothing may be due yet.
    if (auto due = streamer_.Deadline(); due && *due <= now) streamer_.Tick(now, *this);
    if (auto due = reasoning_.Deadline(); due && *due <= now) reasoning_.Tick(now, reasoningSink_);
  }
  streamWaitUntil_.reset();
}

void Agent::endRun(uint64_t runID, RunEnd end) {
  if (runID != runID_ || runState_ == RunState::Idle) return;
  reasoning_.Finish(reasoningSink_);
  streamer_.Finish(*this);
  armStream();
  killTimer_.cancel();
  echoTimer_.cancel();
  command_.reset();  // its thread is past OnEnd: this join is short
  model_.reset();    // likewise
  int64_t now = NowMillis();
  if (aborted_) record(AbortedEvent(current_.ID, abortText_, now));

  std::string outcome;
  Event st;
  if (end.Model) {
    endModelRun(st, *end.Model, outcome);
  } else if (!end.Error.empty()) {
    st = StatusEvent("error", current_.ID, now).Str("text", end.Error);
    outcome = end.Error;
  } else if (end.Exit) {
    const ExitStatus& x = *end.Exit;
    bool ok = x.Success() && !aborted_;
    st = StatusEvent(ok ? "done" : failedState(), current_.ID, now);
    // A death by signal reads as the shell shows it: 128 plus the signal's number.
    st.Int("exitCode", x.Signal != 0 ? 128 + x.Signal : x.Code);
    if (aborted_) {
      st.Str("text", abortText_.empty() ? "aborted" : abortText_);
    } else if (!ok) {
      st.Str("text", x.String());
    }
    outcome = x.String();
  } else {
    st = StatusEvent(failedState(), current_.ID, now)
             .Str("text", abortText_.empty() ? "aborted" : abortText_);
    outcome = "stopped";
  }
  // What the prompt changed goes to the session's branch before the prompt ends; not while the
  // agent stops, which a container's stop gives little time.
  if (cfg_.Work && phase_ == Phase::Serving) {
    startCommit(std::move(st), std::move(outcome));
    return;
  }
  finishRun(std::move(st), outcome);
}

void Agent::startCommit(Event st, std::string outcome) {
  runState_ = RunState::Committing;
  if (committer_.joinable()) committer_.join();
  const uint64_t id = runID_;
  std::string message = PromptCommitMessage(current_.Text, lastAnswer_);
  auto ex = io_.get_executor();
  try {
    committer_ = std::thread([this, ex, id, work = *cfg_.Work, message = std::move(message),
                              st = std::move(st), outcome = std::move(outcome)]() mutable {
      CommitResult r = CommitAndPush(work, message);
      asio::post(ex, [this, id, r = std::move(r), st = std::move(st),
                      outcome = std::move(outcome)]() mutable {
        if (id != runID_ || runState_ != RunState::Committing) return;
        if (!r.commit.empty() || !r.error.empty()) {
          record(CommitEvent(r, current_.ID, NowMillis()));
          Log("agent: prompt {}: {}", current_.ID, CommitToolText(r));
        }
        finishRun(std::move(st), outcome);
      });
    });
  } catch (const std::system_error& e) {
    Log("agent: prompt {}: no thread for its commit: {}", current_.ID, e.what());
    record(CommitEvent({.branch = cfg_.Work->branch,
                        .error = fmt::format("no thread for the commit: {}", e.what())},
                       current_.ID, NowMillis()));
    finishRun(std::move(st), outcome);
  }
}

void Agent::finishRun(Event st, const std::string& outcome) {
  record(std::move(st));
  Log("agent: prompt {}: {}{}", current_.ID, outcome, aborted_ ? " (aborted)" : "");

  runState_ = RunState::Idle;
  current_ = {};
  lastAnswer_.clear();
  runIdle_->Notify();
  startNext();
  saveJournal();
}

void Agent::onDaemonMergeRequest(const boost::json::object& o) {
  // The daemon's news of the session's merge request becomes an event of the session, under
  // the agent's numbers, which only the agent hands out.
  auto mr = o.if_contains("mergeRequest");
  if (!mr || !mr->is_object()) {
    Log("agent: a merge_request message without its merge request");
    return;
  }
  const auto& m = mr->get_object();
  Event e{.Type = "merge_request", .TS = NowMillis()};
  e.Str("url", json::StringOr(m, "url"))
      .Int("number", json::Int64Or(m, "number"))
      .Str("state", json::StringOr(m, "state"))
      .Str("branch", json::StringOr(m, "branch"))
      .Str("target", json::StringOr(m, "target"));
  if (std::string err = json::StringOr(m, "error"); !err.empty()) e.Str("error", err);
  record(std::move(e));
}

void Agent::endModelRun(Event& st, const ModelOutcome& m, std::string& outcome) {
  int64_t now = NowMillis();
  if (aborted_ || m.Aborted) {
    st = StatusEvent(failedState(), current_.ID, now)
             .Str("text", abortText_.empty() ? "aborted" : abortText_);
    outcome = "aborted";
  } else if (!m.Error.empty()) {
    st = StatusEvent("error", current_.ID, now).Str("text", m.Error);
    outcome = m.Error;
  } else {
    st = StatusEvent("done", current_.ID, now);
    outcome = "done";
  }
  AddUsage(st, m.Total.Input, m.Total.Output);
  outcome += fmt::format(" after {} model turns, {} tokens in, {} out", m.Turns, m.Total.Input,
                         m.Total.Output);
}

void Agent::terminate(std::string_view text) {
  if (runState_ != RunState::Running) return;
  runState_ = RunState::Stopping;
  aborted_ = true;
  abortText_ = std::string(text);
  if (model_) {
    // The run ends its request and its tool itself, within the tools' grace.
    model_->Cancel();
    return;
  }
  if (!command_) {
    endRun(runID_, RunEnd{});  // the echo: nothing to signal
    return;
  }
  command_->Signal(SIGTERM);
  asio::co_spawn(io_, killAfterGrace(runID_), asio::detached);
}

asio::awaitable<void> Agent::killAfterGrace(uint64_t runID) {
  auto over = [&] { return runID != runID_ || runState_ != RunState::Stopping || !command_; };
  // Ended before this task began: endRun's cancel found no wait to end.
  if (over()) co_return;
  // The guard ends the command's tree itself, SIGKILL after abortGrace; only a guard that has
  // not managed to by then is killed.
  killTimer_.expires_after(abortGrace + guardSlack);
  auto [ec] = co_await killTimer_.async_wait(tupled);
  if (ec || over()) co_return;
  Log("agent: the command's guard outlived its grace; killing it");
  command_->Signal(SIGKILL);
}

asio::awaitable<void> Agent::endBackground() {
  if (!background_) co_return;
  background_->StopAll();
  auto limit = Clock::now() + abortGrace + guardSlack;
  while (!background_->AllEnded()) {
    if (!co_await runIdle_->Wait(limit)) break;
  }
  // A run left behind may still reach the processes: they stay until the process exits then.
  if (runState_ == RunState::Idle) background_.reset();
}

}  // namespace velk::agent
