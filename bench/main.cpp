// velk-bench: the load generator. Starts its own velkd, runs every scenario against it and
// prints one table; each machine-dependent figure stands beside a baseline measured in the same
// run.
//
//   velk-bench --velkd build/release/daemon/main/velkd [--smoke] [--dir DIR] [--threads N]
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/daemon.h"
#include "bench/net.h"
#include "bench/scenarios.h"

namespace velk::bench {
namespace {

// Parse fills this and Run reads it. An empty dir or a zero threads is not an error: Run then
// makes a temporary directory or goes by the CPU count. velkd has no such fallback, so Parse
// refuses to return without it.
struct Options {
  std::string velkd;
  std::string dir;
  bool smoke = false;
  bool keep = false;
  bool verbose = false;  // print what the daemons logged
  unsigned threads = 0;
  std::string daemonCPUs;  // --daemon-cpus: the CPUs velkd alone runs on; empty: ours
  std::string only;        // comma-separated scenario names; empty for all
  std::vector<std::pair<std::string, int64_t>> sizes;  // --size name=value
};

// Sets one of the sizes by its name; false when there is no such size.
bool SetSize(Sizes& s, const std::string& name, int64_t v) {
  // Both tables pair a name with the address of a field of s, so a match writes straight into the
  // caller's Sizes. There are two because the fields are either int64_t or int. A size listed in
  // neither cannot be set from the command line.
  const std::pair<const char*, int64_t*> wide[] = {{"ceilingEvents", &s.ceilingEvents},
                                                   {"ingest1Events", &s.ingest1Events},
                                                   {"ingest64Events", &s.ingest64Events},
                                                   {"historyPage", &s.historyPage},
                                                   {"streamEvents", &s.streamEvents}};
  const std::pair<const char*, int*> narrow[] = {{"ingest64Agents", &s.ingest64Agents},
                                                 {"fanoutBrowsers", &s.fanoutBrowsers},
                                                 {"fanoutRate", &s.fanoutRate},
                                                 {"fanoutSeconds", &s.fanoutSeconds},
                                                 {"idleConns", &s.idleConns},
                                                 {"idleSeconds", &s.idleSeconds},
                                                 {"streamBrowsers", &s.streamBrowsers},
                                                 {"fleetAgents", &s.fleetAgents},
                                                 {"fleetBrowsers", &s.fleetBrowsers},
                                                 {"manySessions", &s.manySessions},
                                                 {"manyBrowsers", &s.manyBrowsers},
                                                 {"manyRate", &s.manyRate},
                                                 {"manySeconds", &s.manySeconds},
                                                 {"longListSessions", &s.longListSessions},
                                                 {"longListBrowsers", &s.longListBrowsers},
                                                 {"oneSessionBrowsers", &s.oneSessionBrowsers},
                                                 {"oneSessionRate", &s.oneSessionRate},
                                                 {"oneSessionSeconds", &s.oneSessionSeconds}};
  for (auto& [n, p] : wide) {
    // The comma operator stores the value first and then yields true as the return value.
    if (name == n) return *p = v, true;
  }
  for (auto& [n, p] : narrow) {
    if (name == n) return *p = static_cast<int>(v), true;
  }
  return false;
}

// Ends the process, so callers need no path for a bad argument. Help that was asked for goes to
// stdout with code 0; a usage error goes to stderr with code 2.
[[noreturn]] void Usage(int code) {
  std::fputs(
      "usage: velk-bench --velkd PATH [--smoke] [--only A,B] [--size NAME=N] [--dir DIR] [--keep] "
      "[--verbose] [--threads N] [--daemon-cpus LIST]\n"
      "  --velkd    the velkd binary to start (default: $VELKD)\n"
      "  --smoke    tiny sizes: proves the scenarios run, measures nothing worth reading\n"
      "  --only     run only these scenarios (history needs ingest-1's session)\n"
      "  --size     NAME=N changes one size (see Sizes in scenarios.h), e.g. fanoutBrowsers=100\n"
      "  --dir      work directory for the databases (default: a new one under $TMPDIR)\n"
      "  --keep     leave the work directory in place\n"
      "  --verbose  print what the daemons logged\n"
      "  --threads  client threads (default: the CPUs this process may use, at least 2)\n"
      "  --daemon-cpus  run velkd on these CPUs only (taskset's LIST, e.g. 0,1), the client\n"
      "             where this process runs (e.g. under taskset -c 2-5)\n",
      code == 0 ? stdout : stderr);
  std::exit(code);
}

// The environment is read before the arguments, so --velkd overrides $VELKD. An unknown argument,
// or no binary from either source, ends in Usage, so the returned options hold a non-empty,
// absolute velkd path.
Options Parse(int argc, char** argv) {
  Options o;
  if (const char* v = std::getenv("VELKD")) o.velkd = v;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the argument after the current flag and moves i onto it, so the loop does not read the
    // value as a flag of its own.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(2);
      return argv[++i];
    };
    if (a == "--velkd") {
      o.velkd = value();
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--threads") {
      o.threads = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--daemon-cpus") {
      o.daemonCPUs = value();
    } else if (a == "--only") {
      // The commas at both ends let Run search for a whole name: "idle,many" is kept as
      // ",idle,many," and a scenario runs when ",idle," occurs in it. A second --only replaces the
      // first.
      o.only = fmt::format(",{},", value());
    } else if (a == "--size") {
      std::string kv = value();
      // Splits at the first '='. The pairs are kept in order and applied later, so when a name is
      // given twice the last value stands.
      size_t eq = kv.find('=');
      if (eq == std::string::npos) Usage(2);
      o.sizes.emplace_back(kv.substr(0, eq), std::stoll(kv.substr(eq + 1)));
    } else if (a == "--smoke") {
      o.smoke = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "-h" || a == "--help") {
      Usage(0);
    } else {
      Usage(2);
    }
  }
  if (o.velkd.empty()) Usage(2);
  // The daemon runs in its own work directory.
  o.velkd = std::filesystem::absolute(o.velkd).string();
  return o;
}

