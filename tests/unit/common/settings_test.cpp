/*
 * Feeds ReadSettings made-up environments and checks what it reads, what it refuses and what it
 * falls back to, then holds the README to the same table of settings. The environments are plain
 * maps handed over through a lookup function, so the variables of the test process play no part.
 * AllSettings drives the checks of defaults and of the README, so a setting added to it is covered
 * there without a new case. The ranges and their wording are pinned by hand-written cases instead.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/env.h"

namespace velk {
namespace {

using std::chrono::milliseconds;
using Env = std::map<std::string, std::string>;

// Stands in for the process environment with a lookup in env. The pointers it hands out point into
// env, which for a braced argument lives only until the end of the calling statement.
Result<Settings> readFrom(const Env& env) {
  return ReadSettings([&env](const char* name) -> const char* {
    auto it = env.find(name);
    // A null pointer says unset, which differs from a variable that is set but empty.
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// The reference points into what AllSettings gives, so that table has to outlive the call.
const SettingInfo& info(std::string_view name) {
  for (const auto& s : AllSettings()) {
    if (s.name == name) return s;
  }
  // A mistyped name in a case ends the test with that name in the message.
  throw std::runtime_error("no setting " + std::string(name));
}

// Each case sets one variable and leaves the rest unset, so a refusal can only come from that one.
TEST(Settings, EachKindFollowsItsRuleAndRange) {
  struct Case {
    std::string name, value;
    std::optional<int64_t>
        want;  // the number read (ms, bytes, a count, billionths); nullopt: refused
  };
  // Many cases sit right at a bound: 604801 seconds is one more than 7d, 1048577 one more than 1m,
  // and 4194305 one more than the most processes. 1h30m is 5400 seconds, so 5'400'000 ms; 1.5g is
  // 3 times 2^29 bytes. Blanks around a value are dropped (" 90s "), those inside it are not ("4
  // g"). CPUs are read in billionths, so 1.000000001 is exact, while a tenth decimal has no place
  // and is refused.
  const std::vector<Case> cases = {
      // durations: units, or a bare number of seconds
      {"VELK_GIT_TIMEOUT", "2", 2'000},
      {"VELK_GIT_TIMEOUT", " 90s ", 90'000},
      {"VELK_GIT_TIMEOUT", "1h30m", 5'400'000},
      {"VELK_GIT_TIMEOUT", "7d", 604'800'000},
      {"VELK_GIT_TIMEOUT", "8d", std::nullopt},
      {"VELK_GIT_TIMEOUT", "604801", std::nullopt},
      {"VELK_GIT_TIMEOUT", "500ms", std::nullopt},  // under the range's 1s
      {"VELK_GIT_TIMEOUT", "0", std::nullopt},
      {"VELK_GIT_TIMEOUT", "-5", std::nullopt},
      {"VELK_GIT_TIMEOUT", "soon", std::nullopt},
      {"VELK_GIT_TIMEOUT", "1.5", std::nullopt},
      {"VELK_IDLE_STOP", "0s", 0},
      {"VELK_IDLE_STOP", "30", 30'000},
      {"VELK_SESSION_RETENTION", "30d", 2'592'000'000},
      {"VELK_SESSION_RETENTION", "0s", std::nullopt},
      {"VELK_SESSION_RETENTION_CHECK", "200ms", 200},
      {"VELK_HTTP_IDLE_TIMEOUT", "1", 1'000},
      {"VELK_HTTP_IDLE_TIMEOUT", "99999999999999999999", std::nullopt},
      // sizes
      {"VELK_CONTAINER_MEMORY", "4g", 4ll << 30},
      {"VELK_CONTAINER_MEMORY", "4G", 4ll << 30},
      {"VELK_CONTAINER_MEMORY", "512m", 512ll << 20},
      {"VELK_CONTAINER_MEMORY", "512MB", 512ll << 20},
      {"VELK_CONTAINER_MEMORY", "1.5g", 3ll << 29},
      {"VELK_CONTAINER_MEMORY", "6291456", 6291456},
      {"VELK_CONTAINER_MEMORY", "8192k", 8ll << 20},
      {"VELK_CONTAINER_MEMORY", "1t", 1ll << 40},
      {"VELK_CONTAINER_MEMORY", "5m", std::nullopt},  // below the Engine's minimum
      {"VELK_CONTAINER_MEMORY", "0", std::nullopt},
      {"VELK_CONTAINER_MEMORY", "-4g", std::nullopt},
      {"VELK_CONTAINER_MEMORY", "4x", std::nullopt},
      {"VELK_CONTAINER_MEMORY", "4 g", std::nullopt},
      {"VELK_CONTAINER_MEMORY", "g", std::nullopt},
      {"VELK_CONTAINER_MEMORY", "1.g", std::nullopt},
      {"VELK_CONTAINER_MEMORY", "1.2345g", std::nullopt},
      {"VELK_CONTAINER_MEMORY", "99999999999999999999", std::nullopt},
      {"VELK_CONTAINER_MEMORY", "2000t", std::nullopt},
      {"VELK_HTTP_MAX_HEADER_BYTES", "256k", 256 << 10},
      {"VELK_HTTP_MAX_HEADER_BYTES", "1048576", 1 << 20},
      {"VELK_HTTP_MAX_HEADER_BYTES", "1048577", std::nullopt},
      {"VELK_HTTP_MAX_HEADER_BYTES", "100", std::nullopt},
      // decimals
      {"VELK_CONTAINER_CPUS", "2", 2'000'000'000},
      {"VELK_CONTAINER_CPUS", "0.5", 500'000'000},
      {"VELK_CONTAINER_CPUS", "1.000000001", 1'000'000'001},
      {"VELK_CONTAINER_CPUS", "4096", 4096'000'000'000},
      {"VELK_CONTAINER_CPUS", "4097", std::nullopt},
      {"VELK_CONTAINER_CPUS", "0", std::nullopt},
      {"VELK_CONTAINER_CPUS", "0.0000000001", std::nullopt},
      {"VELK_CONTAINER_CPUS", "two", std::nullopt},
      {"VELK_CONTAINER_CPUS", "1e3", std::nullopt},
      {"VELK_CONTAINER_CPUS", ".5", std::nullopt},
      {"VELK_CONTAINER_CPUS", "-1", std::nullopt},
      // counts
      {"VELK_CONTAINER_PIDS", "256", 256},
      {"VELK_CONTAINER_PIDS", "1", 1},
      {"VELK_CONTAINER_PIDS", "0", std::nullopt},
      {"VELK_CONTAINER_PIDS", "-1", std::nullopt},
      {"VELK_CONTAINER_PIDS", "1.5", std::nullopt},
      {"VELK_CONTAINER_PIDS", "4194305", std::nullopt},
      {"VELK_CONTAINER_PIDS", "100k", std::nullopt},
      {"VELK_SPAWN_WORKERS", "256", 256},
      {"VELK_SPAWN_WORKERS", "257", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto got = readFrom({{c.name, c.value}});
    if (!c.want) {
      // Stops the test here if the value was taken, since there would be no error to read below.
      ASSERT_FALSE(got);
      // One text for every refusal: the variable, the value as read, what it wants.
      EXPECT_EQ(got.error().message(), fmt::format("{}: invalid value \"{}\": want {}", c.name,
                                                   TrimSpace(c.value), WantText(info(c.name))));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Every field is brought to one type so that the case can pick its own by name. The durations
    // that may be absent stay nullopt if nothing was read, which then differs from the wanted
    // number.
    std::map<std::string, std::optional<int64_t>> read = {
        {"VELK_GIT_TIMEOUT", got->gitTimeout.count()},
        {"VELK_IDLE_STOP", got->idleStop ? std::optional(got->idleStop->count()) : std::nullopt},
        {"VELK_SESSION_RETENTION",
         got->sessionRetention ? std::optional(got->sessionRetention->count()) : std::nullopt},
        {"VELK_SESSION_RETENTION_CHECK", got->sessionRetentionCheck.count()},
        {"VELK_HTTP_IDLE_TIMEOUT", got->httpIdleTimeout.count()},
        {"VELK_HTTP_MAX_HEADER_BYTES", got->httpMaxHeaderBytes},
        {"VELK_CONTAINER_MEMORY", got->containerMemory},
        {"VELK_CONTAINER_CPUS", got->containerNanoCPUs},
        {"VELK_CONTAINER_PIDS", got->containerPids},
        {"VELK_SPAWN_WORKERS", got->spawnWorkers},
    };
    // at() throws for a name the map lacks, so a case for another variable needs an entry above as
    // well.
    EXPECT_EQ(read.at(c.name), c.want);
  }
}

// The wording is spelled out here because the test of refusals takes its expected text from
// WantText itself and would follow any change to it. The cases cover a range with both ends, one
// with only a lower bound, and bounds that are themselves excluded ("above 0").
TEST(Settings, WhatEachKindWants) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"VELK_GIT_TIMEOUT",
       "a duration from 1s to 7d, such as 90s, 30m or 1h30m (units ms, s, m, h, d; a bare number "
       "counts seconds)"},
      {"VELK_SESSION_RETENTION",
       "a duration above 0, such as 90s, 30m or 1h30m (units ms, s, m, h, d; a bare number counts "
       "seconds)"},
      {"VELK_CONTAINER_MEMORY",
       "a size in bytes with an optional suffix k, m, g or t, at least 6m (e.g. 4g)"},
      {"VELK_HTTP_MAX_HEADER_BYTES",
       "a size in bytes with an optional suffix k, m, g or t, from 4k to 1m"},
      {"VELK_CONTAINER_CPUS", "a number of CPUs above 0 and at most 4096 (e.g. 2 or 0.5)"},
      {"VELK_CONTAINER_PIDS", "a whole number of processes from 1 to 4194304"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WantText(info(c.name)), c.want) << c.name;
}

// Reads once with nothing set and once with everything set but blank, and expects the same
// settings from both.
TEST(Settings, UnsetAndBlankTakeTheDefaultsWhichFollowTheirOwnRules) {
  auto none = readFrom({});
  ASSERT_TRUE(none) << none.error().message();
  Env blank;
  // Verbatim and Flag settings get the empty string because blanks would count as a value there: a
  // token keeps its spaces, and a flag is on once it holds something.
  for (const auto& s : AllSettings())
    blank[std::string(s.name)] =
        s.kind == SettingKind::Verbatim || s.kind == SettingKind::Flag ? "" : " \t ";
  auto blanks = readFrom(blank);
  ASSERT_TRUE(blanks) << blanks.error().message();
  // Pointers to the two results, so that the same checks run on both without copying them.
  for (const auto* got : {&*none, &*blanks}) {
    EXPECT_EQ(got->addr, ":8686");
    EXPECT_EQ(got->db, "/data/velk.db");
    EXPECT_EQ(got->token, "");
    EXPECT_EQ(got->gitlabBaseURL, "https://gitlab.com");
    // Compared with the named constants, so a changed default needs no edit here, unlike the
    // literal values around it.
    EXPECT_EQ(got->gitTimeout, defaultGitTimeout);
    EXPECT_EQ(got->engineTimeout, defaultEngineCallTimeout);
    EXPECT_EQ(got->buildTimeout, defaultEngineBuildTimeout);
    EXPECT_EQ(got->spawnWorkers, defaultSpawnWorkers);
    EXPECT_EQ(got->sessionRetentionCheck, defaultRetentionCheck);
    EXPECT_EQ(got->httpMaxHeaderBytes, 256 << 10);
    // An idleStop left unset is empty, not zero: an explicit "0s" is read as a present 0 in the
    // cases of the first test.
    EXPECT_FALSE(got->idleStop || got->sessionRetention || got->containerMemory ||
                 got->containerNanoCPUs || got->containerPids);
    EXPECT_EQ(got->workerContext, "/app/build");  // the Dockerfile's directory's parent
    EXPECT_EQ(got->dockerHost, "unix:///var/run/docker.sock");
    EXPECT_FALSE(got->dockerTLSVerify);
  }
  // Each default, written out as the README shows it, is a value its own rule takes.
  for (const auto& s : AllSettings()) {
    // A setting without a default has no text to read back.
    if (!s.def) continue;
    auto again = readFrom({{std::string(s.name), DefaultText(s)}});
    EXPECT_TRUE(again) << s.name << "=" << DefaultText(s);
  }
}

// Covers the three ways a value is taken other than by a range: kept to the last blank, on by
// being set, and found under a second spelling of the name.
TEST(Settings, VerbatimFlagAndLowerCaseNames) {
  auto got = readFrom({{"VELK_TOKEN", " tok "},
                       {"VELK_WORKER_DOCKERFILE", " /w/docker/worker.Dockerfile "},
                       {"DOCKER_TLS_VERIFY", "0"},  // Docker's own tools: set is yes
                       {"HTTPS_PROXY", ""},         // empty: as unset, the other spelling counts
                       {"https_proxy", "http://lower:3128"},
                       {"HTTP_PROXY", "http://upper:3128"},
                       {"http_proxy", "http://lower:3128"},
                       {"no_proxy", "internal"}});
  ASSERT_TRUE(got) << got.error().message();
  // The blanks stay, while the Dockerfile path below loses its own.
  EXPECT_EQ(got->token, " tok ");
  EXPECT_EQ(got->workerDockerfile, "/w/docker/worker.Dockerfile");
  // Derived from the Dockerfile, not set: the file is in /w/docker, and that directory's parent is
  // /w.
  EXPECT_EQ(got->workerContext, "/w");
  EXPECT_TRUE(got->dockerTLSVerify);
  EXPECT_EQ(got->httpsProxy, "http://lower:3128");
  // With both spellings set the upper-case one wins; the lower-case one serves only when the other
  // is empty or missing, as for httpsProxy and noProxy.
  EXPECT_EQ(got->httpProxy, "http://upper:3128");
  EXPECT_EQ(got->noProxy, "internal");
}

TEST(Settings, DockerVariablesAsDockerReadsThem) {
  auto set = readFrom({{"DOCKER_HOST", "tcp://127.0.0.1:1"},
                       {"DOCKER_CERT_PATH", "/certs"},
                       {"DOCKER_TLS_VERIFY", "1"},
                       {"DOCKER_API_VERSION", "1.41"}});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->dockerHost, "tcp://127.0.0.1:1");
  EXPECT_EQ(set->dockerCertPath, "/certs");
  EXPECT_TRUE(set->dockerTLSVerify);
  EXPECT_EQ(set->dockerAPIVersion, "1.41");
  // Empty counts as unset here too: the host falls back to the local socket and the version stays
  // empty.
  auto unset = readFrom({{"DOCKER_HOST", ""}, {"DOCKER_API_VERSION", ""}});
  ASSERT_TRUE(unset) << unset.error().message();
  EXPECT_EQ(unset->dockerHost, "unix:///var/run/docker.sock");
  EXPECT_EQ(unset->dockerCertPath, "");
  EXPECT_FALSE(unset->dockerTLSVerify);
  EXPECT_EQ(unset->dockerAPIVersion, "");
}

// ---- the README against the table ----

std::vector<std::string> readmeLines() {
  // Read from the source tree while the test runs. A file that can't be opened gives no lines and
  // no error, which is why the caller first checks that there are some.
  std::ifstream in(std::string(VELK_TEST_SOURCE_DIR) + "/README.md");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The rows of the README's settings tables: those whose header has a "Default" column, but for
// velk-agent's own.
std::vector<std::string> settingsRows(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  bool inTable = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // The first line that doesn't start with a bar ends the table, so two tables need such a line
    // between them to be told apart.
    if (!l.starts_with("|")) {
      inTable = false;
      continue;
    }
    // A header is known only by the line after it, which must start with "|---" without a space.
    // So "| Name | Default |", "|---|---|", "| `X` | 5 |" yields just the third line.
    if (!inTable && i + 1 < lines.size() && lines[i + 1].starts_with("|---")) {
      // A table that fails this leaves inTable false, so its rows are passed over one by one.
      inTable = l.find("Default") != std::string::npos && l.find("velk-agent") == std::string::npos;
      ++i;  // the separator
      continue;
    }
    if (inTable) rows.push_back(l);
  }
  return rows;
}

// Checks both ways: each setting of the table is in the README with its default and range, and
// each variable the rows name is in the table.
TEST(Settings, TheReadmeShowsEachWithItsDefaultAndRange) {
  auto lines = readmeLines();
  ASSERT_FALSE(lines.empty());
  auto rows = settingsRows(lines);
  for (const auto& s : AllSettings()) {
    SCOPED_TRACE(std::string(s.name));
    // The backticks belong to the search: without them VELK_SESSION_RETENTION would also be found
    // in a row for VELK_SESSION_RETENTION_CHECK.
    const std::string named = "`" + std::string(s.name) + "`";
    // Takes the first row that holds the name in any column. A row that mentions a setting in
    // passing, above that setting's own, would be the one checked.
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const std::string& r) { return r.find(named) != r.npos; });
    if (s.kind == SettingKind::Verbatim && !s.noDefault.size() && DefaultText(s).empty()) {
      // Handed on or Docker's own: named somewhere, a row of its own not needed.
      bool anywhere = std::any_of(lines.begin(), lines.end(),
                                  [&](const std::string& l) { return l.find(named) != l.npos; });
      EXPECT_TRUE(anywhere);
      continue;
    }
    // Fatal, because row is dereferenced from here on. It comes after the branch above, where a
    // missing row is allowed.
    ASSERT_NE(row, rows.end()) << "no row of a settings table names " << named;
    // A default has to stand in backticks as a value; the words used where there is none are
    // looked for as plain text.
    if (std::string d = DefaultText(s); !d.empty()) {
      EXPECT_NE(row->find("`" + d + "`"), row->npos) << "default " << d << " in: " << *row;
    } else if (!s.noDefault.empty()) {
      EXPECT_NE(row->find(s.noDefault), row->npos) << s.noDefault << " in: " << *row;
    }
    // A setting without a range gives an empty text and is not checked for one.
    if (std::string r = RangeText(s); !r.empty()) {
      EXPECT_NE(row->find(r), row->npos) << "range " << r << " in: " << *row;
    }
  }
  // And no row names a variable the daemon does not read.
  std::set<std::string> known;
  for (const auto& s : AllSettings())
    known.insert(std::string(s.name));
  // Matches only names in backticks with one of these three prefixes, so the proxy variables are
  // not checked this way. The group leaves the backticks out, to compare with the names as the
  // table has them.
  static const std::regex variable("`((?:VELK|DOCKER|GITLAB)_[A-Z0-9_]+)`");
  for (const auto& r : rows) {
    // A row may name several variables, and each match is checked, not just the first.
    for (auto m = std::sregex_iterator(r.begin(), r.end(), variable); m != std::sregex_iterator();
         ++m) {
      EXPECT_TRUE(known.contains((*m)[1])) << (*m)[1] << " in: " << r;
    }
  }
}

}  // namespace
}  // namespace velk
