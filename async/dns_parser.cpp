// DNS client: query slots in arrival order, the name-server list with its complaints, the query
// builder, the bounded answer reader and the failover across servers. Owner's thread only.

#include "async/dns_parser.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "platform/string_util.h"
#include "platform/url_coding.h"

namespace {

const char kResolvConf[] = "/etc/resolv.conf";
// Both settings are shared by every DNS_PARSER in the process and change only through the two
// setters near the end. The path is kept as a pointer, not copied, so a path given to the setter
// must outlive its use here.
const char* g_resolv_conf = kResolvConf;
u16 g_server_port = DNS_SERVER_PORT;

const u32 kHeaderSize = 12;
const u16 kTypeA = 1;
const u16 kClassIn = 1;
const u16 kRecursionDesired = 0x0100;
const u32 kLineSize = 256;
const u32 kNameserverWord = 10;  // "nameserver"
// Serves two ends: the mark for "no socket" in p->socket, since 0 is a valid descriptor, and the
// answer of dns_parser_dns_server_info for an index past the list.
const u32 kNoAddress = 0xFFFFFFFFu;

// The 32-bit millisecond count wraps after about 49.7 days, so ages are taken with yb_time_elapsed
// and never by comparing two stamps directly.
u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

u16 get_u16(const u8* at) { return static_cast<u16>((at[0] << 8) | at[1]); }
// Each byte is widened before its shift: a first byte of 0x80 or more shifted by 24 as a signed
// int would overflow. Callers check that four bytes are left.
u32 get_u32(const u8* at) {
    return (static_cast<u32>(at[0]) << 24) | (static_cast<u32>(at[1]) << 16) | (static_cast<u32>(at[2]) << 8) | at[3];
}
void put_u16(u8* at, u16 value) {
    at[0] = static_cast<u8>(value >> 8);
    at[1] = static_cast<u8>(value);
}

// Clearing the entry first leaves address_count at 0, so a failed outcome can't show addresses
// from an earlier use of the caller's record. `length` is stored as the caller gave it, which for
// a valid name counts the terminator.
void fill_outcome(DNS_HOST_ENTRY* out, const char* name, u32 length, u32 result) {
    memset(out, 0, sizeof *out);
    yb_strncpy(out->name, name, DNS_MAX_NAME_SIZE - 1);
    out->name_length = length;
    out->stored_at = now_ms();
    out->result = result;
}

void order_unlink(DNS_PARSER* p, u32 i);
void order_append(DNS_PARSER* p, u32 i);
int find_slot(const DNS_PARSER* p, const DNS_REQUEST* key, u32 kind);
int send_to(DNS_PARSER* p, DNS_REQUEST* request, u32 server);
int resend(DNS_PARSER* p, DNS_REQUEST* request, u32 server, DNS_HOST_ENTRY* out, bool* done);
void fail_request(DNS_PARSER* p, const DNS_REQUEST* request, u32 result, DNS_HOST_ENTRY* out);
bool from_server_of(const DNS_PARSER* p, const DNS_REQUEST* request, u32 sender);
int walk_name(const u8* packet, u32 length, u32 offset, char* out, u32 out_size, u32* next);

}  // namespace

// ---- start and stop ----

int dns_parser_init(DNS_PARSER* p) {
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    memset(p, 0, sizeof *p);
    // Set before any step that can fail. After the memset the field is 0, and dns_parser_uninit
    // following a failed start would otherwise close descriptor 0.
    p->socket = kNoAddress;
    dns_cache_init(&p->cache);
    // This also reads the server list. A missing resolver file doesn't fail the start; the list
    // stays empty, and the next query that needs a server tries the file again.
    int ret = dns_request_queue_init(p);
    if (ret != SUCCESS) return ret;
    int fd = -1;
    ret = yb_create_socket(AF_INET, SOCK_DGRAM, 0, &fd);
    if (ret != SUCCESS) return yb_pass_up(ret);
    p->socket = static_cast<u32>(fd);
    return SUCCESS;
}

// Only the socket is released, and a second call finds it already marked as none. Requests still
// queued are not reported, so their user pointers remain the caller's business.
int dns_parser_uninit(DNS_PARSER* p) {
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    if (p->socket != kNoAddress) yb_close_socket(static_cast<int>(p->socket));
    p->socket = kNoAddress;
    return SUCCESS;
}

// Waiting requests fill slots 0 to request_count - 1 without gaps, in no particular order. The
// order in which they were sent lives apart, in a doubly linked list of slot numbers (order_prev,
// order_next), so old slot contents needn't be cleared here.
int dns_request_queue_init(DNS_PARSER* p) {
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    p->request_count = 0;
    p->order_head = p->order_tail = DNS_PARSER_NONE;
    for (u32 i = 0; i < DNS_PARSER_MAX_REQUESTS; ++i) p->order_prev[i] = p->order_next[i] = DNS_PARSER_NONE;
    return dns_server_ip_load(&p->servers);
}

