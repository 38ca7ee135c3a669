// The flows' HTTP client over libcurl.
#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "agent/signin/internal.h"
#include "agent/signin/signin.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"
#include "platform/rootca/rootca.h"

namespace vl::signin {

namespace {

// Posts forms with one libcurl handle per client and returns the status and body. The constructor
// picks the CA roots once; PostForm then sets every option afresh, performs the request and lets
// collect append each received chunk to the answer. A mutex serializes requests, as an easy handle
// must not be used by two threads at once. HTTP error statuses are returned as ordinary responses
// for the flows to judge; only transport failures become errors.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class CurlClient final : public HTTPClient {
 public:
  CurlClient(std::optional<profiles::ClientCertKeyPair> cert, Duration timeout)
      : cert_(std::move(cert)), timeout_(timeout) {
    static std::once_flag once;
    // curl_global_init has to run before the first easy handle is made, and once covers all
    // clients.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto system = rootca::SystemRoots();
    if (!system) {
      logging::Debug("system CA pool is missing ({}), using the bundled roots", system.error());
      roots_ = rootca::Get();
    } else {
      logging::Debug("using the system CA pool");
      roots_ = std::move(*system);
    }
    easy_ = curl_easy_init();
  }
  ~CurlClient() override {
    if (easy_) curl_easy_cleanup(easy_);
  }

  Result<HTTPResponse> PostForm(const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& form) override {
    std::lock_guard l(mu_);
    if (!easy_) return Fail("could not set up the HTTP client");
    CURL* e = easy_;
    // Clears the previous request's options but keeps open connections, so repeated polls can
    // reuse one.
    curl_easy_reset(e);
    const std::string body = detail::EncodeForm(form);
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy the body here, so `body` must live until curl_easy_perform returns.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole transfer. The division truncates, and libcurl takes 0 as no limit, so a
    // timeout must be at least 1 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ / std::chrono::milliseconds(1)));
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 5L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // NOCOPY leaves libcurl reading roots_ directly, and likewise the PEM strings in cert_ below;
    // none of them may change during the request.
    curl_blob ca{roots_.data(), roots_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    curl_blob cert{}, key{};
    if (cert_) {
      cert = {cert_->CertificatePEM.data(), cert_->CertificatePEM.size(), CURL_BLOB_NOCOPY};
      key = {cert_->PrivateKeyPEM.data(), cert_->PrivateKeyPEM.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    }
    const CURLcode rc = curl_easy_perform(e);
    // The list is still in use during the transfer, so it is freed only now, before either return.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return Fail(fmt::format("Post {}: {}", vl::Quote(url), curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return HTTPResponse{static_cast<int>(status), std::move(answer)};
  }

 private:
  std::optional<profiles::ClientCertKeyPair> cert_;
  Duration timeout_;
  std::string roots_;
  std::mutex mu_;
  CURL* easy_ = nullptr;
};

}  // namespace

std::unique_ptr<HTTPClient> NewHTTPClient(std::optional<profiles::ClientCertKeyPair> clientCert, Duration timeout) {
  return std::make_unique<CurlClient>(std::move(clientCert), timeout);
}

}  // namespace vl::signin
