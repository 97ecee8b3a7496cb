// SPDX-License-Identifier: Apache-2.0
#include "issuer/acme/challenge.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include "issuer/acme/jose.h"
#include "issuer/acme/library.h"
#include "log/log.h"
#include "platform/cleanup.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace orvane::issuer::acme {

using platform::Error;
using platform::Fail;

namespace {

// The trailing slash belongs to the prefix, so what handle cuts off after it is exactly the token.
constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";

// The libmicrohttpd functions we call, resolved once.
struct Mhd {
  // Each pointer takes its type from the library's header through decltype, so the casts in
  // loadMhd cannot drift from the declared signatures.
  decltype(&MHD_start_daemon) start = nullptr;
  decltype(&MHD_stop_daemon) stop = nullptr;
  decltype(&MHD_create_response_from_buffer) response = nullptr;
  decltype(&MHD_queue_response) queue = nullptr;
  decltype(&MHD_destroy_response) destroy = nullptr;
};

// The outcome lives in statics: the first call loads the library and later calls get the same
// answer, a failure included, with no second try. The returned pointer refers to a static, so a
// responder may hold it for as long as it lives.
Result<const Mhd*> loadMhd() {
  static std::once_flag once;
  static Mhd mhd;
  static std::string failure;
  std::call_once(once, [] {
    auto loaded = LoadLibrary("libmicrohttpd.so.12");
    if (!loaded) {
      failure = loaded.error().Text();
      return;
    }
    void* lib = *loaded;
    // dlsym gives null for a symbol it does not find; the lookups are checked together below,
    // before the table is handed out.
    mhd.start = reinterpret_cast<decltype(mhd.start)>(dlsym(lib, "MHD_start_daemon"));
    mhd.stop = reinterpret_cast<decltype(mhd.stop)>(dlsym(lib, "MHD_stop_daemon"));
    mhd.response =
        reinterpret_cast<decltype(mhd.response)>(dlsym(lib, "MHD_create_response_from_buffer"));
    mhd.queue = reinterpret_cast<decltype(mhd.queue)>(dlsym(lib, "MHD_queue_response"));
    mhd.destroy = reinterpret_cast<decltype(mhd.destroy)>(dlsym(lib, "MHD_destroy_response"));
    if (!mhd.start || !mhd.stop || !mhd.response || !mhd.queue || !mhd.destroy) {
      failure = "loading libmicrohttpd: a function is missing";
    }
  });
  if (!failure.empty()) {
    return Fail(Error::New(failure));
  }
  return &mhd;
}

// "[::]:80", "127.0.0.1:80" or ":80" (every address) as a socket address.
Result<sockaddr_storage> parseListen(const std::string& listen, bool& v6) {
  // Splitting at the last colon leaves an IPv6 address whole: "[::]:80" gives host "[::]" and port
  // "80". Without a colon the whole text is the port, so "80" means the same as ":80".
  const size_t colon = listen.rfind(':');
  std::string host = colon == std::string::npos ? "" : listen.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? listen : listen.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  // The number must run to the end of the text, so "80x" is refused. strtol clamps an overflowing
  // number to LONG_MAX, which the range test rejects as well, and the range makes the casts to
  // uint16_t below lossless.
  if (port_text.empty() || *end != '\0' || port < 1 || port > 65535) {
    return Fail(Error::New("acme.listen " + listen + ": not ADDRESS:PORT"));
  }
  // inet_pton takes the bare address, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  sockaddr_storage ss{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // An empty host counts as IPv6: the zeroed address in `ss` is then "::", and no inet_pton call
  // is needed. A host with a colon in it is IPv6 too, anything else must parse as IPv4.
  v6 = host.empty() || host.find(':') != std::string::npos;
  if (!v6 && inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    return ss;
  }
  if (v6 && (host.empty() || inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1)) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    return ss;
  }
  return Fail(Error::New("acme.listen " + listen + ": not a numeric address"));
}

// Two threads meet here: the run adds answers through Present while the library's thread looks
// them up in handle. `answers_` is what they share, under `mu_`.
class HttpResponder final : public ChallengeSolver {
 public:
  explicit HttpResponder(const Mhd& mhd) : mhd_(mhd) {}
  // The daemon is stopped in the destructor's body, before the members go, so handle cannot run on
  // a destroyed map or mutex.
  ~HttpResponder() override { CleanUp(); }