// ---- lookups ----

int dns_parser_query(DNS_PARSER* p, const char* name, u32 length, u32* out_pending, void* user,
                     DNS_HOST_ENTRY* out) {
    // A successful call ends in one of two ways: *out_pending is 0 and `out` holds the final
    // outcome, good or bad, or it is 1 and the outcome comes later from dns_parser_get together
    // with `user`. A lookup that fails is therefore reported in out->result, not in the return
    // value.
    if (p == nullptr || name == nullptr || out_pending == nullptr || user == nullptr || out == nullptr)
        return ERR_INVALID_ARGUMENT;
    *out_pending = 0;
    if (is_valid_host_name(name, length) == 0) {
        fill_outcome(out, name, length, DNS_ERR_NO_ADDRESS);
        return SUCCESS;
    }
    u32 literal = 0;
    // A name that is already a numeric address needs no server and no cache entry. It gets the
    // largest lifetime the field can hold.
    if (yb_inet_aton(name, &literal) == SUCCESS) {
        fill_outcome(out, name, length, SUCCESS);
        out->address[0] = literal;
        out->ttl_ms[0] = 0xFFFFFFFFu;
        out->address_count = 1;
        return SUCCESS;
    }
    if (dns_server_ip_need_reload(&p->servers)) {
        int ret = dns_server_ip_load(&p->servers);
        if (ret != SUCCESS) return ret;
        // Waiting requests hold indices into the list just replaced, which may now mean other
        // servers. Marking them makes each start again from the first server, and the cache is
        // emptied because its answers came from the former list.
        dns_request_queue_mark_invalid_server(p);
        dns_cache_clear(&p->cache);
    }
    if (dns_cache_query_lru_ttl(&p->cache, name, out) == SUCCESS) return SUCCESS;
    if (dns_request_queue_is_full(p)) return DNS_ERR_QUEUE_FULL;  // before anything goes out untracked
    DNS_REQUEST request = {};
    u32 server = 0;
    int ret = dns_server_ip_get_next(&p->servers, DNS_SERVER_FROM_FIRST, &request.wrapped, &server);
    // -1 means the list is empty, which is an outcome for the caller. The other failure, -2, means
    // every listed server has reached its complaint limit; the complaints are then wiped and the
    // choice repeated, or no query could go out again until the list was reloaded.
    if (ret == -1) {
        fill_outcome(out, name, length, DNS_ERR_NO_SERVER);
        return SUCCESS;
    }
    if (ret != SUCCESS) {
        dns_server_ip_complain_clear(&p->servers);
        ret = dns_server_ip_get_next(&p->servers, DNS_SERVER_FROM_FIRST, &request.wrapped, &server);
        if (ret != SUCCESS) return ret;
    }
    yb_strncpy(request.name, name, DNS_MAX_NAME_SIZE - 1);
    request.name_length = length;
    request.user = user;
    // send_to doubles the timeout when this is set, so a first send has to start from 0.
    request.wrapped = 0;
    ret = send_to(p, &request, server);
    if (ret != SUCCESS) {
        // -1: the wire cannot carry the name, which is as good as no address.
        fill_outcome(out, name, length, ret == -1 ? static_cast<u32>(DNS_ERR_NO_ADDRESS) : static_cast<u32>(DNS_ERR_SEND));
        return SUCCESS;
    }
    // Queued only after the send, because send_to fills in the id, server, time and timeout that
    // the queue copies. The check for a full queue above means there is room.
    ret = dns_request_queue_push(p, &request);
    if (ret != SUCCESS) return ret;
    *out_pending = 1;
    return SUCCESS;
}

