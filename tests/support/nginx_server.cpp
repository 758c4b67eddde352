// The nginx test peer: configuration under a temporary prefix, start under `timeout`, readiness by
// connecting, and the access log read back.
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace kxm_test {

namespace {

constexpr int kStartAttempts = 5;  // another process may take a port between choosing and binding it
constexpr int kReadyWaitMs = 10000;

// The fields the access log carries, in order; the quoted ones at the end.
const char kLogFormat[] =
    "log_format kxm '$server_addr $server_port $connection $connection_requests $status $body_bytes_sent "
    "\"$request\" \"$http_range\" \"$http_cookie\" \"$http_host\"';\n";

bool loopback_sockaddr(const std::string& address, u16 port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

// A port of `address` that nobody uses right now.
u16 free_port(const std::string& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in at;
    u16 port = 0;
    if (loopback_sockaddr(address, 0, &at) && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        socklen_t length = sizeof at;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0) port = ntohs(at.sin_port);
    }
    close(fd);
    return port;
}

bool accepts(const std::string& address, u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at;
    bool ok = loopback_sockaddr(address, port, &at) && connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    close(fd);
    return ok;
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// The next quoted field of a log line from `at` ("-" for an absent header becomes empty).
std::string quoted_field(const std::string& line, size_t* at) {
    size_t open = line.find('"', *at);
    if (open == std::string::npos) return "";
    size_t close_at = line.find('"', open + 1);
    if (close_at == std::string::npos) close_at = line.size();
    *at = close_at + 1;
    std::string value = line.substr(open + 1, close_at - open - 1);
    return value == "-" ? "" : value;
}

}  // namespace

NginxServer::NginxServer(std::vector<Site> sites, std::string http_directives, u32 lifetime_seconds)
    : sites_(std::move(sites)), http_directives_(std::move(http_directives)), root_(prefix_.file("root")) {
    mkdir(root_.c_str(), 0755);
    mkdir(prefix_.file("tmp").c_str(), 0755);
    if (program().empty()) return;
    for (int attempt = 0; attempt < kStartAttempts && !ok(); ++attempt) start(lifetime_seconds);
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::program() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

std::string NginxServer::url(size_t site, const std::string& path) const {
    return "http://" + address(site) + ":" + std::to_string(port(site)) + path;
}

bool NginxServer::start(u32 lifetime_seconds) {
    ports_.clear();
    for (const Site& site : sites_) {
        u16 port = free_port(site.address);
        if (port == 0) return false;
        ports_.push_back(port);
    }
    std::string conf_path = prefix_.file("nginx.conf");
    if (!write_file(conf_path, config())) return false;
    write_file(prefix_.file("access.log"), std::string());

    std::string nginx = program();
    std::string lifetime = std::to_string(lifetime_seconds);
    std::string prefix = prefix_.path() + "/";
    std::string error_log_path = prefix_.file("error.log");
    // timeout bounds nginx's life should the test never stop it, and passes our SIGTERM on.
    const char* argv[] = {"timeout", "-k", "5", lifetime.c_str(), nginx.c_str(), "-p", prefix.c_str(),
                          "-c", conf_path.c_str(), "-e", error_log_path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "timeout", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;

    for (int waited = 0; waited < kReadyWaitMs; waited += 20) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;  // it ended: most likely a taken port
        bool all = true;
        for (size_t i = 0; i < sites_.size() && all; ++i) all = accepts(sites_[i].address, ports_[i]);
        if (all) {
            pid_ = pid;
            clear_log();  // the readiness probes
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return false;
}

std::string NginxServer::config() const {
    std::ostringstream conf;
    if (geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 1;\nmaster_process off;\ndaemon off;\n"
         << "pid " << prefix_.file("nginx.pid") << ";\n"
         << "error_log " << prefix_.file("error.log") << " info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << kLogFormat << "access_log " << prefix_.file("access.log") << " kxm;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << kind << "_temp_path " << prefix_.file("tmp") << "/" << kind << ";\n";
    conf << "types { text/html html htm; text/plain txt; }\ndefault_type application/octet-stream;\n"
         << "sendfile on;\nkeepalive_timeout 60;\n"
         << expand(http_directives_) << "\n";
    for (size_t i = 0; i < sites_.size(); ++i) {
        conf << "server {\n  listen " << sites_[i].address << ":" << ports_[i] << " " << sites_[i].listen_options
             << ";\n  server_name localhost;\n  root " << root_ << ";\n"
             << expand(sites_[i].directives) << "\n}\n";
    }
    conf << "}\n";
    return conf.str();
}

std::string NginxServer::expand(const std::string& text) const {
    std::string out = text;
    for (size_t i = 0; i < ports_.size(); ++i) replace_all(&out, "{port" + std::to_string(i) + "}", std::to_string(ports_[i]));
    replace_all(&out, "{root}", root_);
    return out;
}

void NginxServer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::vector<NginxServer::Request> NginxServer::requests() const {
    std::vector<Request> out;
    std::istringstream lines(read_file_text(prefix_.file("access.log")));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Request r;
        unsigned port = 0;
        if (!(words >> r.address >> port >> r.connection >> r.connection_requests >> r.status >> r.body_bytes)) continue;
        r.port = static_cast<u16>(port);
        size_t at = static_cast<size_t>(words.tellg());
        std::istringstream request(quoted_field(line, &at));
        request >> r.method >> r.target;
        r.range = quoted_field(line, &at);
        r.cookie = quoted_field(line, &at);
        r.host = quoted_field(line, &at);
        out.push_back(r);
    }
    return out;
}

std::vector<NginxServer::Request> NginxServer::requests_to(size_t site) const {
    std::vector<Request> out;
    for (const Request& r : requests()) {
        if (r.port == port(site) && r.address == address(site)) out.push_back(r);
    }
    return out;
}

void NginxServer::clear_log() const { truncate(prefix_.file("access.log").c_str(), 0); }

std::string NginxServer::error_log() const { return read_file_text(prefix_.file("error.log")); }

}  // namespace kxm_test
