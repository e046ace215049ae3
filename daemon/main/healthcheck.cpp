// velkd -healthcheck: asks a running daemon's health endpoint, for images without a shell.
#include "main/healthcheck.h"

#include <cstdio>
#include <string>

#include "common/curl.h"
#include "common/env.h"

namespace velk {

std::string HealthcheckURL(std::string_view addr) {
  // The listen address names where the daemon binds; ask it on loopback when it binds them all.
  size_t colon = addr.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view() : addr.substr(0, colon));
  std::string port(colon == std::string_view::npos ? addr : addr.substr(colon + 1));
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]" || host == "::") host = "[::1]";
  if (port.empty()) port = "80";
  return "http://" + host + ":" + port + "/api/health";
}

int Healthcheck(std::string_view addr) {
  std::string url = HealthcheckURL(addr);
  // Whitespace left around the token, such as a trailing newline, would end up in the header line.
  std::string token(TrimSpace(daemonToken()));
  curl::Easy easy;
  if (!curl::GlobalInit() || !easy) {
    std::fprintf(stderr, "healthcheck: cannot create a curl handle\n");
    return 1;
  }
  curl::CappedBody body(healthcheckMaxBody);
  // The callback holds body by reference, so body must outlive Perform.
  easy.onBody = [&body](std::string_view bytes) { return body.Append(bytes); };
  easy.SetLimits({.total = healthcheckTimeout});
  curl::HeaderList headers(curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str()));
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer to this list, so headers must stay alive until Perform returns.
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http");
  CURLcode rc = easy.Perform();
  long status = easy.ResponseCode();
  std::string& text = body.data;
  // Trailing newlines go, so the report stays on one line.
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  // A failed transfer is reported by curl's error, before the status is considered.
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "healthcheck: %s: %s\n", url.c_str(),
                 std::string(easy.ErrorText(rc)).c_str());
    return 1;
  }
  std::fprintf(status == 200 ? stdout : stderr, "healthcheck: %ld %s\n", status, text.c_str());
  return status == 200 ? 0 : 1;
}

}  // namespace velk