// One call does a bounded amount of work: it takes at most one datagram and, if that finishes
// nothing, handles at most one timed-out request. SUCCESS with *out_pending still 1 means that no
// lookup ended, so the owner has to keep calling while requests are waiting.
int dns_parser_get(DNS_PARSER* p, u32* out_pending, void** out_user, DNS_HOST_ENTRY* out) {
    if (p == nullptr || out_pending == nullptr || out_user == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out_pending = 1;
    DNS_PACKAGE package;
    u32 sender = 0;
    DNS_HOST_ENTRY answer;
    u32 id = 0;
    DNS_REQUEST request = {};
    if (read_dns_answer_package(p->socket, &package, &sender) == SUCCESS &&
        parse_dns_answer_package(package.data, package.length, &answer, &id) == SUCCESS) {
        request.query_id = id;
        yb_strncpy(request.name, answer.name, DNS_MAX_NAME_SIZE - 1);
        // The slot is only looked up here, not removed. An answer from the wrong address then
        // leaves the request queued, and the real answer can still arrive.
        int slot = find_slot(p, &request, DNS_POP_BY_ID_AND_NAME);
        if (slot >= 0 && from_server_of(p, &p->slots[slot], sender)) {
            dns_request_queue_pop_by_index(p, static_cast<u32>(slot), &request);
            // An index at or above DNS_MAX_SERVERS means the server list was reloaded after the
            // send, so even a good answer is dropped and the name is asked again from the first
            // server. An answer without an address also moves on to the next server, but without a
            // complaint: only timeouts cause those.
            if (request.server_index < DNS_MAX_SERVERS && answer.address_count > 0) {
                answer.name_length = request.name_length;
                answer.result = SUCCESS;
                dns_cache_append_lru_ttl(&p->cache, &answer);
                *out = answer;
                *out_user = request.user;
                *out_pending = 0;
                return SUCCESS;
            }
            bool done = false;
            int ret = resend(p, &request, request.server_index, out, &done);
            if (ret != SUCCESS) return ret;
            if (done) {
                *out_user = request.user;
                *out_pending = 0;
                return SUCCESS;
            }
        }
    }
    // Reached when no datagram finished a request, including when one was just sent again. The pop
    // ignores what `request` holds as a key and overwrites it with the expired record.
    if (dns_request_queue_pop(p, &request, DNS_POP_TIMED_OUT) != SUCCESS) return SUCCESS;
    // A request marked by a reload has no known server to blame.
    if (request.server_index < DNS_MAX_SERVERS)
        dns_server_ip_complain(&p->servers, request.name, request.server_index);
    bool done = false;
    int ret = resend(p, &request, request.server_index, out, &done);
    if (ret != SUCCESS) return ret;
    if (done) {
        *out_user = request.user;
        *out_pending = 0;
    }
    return SUCCESS;
}

// The request ends without an outcome, and a late answer to it matches no slot and is dropped. The
// last slot moves into the freed one, so a slot number noted earlier may mean another request
// afterwards.
int dns_parser_query_cancel(DNS_PARSER* p, u32 slot) {
    if (p == nullptr || slot >= p->request_count) return ERR_INVALID_ARGUMENT;
    DNS_REQUEST dropped;
    return dns_request_queue_pop_by_index(p, slot, &dropped);
}

// ---- accessors ----

u32 dns_parser_request_count(const DNS_PARSER* p) { return p != nullptr ? p->request_count : 0; }
int dns_parser_is_ready(const DNS_PARSER* p) { return p != nullptr && p->request_count < DNS_PARSER_MAX_REQUESTS; }
int dns_parser_is_finished(const DNS_PARSER* p) { return p != nullptr && p->request_count == 0; }
int dns_request_queue_is_empty(const DNS_PARSER* p) { return dns_parser_is_finished(p); }
int dns_request_queue_is_full(const DNS_PARSER* p) {
    return p != nullptr && p->request_count > DNS_PARSER_MAX_REQUESTS - 1;
}

// The pointer goes straight into the slot array. Any removal may put another request there, so it
// shouldn't be kept across calls that change the queue.
const DNS_REQUEST* dns_parser_request_record_const(const DNS_PARSER* p, u32 slot) {
    return p != nullptr && slot < p->request_count ? &p->slots[slot] : nullptr;
}

u32 dns_parser_dns_server_count(const DNS_PARSER* p) {
    if (p == nullptr) return 0;
    return p->servers.count < DNS_MAX_SERVERS ? p->servers.count : static_cast<u32>(DNS_MAX_SERVERS);
}

u32 dns_parser_dns_server_info(const DNS_PARSER* p, u32 index) {
    return index < dns_parser_dns_server_count(p) ? p->servers.address[index] : kNoAddress;
}

// ---- request slots ----

int dns_request_queue_push(DNS_PARSER* p, const DNS_REQUEST* request) {
    if (p == nullptr || request == nullptr) return ERR_INVALID_ARGUMENT;
    if (p->request_count >= DNS_PARSER_MAX_REQUESTS) return DNS_ERR_QUEUE_FULL;
    // As the slots have no gaps, the first free one is the count itself.
    u32 slot = p->request_count++;
    p->slots[slot] = *request;
    order_append(p, slot);
    return SUCCESS;
}

// `request` is both the search key and the place for the result. It is left as it was when nothing
// matches and -1 is returned.
int dns_request_queue_pop(DNS_PARSER* p, DNS_REQUEST* request, u32 kind) {
    if (p == nullptr || request == nullptr) return ERR_INVALID_ARGUMENT;
    int slot = find_slot(p, request, kind);
    if (slot < 0) return -1;
    return dns_request_queue_pop_by_index(p, static_cast<u32>(slot), request);
}

int dns_request_queue_pop_by_index(DNS_PARSER* p, u32 slot, DNS_REQUEST* out) {
    if (p == nullptr || out == nullptr || slot >= p->request_count) return ERR_INVALID_ARGUMENT;
    *out = p->slots[slot];
    // Must come before the move: the removed slot may be a neighbour of the last one, and the
    // links read below must no longer name it.
    order_unlink(p, slot);
    u32 last = --p->request_count;
    if (slot != last) {
        // The last slot moves into the hole; its neighbours in the order now point at the hole.
        p->slots[slot] = p->slots[last];
        // With slots 0, 1, 2 sent in that order, removing slot 0 leaves the order 1, 2. Slot 2
        // then moves to 0; its prev is 1 and it has no next, so order_next[1] and order_tail
        // become 0 and the order reads 1, 0.
        u32 prev = p->order_prev[last], next = p->order_next[last];
        p->order_prev[slot] = prev;
        p->order_next[slot] = next;
        if (prev != DNS_PARSER_NONE) p->order_next[prev] = slot; else p->order_head = slot;
        if (next != DNS_PARSER_NONE) p->order_prev[next] = slot; else p->order_tail = slot;
        p->order_prev[last] = p->order_next[last] = DNS_PARSER_NONE;
    }
    return SUCCESS;
}

// The requests stay queued with their running timeouts. The mark takes effect when an answer or a
// timeout brings them to resend.
int dns_request_queue_mark_invalid_server(DNS_PARSER* p) {
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    for (u32 i = 0; i < p->request_count; ++i) p->slots[i].server_index = DNS_SERVER_FROM_FIRST;
    return SUCCESS;
}

// ---- servers ----

namespace {

// '\r' counts as blank, so lines ending in CR LF lose it in the trimming at the end of the value.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One line of the resolver file: a "nameserver" line adds its address, once.
void take_line(DNS_SERVER_LIST* list, const char* line) {
    while (is_blank(*line)) ++line;
    if (yb_strlen(line) < kNameserverWord || yb_strnicmp(line, "nameserver", kNameserverWord) != 0) return;
    const char* value = line + kNameserverWord;
    while (is_blank(*value)) ++value;
    char text[kLineSize] = {};
    yb_strncpy(text, value, sizeof text - 1);
    u32 end = yb_strlen(text);
    while (end > 0 && is_blank(text[end - 1])) text[--end] = '\0';
    u32 address = 0;
    // Servers beyond the array's size and values that yb_inet_aton refuses are passed over, and
    // the rest of the file is still read.
    if (list->count >= DNS_MAX_SERVERS || yb_inet_aton(text, &address) != SUCCESS) return;
    for (u32 i = 0; i < list->count; ++i)
        if (list->address[i] == address) return;
    list->address[list->count++] = address;
}

}  // namespace

// Replaces the whole list, complaints included. A file that can't be found or opened gives an
// empty list and SUCCESS; dns_server_ip_need_reload then asks for a new load each time it is
// called.
int dns_server_ip_load(DNS_SERVER_LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    memset(list, 0, sizeof *list);
    list->last_check_ms = now_ms();
    // Size and time are noted before the contents are read, so a change made during the reading
    // shows up as a difference at a later check.
    if (yb_get_file_size_and_modified_time(g_resolv_conf, &list->file_size, &list->file_mtime) != SUCCESS)
        return SUCCESS;
    FileHandle file;
    if (file.open(g_resolv_conf, YB_OPEN_READ_ONLY) != SUCCESS) return SUCCESS;
    // Line by line in 256-byte reads; a line longer than the line buffer is skipped whole.
    char line[kLineSize] = {};
    u32 used = 0;
    bool too_long = false;
    char chunk[kLineSize];
    for (;;) {
        u32 got = 0;
        if (yb_read(file.fd(), chunk, sizeof chunk, &got) != SUCCESS || got == 0) break;
        // A line may span two reads, so `line`, `used` and `too_long` outlive the chunk. Of a
        // 300-character line the first 255 are stored, the next one sets too_long, and the newline
        // then drops the line and resets both.
        for (u32 i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                line[used] = '\0';
                if (!too_long) take_line(list, line);
                used = 0;
                too_long = false;
            } else if (used + 1 < sizeof line) {
                line[used++] = chunk[i];
            } else {
                too_long = true;
            }
        }
    }
    return SUCCESS;
}

