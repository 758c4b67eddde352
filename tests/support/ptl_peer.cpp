// Test driver of the peer transport layer: one engine started through kx_init over the
// download.cfg of the folder it is given, with its own accept function, driven line by line on
// standard input and telling what happens on standard output. Two of them on 127.0.0.1 connect to
// each other, hand over a first command through the passive side and exchange framed messages.
//
// Usage: ptl_peer FOLDER. Prints "ready tcp=PORT udp=PORT peerid=ID" once the engine runs.
// Commands (each answered by one line, events follow later):
//   connect CAP PEERID IP TCP UDP   ptl_connect; "connect_ret R", then "connected R" from the
//                                   callback (and "connect_type T" when R is 0), after which the
//                                   first command goes out
//   accept take|leave|hold          what the accept function does with the next connections (a
//                                   second one is taken while the first is held: conn=1; hold
//                                   also takes every further one as conn=N)
//   connect_more N CAP PEERID IP TCP UDP
//                                   N more connections beside the first, as conn=2 and on:
//                                   "connect_ret R" once they are asked for
//   send_file PATH                  on each connection: the file in framed messages of 16 KiB, then an end frame;
//                                   "sending", then "sent BYTES" (or "send_error R")
//   close                           ptl_close_device: "close R"; "notify_closed" when it follows
//   local_ip DOTTED                 yb_set_local_ip ("0" forgets it)
//   quit                            stops the engine and ends
// Events: "accepted code=C length=N type=T hex=H" (a first command the accept function got, then
// its welcome frame goes back), "frame code=C hex=H" (a received frame other than data),
// "received BYTES" (an end frame: the data so far is in FOLDER/received.bin), "recv_error R".
// Frames: u32 version 60, u32 length of what follows the length field, u8 code (100 the first
// command, 101 the welcome, 1 data, 2 end), then the payload.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "engine/p2p/ptl_interface.h"
#include "engine/task/engine_api.h"
#include "engine/task/task_manager.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "platform/settings.h"

