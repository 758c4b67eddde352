// Helpers of the eMule task suites: ed2k links of test files (the hash from the python reference),
// the engine API's create of a task and the snapshot of a task, and amuled as a sharer in the
// test's network namespace.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "tests/engine/emule/emule_data_env.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// "ed2k://|file|<name>|<size>|<hash>|/" with "|sources,<ip>:<port>|/" for each source given.
inline std::string ed2k_link_of(const std::string& name, u64 size, const std::vector<u8>& hash,
                                const std::vector<std::string>& sources = {}) {
    std::string link = "ed2k://|file|" + name + "|" + std::to_string(size) + "|" + to_hex(hash.data(), hash.size()) + "|/";
    for (const std::string& source : sources) link += "|sources," + source + "|/";
    return link;
}

inline int create_emule_task(const std::string& link, const std::string& path, const std::string& name, u32* id) {
    return kx_create_emule_task(link.c_str(), static_cast<u32>(link.size()), path.c_str(),
                                static_cast<u32>(path.size()), name.empty() ? nullptr : name.c_str(),
                                static_cast<u32>(name.size()), id);
}

inline TASK_INFO task_info_of(u32 id) {
    TASK_INFO info{};
    kx_update_task_manager();
    kx_get_task_info(id, &info);
    return info;
}

// amuled sharing the files of `incoming` (a folder of `home`), on TCP `port` (UDP port + 10, EC
// port + 50), bound to `address`; no KAD or server unless asked, no obfuscation.
struct AmuledConfig {
    std::string home;
    u16 port = 14662;
    std::string address;       // empty: any
    u32 max_upload_kb = 20000;
    bool ed2k = false;
    std::string server_met;    // copied into the configuration when given
    u32 lifetime_seconds = 170;  // amuled is killed after this long
};

inline std::string amuled_conf_text(const AmuledConfig& c, const std::string& password_md5) {
    std::string text = "[eMule]\nNick=kxm-test-sharer\nPort=" + std::to_string(c.port) +
                       "\nUDPPort=" + std::to_string(c.port + 10) + "\nUDPEnable=1\nConnectToKad=0\nConnectToED2K=" +
                       (c.ed2k ? "1" : "0") + "\nAutoconnect=" + (c.ed2k ? "1" : "0") +
                       "\nReconnect=1\nFilterLanIPs=0\nMaxUpload=" + std::to_string(c.max_upload_kb) +
                       "\nSlotAllocation=" + std::to_string(c.max_upload_kb) + "\nIncomingDir=" + c.home +
                       "/Incoming\nTempDir=" + c.home + "/Temp\n";
    if (!c.address.empty()) text += "Address=" + c.address + "\n";
    text += "[ExternalConnect]\nAcceptExternalConnections=1\nECPassword=" + password_md5 +
            "\nECPort=" + std::to_string(c.port + 50) +
            "\n[Obfuscation]\nIsClientCryptLayerSupported=0\nIsCryptLayerRequested=0\nIsClientCryptLayerRequired=0\n";
    return text;
}

constexpr char kAmuledPassword[] = "kxm test password";

// Writes the configuration and starts amuled; false when it does not take connections in time.
inline bool start_amuled(const AmuledConfig& c, ServerProcess* amuled) {
    if (system(("mkdir -p '" + c.home + "/Incoming' '" + c.home + "/Temp'").c_str()) != 0) return false;
    const std::string md5 = run_command("printf '%s' '" + std::string(kAmuledPassword) + "' | md5sum").substr(0, 32);
    if (!write_file(c.home + "/amule.conf", amuled_conf_text(c, md5))) return false;
    if (!c.server_met.empty() && system(("cp '" + c.server_met + "' '" + c.home + "/server.met'").c_str()) != 0)
        return false;
    const std::string host = c.address.empty() ? "127.0.0.1" : c.address;
    const u16 port = c.port;
    return amuled->start({"amuled", "-c", c.home, "-o"}, c.lifetime_seconds, c.home + "/amuled.out",
                         [host, port] { return accepts_connections(host, port); }, 60000);
}

// What `amulecmd -c statistics` prints of amuled (empty when amulecmd does not answer).
inline std::string amuled_statistics(const AmuledConfig& c) {
    const std::string host = c.address.empty() ? "127.0.0.1" : c.address;
    return run_command("amulecmd -h " + host + " -p " + std::to_string(c.port + 50) + " -P '" + kAmuledPassword +
                       "' -c statistics 2>/dev/null");
}

// A byte figure of amuled's statistics ("Uploaded Data", "Downloaded Data") of this session, as
// amulecmd shows it (rounded to its unit); -1 when amulecmd does not answer.
inline double amuled_session_bytes(const AmuledConfig& c, const std::string& what) {
    const std::string out = amuled_statistics(c);
    const std::string key = what + " (Session (Total)): ";
    const size_t at = out.find(key);
    if (at == std::string::npos) return -1;
    double value = 0;
    char unit[8] = {};
    if (sscanf(out.c_str() + at + key.size(), "%lf %7s", &value, unit) != 2) return -1;
    const std::string u = unit;
    const double scale = u == "kB" ? 1024.0 : u == "MB" ? 1048576.0 : u == "GB" ? 1073741824.0 : 1.0;
    return value * scale;
}
inline double amuled_uploaded_bytes(const AmuledConfig& c) { return amuled_session_bytes(c, "Uploaded Data"); }

// amulecmd's command `command` (e.g. "add <ed2k link>") given to amuled; what it printed.
inline std::string amulecmd(const AmuledConfig& c, const std::string& command) {
    const std::string host = c.address.empty() ? "127.0.0.1" : c.address;
    return run_command("amulecmd -h " + host + " -p " + std::to_string(c.port + 50) + " -P '" + kAmuledPassword +
                       "' -c '" + command + "' 2>&1");
}

// The clients amuled has banned ("Banned:" of its statistics); -1 when amulecmd does not answer.
inline int amuled_banned_clients(const AmuledConfig& c) {
    const std::string out = amuled_statistics(c);
    const size_t at = out.find("Banned: ");
    int banned = -1;
    if (at == std::string::npos || sscanf(out.c_str() + at + 8, "%d", &banned) != 1) return -1;
    return banned;
}

}  // namespace kxm_test
