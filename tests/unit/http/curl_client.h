/*
 * Runs one blocking HTTP request per Fetch call on the single easy handle in curl_. Fetch resets
 * the handle's options, sets them for this call, and points both callbacks at a local CurlReply.
 * OnBody and OnHeader fill that reply while curl_easy_perform runs.
 */
#pragma once
// HTTP requests through libcurl for tests: one easy handle, reused across
// requests so that keep-alive can be observed. Not thread-safe.

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace http::testing {

struct CurlReply {
  long status = 0;
  Headers headers;
  std::string body;
  long newConnections = 0;  // connections opened for this request
  // Result of curl_easy_perform; status stays 0 when no response arrived.
  CURLcode code = CURLE_OK;
};

class CurlClient {
 public:
  CurlClient() : curl_(curl_easy_init()) {}
  ~CurlClient() { curl_easy_cleanup(curl_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  CurlReply Fetch(const std::string& url, const std::string& method = "GET",
                  const std::string& body = "", const std::vector<std::string>& headers = {}) {
    CurlReply reply;
    // Clears options left by the previous call, such as NOBODY or CUSTOMREQUEST, while libcurl
    // keeps its open connections.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // An empty proxy string makes libcurl ignore proxy environment variables.
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 20000L);
    if (method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // A POST with an empty body still sets the fields, so it goes out as a POST with a zero-size
    // body.
    if (!body.empty() || method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // The list must outlive curl_easy_perform, so it is freed only afterwards.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlClient::OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlClient::OnHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
    reply.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    // Zero means an existing connection was reused.
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.newConnections);
    curl_slist_free_all(list);
    return reply;
  }

 private:
  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    static_cast<CurlReply*>(user)->body.append(data, size * n);
    // Returning any other count makes libcurl abort the transfer.
    return size * n;
  }
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    auto* reply = static_cast<CurlReply*>(user);
    if (line.starts_with("HTTP/")) reply->headers = Headers();  // a new reply (after 100 Continue)
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      // For "Content-Length: 5\r\n" this yields name "Content-Length" and value "5"; lines without
      // a colon, such as the blank end line, are skipped.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      reply->headers.Add(line.substr(0, colon), value);
    }
    return size * n;
  }

  CURL* curl_;
};

}  // namespace http::testing
