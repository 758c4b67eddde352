// Byte cursors of the peer transport layer's command and packet formats: a writer and a reader
// that go field by field over a buffer of known size (little-endian integers, IPv4 addresses as
// four raw bytes, peer ids behind their u32 length 16) and remember the first field that did not
// fit. Used by the command formats and the reliable-UDP packets; no state; any thread.
#pragma once

#include <string.h>

#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/peer_id.h"
#include "platform/types.h"

enum {
    PTL_PEER_ID_FIELD = 16,        // the length field before every peer id
    PTL_TCP_LENGTH_FIELD_END = 8,  // a TCP command's length counts the bytes after this offset
};

// Writes fields in order; a field that does not fit marks the writer failed.
class PtlCmdWriter {
public:
    PtlCmdWriter(char* buffer, u32 size) : pos_(buffer), left_(static_cast<i32>(size)) {}
    void put_u8(u8 v) { note(yb_set_int8(&pos_, &left_, static_cast<char>(v))); }
    void put_u16(u16 v) { note(yb_set_int16_to_lt(&pos_, &left_, static_cast<i16>(v))); }
    void put_u32(u32 v) { note(yb_set_int32_to_lt(&pos_, &left_, static_cast<i32>(v))); }
    void put_u64(u64 v) { note(yb_set_int64_to_lt(&pos_, &left_, static_cast<i64>(v))); }
    void put_address(u32 ip) { note(yb_set_bytes(&pos_, &left_, &ip, 4)); }
    void put_peer_id(const char* id) {
        put_u32(PTL_PEER_ID_FIELD);
        note(yb_set_bytes(&pos_, &left_, id, PEER_ID_LEN));
    }
    void put_header(u8 code) {
        put_u32(PTL_PROTOCOL_VERSION);
        put_u8(code);
    }
    void put_tcp_header(u32 total, u8 code) {
        put_u32(PTL_PROTOCOL_VERSION);
        put_u32(total - PTL_TCP_LENGTH_FIELD_END);
        put_u8(code);
    }
    bool whole() const { return ok_ && left_ == 0; }
    bool ok() const { return ok_; }
    void put_bytes(const void* bytes, u32 n) { note(yb_set_bytes(&pos_, &left_, bytes, n)); }
    void put_zeros(u32 n) {
        if (!ok_ || n > static_cast<u32>(left_)) {
            ok_ = false;
            return;
        }
        memset(pos_, 0, n);
        pos_ += n;
        left_ -= static_cast<i32>(n);
    }

private:
    void note(int ret) { ok_ = ok_ && ret == SUCCESS; }
    char* pos_;
    i32 left_;
    bool ok_ = true;
};

// Reads fields in order; once a read runs past the end (or an id length is not 16) every later
// read fails too.
class PtlCmdReader {
public:
    PtlCmdReader(const char* data, u32 length)
        : pos_(const_cast<char*>(data)), left_(length > 0x7FFFFFFFu ? -1 : static_cast<i32>(length)) {}
    bool get_u8(u8* v) {
        char c = 0;
        if (!note(yb_get_int8(&pos_, &left_, &c))) return false;
        *v = static_cast<u8>(c);
        return true;
    }
    bool get_u16(u16* v) {
        i16 x = 0;
        if (!note(yb_get_int16_from_lt(&pos_, &left_, &x))) return false;
        *v = static_cast<u16>(x);
        return true;
    }
    bool get_u32(u32* v) {
        i32 x = 0;
        if (!note(yb_get_int32_from_lt(&pos_, &left_, &x))) return false;
        *v = static_cast<u32>(x);
        return true;
    }
    bool get_u64(u64* v) {
        i64 x = 0;
        if (!note(yb_get_int64_from_lt(&pos_, &left_, &x))) return false;
        *v = static_cast<u64>(x);
        return true;
    }
    bool get_address(u32* ip) { return note(yb_get_bytes(&pos_, &left_, ip, 4)); }
    bool get_bytes(void* out, u32 n) { return n <= left() ? note(yb_get_bytes(&pos_, &left_, out, n)) : note(-1); }
    bool skip(u32 n) {
        if (!ok_ || n > left()) return note(-1);
        pos_ += n;
        left_ -= static_cast<i32>(n);
        return true;
    }
    bool get_peer_id(char* out) {
        u32 field = 0;
        if (!get_u32(&field)) return false;
        if (field != PTL_PEER_ID_FIELD) return note(-1);
        if (!note(yb_get_bytes(&pos_, &left_, out, PEER_ID_LEN))) return false;
        out[PEER_ID_LEN] = '\0';
        return true;
    }
    // The 5-byte head of a UDP command: its version, and its code must be `code`.
    bool get_header(u8 code, u32* version) {
        u8 got = 0;
        return get_u32(version) && get_u8(&got) && (got == code || note(-1));
    }
    bool ok() const { return ok_; }
    // Bytes not read yet and where they start (valid while ok()).
    u32 left() const { return left_ > 0 ? static_cast<u32>(left_) : 0; }
    const char* position() const { return pos_; }

private:
    bool note(int ret) {
        ok_ = ok_ && ret == SUCCESS;
        return ok_;
    }
    char* pos_;
    i32 left_;
    bool ok_ = true;
};