// Besides answering, this restarts the check interval, so with a non-empty list the file is
// examined at most once per DNS_RELOAD_CHECK_MS. A file that can't be examined counts as changed.
int dns_server_ip_need_reload(DNS_SERVER_LIST* list) {
    if (list == nullptr) return 0;
    if (list->count == 0) return 1;
    u32 now = now_ms();
    if (yb_time_elapsed(list->last_check_ms, now) < DNS_RELOAD_CHECK_MS) return 0;
    list->last_check_ms = now;
    u64 size = 0;
    u32 mtime = 0;
    if (yb_get_file_size_and_modified_time(g_resolv_conf, &size, &mtime) != SUCCESS) return 1;
    return size != list->file_size || mtime != list->file_mtime ? 1 : 0;
}

// Finds the next server after `current` with complaints below the limit, going round the list once
// more at most per request. With one server, the first call gives 0; after a timeout, current = 0
// finds nothing behind it, sets *wrapped and gives 0 again; the third call finds *wrapped set and
// returns -2. The caller must keep *wrapped with the request between calls.
int dns_server_ip_get_next(const DNS_SERVER_LIST* list, u32 current, u32* wrapped, u32* next) {
    if (list == nullptr || wrapped == nullptr || next == nullptr) return ERR_INVALID_ARGUMENT;
    if (list->count == 0) return -1;
    u32 start = current + 1;
    // No usable position: the search starts at the first server and the request gets its second
    // round back.
    if (current >= DNS_MAX_SERVERS) {
        start = 0;
        *wrapped = 0;
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (u32 i = start; i < list->count; ++i) {
            if (list->complaints[i].count < DNS_MAX_COMPLAINTS) {
                *next = i;
                return SUCCESS;
            }
        }
        if (*wrapped != 0) break;
        *wrapped = 1;
        start = 0;
    }
    return -2;
}

