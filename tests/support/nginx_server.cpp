// The nginx test peer: configuration under a temporary prefix, start under `timeout`, readiness by
// connecting, and the access log read back.
#include "tests/support/nginx_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace kxm_test {

namespace {

constexpr int kStartAttempts = 5;  // another process may take a port between choosing and binding it
constexpr int kReadyWaitMs = 10000;

// The fields the access log carries, in order; the quoted ones at the end.
const char kLogFormat[] =
    "log_format kxm '$server_addr $server_port $connection $connection_requests $status $body_bytes_sent "
    "\"$request\" \"$http_range\" \"$http_cookie\" \"$http_host\"';\n";

// The search goes on after the inserted text, so a `to` that contains `from` does not loop. `from`
// must not be empty, as an empty text matches at every position.
void replace_all(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// The next quoted field of a log line from `at` ("-" for an absent header becomes empty).
std::string quoted_field(const std::string& line, size_t* at) {
    // Without an opening quote *at stays where it was. nginx writes a quote inside a logged value
    // as \x22, so it does not end the field early.
    size_t open = line.find('"', *at);
    if (open == std::string::npos) return "";
    size_t close_at = line.find('"', open + 1);
    // An unclosed field runs to the end of the line; *at then lies past the end, and the next call
    // returns an empty text.
    if (close_at == std::string::npos) close_at = line.size();
    *at = close_at + 1;
    std::string value = line.substr(open + 1, close_at - open - 1);
    return value == "-" ? "" : value;
}

}  // namespace

NginxServer::NginxServer(std::vector<Site> sites, std::string http_directives, u32 lifetime_seconds)
    : sites_(std::move(sites)), http_directives_(std::move(http_directives)), root_(prefix_.file("root")) {
    mkdir(root_.c_str(), 0755);
    // Parent of the temporary folders named in config(); nginx creates those itself but not their
    // parent.
    mkdir(prefix_.file("tmp").c_str(), 0755);
    if (program().empty()) return;
    // Each attempt chooses new ports and writes the configuration again.
    for (int attempt = 0; attempt < kStartAttempts && !ok(); ++attempt) start(lifetime_seconds);
}

NginxServer::~NginxServer() { stop(); }

// The first candidate that may be executed; an empty text when there is none, and the constructor
// then starts nothing.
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
        u16 port = free_port_on(site.address);
        if (port == 0) return false;
        // ports_ runs parallel to sites_ and must be complete before config(), which writes
        // ports_[i] for each site and expands the port placeholders from it.
        ports_.push_back(port);
    }
    std::string conf_path = prefix_.file("nginx.conf");
    if (!write_file(conf_path, config())) return false;
    write_file(prefix_.file("access.log"), std::string());

    std::string nginx = program();
    std::string prefix = prefix_.path() + "/";
    // Ready only when every site takes connections, since one listening socket says nothing about
    // the others.
    auto all_accept = [&] {
        for (size_t i = 0; i < sites_.size(); ++i) {
            if (!accepts_connections(sites_[i].address, ports_[i])) return false;
        }
        return true;
    };
    if (!process_.start({nginx, "-p", prefix, "-c", conf_path, "-e", prefix_.file("error.log")}, lifetime_seconds, "",
                        all_accept, kReadyWaitMs))
        return false;
    clear_log();  // the readiness probes
    return true;
}

std::string NginxServer::config() const {
    std::ostringstream conf;
    // nginx ignores this directive with a warning unless it has super-user rights, so it is
    // written only for root.
    if (geteuid() == 0) conf << "user root;\n";
    // Keeps nginx a single foreground process, so the process that was started is the server
    // itself and ending it ends the serving.
    conf << "worker_processes 1;\nmaster_process off;\ndaemon off;\n"
         << "pid " << prefix_.file("nginx.pid") << ";\n"
         << "error_log " << prefix_.file("error.log") << " info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << kLogFormat << "access_log " << prefix_.file("access.log") << " kxm;\n";
    // Moves the temporary folders from nginx's built-in locations, which an ordinary user may not
    // be able to write, to the test's prefix.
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

// With ports 4001 and 4002, "{port1}" becomes "4002". The closing brace is part of the search
// text, so "{port1}" does not match inside "{port10}"; an index without a site is left as it
// stands.
std::string NginxServer::expand(const std::string& text) const {
    std::string out = text;
    for (size_t i = 0; i < ports_.size(); ++i) replace_all(&out, "{port" + std::to_string(i) + "}", std::to_string(ports_[i]));
    replace_all(&out, "{root}", root_);
    return out;
}

void NginxServer::stop() { process_.stop(); }

std::vector<NginxServer::Request> NginxServer::requests() const {
    std::vector<Request> out;
    std::istringstream lines(read_file_text(prefix_.file("access.log")));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Request r;
        unsigned port = 0;
        // Skips a line whose six unquoted fields do not all parse.
        if (!(words >> r.address >> port >> r.connection >> r.connection_requests >> r.status >> r.body_bytes)) continue;
        r.port = static_cast<u16>(port);
        // The offset just after the sixth field, where the quoted part begins. Each quoted_field
        // call moves it on, so the calls below must keep the order of kLogFormat.
        size_t at = static_cast<size_t>(words.tellg());
        std::istringstream request(quoted_field(line, &at));
        // "GET /a HTTP/1.1" gives method "GET" and target "/a"; the protocol is left unread.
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
        // Both are compared because sites on different addresses can have the same port number.
        if (r.port == port(site) && r.address == address(site)) out.push_back(r);
    }
    return out;
}

// Emptied in place rather than replaced: nginx keeps the file open for appending, so its next line
// lands at the new start.
void NginxServer::clear_log() const { truncate(prefix_.file("access.log").c_str(), 0); }

std::string NginxServer::error_log() const { return read_file_text(prefix_.file("error.log")); }

}  // namespace kxm_test
