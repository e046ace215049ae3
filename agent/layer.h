// The layer velk-agent runs from. In a session image the agent is /opt/velk/bin/velk-agent,
// with its own loader and libraries beside it, a CA bundle and git (worker/layer.sh), on a base
// that may have none of these. The agent finds the layer from its own path and takes from it
// what it must not expect of the base: the CA bundle for HTTPS, and git for its own git commands.
// Outside a layer (a build directory) nothing is found and the machine's own are used.
//
//   ROOT/bin/velk-agent
//   ROOT/etc/ssl/certs/ca-certificates.crt   the CA bundle
//   ROOT/libexec/git-core/git                git, with its helpers (its exec path)
//   ROOT/share/git-core/templates/           git's templates
#pragma once

#include <string>
#include <vector>

#include "common/process.h"

namespace velk::agent {

struct Layer {
  std::string Root;          // the directory above the program's own; "" when unknown
  std::string CABundle;      // the layer's CA bundle, "" when it has none
  std::string GitExecPath;   // the directory holding the layer's git, "" when it has none
  std::string GitTemplates;  // git's templates, "" when the layer has none
};

// The layer around program, the agent's own absolute path: what ROOT (the directory above the
// program's) holds of the above, each member empty where it is missing.
Layer FindLayer(const std::string& program);

// The running program's own path (/proc/self/exe), "" when it cannot be read.
std::string ProgramPath();

// git ARGS in dir ("" for the current one) as velk-agent runs its own git commands: the layer's
// git with the layer's exec path and templates, and the layer's CA bundle for HTTPS unless the
// environment names one (GIT_SSL_CAINFO, or SSL_CERT_FILE and SSL_CERT_DIR, which are passed on as
// GIT_SSL_CAINFO and GIT_SSL_CAPATH, as the agent's own HTTPS reads them); without a layer
// git, the git on PATH. In the C locale either way: the output is read by the agent, and the
// base's locale data is not for the layer's C library. The command's variables are set on top of
// the agent's environment; nothing changes for the programs of the base.
Command GitCommand(const Layer& layer, std::vector<std::string> args, std::string dir = "");

}  // namespace velk::agent
