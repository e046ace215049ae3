// In-process baselines that the daemon's figures are compared with: the store's per-event write
// path run straight on SQLite, and the history page query run straight on the database file.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace velk::bench {

struct Ceiling {
  double perStatement = 0;  // events/s, each of the two statements committed on its own
  double batched = 0;       // events/s, batchEvents events per transaction
};

// Creates a database at path with the store's own schema and settings (Store::Open), then runs
// the per-event pair of statements `events` times each way, with payloads of payloadBytes, in
// three rounds per way; the median round of each.
Result<Ceiling> MeasureCeiling(const std::string& path, int64_t events, size_t payloadBytes);

// The history page query ("events after", as the store runs it) read to its end on its own
// read-only connection to path; the fastest of `repeats` runs, in seconds, and the rows read.
struct QueryTime {
  double seconds = 0;
  int64_t rows = 0;
};
Result<QueryTime> TimeHistoryQuery(const std::string& path, const std::string& sessionID,
                                   int64_t after, int64_t limit, int repeats);

}  // namespace velk::bench
