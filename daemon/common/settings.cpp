/*
 * Fills a Settings from environment variables, driven by one table that pairs each variable's
 * rules with the member that receives its value. ReadSettings walks the table in order:
 * valueOrDefault fetches the text, parse turns numeric kinds into a range-checked integer, and a
 * visitor stores the result by the member's type; the first refused value ends the walk. The texts
 * that describe defaults and ranges come from the same table, so a changed bound reaches both the
 * check and the message. PATH and the certificate locations are kept apart, in one lazily read
 * object that can be replaced.
 */
#include "common/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "common/env.h"
#include "common/http.h"
#include "common/path.h"

namespace velk {

namespace {

using std::chrono::milliseconds;

// The largest value of each kind: a range that ends there is open above.
constexpr int64_t maxSize = int64_t(1) << 50;  // bytes (1 PiB): keeps the arithmetic in range
// Decimal settings are held in billionths, so a bound given in whole units is multiplied by this
// in the table, and parse divides it back.
constexpr int64_t nano = 1'000'000'000;
constexpr int64_t week = 7 * 24 * 3600 * 1000;  // ms

// RangeText leaves the upper bound out of its text when a setting's max reaches this value. Counts
// and decimals have no limit of their own here, so a smaller max is always shown for them.
int64_t ceilingOf(SettingKind k) {
  switch (k) {
    case SettingKind::Duration:
      return maxDuration.count();
    case SettingKind::Size:
      return maxSize;
    default:
      return std::numeric_limits<int64_t>::max();
  }
}

// Where a setting's value goes in Settings.
using Field = std::variant<std::string Settings::*, bool Settings::*, milliseconds Settings::*,
                           std::optional<milliseconds> Settings::*, int64_t Settings::*,
                           std::optional<int64_t> Settings::*>;

// The kind decides how the text is read, the member's type how the result is stored, so the two
// must agree: a Count paired with a string member would store the text and drop the number.
struct Entry {
  SettingInfo info;
  Field field;
};

// Table defaults are plain integers; a default given in seconds converts implicitly to
// milliseconds on the way in, so 600 s becomes 600000.
constexpr int64_t ms(std::chrono::milliseconds d) {
  return d.count();
}

// Built on the first call and kept for the life of the process. The order matters beyond looks:
// ReadSettings reports the first bad value it meets in this order.
const std::vector<Entry>& entries() {
  using K = SettingKind;
  // The HTTP defaults are read from the server's own options, so they are not repeated here and
  // cannot drift apart.
  static const http::ServerOptions httpDefaults;
  static const std::vector<Entry> all = {
      {{.name = "VELK_ADDR", .kind = K::Text, .text = ":8686"}, &Settings::addr},
      {{.name = "VELK_DB", .kind = K::Text, .text = "/data/velk.db"}, &Settings::db},
      {{.name = "VELK_TOKEN", .kind = K::Verbatim, .noDefault = "required"}, &Settings::token},
      {{.name = "VELK_SESSION_RETENTION",
        .kind = K::Duration,
        .noDefault = "unset: keep every session",
        .min = 1,
        .max = maxDuration.count()},
       &Settings::sessionRetention},
      {{.name = "VELK_SESSION_RETENTION_CHECK",
        .kind = K::Duration,
        .def = ms(defaultRetentionCheck),
        .min = 1,
        .max = maxDuration.count()},
       &Settings::sessionRetentionCheck},
      // A message being read takes 1 MiB of the budget: less would read none.
      {{.name = "VELK_AGENT_READ_BUDGET",
        .kind = K::Size,
        .def = defaultAgentReadBudget,
        .min = 1 << 20,
        .max = maxSize},
       &Settings::agentReadBudget},
      {{.name = "VELK_HTTP_IDLE_TIMEOUT",
        .kind = K::Duration,
        .def = ms(httpDefaults.idleTimeout),
        .min = 1000,
        .max = week},
       &Settings::httpIdleTimeout},
      {{.name = "VELK_HTTP_READ_TIMEOUT",
        .kind = K::Duration,
        .def = ms(httpDefaults.readTimeout),
        .min = 1000,
        .max = week},
       &Settings::httpReadTimeout},
      {{.name = "VELK_HTTP_WRITE_TIMEOUT",
        .kind = K::Duration,
        .def = ms(httpDefaults.writeTimeout),
        .min = 1000,
        .max = week},
       &Settings::httpWriteTimeout},
      {{.name = "VELK_HTTP_MAX_HEADER_BYTES",
        .kind = K::Size,
        .def = static_cast<int64_t>(httpDefaults.maxHeaderBytes),
        .min = 4 << 10,
        .max = 1 << 20},
       &Settings::httpMaxHeaderBytes},
      {{.name = "VELK_HTTP_MAX_CONNECTIONS",
        .kind = K::Count,
        .def = static_cast<int64_t>(httpDefaults.maxConnections),
        .min = 1,
        .max = 1 << 20,
        .unit = "connections"},
       &Settings::httpMaxConnections},
      {{.name = "GITLAB_BASE_URL", .kind = K::Text, .text = "https://gitlab.com"},
       &Settings::gitlabBaseURL},
      {{.name = "VELK_PUBLIC_URL", .kind = K::Text, .noDefault = "unset: no link"},
       &Settings::publicURL},
      {{.name = "HTTPS_PROXY", .kind = K::Verbatim, .lowerName = "https_proxy"},
       &Settings::httpsProxy},
      {{.name = "HTTP_PROXY", .kind = K::Verbatim, .lowerName = "http_proxy"},
       &Settings::httpProxy},
      {{.name = "NO_PROXY", .kind = K::Verbatim, .lowerName = "no_proxy"}, &Settings::noProxy},
      {{.name = "VELK_REPO_DIR", .kind = K::Text, .text = "/data/repos"}, &Settings::repoDir},
      {{.name = "VELK_GIT_TIMEOUT",
        .kind = K::Duration,
        .def = ms(defaultGitTimeout),
        .min = 1000,
        .max = week},
       &Settings::gitTimeout},
      {{.name = "VELK_GIT_MAX_PUSH",
        .kind = K::Size,
        .def = defaultGitMaxPush,
        .min = 64 << 10,
        .max = maxSize},
       &Settings::gitMaxPush},
      {{.name = "VELK_SPAWN_WORKERS",
        .kind = K::Count,
        .def = defaultSpawnWorkers,
        .min = 1,
        .max = 256,
        .unit = "workers"},
       &Settings::spawnWorkers},
      {{.name = "VELK_ENGINE_TIMEOUT",
        .kind = K::Duration,
        .def = ms(defaultEngineCallTimeout),
        .min = 1000,
        .max = week},
       &Settings::engineTimeout},
      {{.name = "VELK_BUILD_TIMEOUT",
        .kind = K::Duration,
        .def = ms(defaultEngineBuildTimeout),
        .min = 1000,
        .max = week},
       &Settings::buildTimeout},
      {{.name = "VELK_IDLE_STOP",
        .kind = K::Duration,
        .noDefault = "unset: never",
        .min = 0,
        .max = maxDuration.count()},
       &Settings::idleStop},
      {{.name = "VELK_WORKER_DOCKERFILE",
        .kind = K::Text,
        .text = "/app/build/docker/worker.Dockerfile"},
       &Settings::workerDockerfile},
      {{.name = "VELK_WORKER_CONTEXT", .kind = K::Text, .noDefault = "its directory's parent"},
       &Settings::workerContext},
      {{.name = "VELK_WORKER_MODELS",
        .kind = K::Text,
        .text = "/app/build/docker/worker-models.json"},
       &Settings::workerModels},
      // Agent containers reach the daemon by the name of its container on the container network.
      {{.name = "VELK_CONTAINER_VELK_URL", .kind = K::Text, .text = "ws://velk:8686/agent/ws"},
       &Settings::containerURL},
      {{.name = "VELK_CONTAINER_NETWORK", .kind = K::Text, .text = "velk-net"},
       &Settings::containerNetwork},
      // The Engine refuses less than 6 MiB; the upper bounds only keep the arithmetic in range.
      {{.name = "VELK_CONTAINER_MEMORY",
        .kind = K::Size,
        .noDefault = "unset: the Engine's default",
        .min = 6 << 20,
        .max = maxSize,
        .example = "4g"},
       &Settings::containerMemory},
      {{.name = "VELK_CONTAINER_CPUS",
        .kind = K::Decimal,
        .noDefault = "unset: the Engine's default",
        .min = 1,
        .max = 4096 * nano,
        .unit = "CPUs",
        .example = "2 or 0.5"},
       &Settings::containerNanoCPUs},
      // The kernel's pid_max ceiling.
      {{.name = "VELK_CONTAINER_PIDS",
        .kind = K::Count,
        .noDefault = "unset: the Engine's default",
        .min = 1,
        .max = 4194304,
        .unit = "processes"},
       &Settings::containerPids},
      {{.name = "ZAI_QUOLIX_API_KEY", .kind = K::Verbatim}, &Settings::modelKey},
      {{.name = "DOCKER_HOST", .kind = K::Verbatim, .text = "unix:///var/run/docker.sock"},
       &Settings::dockerHost},
      {{.name = "DOCKER_CERT_PATH", .kind = K::Verbatim}, &Settings::dockerCertPath},
      {{.name = "DOCKER_TLS_VERIFY", .kind = K::Flag}, &Settings::dockerTLSVerify},
      {{.name = "DOCKER_API_VERSION", .kind = K::Verbatim}, &Settings::dockerAPIVersion},
  };
  return all;
}

// digits[.digits] as an integer scaled by 10^decimals, the fraction cut to at most decimals
// digits (more fail); nullopt when text is not of that form or the value passes max (a whole
// number, before scaling).
std::optional<int64_t> parseDecimal(std::string_view text, int decimals, int64_t max) {
  // Without a dot, find gives npos and substr takes the whole text as the integer part. A second
  // dot ends up in the fraction, where the digit test refuses it.
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // Both sides of a dot need a digit: "", ".5" and "5." are refused.
  if (whole.empty() || (dot != std::string_view::npos && frac.empty())) return std::nullopt;
  if (static_cast<int>(frac.size()) > decimals) return std::nullopt;
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Only digits pass, so a sign, an exponent or an inner space is refused too.
  if (!digits(whole) || !digits(frac)) return std::nullopt;
  int64_t scale = 1;
  for (int i = 0; i < decimals; ++i)
    scale *= 10;
  int64_t v = 0;
  for (char c : whole) {
    v = v * 10 + (c - '0');
    // Checked after each digit, so a long run of digits stops just past max instead of
    // overflowing.
    if (v > max) return std::nullopt;
  }
  v *= scale;
  // Each fraction digit is worth a tenth of the one before. "1.25" with three decimals starts at
  // 1000, then adds 2 * 100 and 5 * 10, giving 1250.
  int64_t unit = scale;
  for (char c : frac) {
    unit /= 10;
    v += (c - '0') * unit;
  }
  // The loop above saw only the whole part: with max 4096, "4096.5" gets through it and is refused
  // here.
  if (v > max * scale) return std::nullopt;
  return v;
}

// Returns milliseconds. Digits alone count seconds, so "90" gives 90000; anything else goes to
// ParseDuration.
std::optional<int64_t> parseDuration(std::string_view text) {
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The limit is maxDuration in whole seconds, which keeps the multiplication by 1000 within
    // maxDuration.
    auto seconds = parseDecimal(text, 0, maxDuration.count() / 1000);
    if (!seconds) return std::nullopt;
    return *seconds * 1000;
  }
  auto d = ParseDuration(text);
  if (!d) return std::nullopt;
  return d->count();
}

// Works on a lower-cased copy, which t only views, so s has to live until the digits are parsed.
std::optional<int64_t> parseSize(std::string_view text) {
  std::string s(text);
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view t = s;
  // The "b" goes first so that the unit letter is last: "4GB" becomes "4g", then "4" with a shift
  // of 30. "512b" is plain bytes.
  if (t.ends_with('b')) t.remove_suffix(1);
  int shift = 0;
  if (!t.empty()) {
    // Another trailing letter leaves the shift at 0 and stays in the text, where parseDecimal
    // refuses it.
    switch (t.back()) {
      case 'k':
        shift = 10;
        break;
      case 'm':
        shift = 20;
        break;
      case 'g':
        shift = 30;
        break;
      case 't':
        shift = 40;
        break;
    }
    if (shift) t.remove_suffix(1);
  }
  // Three decimals are enough for "1.5g"; the product stays exact in 64 bits below maxSize.
  auto milli = parseDecimal(t, 3, maxSize);
  if (!milli) return std::nullopt;
  // The shift can exceed 64 bits before the limit is checked, hence the wider type. "1.5g" gives
  // 1500 thousandths, shifted by 30 and divided by 1000: 1610612736 bytes. A remaining part of a
  // byte is cut off.
  __int128 bytes = (static_cast<__int128>(*milli) << shift) / 1000;
  if (bytes > maxSize) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

// Gives the value in the units of the setting's min and max, or nullopt when it is malformed or
// out of range. ReadSettings calls it only for values that were set.
std::optional<int64_t> parse(const SettingInfo& s, std::string_view text) {
  std::optional<int64_t> v;
  switch (s.kind) {
    case SettingKind::Duration:
      v = parseDuration(text);
      break;
    case SettingKind::Size:
      v = parseSize(text);
      break;
    case SettingKind::Count:
      if (text.find('.') == std::string_view::npos) v = parseDecimal(text, 0, s.max);
      break;
    case SettingKind::Decimal:
      // s.max is in billionths while parseDecimal takes a whole number: 4096 * nano becomes 4096
      // again.
      v = parseDecimal(text, 9, s.max / nano);
      break;
    default:
      break;
  }
  // Both bounds are inclusive. This is also where a zero is refused for settings whose min is 1.
  if (!v || *v < s.min || *v > s.max) return std::nullopt;
  return v;
}

// Takes the largest unit that divides the value and never combines units: 5400000 ms is not a
// whole number of hours, so it reads "90m", not "1h30m". Zero divides by everything and is kept
// out of the loop, giving "0ms".
std::string durationText(int64_t ms) {
  struct Unit {
    int64_t size;
    const char* name;
  };
  for (Unit u : {Unit{86'400'000, "d"}, Unit{3'600'000, "h"}, Unit{60'000, "m"}, Unit{1000, "s"}}) {
    if (ms != 0 && ms % u.size == 0) return fmt::format("{}{}", ms / u.size, u.name);
  }
  return fmt::format("{}ms", ms);
}

// 4k, 1m, 6m: the largest power of 1024 that divides the value.
std::string sizeText(int64_t bytes) {
  for (auto [shift, name] : {std::pair{40, "t"}, {30, "g"}, {20, "m"}, {10, "k"}}) {
    int64_t unit = int64_t(1) << shift;
    if (bytes != 0 && bytes % unit == 0) return fmt::format("{}{}", bytes / unit, name);
  }
  // Zero, and values no unit divides, such as 1536, are written as plain bytes.
  return std::to_string(bytes);
}

// Pads the fraction to nine digits, then strips the zeros at the end: 500000000 gives
// "0.500000000", then "0.5". The dot stops the stripping, so ten whole units stay "10".
std::string decimalText(int64_t billionths) {
  std::string s = fmt::format("{}.{:09}", billionths / nano, billionths % nano);
  while (s.back() == '0')
    s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string valueText(SettingKind k, int64_t v) {
  switch (k) {
    case SettingKind::Duration:
      return durationText(v);
    case SettingKind::Size:
      return sizeText(v);
    case SettingKind::Decimal:
      return decimalText(v);
    default:
      return std::to_string(v);
  }
}

// Returns the text to use and tells through set whether the environment gave it. The second name
// is tried only when the first is unset or counts as empty.
std::string valueOrDefault(const SettingInfo& s, const EnvLookup& env, bool& set) {
  set = false;
  for (std::string_view name : {s.name, s.lowerName}) {
    if (name.empty()) continue;
    const char* v = env(std::string(name).c_str());
    if (!v) continue;
    if (s.kind == SettingKind::Verbatim || s.kind == SettingKind::Flag) {
      // For these kinds only the empty string counts as unset; white space is kept as part of the
      // value.
      if (*v == '\0') continue;
      set = true;
      return v;
    }
    std::string_view t = TrimSpace(v);
    if (t.empty()) continue;
    set = true;
    return std::string(t);
  }
  // Numeric kinds keep their default in def and get "" here; the caller must look at set before
  // parsing the text.
  return std::string(s.text);
}

}  // namespace

// The infos are copied out of the table once into a static vector that is not changed afterwards,
// so the span stays valid for the rest of the process.
std::span<const SettingInfo> AllSettings() {
  static const std::vector<SettingInfo> infos = [] {
    std::vector<SettingInfo> out;
    for (const auto& e : entries())
      out.push_back(e.info);
    return out;
  }();
  return infos;
}

std::string DurationText(std::chrono::milliseconds d) {
  return durationText(d.count());
}

// A numeric default is formatted in its kind's notation, so 256 << 20 bytes reads "256m".
std::string DefaultText(const SettingInfo& s) {
  if (s.def) return valueText(s.kind, *s.def);
  return std::string(s.text);
}

std::string RangeText(const SettingInfo& s) {
  switch (s.kind) {
    case SettingKind::Duration:
    case SettingKind::Size:
    case SettingKind::Count:
    case SettingKind::Decimal:
      break;
    default:
      return "";
  }
  // A min of 1 is one billionth here, which stands for "any positive number" and would otherwise
  // be printed as 0.000000001.
  if (s.kind == SettingKind::Decimal && s.min == 1) {
    return "above 0 and at most " + valueText(s.kind, s.max);
  }
  // Open above, so only the lower bound is worth telling: nothing for a min of 0, "above 0" for a
  // duration of at least 1 ms, otherwise "at least 6m" and the like.
  if (s.max >= ceilingOf(s.kind)) {
    if (s.min <= 0) return "";
    if (s.min == 1 && s.kind == SettingKind::Duration) return "above 0";
    return "at least " + valueText(s.kind, s.min);
  }
  return valueText(s.kind, s.min) + " to " + valueText(s.kind, s.max);
}

// Builds the end of the refusal message from the kind, unit, range and example: a count of workers
// between 1 and 256 reads "a whole number of workers from 1 to 256".
std::string WantText(const SettingInfo& s) {
  const std::string range = RangeText(s);
  // "from a to b" for a closed range, the range as it is otherwise.
  auto bounded = [&](std::string_view sep) -> std::string {
    if (range.empty()) return "";
    // Recognises an open range by its first words, so these prefixes must follow the wording in
    // RangeText.
    bool open = range.starts_with("at least") || range.starts_with("above");
    return std::string(sep) + (open ? range : "from " + range);
  };
  auto example = [&] {
    return s.example.empty() ? std::string() : fmt::format(" (e.g. {})", s.example);
  };
  switch (s.kind) {
    case SettingKind::Duration:
      return "a duration" + bounded(" ") +
             ", such as 90s, 30m or 1h30m (units ms, s, m, h, d; a bare number counts seconds)";
    case SettingKind::Size:
      return "a size in bytes with an optional suffix k, m, g or t" + bounded(", ") + example();
    case SettingKind::Count:
      return "a whole number" + (s.unit.empty() ? "" : " of " + std::string(s.unit)) + bounded(" ");
    case SettingKind::Decimal:
      return "a number of " + std::string(s.unit) + bounded(" ") + example();
    default:
      return "";
  }
}

// Either every setting is read or the call fails; a partly filled Settings is not returned.
Result<Settings> ReadSettings(const EnvLookup& env) {
  Settings out;
  for (const auto& e : entries()) {
    const SettingInfo& s = e.info;
    bool set = false;
    std::string text = valueOrDefault(s, env, set);
    // Quotes the text as valueOrDefault gave it, so trimmed for every kind that reaches this
    // point.
    auto fail = [&]() -> Result<Settings> {
      return Failf("{}: invalid value \"{}\": want {}", s.name, text, WantText(s));
    };
    std::optional<int64_t> number;
    if (s.kind != SettingKind::Text && s.kind != SettingKind::Verbatim &&
        s.kind != SettingKind::Flag) {
      if (set) {
        number = parse(s, text);
        if (!number) return fail();
      } else {
        // A default is taken as it stands, without the range check; it stays empty for a setting
        // that has none.
        number = s.def;
      }
    }
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(out.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out.*member = text;
          } else if constexpr (std::is_same_v<T, bool>) {
            // Presence decides, not content: DOCKER_TLS_VERIFY=0 gives true.
            out.*member = set;
          } else if constexpr (std::is_same_v<T, milliseconds>) {
            // Settings stored in a plain number all have a default in the table, so the 0 is only
            // a fallback. One without a default belongs in an optional member, which stays nullopt
            // when unset.
            out.*member = milliseconds(number.value_or(0));
          } else if constexpr (std::is_same_v<T, std::optional<milliseconds>>) {
            if (number) out.*member = milliseconds(*number);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out.*member = number.value_or(0);
          } else {
            out.*member = number;
          }
        },
        e.field);
  }
  // Its directory's parent: the Dockerfile lies in the context's docker/ directory.
  if (out.workerContext.empty()) out.workerContext = DirOf(DirOf(out.workerDockerfile));
  return out;
}

// The pointer from getenv is used only until valueOrDefault has copied its text into a string.
Result<Settings> ReadSettings() {
  return ReadSettings([](const char* name) -> const char* { return std::getenv(name); });
}

namespace {

// The one object behind both the getter and the setter below, hence the non-const reference.
ProcessEnvironment& inherited() {
  // A function-local static: the first caller reads it, racing callers wait for it.
  static ProcessEnvironment env = [] {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    // An unset PATH stays distinct from an empty one, while for the certificate variables both
    // become "".
    const char* path = std::getenv("PATH");
    return ProcessEnvironment{.path = path ? std::optional<std::string>(path) : std::nullopt,
                              .sslCertFile = get("SSL_CERT_FILE"),
                              .sslCertDir = get("SSL_CERT_DIR")};
  }();
  return env;
}

}  // namespace

const ProcessEnvironment& InheritedEnvironment() {
  return inherited();
}

// Assigns into the shared object, so references handed out earlier see the new values. If nothing
// has read it yet, the environment is read first and then overwritten.
void SetInheritedEnvironment(ProcessEnvironment env) {
  inherited() = std::move(env);
}

}  // namespace velk
