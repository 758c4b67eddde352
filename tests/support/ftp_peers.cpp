// vsftpd and pyftpdlib as FTP test peers: configuration in a temporary folder, start on a free
// loopback port, the command log, the stop.
#include "tests/support/ftp_peers.h"

#include <stdio.h>
#include <strings.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace kxm_test {

namespace {

constexpr int kStartTries = 3;       // a port taken between choosing and binding gets another
// This wait applies to each attempt, so three servers that never accept a connection can hold the
// constructor for about 15 seconds.
constexpr int kStartWaitMs = 5000;

// Splits at LF and drops one trailing CR, so LF and CRLF logs read alike. Blank lines inside the
// text are kept, while a final newline adds no extra entry and empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Returns the text with its surrounding quotes. Bytes from 0x20 up, other than quote and
// backslash, pass through unchanged, so non-ASCII text has to be UTF-8 already.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Control characters (the CR LF inside a scripted multi-line reply) as JSON escapes.
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string json_object(const std::map<std::string, std::string>& entries) {
    std::string out = "{";
    for (const auto& entry : entries) {
        // A size above 1 means an entry already follows the opening brace, so the first entry gets
        // no comma and an empty map gives "{}".
        if (out.size() > 1) out += ",";
        out += json_string(entry.first) + ":" + json_string(entry.second);
    }
    return out + "}";
}

}  // namespace

// Lets a server running under another account read the test's files. The root's mode is replaced
// with 0755, while entries below it only gain bits: a 0600 file becomes 0644 and a 0700 folder
// 0755. Errors from setting permissions are ignored.
void make_world_readable(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
        bool folder = entry.is_directory(ignored);
        fs::permissions(entry.path(), folder ? fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                                                   fs::perms::group_exec
                                             : fs::perms::others_read | fs::perms::group_read,
                        fs::perm_options::add, ignored);
    }
}

// ---- vsftpd ----

VsftpdServer::VsftpdServer(const std::string& root, u32 lifetime_seconds, u32 max_rate)
    : root_(root), max_rate_(max_rate) {
    make_world_readable(root_);
    // The configuration names this folder as secure_chroot_dir, so it has to exist before the
    // first start.
    mkdir(dir_.file("empty").c_str(), 0755);
    // Each attempt picks a new port and rewrites the configuration. If all fail, failure_ holds
    // the reason of the last one.
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        if (start(lifetime_seconds)) break;
    }
}

VsftpdServer::~VsftpdServer() { stop(); }

bool VsftpdServer::start(u32 lifetime_seconds) {
    u16 port = free_port_on("127.0.0.1");
    std::ostringstream conf;
    conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port << "\n"
         << "background=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\n"
         << "anon_root=" << root_ << "\n"
         << "pasv_enable=YES\npasv_address=127.0.0.2\nconnect_from_port_20=NO\n"
         << "secure_chroot_dir=" << dir_.file("empty") << "\n"
         << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
         << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
         << "vsftpd_log_file=" << dir_.file("vsftpd.log") << "\n"
         << "idle_session_timeout=60\ndata_connection_timeout=30\n";
    // Zero leaves the key out, and vsftpd then applies no rate limit.
    if (max_rate_ != 0) conf << "anon_max_rate=" << max_rate_ << "\n";
    const std::string conf_path = dir_.file("vsftpd.conf");
    if (!write_file(conf_path, conf.str())) {
        failure_ = "cannot write " + conf_path;
        return false;
    }
    std::string out = dir_.file("vsftpd.out");
    // The start counts as successful once the port accepts a connection, and port_ is set only
    // then. The server's output goes to a file so that a failed start can quote it.
    if (process_.start({"/usr/sbin/vsftpd", conf_path}, lifetime_seconds, out,
                       [&] { return accepts_connections("127.0.0.1", port); }, kStartWaitMs)) {
        port_ = port;
        return true;
    }
    failure_ = "vsftpd did not start: " + read_file_text(out);
    return false;
}

// The destructor calls this too, so it runs a second time after an explicit stop.
void VsftpdServer::stop() {
    port_ = 0;
    process_.stop();
}