// A server's count is the number of different names that timed out on it, compared by hash. One
// name that never resolves thus counts once, however often it is asked, and can't use up the limit
// alone. At DNS_MAX_COMPLAINTS the server is skipped until the complaints are cleared or the list
// is reloaded.
int dns_server_ip_complain(DNS_SERVER_LIST* list, const char* name, u32 index) {
    if (list == nullptr || name == nullptr || index >= DNS_MAX_SERVERS || index >= list->count)
        return ERR_INVALID_ARGUMENT;
    u32 hash = 0;
    yb_get_url_hash_value(name, yb_strlen(name), &hash);
    DNS_SERVER_COMPLAINTS& c = list->complaints[index];
    for (u32 i = 0; i < c.count; ++i)
        if (c.name_hash[i] == hash) return SUCCESS;
    if (c.count < DNS_MAX_COMPLAINTS) c.name_hash[c.count++] = hash;
    return SUCCESS;
}

int dns_server_ip_complain_clear(DNS_SERVER_LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    memset(list->complaints, 0, sizeof list->complaints);
    return SUCCESS;
}

// ---- messages ----

int host_name_to_dns_package_format(const char* name, u8* out, u32* out_length) {
    // Writes each label behind its length byte and ends with a zero: "a.bc" becomes 1 'a' 2 'b'
    // 'c' 0, six bytes for four characters. `out` therefore needs room for the name's length plus
    // two.
    if (name == nullptr || out == nullptr || out_length == nullptr) return ERR_INVALID_ARGUMENT;
    u32 length = yb_strlen(name);
    if (length > 0 && name[length - 1] == '.') --length;  // a fully qualified name's root dot
    if (length > DNS_MAX_NAME_LENGTH) return -1;
    u32 at = 0;
    u32 start = 0;
    while (start < length) {
        u32 end = start;
        while (end < length && name[end] != '.') ++end;
        u32 label = end - start;
        // An empty label would end the name early, a longer one would read as a pointer.
        if (label == 0 || label > DNS_MAX_LABEL_LENGTH) return -1;
        out[at++] = static_cast<u8>(label);
        memcpy(out + at, name + start, label);
        at += label;
        start = end + 1;
        // Catches what the root-dot rule leaves over: "a.." is cut to "a.", and after the label
        // "a" start equals length, so the loop would end without seeing the empty label.
        if (end < length && start == length) return -1;  // a dot ending what is left: an empty last label
    }
    out[at++] = 0;
    *out_length = at;
    return SUCCESS;
}

// Lays out header, name, type and class; the memset supplies the zero counts of the other
// sections. The counter is advanced before use and kept to 16 bits, so 0xFFFF is followed by 0.
// For "a.bc" the length is 12 + 6 + 4 = 22.
int package_dns_request_package(const char* name, DNS_PACKAGE* out, u32* id_counter) {
    if (name == nullptr || out == nullptr || id_counter == nullptr || name[0] == '\0') return ERR_INVALID_ARGUMENT;
    memset(out, 0, sizeof *out);
    u32 name_length = 0;
    int ret = host_name_to_dns_package_format(name, out->data + kHeaderSize, &name_length);
    if (ret != SUCCESS) return ret;
    *id_counter = (*id_counter + 1) & 0xFFFFu;
    put_u16(out->data, static_cast<u16>(*id_counter));
    put_u16(out->data + 2, kRecursionDesired);
    put_u16(out->data + 4, 1);
    u8* tail = out->data + kHeaderSize + name_length;
    put_u16(tail, kTypeA);
    put_u16(tail + 2, kClassIn);
    out->length = kHeaderSize + name_length + 4;
    return SUCCESS;
}