// The affinity mask respects taskset, which a count of the machine's CPUs may not. If the mask
// cannot be read, the hardware count is used, raised to at least 1 because the library may report
// 0.
unsigned UsableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// 10,000 connections need as many descriptors, here and in the daemon, which inherits this.
void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  // A process may raise its soft limit up to the hard one without privileges. A failure is only
  // reported, since a run with few connections can still succeed.
  r.rlim_cur = r.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) std::perror("setrlimit RLIMIT_NOFILE");
}

void PrintTable(const std::vector<Row>& rows) {
  // The starting widths are the lengths of the five headings, so a column never becomes narrower
  // than its title. The loop below widens them to the longest cell.
  size_t w[5] = {8, 6, 5, 5, 6};
  for (const auto& r : rows) {
    w[0] = std::max(w[0], r.scenario.size());
    w[1] = std::max(w[1], r.figure.size());
    w[2] = std::max(w[2], r.value.size());
    w[3] = std::max(w[3], r.ratio.size());
    w[4] = std::max(w[4], r.target.size());
  }
  auto line = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                  std::string_view e, std::string_view f) {
    fmt::print("{:<{}}  {:<{}}  {:>{}}  {:>{}}  {:<{}}  {}\n", a, w[0], b, w[1], c, w[2], d, w[3],
               e, w[4], f);
  };
  line("scenario", "figure", "value", "ratio", "target", "");
  for (const auto& r : rows) {
    // A row without a target has no verdict and leaves the column blank, so "unknown" is not shown
    // as a miss.
    std::string_view verdict = !r.met ? "" : *r.met ? "met" : "MISSED";
    line(r.scenario, r.figure, r.value, r.ratio, r.target, verdict);
  }
}

