#include "net/https.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>

#include "net/environment.hpp"

namespace marzipan::net {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Connections, DNS answers and TLS sessions shared by every request of the process, so a request
// to a host already visited skips the TCP and TLS handshakes.
class Share {
 public:
  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle_ = curl_share_init();
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
      curl_share_setopt(handle_, CURLSHOPT_SHARE, data);
  }
  CURLSH* handle() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[static_cast<std::size_t>(data)].unlock();
  }
  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Never destroyed: requests on other threads may still use it while the process ends.
CURLSH* share() {
  static Share* const instance = new Share;
  return instance->handle();
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks collect during one transfer.
struct Transfer {
  CURL* handle = nullptr;
  bool following_redirects = false;
  bool final_headers_complete = false;  // the final response's header block has ended
  std::vector<Header> headers;
  bool has_location = false;
  std::string body;
};

// libcurl follows every 3xx answer that names a Location, except 304 Not Modified.
bool followed_redirect(long status) { return status >= 300 && status < 400 && status != 304; }

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new response: redirect hops and 1xx replies before it
    transfer.headers.clear();
    transfer.has_location = false;
    return line.size();
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status >= 100 && status < 200;
    const bool hop = transfer.following_redirects && followed_redirect(status) && transfer.has_location;
    if (!interim && !hop) transfer.final_headers_complete = true;
    return line.size();
  }
  if (transfer.final_headers_complete) return line.size();  // trailers
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  Header header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
  std::transform(header.name.begin(), header.name.end(), header.name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (header.name == "location") transfer.has_location = true;
  transfer.headers.push_back(std::move(header));
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

std::string describe(CURLcode code, const char* message) {
  const std::string detail = *message != '\0' ? message : curl_easy_strerror(code);
  // The callers' console lines must show a time-out as one.
  if (code == CURLE_OPERATION_TIMEDOUT && detail.find("timed out") == std::string::npos)
    return "timed out: " + detail;
  return detail;
}

void set_method(CURL* handle, const Request& request) {
  const bool post = request.method == "POST";
  if (post) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (post || !request.body.empty()) {
    if (!post) curl_easy_setopt(handle, CURLOPT_POST, 1L);  // sends the body; the verb stays custom
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
  }
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& candidate : headers)
    if (same_name(candidate.name, name)) return std::string_view(candidate.value);
  return std::nullopt;
}

Response perform(const Request& request) {
  CURLSH* const shared = share();
  Response response;
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) {
    response.failure = Failure::no_response;
    response.error = "could not create a libcurl handle";
    return response;
  }
  CURL* const handle = easy.get();
  Transfer transfer;
  transfer.handle = handle;
  transfer.following_redirects = request.max_redirects > 0;
  std::array<char, CURL_ERROR_SIZE> message{};

  std::unique_ptr<curl_slist, ListCleanup> headers;
  for (const Header& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) break;
    headers.release();
    headers.reset(extended);
  }

  curl_easy_setopt(handle, CURLOPT_SHARE, shared);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, transfer.following_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl reads the proxy variables itself but not the trust-store ones.
  const TrustStore store = trust_store();
  if (!store.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, store.ca_file.c_str());
  if (!store.ca_dir.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, store.ca_dir.c_str());
  set_method(handle, request);
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message.data());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  if (code != CURLE_OK) {
    response.failure = transfer.final_headers_complete ? Failure::reading_body : Failure::no_response;
    response.error = describe(code, message.data());
  }
  return response;
}

std::string encode_path_segment(std::string_view segment) {
  // libcurl leaves only unreserved characters as they are: '/', '?', '#', '%' and spaces are
  // encoded. A segment of dots alone would be taken as "here" or "up", so its dots are encoded too.
  if (!segment.empty() && segment.find_first_not_of('.') == std::string_view::npos) {
    std::string dots;
    for (std::size_t i = 0; i < segment.size(); ++i) dots += "%2E";
    return dots;
  }
  char* escaped = curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size()));
  if (escaped == nullptr) return {};
  std::string encoded(escaped);
  curl_free(escaped);
  return encoded;
}

}  // namespace marzipan::net