// `socket` is passed by address because EPIPE makes this function close it, open another and send
// once more. Answers to queries sent from the closed socket can't arrive any more; those requests
// time out and are sent again.
int send_dns_request_package(u32* socket, const DNS_PACKAGE* package, u32 server) {
    if (socket == nullptr || package == nullptr) return ERR_INVALID_ARGUMENT;
    if (package->length == 0) return SUCCESS;
    SOCKET_ADDRESS to = {AF_INET, yb_htons(g_server_port), server};
    u32 sent = 0;
    int ret = yb_sendto(static_cast<int>(*socket), package->data, package->length, &to, &sent);
    if (ret != EPIPE) return yb_pass_up(ret);
    // If no new socket can be made, the field must not keep the closed descriptor's number, which
    // the system may give to something else.
    yb_close_socket(static_cast<int>(*socket));
    int fd = -1;
    ret = yb_create_socket(AF_INET, SOCK_DGRAM, 0, &fd);
    if (ret != SUCCESS) {
        *socket = kNoAddress;
        return yb_pass_up(ret);
    }
    *socket = static_cast<u32>(fd);
    return yb_pass_up(yb_sendto(fd, package->data, package->length, &to, &sent));
}

int read_dns_answer_package(u32 socket, DNS_PACKAGE* out, u32* out_server) {
    if (out == nullptr || out_server == nullptr) return ERR_INVALID_ARGUMENT;
    SOCKET_ADDRESS from = {};
    u32 got = 0;
    int ret = yb_recvfrom(static_cast<int>(socket), out->data, sizeof out->data, &from, &got);
    // Would-block is handed on as it is, since it only means that no datagram is waiting.
    if (ret != SUCCESS) return ret == YB_WOULD_BLOCK ? ret : yb_pass_up(ret);
    out->length = got;
    *out_server = from.address;
    // The datagram has already been taken off the socket, so one from another port is dropped by
    // this -1. The sender's address is left for from_server_of to compare.
    return from.port == yb_htons(g_server_port) ? static_cast<int>(SUCCESS) : -1;
}

int dns_package_format_to_host_name(const u8* packet, u32 length, u32 offset, char* out, u32 out_size, u32* next) {
    if (packet == nullptr || out == nullptr || next == nullptr || out_size == 0) return ERR_INVALID_ARGUMENT;
    return walk_name(packet, length, offset, out, out_size, next);
}

int parse_dns_answer_package(const u8* packet, u32 length, DNS_HOST_ENTRY* out, u32* out_id) {
    if (packet == nullptr || out == nullptr || out_id == nullptr) return ERR_INVALID_ARGUMENT;
    // The lower bound covers the fixed header fields read below without further checks.
    if (length < 16 || length > DNS_PACKAGE_SIZE) return -1;
    memset(out, 0, sizeof *out);
    out->stored_at = now_ms();
    const u16 questions = get_u16(packet + 4);
    const u16 answers = get_u16(packet + 6);
    const u16 authorities = get_u16(packet + 8);
    // An answer with no records but with an authority section passes and ends with address_count
    // 0, which dns_parser_get takes as a reason to ask the next server.
    if (answers == 0 && authorities == 0) return -1;
    // An answer to this client's query carries its one A/IN question.
    if (questions != 1) return -1;
    *out_id = get_u16(packet);
    u32 at = kHeaderSize;
    int ret = walk_name(packet, length, at, out->name, sizeof out->name, &at);
    // walk_name leaves `at` no greater than length when it succeeds, so length - at can't wrap
    // below zero. The record loop relies on the same rule.
    if (ret != SUCCESS || length - at < 4) return -1;
    if (get_u16(packet + at) != kTypeA || get_u16(packet + at + 2) != kClassIn) return -1;
    at += 4;
    out->name_length = yb_strlen(out->name) + 1;
    for (u32 i = 0; i < answers; ++i) {
        char owner[DNS_MAX_NAME_LENGTH + 2];
        // A pointer to offset 0 points at the header, not at a name.
        if (at + 1 < length && (packet[at] & 0xC0) == 0xC0 && (((packet[at] & 0x3F) << 8) | packet[at + 1]) == 0)
            return -1;
        if (walk_name(packet, length, at, owner, sizeof owner, &at) != SUCCESS) return -1;
        if (out->name[0] == '\0') yb_strncpy(out->name, owner, DNS_MAX_NAME_SIZE - 1);
        // The fixed part of a record: type (2 bytes), class (2), time to live (4) and data length
        // (2).
        if (length - at < 10) return -1;
        const u16 type = get_u16(packet + at);
        const u32 ttl_s = get_u32(packet + at + 4);
        const u16 data_length = get_u16(packet + at + 8);
        at += 10;
        if (length - at < data_length) return -1;
        // Records of other types, such as the aliases that come before an address, are stepped
        // over by their data length, and addresses under any owner name are collected.
        if (type == kTypeA) {
            if (data_length != 4) return -1;
            u32 address;
            memcpy(&address, packet + at, 4);  // stays in network order
            out->address[out->address_count] = address;
            // 300 s becomes 300000 ms. A u32 holds at most 4,294,967 whole seconds in
            // milliseconds, so a time above the limit takes the largest value instead of a product
            // that could wrap.
            out->ttl_ms[out->address_count] = ttl_s > DNS_MAX_ANSWER_TTL_S ? 0xFFFFFFFFu : ttl_s * 1000;
            // A full array ends the parse with success; the records behind it are not looked at.
            if (++out->address_count == DNS_MAX_ADDRESSES) return SUCCESS;
        }
        at += data_length;
    }
    return SUCCESS;
}