namespace {

constexpr u32 kVersion = 60;
constexpr u32 kHeadSize = 9;
constexpr u32 kChunk = 16384;
constexpr u8 kFirstCommand = 100;
constexpr u8 kWelcome = 101;
constexpr u8 kData = 1;
constexpr u8 kEnd = 2;

// Everything below is the engine thread's, apart from the command loop's calls into it. Connection
// 0 is the first one made or accepted; connection 1 one accepted while connection 0 is held (an
// engine connected to its own port): its lines end in " conn=1" and it stores to received1.bin.
// Further ones (connect_more, accept hold) only stand by, numbered from 2.
struct Peer {
    std::string folder;
    PTL_DEVICE* device = nullptr;
    u32 index = 0;
    bool take_connections = true;
    u8 head[kHeadSize] = {};
    std::vector<u8> payload;
    FILE* received = nullptr;
    u64 received_bytes = 0;
    std::vector<u8> outgoing;  // the file being sent
    size_t sent_offset = 0;
    bool end_sent = false;
};
std::deque<Peer> g_conns(2);  // a deque: devices keep pointers to their connection
Peer* g_current = &g_conns[0];  // the connection a callback runs for
bool g_hold_more = false;      // accept hold: connections past the second are taken too

Peer& add_conn() {
    g_conns.emplace_back();
    g_conns.back().folder = g_conns[0].folder;
    g_conns.back().index = static_cast<u32>(g_conns.size() - 1);
    return g_conns.back();
}

void say(const std::string& line) {
    const std::string text = line + (g_current->index != 0 ? " conn=" + std::to_string(g_current->index) : "") + "\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// Callbacks find their connection by the device's owner.
Peer& conn_of(PTL_DEVICE* device) {
    g_current = device != nullptr && device->owner != nullptr ? static_cast<Peer*>(device->owner) : &g_conns[0];
    return *g_current;
}

std::string hex_of(const u8* data, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// ---- on the engine thread ----

int post_frame(u8 code, const u8* data, u32 n) {
    u32 length = kHeadSize + n;
    u32 head_room = 0;
    char* buffer = nullptr;
    int ret = ptl_malloc_cmd_buffer(&buffer, &length, &head_room, g_current->device->device_type);
    if (ret != SUCCESS) return ret;
    u8* frame = reinterpret_cast<u8*>(buffer) + head_room;
    const u32 after_length = 1 + n;
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<u8>(kVersion >> (8 * i));
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<u8>(after_length >> (8 * i));
    frame[8] = code;
    if (n > 0) memcpy(frame + kHeadSize, data, n);
    ret = ptl_send(g_current->device, buffer, length);
    if (ret != SUCCESS) ptl_free_cmd_buffer(buffer);
    return ret;
}

int receive_head() { return ptl_recv_cmd(g_current->device, reinterpret_cast<char*>(g_current->head), kHeadSize); }

int send_next_chunk() {
    if (g_current->sent_offset < g_current->outgoing.size()) {
        const u32 n = static_cast<u32>(std::min<size_t>(kChunk, g_current->outgoing.size() - g_current->sent_offset));
        const u8* data = g_current->outgoing.data() + g_current->sent_offset;
        g_current->sent_offset += n;
        return post_frame(kData, data, n);
    }
    g_current->end_sent = true;
    return post_frame(kEnd, nullptr, 0);
}

int close_device() {
    int ret = ptl_close_device(g_current->device);
    if (ret == SUCCESS) {
        ptl_destroy_device(g_current->device);
        g_current->device = nullptr;
    }
    return ret;
}

int on_connect(int result, PTL_DEVICE* device) {
    conn_of(device);
    say("connected " + std::to_string(result));
    if (result == SUCCESS) say("connect_type " + std::to_string(device->connect_type));
    if (result != SUCCESS) {
        close_device();  // a failed connect leaves the device to its owner
        return SUCCESS;
    }
    const std::string hello = "hello from " + g_current->folder.substr(g_current->folder.rfind('/') + 1);
    int ret = post_frame(kFirstCommand, reinterpret_cast<const u8*>(hello.data()), static_cast<u32>(hello.size()));
    if (ret == SUCCESS) ret = receive_head();
    if (ret != SUCCESS) say("first_command_error " + std::to_string(ret));
    return SUCCESS;
}

int on_send(int result, PTL_DEVICE* device, u32) {
    conn_of(device);
    if (result != SUCCESS) {
        say("send_error " + std::to_string(result));
        return SUCCESS;
    }
    if (g_current->outgoing.empty() && !g_current->end_sent) return SUCCESS;  // the first command or a welcome
    if (g_current->end_sent) {
        say("sent " + std::to_string(g_current->outgoing.size()));
        g_current->outgoing.clear();
        g_current->end_sent = false;
        return SUCCESS;
    }
    int ret = send_next_chunk();
    if (ret != SUCCESS) say("send_error " + std::to_string(ret));
    return SUCCESS;
}

int on_recv_cmd(int result, PTL_DEVICE* device, u32) {
    conn_of(device);
    if (result != SUCCESS) {
        say("recv_error " + std::to_string(result));
        return SUCCESS;
    }
    const u32 after_length = le32(g_current->head + 4);
    const u8 code = g_current->head[8];
    const u32 n = after_length > 0 ? after_length - 1 : 0;
    if (le32(g_current->head) != kVersion || after_length == 0 || n > kChunk) {
        say("frame_error " + hex_of(g_current->head, kHeadSize));
        return SUCCESS;
    }
    if (code == kEnd) {
        if (g_current->received != nullptr) fflush(g_current->received);
        say("received " + std::to_string(g_current->received_bytes));
        receive_head();
        return SUCCESS;
    }
    if (n == 0) {
        say("frame code=" + std::to_string(code) + " hex=");
        receive_head();
        return SUCCESS;
    }
    g_current->payload.resize(n);
    int ret = ptl_recv_data(g_current->device, reinterpret_cast<char*>(g_current->payload.data()), n);
    if (ret != SUCCESS) say("recv_error " + std::to_string(ret));
    return SUCCESS;
}

int on_recv_data(int result, PTL_DEVICE* device, u32 length) {
    conn_of(device);
    if (result != SUCCESS) {
        say("recv_error " + std::to_string(result));
        return SUCCESS;
    }
    const u8 code = g_current->head[8];
    if (code == kData) {
        if (g_current->received == nullptr)
            g_current->received =
                fopen((g_current->folder + "/received" + (g_current->index != 0 ? std::to_string(g_current->index) : "") + ".bin")
                          .c_str(),
                      "wb");
        if (g_current->received != nullptr) fwrite(g_current->payload.data(), 1, length, g_current->received);
        g_current->received_bytes += length;
    } else {
        say("frame code=" + std::to_string(code) + " hex=" + hex_of(g_current->payload.data(), length));
    }
    receive_head();
    return SUCCESS;
}

int on_notify_closed(PTL_DEVICE* device) {
    conn_of(device);
    say("notify_closed");
    ptl_destroy_device(device);
    if (device == g_current->device) g_current->device = nullptr;
    return SUCCESS;
}

const PTL_DEVICE_CALLBACKS kCallbacks = {on_connect, on_send, on_recv_cmd, on_recv_data, nullptr, on_notify_closed};

int on_accept(PTL_DEVICE** slot, const u8* command, u32 length, u8 code) {
    PTL_DEVICE* device = *slot;
    g_current = &g_conns[g_conns[0].device != nullptr && g_conns[1].device == nullptr ? 1 : 0];
    if (g_hold_more && g_conns[0].device != nullptr && g_conns[1].device != nullptr) g_current = &add_conn();
    say("accepted code=" + std::to_string(code) + " length=" + std::to_string(length) +
        " type=" + std::to_string(device->connect_type) + " hex=" + hex_of(command, length));
    if (!g_current->take_connections || g_current->device != nullptr) return SUCCESS;
    *slot = nullptr;
    device->owner = g_current;
    device->callbacks = &kCallbacks;
    g_current->device = device;
    static const char kWelcomeText[] = "welcome";
    int ret = post_frame(kWelcome, reinterpret_cast<const u8*>(kWelcomeText), sizeof kWelcomeText - 1);
    if (ret == SUCCESS) ret = receive_head();
    if (ret != SUCCESS) say("welcome_error " + std::to_string(ret));
    return SUCCESS;
}

// ---- the command loop ----

struct Call {
    SYNC_CALL_PARAM call;
    int (*fn)(const std::vector<std::string>&);
    const std::vector<std::string>* words;
};

void run_call(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<Call*>(record);
    record->result = p->fn(*p->words);
    tm_signal_call(record);
}

int on_engine(int (*fn)(const std::vector<std::string>&), const std::vector<std::string>& words) {
    Call p{};
    p.fn = fn;
    p.words = &words;
    return tm_post_function(run_call, &p.call, &p.call.event, &p.call.result);
}

// Connects `conn` as the words CAP PEERID IP TCP UDP from `first` on say.
int connect_conn(Peer* conn, const std::vector<std::string>& w, size_t first) {
    g_current = conn;
    if (w.size() < first + 5 || conn->device != nullptr) return ERR_INVALID_ARGUMENT;
    int ret = ptl_create_device(&conn->device, conn, &kCallbacks);
    if (ret != SUCCESS) return ret;
    u32 ip = 0;
    yb_inet_aton(w[first + 2].c_str(), &ip);
    ret = ptl_connect(conn->device, static_cast<u8>(strtoul(w[first].c_str(), nullptr, 0)), nullptr, 0,
                      w[first + 1].c_str(), ip, static_cast<u16>(atoi(w[first + 3].c_str())),
                      static_cast<u16>(atoi(w[first + 4].c_str())));
    if (ret != SUCCESS) {
        ptl_destroy_device(conn->device);
        conn->device = nullptr;
    }
    return ret;
}

int do_connect(const std::vector<std::string>& w) { return connect_conn(&g_conns[0], w, 1); }

int do_connect_more(const std::vector<std::string>& w) {
    if (w.size() < 7) return ERR_INVALID_ARGUMENT;
    for (int i = atoi(w[1].c_str()); i > 0; --i) {
        int ret = connect_conn(&add_conn(), w, 2);
        if (ret != SUCCESS) return ret;
    }
    g_current = &g_conns[0];
    return SUCCESS;
}

int send_file_on(Peer* conn, const std::string& path) {
    g_current = conn;
    if (conn->device == nullptr || !conn->outgoing.empty()) return ERR_INVALID_ARGUMENT;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return ERR_INVALID_ARGUMENT;
    u8 chunk[65536];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) conn->outgoing.insert(conn->outgoing.end(), chunk, chunk + n);
    fclose(f);
    conn->sent_offset = 0;
    conn->end_sent = false;
    return send_next_chunk();
}

int do_send_file(const std::vector<std::string>& w) {
    if (w.size() < 2) return ERR_INVALID_ARGUMENT;
    int ret = send_file_on(&g_conns[0], w[1]);
    if (ret == SUCCESS && g_conns[1].device != nullptr) ret = send_file_on(&g_conns[1], w[1]);
    g_current = &g_conns[0];
    return ret;
}

int do_close(const std::vector<std::string>&) {
    g_current = &g_conns[0];
    if (g_current->device == nullptr) return ERR_INVALID_ARGUMENT;
    return close_device();
}

int do_local_ip(const std::vector<std::string>& w) {
    u32 ip = 0;
    if (w.size() > 1 && w[1] != "0") yb_inet_aton(w[1].c_str(), &ip);
    yb_set_local_ip(ip);
    return SUCCESS;
}

int do_accept_mode(const std::vector<std::string>& w) {
    const bool take = w.size() > 1 && (w[1] == "take" || w[1] == "hold");
    for (Peer& conn : g_conns) conn.take_connections = take;
    g_hold_more = w.size() > 1 && w[1] == "hold";
    return SUCCESS;
}

int do_quit(const std::vector<std::string>&) {
    for (Peer& conn : g_conns) {
        g_current = &conn;
        if (conn.device != nullptr) close_device();
        if (conn.received != nullptr) fclose(conn.received);
        conn.received = nullptr;
    }
    g_current = &g_conns[0];
    return SUCCESS;
}

int do_start(const std::vector<std::string>&) {
    ptl_regiest_p2p_accept_func(on_accept);
    char id[PEER_ID_SIZE] = {};
    get_peerid(id, PEER_ID_SIZE);
    say("ready tcp=" + std::to_string(ptl_get_local_tcp_port()) + " udp=" + std::to_string(ptl_get_local_udp_port()) +
        " peerid=" + std::string(id, PEER_ID_LEN));
    return SUCCESS;
}

std::vector<std::string> words_of(const char* line) {
    std::vector<std::string> words;
    std::string word;
    for (const char* c = line; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\n' || *c == '\r') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += *c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: ptl_peer FOLDER\n");
        return 2;
    }
    for (u32 i = 0; i < g_conns.size(); ++i) {
        g_conns[i].folder = argv[1];
        g_conns[i].index = i;
    }
    if (setting_cfg_dir(argv[1]) != SUCCESS) return 2;
    kx_set_log_conf_path((g_current->folder + "/log.conf").c_str());
    int ret = kx_init(nullptr);
    if (ret != SUCCESS) {
        say("init_failed " + std::to_string(ret));
        return 1;
    }
    on_engine(do_start, {});
    char line[1024];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        const std::vector<std::string> w = words_of(line);
        if (w.empty()) continue;
        if (w[0] == "quit") break;
        int (*fn)(const std::vector<std::string>&) = nullptr;
        if (w[0] == "connect") fn = do_connect;
        if (w[0] == "connect_more") fn = do_connect_more;
        if (w[0] == "send_file") fn = do_send_file;
        if (w[0] == "close") fn = do_close;
        if (w[0] == "local_ip") fn = do_local_ip;
        if (w[0] == "accept") fn = do_accept_mode;
        if (fn == nullptr) {
            say("unknown " + w[0]);
            continue;
        }
        ret = on_engine(fn, w);
        if (w[0] == "connect" || w[0] == "connect_more") say("connect_ret " + std::to_string(ret));
        if (w[0] == "send_file") say(ret == SUCCESS ? "sending" : "send_error " + std::to_string(ret));
        if (w[0] == "close") say("close " + std::to_string(ret));
        if (w[0] == "local_ip" || w[0] == "accept") say("ok");
    }
    on_engine(do_quit, {});
    kx_uninit();
    return 0;
}