std::vector<std::string> VsftpdServer::commands() const {
    // Lines of the form: ... FTP command: Client "127.0.0.1", "REST 163840"
    std::vector<std::string> commands;
    const std::string marker = "FTP command: Client \"";
    for (const std::string& line : lines_of(read_file_text(dir_.file("vsftpd.log")))) {
        size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        size_t open = line.find(", \"", at + marker.size());
        // The command starts three characters after the comma, and the subtraction of 4 also drops
        // the closing quote. The length check keeps that unsigned subtraction from wrapping on a
        // cut-off line.
        if (open == std::string::npos || line.size() < open + 4) continue;
        commands.push_back(line.substr(open + 3, line.size() - open - 4));
    }
    return commands;
}

std::vector<VsftpdServer::Download> VsftpdServer::downloads() const {
    // Lines of the form: ... OK DOWNLOAD: Client "127.0.0.1", "/big.bin", 1048576 bytes, 980.4Kbyte/sec
    std::vector<Download> downloads;
    const std::string marker = " DOWNLOAD: Client \"";
    for (const std::string& line : lines_of(read_file_text(dir_.file("vsftpd.log")))) {
        size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        size_t open = line.find(", \"", at + marker.size());
        // A missing opening separator is passed on as npos, so the single check below covers both
        // separators.
        size_t close_at = open == std::string::npos ? open : line.find("\", ", open + 3);
        if (close_at == std::string::npos) continue;
        Download d;
        d.path = line.substr(open + 3, close_at - open - 3);
        // Parsing starts after the quote, comma and space, and stops at the blank before "bytes",
        // giving 1048576 for the line above.
        d.bytes = strtoull(line.c_str() + close_at + 3, nullptr, 10);
        // The marker begins with the blank before DOWNLOAD, so the two characters ahead of it are
        // "OK" for a finished transfer and the end of another word, such as "FAIL", otherwise.
        d.complete = line.compare(at - 2, 2, "OK") == 0;
        downloads.push_back(d);
    }
    return downloads;
}

// Empties the file in place instead of removing it, so the running server keeps logging to the
// file that commands() and downloads() read. Both lose their earlier entries.
void VsftpdServer::clear_log() const { truncate(dir_.file("vsftpd.log").c_str(), 0); }

// ---- pyftpdlib ----

PyftpdServer::PyftpdServer(const std::string& root, const PyftpdOptions& options, u32 lifetime_seconds) {
    make_world_readable(root);
    // The script gets all its settings as one JSON argument. Texts go through json_string for
    // quoting, while the two numeric options are written bare to stay JSON numbers.
    std::string config = "{\"root\":" + json_string(root) + ",\"log\":" + json_string(dir_.file("commands.log")) +
                         ",\"user\":" + json_string(options.user) + ",\"password\":" + json_string(options.password) +
                         ",\"answers\":" + json_object(options.answers) + ",\"cwd_550\":" +
                         json_object(options.cwd_550) + ",\"pasv_text\":" + json_string(options.pasv_text) +
                         ",\"late_transfer_replies\":" + std::to_string(options.late_transfer_replies) +
                         ",\"idle_timeout\":" + std::to_string(options.idle_timeout) + "}";
    std::string program = read_file_text(source_path("tests/support/pyftpd_server.py"));
    server_ = std::make_unique<Python3Server>(program.c_str(), lifetime_seconds, std::vector<std::string>{config},
                                              "/usr/bin/python3");
    unsigned port = 0;
    // The script reports its port as the first line of its output. If that line doesn't start with
    // a number, port_ keeps its initial value.
    if (sscanf(server_->first_line().c_str(), "%u", &port) == 1) port_ = static_cast<u16>(port);
}

std::vector<std::string> PyftpdServer::commands() const { return lines_of(read_file_text(dir_.file("commands.log"))); }

// Matches the verb without regard to case and keeps the log's order, returning whole lines with
// their arguments.
std::vector<std::string> commands_with(const std::vector<std::string>& commands, const std::string& verb) {
    std::vector<std::string> found;
    for (const std::string& line : commands) {
        if (line.size() < verb.size() || strncasecmp(line.c_str(), verb.c_str(), verb.size()) != 0) continue;
        // The verb has to end at a blank or at the end of the line: "RETR" finds "retr /a.bin" but
        // not "RETRY", and "PASV" finds a bare "PASV".
        if (line.size() > verb.size() && line[verb.size()] != ' ') continue;
        found.push_back(line);
    }
    return found;
}

}  // namespace kxm_test