  Result<void> Start(const std::string& listen) {
    bool v6 = false;
    auto addr = parseListen(listen, v6);
    if (!addr) {
      return Fail(addr.error());
    }
    // The library polls on a thread of its own, so Start returns at once and the run goes on while
    // requests are answered.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
    if (v6) {
      flags |= MHD_USE_IPv6;
    }
    // `this` reaches handle as `cls`, so the object must stay at its address while the daemon
    // runs. The port argument is 0 because MHD_OPTION_SOCK_ADDR supplies address and port; the
    // connection timeout is in seconds.
    daemon_ = mhd_.start(flags, 0, nullptr, nullptr, &HttpResponder::handle, this,
                         MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&*addr),
                         MHD_OPTION_CONNECTION_TIMEOUT, 10U, MHD_OPTION_END);
    if (daemon_ == nullptr) {
      return Fail(Error::New("http-01 responder: cannot listen on " + listen + ": " +
                             std::strerror(errno)));
    }
    return {};
  }

  std::string_view Type() const override { return "http-01"; }

  Result<void> Present(const std::string&, const std::string& token,
                       const std::string& key_authorization) override {
    std::lock_guard lock(mu_);
    answers_[token] = key_authorization;
    return {};
  }

  void CleanUp() override {
    // The null check lets the destructor follow an explicit CleanUp. MHD_stop_daemon waits for the
    // library's thread to end, so no lookup is under way once it returns.
    if (daemon_ != nullptr) {
      mhd_.stop(daemon_);
      daemon_ = nullptr;
    }
  }

 private:
  static MHD_Result handle(void* cls, MHD_Connection* conn, const char* url, const char* method,
                           const char*, const char*, size_t*, void**) {
    auto* self = static_cast<HttpResponder*>(cls);
    std::string body = "not found";
    unsigned status = MHD_HTTP_NOT_FOUND;
    const std::string_view path(url);
    if (std::string_view(method) == "GET" && path.starts_with(kChallengePath)) {
      // The lock covers the lookup and the copy into `body`, and is released before the response
      // is built. A path of "/.well-known/acme-challenge/abc" looks up "abc".
      std::lock_guard lock(self->mu_);
      auto it = self->answers_.find(std::string(path.substr(kChallengePath.size())));
      if (it != self->answers_.end()) {
        body = it->second;
        status = MHD_HTTP_OK;
      }
    }
    // The library may send the body after this function has returned and `body` is gone, hence the
    // copy.
    MHD_Response* resp = self->mhd_.response(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    const MHD_Result r = self->mhd_.queue(conn, status, resp);
    // This drops our own reference; a queued response holds another until it has been sent.
    self->mhd_.destroy(resp);
    return r;
  }

  const Mhd& mhd_;
  MHD_Daemon* daemon_ = nullptr;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
};

class Webroot final : public ChallengeSolver {
 public:
  explicit Webroot(std::string root) : root_(std::move(root)) {}
  ~Webroot() override { CleanUp(); }

  std::string_view Type() const override { return "http-01"; }

  Result<void> Present(const std::string&, const std::string& token,
                       const std::string& key_authorization) override {
    // The token becomes a file name: a slash would lead to another folder, and a leading dot would
    // allow "..".
    if (token.find('/') != std::string::npos || token.starts_with('.')) {
      return Fail(Error::New("the CA sent an unusable token \"" + token + "\""));
    }
    std::string dir = root_;
    for (std::string_view part : {".well-known", "acme-challenge"}) {
      dir += "/" + std::string(part);
      // Just the folders this call created are noted for removal; one that already existed stays.
      // The web root itself is not created, so a missing one fails at the first mkdir.
      if (::mkdir(dir.c_str(), 0755) == 0) {
        made_dirs_.push_back(dir);
      } else if (errno != EEXIST) {
        return Fail(platform::OsError("mkdir", dir, errno));
      }
    }
    // The token file is removed at any exit, a termination signal included;
    // the list keeps each path where the signal handler finds it.
    const platform::TerminationSignalsBlocked blocked;
    // A list never moves its elements, so the c_str() registered below stays valid as more files
    // are added; a vector could relocate it. The slot is -1 until the path is registered.
    const std::string& file = files_.emplace_back(dir + "/" + token, -1).first;
    if (auto r = platform::WriteFileAtomic(file, key_authorization, {.mode = 0644}); !r) {
      // `file` refers to the entry removed here and must not be used afterwards.
      files_.pop_back();
      return r;
    }
    files_.back().second = platform::RegisterTempPath(file.c_str());
    return {};
  }