// Returns 0 when the scenarios that ran and their daemons reported no error, 1 when one did or no
// temporary directory could be made, and 2 for an unknown size. A target printed as MISSED does
// not change the exit status.
int Run(int argc, char** argv) {
  Options opt = Parse(argc, argv);
  // This has to precede the first Daemon::Start, because a child process takes over the limits in
  // force when it is created.
  RaiseFileLimit();
  unsigned cpus = UsableCPUs();
  unsigned threads = opt.threads ? opt.threads : std::max(2u, cpus);

  std::string dir = opt.dir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velk-bench-XXXXXX";
    // mkdtemp replaces the trailing X characters inside templ itself, so the string must be
    // writable and is copied to dir only afterwards.
    if (!mkdtemp(templ.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = templ;
  }
  for (const char* sub : {"/a", "/b", "/fleet", "/many", "/long-list", "/one-session"})
    std::filesystem::create_directories(dir + sub);

  // The preset comes first and --size is applied on top, so the order of --smoke and --size on the
  // command line does not matter.
  Sizes sizes = opt.smoke ? Sizes::Smoke() : Sizes::Full();
  for (const auto& [name, v] : opt.sizes) {
    if (!SetSize(sizes, name, v)) {
      fmt::print(stderr, "velk-bench: no size named {}\n", name);
      return 2;
    }
  }
  // Declared before bench so that it is destroyed after it: the idle browsers that bench may still
  // hold own sockets that belong to this pool's io_context.
  Pool pool(threads);
  Bench bench(pool, sizes, dir);
  bool ok = true;
  // Runs one scenario unless --only leaves it out. An error becomes a FAILED row and clears ok,
  // but later scenarios still run. Progress goes to stderr, which keeps stdout for the table.
  auto run = [&](const char* name, auto&& fn) {
    if (!opt.only.empty() && opt.only.find(fmt::format(",{},", name)) == std::string::npos) return;
    std::fprintf(stderr, "velk-bench: %s\n", name);
    if (auto st = fn(); !st) {
      bench.Failed(name, st.error());
      ok = false;
    }
  };

  // Goes first because the ingest and stream figures are divided by the rate it measures. If it is
  // left out or fails, their ratio and verdict stay blank.
  run("ceiling", [&] { return bench.Ceiling(); });
  std::string daemonOutput;
  {
    auto d = Daemon::Start(opt.velkd, dir + "/a", opt.daemonCPUs);
    if (!d) {
      bench.Failed("velkd", d.error());
      ok = false;
    } else {
      run("ingest-1", [&] { return bench.Ingest1(**d); });
      // Must follow ingest-1 on the same daemon, since it reads a page of the session that
      // scenario stored.
      run("history", [&] { return bench.History(**d); });
      run("ingest-64", [&] { return bench.Ingest64(**d); });
      run("stream", [&] { return bench.Stream(**d); });
      run("fan-out", [&] { return bench.FanOut(**d); });
      // Stop waits for the exit before Output is read, so lines printed during shutdown can be
      // included.
      if (auto st = (*d)->Stop(); !st) {
        bench.Failed("velkd", st.error());
        ok = false;
      }
      daemonOutput += (*d)->Output();
    }
  }
  {
    // A daemon of its own, so that memory freed by earlier scenarios cannot hide what idle
    // connections cost.
    auto d = Daemon::Start(opt.velkd, dir + "/b", opt.daemonCPUs);
    if (!d) {
      bench.Failed("velkd", d.error());
      ok = false;
    } else {
      run("idle", [&] { return bench.Idle(**d); });
      if (auto st = (*d)->Stop(); !st) {
        bench.Failed("velkd", st.error());
        ok = false;
      }
      daemonOutput += (*d)->Output();
      // Called after Stop, so the daemon shuts down with the idle connections still open.
      bench.CloseIdle();
    }
  }

  // Many sessions: each scenario on a fresh daemon, so that its session list holds its own
  // sessions only.
  auto alone = [&](const char* name, const char* sub, Status (Bench::*scenario)(Daemon&)) {
    // The same test as in run, made earlier so that a scenario left out does not start a daemon.
    if (!opt.only.empty() && opt.only.find(fmt::format(",{},", name)) == std::string::npos) return;
    auto d = Daemon::Start(opt.velkd, dir + sub, opt.daemonCPUs);
    if (!d) {
      bench.Failed("velkd", d.error());
      ok = false;
      return;
    }
    run(name, [&] { return (bench.*scenario)(**d); });
    if (auto st = (*d)->Stop(); !st) {
      bench.Failed("velkd", st.error());
      ok = false;
    }
    daemonOutput += (*d)->Output();
  };
  alone("fleet", "/fleet", &Bench::Fleet);
  alone("many", "/many", &Bench::Many);
  alone("long-list", "/long-list", &Bench::LongList);
  alone("one-session", "/one-session", &Bench::OneSession);

  fmt::print("velk-bench{}: {} CPUs usable (of {}), {} client threads, velkd on {}\n",
             opt.smoke ? " --smoke" : "", cpus, std::thread::hardware_concurrency(), threads,
             opt.daemonCPUs.empty() ? std::string("the same CPUs") : "CPUs " + opt.daemonCPUs);
  PrintTable(bench.rows());
  if ((!ok || opt.verbose) && !daemonOutput.empty())
    fmt::print(stderr, "velkd said:\n{}\n", daemonOutput);
  // Only a directory made here is removed; one given with --dir stays, with or without --keep.
  if (!opt.keep && opt.dir.empty()) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace velk::bench

int main(int argc, char** argv) {
  return velk::bench::Run(argc, argv);
}
