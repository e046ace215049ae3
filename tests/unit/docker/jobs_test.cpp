#include "docker/jobs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "docker/jobs_testing.h"
#include "unit/support/support.h"

namespace velk {
namespace {

using testing::WaitFor;

// The steps of a job, as the spawner's workers run them: each waits here until the test lets it
// go, then ends its job (a job whose steps the test ended already stays as it is) or throws.
class HeldSteps {
 public:
  void Run(Jobs& jobs, const JobSpec& job) {
    bool throws;
    {
      std::unique_lock lock(mu_);
      running_.insert(job.sessionID);
      ran_.push_back(job.sessionID);
      cv_.wait(lock, [&] { return released_.contains(job.sessionID); });
      running_.erase(job.sessionID);
      throws = throwing_.contains(job.sessionID);
    }
    if (throws) throw std::runtime_error("boom");
    jobs.Fail(job.sessionID, "", "released");
  }
  bool Running(const std::string& id) {
    std::lock_guard lock(mu_);
    return running_.contains(id);
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  void Release(const std::string& id, bool throwing = false) {
    {
      std::lock_guard lock(mu_);
      released_.insert(id);
      if (throwing) throwing_.insert(id);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> running_, released_, throwing_;
  std::vector<std::string> ran_;
};

// Jobs with held steps, the lists it announced, and a check of its states after every step.
class JobsTest : public ::testing::Test {
 protected:
  void Make(unsigned workers) {
    // The steps hold the Jobs itself: jobs_ is empty while it is destroyed.
    jobs_ = std::make_unique<Jobs>(
        workers, [this](const JobSpec& job) { steps_.Run(*running_, job); },
        [this](std::vector<SpawnJob> jobs, uint64_t gen) {
          std::lock_guard lock(mu_);
          announced_.push_back({std::move(jobs), gen});
        });
    running_ = jobs_.get();
  }
  void TearDown() override {
    if (!jobs_) return;
    for (const auto& j : jobs_->Snapshot())
      steps_.Release(j.SessionID);
    jobs_.reset();  // joins the workers
  }

  static JobSpec Spec(const std::string& id, const std::string& name = "team-app") {
    return {.sessionID = id, .repo = "team/app", .branch = "", .name = name};
  }
  std::optional<SpawnJob> Job(const std::string& id) {
    for (auto& j : jobs_->Snapshot()) {
      if (j.SessionID == id) return j;
    }
    return std::nullopt;
  }
  // Accepts a job and waits until a worker runs it (it is then Cloning).
  void Running(const std::string& id, const std::string& name = "team-app") {
    ASSERT_TRUE(jobs_->Accept(Spec(id, name)));
    ASSERT_TRUE(WaitFor([&] { return steps_.Running(id); })) << id;
  }
  void ExpectSound() { EXPECT_EQ(JobsTesting::InvariantFailure(*jobs_), ""); }

  struct Announced {
    std::vector<SpawnJob> jobs;
    uint64_t gen;
  };
  std::vector<Announced> Announcements() {
    std::lock_guard lock(mu_);
    return announced_;
  }

  HeldSteps steps_;
  std::mutex mu_;
  std::vector<Announced> announced_;  // guarded by mu_
  std::unique_ptr<Jobs> jobs_;
  Jobs* running_ = nullptr;
};

enum class Step { Cloned, Built, Started, Fail, FailWithContainer, Removed };

bool apply(Jobs& jobs, const std::string& id, Step step) {
  switch (step) {
    case Step::Cloned:
      return jobs.Cloned(id);
    case Step::Built:
      return jobs.Built(id);
    case Step::Started:
      return jobs.Started(id, "c1");
    case Step::Fail:
      return jobs.Fail(id, "", "it broke");
    case Step::FailWithContainer:
      return jobs.Fail(id, "c1", "container started but not persisted: disk full");
    case Step::Removed:
      return jobs.Removed(id);
  }
  return false;
}

TEST_F(JobsTest, TransitionsFollowTheTable) {
  struct Case {
    std::vector<Step> path;  // from Cloning, each accepted
    Step step;
    bool accepted;
    SpawnJob want;  // State, ContainerID, Message
  };
  using S = Step;
  const std::vector<Case> cases = {
      // Cloning
      {{}, S::Cloned, true, {.State = "building"}},
      {{}, S::Built, false, {.State = "cloning"}},
      {{}, S::Started, false, {.State = "cloning"}},
      {{}, S::Fail, true, {.State = "error", .Message = "it broke"}},
      // Building
      {{S::Cloned}, S::Built, true, {.State = "creating"}},
      {{S::Cloned}, S::Cloned, false, {.State = "building"}},
      {{S::Cloned}, S::Started, false, {.State = "building"}},
      {{S::Cloned}, S::Fail, true, {.State = "error", .Message = "it broke"}},
      // Creating
      {{S::Cloned, S::Built}, S::Started, true, {.State = "running", .ContainerID = "c1"}},
      {{S::Cloned, S::Built},
       S::FailWithContainer,
       true,
       {.State = "error",
        .ContainerID = "c1",
        .Message = "container started but not persisted: disk full"}},
      {{S::Cloned, S::Built}, S::Built, false, {.State = "creating"}},
      // Running: only a removal moves it, and keeps its container.
      {{S::Cloned, S::Built, S::Started},
       S::Fail,
       false,
       {.State = "running", .ContainerID = "c1"}},
      {{S::Cloned, S::Built, S::Started},
       S::Started,
       false,
       {.State = "running", .ContainerID = "c1"}},
      {{S::Cloned, S::Built, S::Started},
       S::Removed,
       true,
       {.State = "error", .ContainerID = "c1", .Message = "container removed"}},
      // Failed
      {{S::Fail}, S::Started, false, {.State = "error", .Message = "it broke"}},
      {{S::Fail}, S::Fail, false, {.State = "error", .Message = "it broke"}},
      {{S::Cloned, S::Built, S::FailWithContainer},
       S::Removed,
       true,
       {.State = "error", .ContainerID = "c1", .Message = "container removed"}},
      // Removed while its worker still records the container: it is never shown running.
      {{S::Cloned, S::Built, S::Removed},
       S::Started,
       false,
       {.State = "error", .Message = "container removed"}},
      {{S::Cloned, S::Built, S::Started, S::Removed},
       S::Removed,
       false,
       {.State = "error", .ContainerID = "c1", .Message = "container removed"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    Make(1);
    const std::string id = "s" + std::to_string(n++);
    Running(id);
    EXPECT_EQ(Job(id)->State, "cloning");
    for (auto step : c.path)
      ASSERT_TRUE(apply(*jobs_, id, step));
    EXPECT_EQ(apply(*jobs_, id, c.step), c.accepted);
    auto job = Job(id);
    ASSERT_TRUE(job);
    EXPECT_EQ((std::tuple{job->State, job->ContainerID, job->Message, job->Repo}),
              (std::tuple{c.want.State, c.want.ContainerID, c.want.Message, "team/app"}));
    ExpectSound();
    TearDown();
  }
}

TEST_F(JobsTest, RefusedAtTheStartIsFinishedWithItsMessage) {
  Make(1);
  jobs_->Refuse("s1", "a/b", "repository a/b: names a-b and a-b-1234abcd both belong to others");
  auto job = Job("s1");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->State, "error");
  EXPECT_EQ(job->Message, "repository a/b: names a-b and a-b-1234abcd both belong to others");
  EXPECT_FALSE(jobs_->Cloned("s1"));
  EXPECT_TRUE(steps_.Ran().empty());
  ExpectSound();
}

TEST_F(JobsTest, OneJobOfARepositoryAtATime) {
  Make(3);  // a worker to spare for b
  Running("a");
  Running("other", "team-other");  // another repository runs beside it
  ASSERT_TRUE(jobs_->Accept(Spec("b")));
  ASSERT_TRUE(WaitFor([&] { return JobsTesting::IdleWorkers(*jobs_) == 1; }));
  // b waits for a's repository without a worker, shown as cloning, and cannot move yet.
  EXPECT_EQ(Job("b")->State, "cloning");
  EXPECT_FALSE(jobs_->Cloned("b"));
  EXPECT_FALSE(jobs_->Removed("b"));
  EXPECT_FALSE(steps_.Running("b"));
  ExpectSound();
  steps_.Release("a");
  ASSERT_TRUE(WaitFor([&] { return steps_.Running("b"); }));
  EXPECT_EQ(Job("a")->Message, "released");
  EXPECT_EQ(steps_.Ran(), (std::vector<std::string>{"a", "other", "b"}));
  ExpectSound();
}

TEST_F(JobsTest, QueueIsBoundedAndARefusedJobLeavesNoRecord) {
  Make(1);
  Running("first");
  for (size_t i = 0; i < maxQueuedJobs; ++i)
    ASSERT_TRUE(jobs_->Accept(Spec("q" + std::to_string(i))));
  size_t announced = Announcements().size();
  auto refused = jobs_->Accept(Spec("one-too-many"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many spawn jobs waiting (256)");
  EXPECT_FALSE(Job("one-too-many"));
  EXPECT_EQ(jobs_->Snapshot().size(), maxQueuedJobs + 1);
  EXPECT_EQ(Announcements().size(), announced);  // nobody saw it come and go
  ExpectSound();
}

TEST_F(JobsTest, FinishedJobsAreKeptUpToABound) {
  Make(1);
  for (size_t i = 0; i <= maxFinishedJobs; ++i)
    jobs_->Refuse("s" + std::to_string(i), "team/app", "no");
  EXPECT_EQ(jobs_->Snapshot().size(), maxFinishedJobs);
  EXPECT_FALSE(Job("s0"));  // the oldest went
  EXPECT_TRUE(Job("s1"));
  // A job that goes on running is never dropped for finished ones.
  Running("live");
  for (size_t i = 0; i < maxFinishedJobs; ++i)
    jobs_->Refuse("t" + std::to_string(i), "team/app", "no");
  EXPECT_TRUE(Job("live"));
  EXPECT_EQ(jobs_->Snapshot().size(), maxFinishedJobs + 1);
  ExpectSound();
}

TEST_F(JobsTest, EveryChangeIsAnnouncedNumberedAndTheHighestIsTheList) {
  Make(2);
  Running("a");
  Running("b", "team-b");
  // Changes come from the test's thread and from both workers at once.
  steps_.Release("a");
  steps_.Release("b");
  ASSERT_TRUE(WaitFor([&] { return Job("a")->State == "error" && Job("b")->State == "error"; }));
  // A removal of a session without a job still announces the list, unchanged.
  size_t before = Announcements().size();
  EXPECT_FALSE(jobs_->Removed("made-before-a-restart"));
  auto all = Announcements();
  EXPECT_EQ(all.size(), before + 1);
  std::set<uint64_t> gens;
  const Announced* highest = nullptr;
  for (const auto& a : all) {
    EXPECT_TRUE(gens.insert(a.gen).second) << "gen " << a.gen << " twice";
    if (!highest || a.gen > highest->gen) highest = &a;
  }
  ASSERT_TRUE(highest);
  auto now = jobs_->Snapshot();
  ASSERT_EQ(highest->jobs.size(), now.size());
  for (size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ((std::tuple{highest->jobs[i].SessionID, highest->jobs[i].State}),
              (std::tuple{now[i].SessionID, now[i].State}));
  }
}

TEST_F(JobsTest, StepsThatThrowFailTheirJobAndTheWorkerGoesOn) {
  Make(1);
  Running("a");
  ASSERT_TRUE(jobs_->Cloned("a"));
  steps_.Release("a", /*throwing=*/true);
  ASSERT_TRUE(WaitFor([&] { return Job("a")->State == "error"; }));
  EXPECT_EQ(Job("a")->Message, "internal error");
  Running("b");  // the one worker runs the next job
  ExpectSound();
}

}  // namespace
}  // namespace velk
