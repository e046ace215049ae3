/*
 * Runs blocking HTTP transfers through libcurl and tells why one ended early. The Easy constructor
 * registers static callbacks with the object as their user pointer; Perform resets the
 * per-transfer state and blocks while those callbacks pass body and header bytes to the owner's
 * functions. The progress callback stops a transfer that was cancelled or fell silent and records
 * which it was. The fallback CA path is shared by the whole process and must be set before
 * VerifyWithSystemTrust reads it.
 */
#include "common/curl.h"

#include "common/settings.h"

namespace velk::curl {

using Clock = std::chrono::steady_clock;

namespace {
// Written once at start-up, before other threads exist; read-only afterwards.
std::string& fallbackCAFile() {
  static std::string path;
  return path;
}
}  // namespace

void SetFallbackCAFile(std::string path) {
  fallbackCAFile() = std::move(path);
}

bool GlobalInit() {
  // A function-local static: the first caller initialises, racing callers wait for it.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// With a limit of 10 and 8 bytes held, 5 more bytes leave 2 appended, overflow set and false
// returned. The subtraction cannot wrap as long as data grows only through here.
bool CappedBody::Append(std::string_view bytes) {
  size_t room = limit - data.size();
  if (bytes.size() > room) {
    data.append(bytes.substr(0, room));
    overflow = true;
    return false;
  }
  data.append(bytes);
  return true;
}

// The cast truncates, so 0.9 ms counts as nothing left. A zero must not get out, because as a
// limit it would mean no limit.
std::optional<std::chrono::milliseconds> TimeLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return std::nullopt;
  return left;
}

Easy::Easy() : h_(curl_easy_init()) {
  if (!h_) return;
  CURL* h = h_.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  // Progress reports are off by default in libcurl; without this the cancel and silence checks
  // would never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
}

void Easy::SetLimits(const Limits& limits) {
  curl_easy_setopt(h_.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(h_.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  silence_ = limits.silence;
}

void Easy::VerifyWithSystemTrust() {
  CURL* h = h_.get();
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const ProcessEnvironment& env = InheritedEnvironment();
  // SSL_CERT_FILE wins over the fallback bundle; the directory below is set in addition to either.
  if (!env.sslCertFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, env.sslCertFile.c_str());
  } else if (!fallbackCAFile().empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, fallbackCAFile().c_str());
  }
  if (!env.sslCertDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, env.sslCertDir.c_str());
  curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
}

CURLcode Easy::Perform() {
  errors_[0] = '\0';
  endedByCancel_ = false;
  endedBySilence_ = false;
  // Silence is counted from the start of the transfer, so time spent connecting is part of it.
  lastByte_ = Clock::now();
  return curl_easy_perform(h_.get());
}

long Easy::ResponseCode() const {
  long status = 0;
  curl_easy_getinfo(h_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string_view Easy::ErrorText(CURLcode rc) const {
  return errors_[0] ? std::string_view(errors_) : std::string_view(curl_easy_strerror(rc));
}

size_t Easy::writeCallback(char* data, size_t size, size_t n, void* user) {
  auto* e = static_cast<Easy*>(user);
  e->lastByte_ = Clock::now();
  if (e->onBody && !e->onBody(std::string_view(data, size * n))) return CURL_WRITEFUNC_ERROR;
  return size * n;
}

// Leaves lastByte_ alone: headers do not count against the silence limit, only body bytes do.
size_t Easy::headerCallback(char* data, size_t size, size_t n, void* user) {
  auto* e = static_cast<Easy*>(user);
  if (e->onHeader) e->onHeader(std::string_view(data, size * n));
  return size * n;
}

// A non-zero return makes curl abort. Cancellation is tested first and returns at once, so at most
// one of the two flags is set.
int Easy::progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* e = static_cast<Easy*>(user);
  if (e->onCancelCheck && e->onCancelCheck()) {
    e->endedByCancel_ = true;
    return 1;
  }
  if (e->silence_.count() > 0 && Clock::now() - e->lastByte_ > e->silence_) {
    e->endedBySilence_ = true;
    return 1;
  }
  return 0;
}

}  // namespace velk::curl
