// velkd -healthcheck: asks a running daemon's health endpoint, for images without a shell.
#include "main/healthcheck.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "common/env.h"

namespace velk {

namespace {

size_t keep(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() + len > healthcheckMaxBody) return 0;  // ends the transfer
  body->append(data, len);
  return len;
}

}  // namespace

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
  std::string token(TrimSpace(daemonToken()));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  if (!c) {
    std::fprintf(stderr, "healthcheck: cannot create a curl handle\n");
    return 1;
  }
  std::string body;
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(healthcheckTimeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  while (!body.empty() && body.back() == '\n')
    body.pop_back();
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "healthcheck: %s: %s\n", url.c_str(), curl_easy_strerror(rc));
    return 1;
  }
  std::fprintf(status == 200 ? stdout : stderr, "healthcheck: %ld %s\n", status, body.c_str());
  return status == 200 ? 0 : 1;
}

}  // namespace velk
