// What tests reach in Jobs beyond its own operations: the check of what holds in each state.
#pragma once

#include <mutex>
#include <string>

#include "docker/jobs.h"

namespace velk {

struct JobsTesting {
  // "" when every fact of the job states holds, else the first that does not.
  static std::string InvariantFailure(Jobs& jobs) {
    std::lock_guard lock(jobs.mu_);
    return jobs.invariantFailureLocked();
  }
  // Workers made and waiting for a job they may run.
  static unsigned IdleWorkers(Jobs& jobs) {
    std::lock_guard lock(jobs.mu_);
    return jobs.idleWorkers_;
  }
};

}  // namespace velk