// `length` counts the terminator: "a.bc" is valid with 5, not with 4. A zero inside the name is
// refused, so the text ends exactly where length says. Label lengths and empty labels are left to
// host_name_to_dns_package_format.
int is_valid_host_name(const char* name, u32 length) {
    static const char kRefused[] = "\"*/?\\|";
    if (name == nullptr || length == 0 || length > DNS_MAX_NAME_SIZE || name[0] == '\0') return 0;
    if (strchr(kRefused, name[0]) != nullptr) return 0;
    if (name[length - 1] != '\0') return 0;
    for (u32 i = 1; i + 1 < length; ++i)
        if (name[i] == '\0' || strchr(kRefused, name[i]) != nullptr) return 0;
    return 1;
}

// ---- test seams ----

void dns_parser_set_resolv_conf_path_for_test(const char* path) { g_resolv_conf = path != nullptr ? path : kResolvConf; }
// Applies both to where queries go and to the port an answer must come from; 0 brings back the
// standard one.
void dns_parser_set_server_port_for_test(u16 port) { g_server_port = port != 0 ? port : static_cast<u16>(DNS_SERVER_PORT); }

namespace {

// Takes the slot out of the order only; its record and request_count are the caller's to update. A
// missing neighbour means the slot was at that end, so the head or tail moves instead.
void order_unlink(DNS_PARSER* p, u32 i) {
    u32 prev = p->order_prev[i], next = p->order_next[i];
    if (prev != DNS_PARSER_NONE) p->order_next[prev] = next; else p->order_head = next;
    if (next != DNS_PARSER_NONE) p->order_prev[next] = prev; else p->order_tail = prev;
    p->order_prev[i] = p->order_next[i] = DNS_PARSER_NONE;
}

// A request sent again also joins at the tail with a new sent_at, which keeps the head the one
// sent longest ago.
void order_append(DNS_PARSER* p, u32 i) {
    p->order_prev[i] = p->order_tail;
    p->order_next[i] = DNS_PARSER_NONE;
    if (p->order_tail != DNS_PARSER_NONE) p->order_next[p->order_tail] = i; else p->order_head = i;
    p->order_tail = i;
}

int find_slot(const DNS_PARSER* p, const DNS_REQUEST* key, u32 kind) {
    if (kind == DNS_POP_TIMED_OUT) {
        // Only the head of the order is tested, and it is measured against its own timeout, which
        // may be the doubled one.
        u32 oldest = p->order_head;
        if (oldest == DNS_PARSER_NONE) return -1;
        const DNS_REQUEST& r = p->slots[oldest];
        return yb_time_elapsed(r.sent_at, now_ms()) >= r.timeout_ms ? static_cast<int>(oldest) : -1;
    }
    for (u32 i = 0; i < p->request_count; ++i) {
        const DNS_REQUEST& r = p->slots[i];
        if (kind == DNS_POP_BY_ID_AND_NAME && r.query_id != key->query_id) continue;
        if (strncmp(r.name, key->name, DNS_MAX_NAME_SIZE) == 0) return static_cast<int>(i);
    }
    return -1;
}

// Builds the query with a fresh unpredictable id and sends it; the request records where and when.
int send_to(DNS_PARSER* p, DNS_REQUEST* request, u32 server) {
    u16 draw = 0;
    yb_random_bytes(&draw, sizeof draw);
    // package_dns_request_package adds one before use, so the id on the wire is the draw plus one.
    // It is read back from here into the request below.
    p->query_id = draw;
    DNS_PACKAGE package;
    int ret = package_dns_request_package(request->name, &package, &p->query_id);
    if (ret != SUCCESS) return ret;
    ret = send_dns_request_package(&p->socket, &package, p->servers.address[server]);
    if (ret != SUCCESS) return DNS_ERR_SEND;
    // Written only after a successful send, so a failed attempt leaves the request's earlier id,
    // server and time in place.
    request->query_id = p->query_id;
    request->server_index = server;
    request->sent_at = now_ms();
    request->timeout_ms = static_cast<u32>(DNS_QUERY_TIMEOUT_MS) << (request->wrapped != 0 ? 1 : 0);
    return SUCCESS;
}

// The request goes to the server after `current`, or ends (*done) when none is left or the send fails.
int resend(DNS_PARSER* p, DNS_REQUEST* request, u32 current, DNS_HOST_ENTRY* out, bool* done) {
    u32 server = 0;
    // The request is already out of the queue here. When no server is left, the result depends on
    // `current`: a real index means servers were asked and gave no address, while a mark from a
    // reload means that no server of the present list could be chosen.
    if (dns_server_ip_get_next(&p->servers, current, &request->wrapped, &server) != SUCCESS) {
        fail_request(p, request, current < DNS_MAX_SERVERS ? static_cast<u32>(DNS_ERR_NO_ADDRESS) : static_cast<u32>(DNS_ERR_NO_SERVER), out);
        *done = true;
        return SUCCESS;
    }
    if (send_to(p, request, server) != SUCCESS) {
        fail_request(p, request, DNS_ERR_SEND, out);
        *done = true;
        return SUCCESS;
    }
    // The pop before this call freed a slot, so there is room. *done stays false and the lookup
    // remains pending.
    return dns_request_queue_push(p, request);
}

// The outcome of a request that got no address; a failure after asking servers is cached for 5 s.
void fail_request(DNS_PARSER* p, const DNS_REQUEST* request, u32 result, DNS_HOST_ENTRY* out) {
    fill_outcome(out, request->name, request->name_length, result);
    // Only "no address" is cached. A failed send or the lack of a server says nothing about the
    // name, so the next query for it tries again.
    if (result != DNS_ERR_NO_ADDRESS) return;
    out->ttl_ms[0] = DNS_FAILURE_TTL_MS;
    dns_cache_append_lru_ttl(&p->cache, out);
}

// An answer counts only from the server the query went to; a query to be sent again from the first
// server may still be answered by any listed one.
bool from_server_of(const DNS_PARSER* p, const DNS_REQUEST* request, u32 sender) {
    // The index is checked against the count as well as the array size, so an address slot outside
    // the present list is never compared.
    if (request->server_index < DNS_MAX_SERVERS)
        return request->server_index < p->servers.count && p->servers.address[request->server_index] == sender;
    for (u32 i = 0; i < p->servers.count; ++i)
        if (p->servers.address[i] == sender) return true;
    return false;
}

// Every read stays inside the packet, every write inside out (when given), and the text stays a
// legal name: labels of at most 63 characters, at most 253 in all.
int walk_name(const u8* packet, u32 length, u32 offset, char* out, u32 out_size, u32* next) {
    u32 at = offset;
    u32 text = 0;
    if (out != nullptr) out[0] = '\0';
    for (;;) {
        if (at >= length) return -1;
        const u8 b = packet[at];
        if (b == 0) {
            *next = at + 1;
            return SUCCESS;
        }
        // A compression pointer ends the walk and is not followed: `out` keeps just the labels
        // before it, which is an empty text for an owner that is only a pointer. Without jumps,
        // `at` only moves forward and the loop must end.
        if ((b & 0xC0) == 0xC0) {
            if (at + 2 > length) return -1;
            *next = at + 2;
            return SUCCESS;
        }
        // The two remaining bit patterns are not plain labels. Refusing them also limits b to 63.
        if ((b & 0xC0) != 0) return -1;
        if (length - at - 1 < b) return -1;
        // The length with the new label and its dot: after "a", the label "bc" gives 1 + 1 + 2 =
        // 4. It is checked against both limits before anything is copied, and one more byte is
        // kept for the terminator.
        u32 grown = text + (text > 0 ? 1 : 0) + b;
        if (grown > DNS_MAX_NAME_LENGTH) return -1;
        if (out != nullptr) {
            if (grown + 1 > out_size) return -1;
            if (text > 0) out[text++] = '.';
            memcpy(out + text, packet + at + 1, b);
            out[grown] = '\0';
        }
        text = grown;
        at += 1 + b;
    }
}

}  // namespace
