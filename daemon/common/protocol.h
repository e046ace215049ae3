// The agent channel's version, shared by the daemon and velk-agent.
#pragma once

namespace velk {

// The "v" member of every message on the agent channel, both ways: the daemon writes it into
// each welcome, prompt and abort, velk-agent into each of its messages. The daemon does not
// interpret an agent's "v"; it stays in the raw message that is stored and relayed.
inline constexpr int agentProtocolVersion = 1;

}  // namespace velk
