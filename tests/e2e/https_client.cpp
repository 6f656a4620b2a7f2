/*
 * Performs one blocking libcurl transfer for each call to send. The constructor runs libcurl's
 * global setup once per process, before send can create a handle. send then sets up a fresh easy
 * handle from the request, and while curl_easy_perform runs, the two callbacks fill the local
 * response's body and headers. The status is read from the handle only after success, and the
 * handle and header list are freed on success and failure alike.
 */
#include "tests/e2e/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace quenlo::e2e {
namespace {

// Runs once per chunk as the body arrives, so it appends; returning any other count would make
// libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Gets one header line at a time. "Content-Type: text/html\r\n" is stored as "content-type" with
// "text/html"; the status line and the closing blank line have no colon and are skipped.
size_t take_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

}  // namespace

HttpsClient::HttpsClient(std::string ca_pem) : m_ca_pem(std::move(ca_pem)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

tl::expected<HttpResponse, std::string> HttpsClient::send(const HttpRequest& request) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return tl::unexpected(std::string("curl_easy_init failed"));
  }
  HttpResponse response;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) {
    headers = curl_slist_append(headers, h.c_str());
  }

  // libcurl takes its own copy of the certificate, so the const_cast leads to no write.
  curl_blob ca{const_cast<char*>(m_ca_pem.data()), m_ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  // Only the given certificate: keep the system store out of it.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.path_as_is) {
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  }
  // Without this, libcurl would wait for a body that a HEAD answer never carries.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  if (request.method == "POST" || request.method == "PUT") {
    // libcurl keeps only this pointer, so the body must stay alive until the transfer ends. The
    // explicit size lets it hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return tl::unexpected(request.method + " " + request.url + ": " + curl_easy_strerror(rc));
  }
  return response;
}

}  // namespace quenlo::e2e