  void CleanUp() override {
    // Unlinking comes before unregistering: a signal in between finds a file already gone, whereas
    // the other order could leave it behind.
    for (const auto& [f, slot] : files_) {
      ::unlink(f.c_str());
      platform::UnregisterTempPath(slot);
    }
    // The registered pointers lead into this list, so it is emptied after the last slot has been
    // given up.
    files_.clear();
    // Newest first, so "acme-challenge" goes before ".well-known". rmdir removes empty folders
    // only, so one that holds somebody else's files stays.
    for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) {
      ::rmdir(it->c_str());
    }
    made_dirs_.clear();
  }

 private:
  std::string root_;
  std::list<std::pair<std::string, int>> files_;  // path, exit-cleanup slot
  std::vector<std::string> made_dirs_;
};

class DnsHook final : public ChallengeSolver {
 public:
  DnsHook(std::vector<std::string> argv, std::chrono::milliseconds deadline)
      : argv_(std::move(argv)), deadline_(deadline) {}
  ~DnsHook() override { CleanUp(); }

  std::string_view Type() const override { return "dns-01"; }

  Result<void> Present(const std::string& identifier, const std::string&,
                       const std::string& key_authorization) override {
    // The token is unused since the key authorization already contains it. For "example.org" the
    // record name is "_acme-challenge.example.org".
    const std::string name = "_acme-challenge." + identifier;
    const std::string value = DnsTxtValue(key_authorization);
    if (auto r = call("add", name, value); !r) {
      return Fail(log::WithLine(r.error(), "dnshook add %s: %v", name, r.error()));
    }
    // An add that failed is not noted, so CleanUp does not call remove for it. A domain and its
    // wildcard share one name with different values; both pairs are kept, and the value tells the
    // hook which record to remove.
    records_.emplace_back(name, value);
    return {};
  }

  // A failed remove is a warning and the loop goes on to the remaining records. Clearing the list
  // makes a second call, as from the destructor, do nothing.
  void CleanUp() override {
    for (const auto& [name, value] : records_) {
      if (auto r = call("remove", name, value); !r) {
        log::RunWarningf("dnshook remove %s: %v", name, r.error());
      }
    }
    records_.clear();
  }

 private:
  Result<void> call(const char* verb, const std::string& name, const std::string& value) const {
    platform::RunRequest req{.argv = argv_, .deadline = deadline_};
    // The arguments go onto a copy, so `argv_` stays the bare command for the next call.
    req.argv.insert(req.argv.end(), {verb, name, value});
    auto r = platform::Run(req);
    if (!r) {
      return Fail(r.error());
    }
    return {};
  }

  std::vector<std::string> argv_;
  std::chrono::milliseconds deadline_;
  std::vector<std::pair<std::string, std::string>> records_;
};

}  // namespace

Result<std::unique_ptr<ChallengeSolver>> NewHttpResponder(const std::string& listen) {
  auto mhd = loadMhd();
  if (!mhd) {
    return Fail(mhd.error());
  }
  // If Start fails, the responder is destroyed with a null daemon, and its CleanUp has nothing to
  // stop.
  auto responder = std::make_unique<HttpResponder>(**mhd);
  if (auto r = responder->Start(listen); !r) {
    return Fail(r.error());
  }
  return std::unique_ptr<ChallengeSolver>(std::move(responder));
}

// Nothing is written under the web root until Present is called.
std::unique_ptr<ChallengeSolver> NewWebroot(std::string webroot) {
  return std::make_unique<Webroot>(std::move(webroot));
}

std::unique_ptr<ChallengeSolver> NewDnsHook(std::vector<std::string> argv,
                                            std::chrono::milliseconds deadline) {
  return std::make_unique<DnsHook>(std::move(argv), deadline);
}

}  // namespace orvane::issuer::acme
