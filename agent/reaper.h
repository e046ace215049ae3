// Reaping for an agent that runs as a container's first process, which inherits every orphan.
#pragma once

#include <sys/types.h>

namespace velk::agent {

// Reaps every child of this process that has ended, except keep (the running command, which its
// own thread reaps to learn its exit status). Never blocks.
void ReapOrphans(pid_t keep);

}  // namespace velk::agent
