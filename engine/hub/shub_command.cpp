// Server-hub commands: request bodies 2021, 2023, 2041, 2001 and 1005, and the readers of 2022,
// 2024, 2002 and 2042. Every reader checks the whole answer before it hands anything on, so a
// malformed answer gives only its failure callback. Engine thread only.

#include "engine/hub/shub_command.h"

#include <string.h>

#include <initializer_list>

#include "engine/hub/res_query.h"
#include "platform/charset.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/peer_id.h"
#include "platform/set.h"
#include "platform/string_util.h"
#include "platform/version.h"

namespace {

constexpr u32 kNoTag = 0xFFFFFFFF;    // the "no value" of tags and words
constexpr u32 kRelationTag = 90;
// The count covers four length bytes before each of four texts, the u64 size, three tag words and
// the closing byte: 16 + 8 + 12 + 1 = 37. A field added to or taken from the by-CID block must
// change this number too, because the block's length is written before its content.
constexpr u32 kInfoByCidExtra = 37;   // the by-CID block's bytes besides its texts
// Three texts, each with a four-byte length before it and a four-byte tag after it: 3 * 8 = 24.
constexpr u32 kInfoByUrlExtra = 24;   // the by-URL block's bytes besides its texts

// A text converted for sending, owned here.
struct OwnedText {
    // Copying is disabled because two holders of one block would both free it. The request
    // builders keep these on the stack, so each early return releases what was converted so far.
    char* text = nullptr;
    u32 length = 0;
    OwnedText() = default;
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    ~OwnedText() { yb_free(text); }
};

int utf8_text(const char* text, u32 max, OwnedText* out);
void put_shub_head(HubFieldWriter& w, u16 command, bool reserve);
void put_ids_and_texts(HubFieldWriter& w, const u8* cid, u64 file_size, const u8* gcid, const char* url,
                       u32 url_length, const char* ref_url, u32 ref_length);

// What the callback of a server-hub answer gets besides requester and result.
struct ShubResult {
    // The defaults matter: a failed answer is reported with a freshly made ShubResult, so nothing
    // read before the failure reaches the callback.
    u8 not_found = 0;
    u32 word = 0;
    u64 file_size = 0;
    const u8* cid = nullptr;
    const u8* gcid = nullptr;
    u32 gcid_part = 0;
    const u8* bcids = nullptr;
    u32 bcid_length = 0;
    u32 block_size = 0;
    u32 flag = 0;
    const char* suffix = nullptr;
    u32 control = 0;
};
void call_shub(HUB_COMMAND* cmd, i32 result, const ShubResult& r);
u8 not_found_flag(u8 result);
bool read_nothing_known(HubFieldReader& body, bool two_words);
bool read_suffix(HubFieldReader& body, u32 max, char* out);
const u8* read_bcids(HubFieldReader& body, u32* length);

// The three answers carry nearly the same mirror record. The layout selects how many bytes are
// passed over between the fields that are kept.
enum class RecordLayout { k2024, k2002, kRelation };
struct ServerRecord {
    const u8* url = nullptr;
    u32 url_length = 0;
    const u8* referrer = nullptr;
    u32 referrer_length = 0;
    u8 resource = 0;
};
bool read_server_record(HubFieldReader& body, RecordLayout layout, ServerRecord* out);
bool read_server_records(HubFieldReader& body, RecordLayout layout, u32 count);
bool read_server_list(HubFieldReader& body, RecordLayout layout, HubFieldReader* records, u32* count);
void finish_with_servers(HUB_COMMAND* cmd, bool ok, HubFieldReader records, RecordLayout layout, u32 count,
                         const ShubResult& out);
void add_servers(HUB_COMMAND* cmd, HubFieldReader records, RecordLayout layout, u32 count, i32 relation_flag,
                 i32 relation_index);
void add_server(HUB_COMMAND* cmd, const ServerRecord& record, i32 relation_flag, i32 relation_index);

struct RelationFile {
    const u8* cid = nullptr;
    const u8* gcid = nullptr;
    u64 file_size = 0;
    u32 block_count = 0;
    // This reader and the one for servers are copies parked at the first record of their list. The
    // file can therefore be checked to its end first and its lists walked again afterwards,
    // without storing the records.
    HubFieldReader blocks;
    u32 server_count = 0;
    HubFieldReader servers;
};
bool read_relation_file(HubFieldReader record, RelationFile* out);
void add_relation_file(HUB_COMMAND* cmd, RelationFile* file);
int sort_insert_block(SET* blocks, RES_QUERY_RELATION_BLOCK* block);
int compare_blocks(void* a, void* b);

}  // namespace

// ---- requests ----

int build_query_info_cmd(const char* url, const char* ref_url, const u8* cid, u64 file_size, i32 flag,
                         i32 query_count, u8 asker, HUB_REQUEST* out, u32* seq) {
    // One key is enough, and the CID wins when both are given: the URL is then neither converted
    // nor sent.
    if (out == nullptr || seq == nullptr || (cid == nullptr && url == nullptr)) return -1;
    OwnedText origin;
    OwnedText referrer;
    if (cid == nullptr) {
        int ret = utf8_text(url, SHUB_URL_MAX, &origin);
        // A null or empty referrer is no error and goes out as an empty text. Both conversions
        // come before the sequence number is drawn, so a failed one uses up no number.
        if (ret == SUCCESS) ret = utf8_text(ref_url, SHUB_URL_MAX, &referrer);
        if (ret != SUCCESS) return ret;
    }
    HUB_IDENTITY me;
    hub_get_identity(&me);
    *seq = hub_next_seq(HUB_SEQ_SHUB);
    auto fields = [&](HubFieldWriter& w) {
        put_shub_head(w, SHUB_CMD_QUERY_INFO, true);
        if (cid != nullptr) {
            // Bit 0 says that the block is keyed by CID, and bit 1 is set when flag is zero. With
            // flag 0 a CID query sends 3 and a URL query 2; with any other flag they send 1 and 0.
            w.put_u8(flag != 0 ? 1 : 3);
            // The length covers only the keyed block, up to and including the asker byte. The peer
            // id and what follows are outside it.
            w.put_u32(HUB_ID_SIZE + kInfoByCidExtra);
            w.put_text(cid, HUB_ID_SIZE);
            w.put_u64(file_size);
            for (int i = 0; i < 3; ++i) {
                w.put_text(nullptr, 0);
                w.put_u32(kNoTag);
            }
            w.put_u8(asker);
        } else {
            w.put_u8(flag != 0 ? 0 : 2);
            // The converted and cut lengths are used here, the same ones that are written below.
            // Measuring the caller's texts instead would give a wrong block length whenever
            // conversion changes their size.
            w.put_u32(origin.length + referrer.length + kInfoByUrlExtra);
            w.put_text(origin.text, origin.length);
            w.put_u32(kNoTag);
            w.put_text(nullptr, 0);
            w.put_u32(kNoTag);
            w.put_text(referrer.text, referrer.length);
            w.put_u32(kNoTag);
        }
        w.put_text(me.peer_id, PEER_ID_LEN);
        w.put_address(me.address);
        // The hub gets the number of this query counted from one: a query_count of 0 is sent as 1.
        w.put_u32(static_cast<u32>(query_count) + 1);
        w.put_u32(flag != 0 ? kNoTag : 0);
    };
    // The version has to agree with the reserve argument of put_shub_head: the two requests sent
    // with this version carry the reserve block, the others do not.
    return hub_build_request(HUB_KIND_SHUB, HUB_VERSION_SHUB_RESERVE, *seq, fields, out);
}

int build_query_newserver_res_cmd(const u8* cid, u64 file_size, const u8* gcid, u32 value, u8 wanted,
                                  i32 query_count, u8 asker, HUB_REQUEST* out, u32* seq) {
    if (cid == nullptr || gcid == nullptr || out == nullptr || seq == nullptr) return -1;
    HUB_IDENTITY me;
    hub_get_identity(&me);
    *seq = hub_next_seq(HUB_SEQ_SHUB);
    auto fields = [&](HubFieldWriter& w) {
        put_shub_head(w, SHUB_CMD_NEWSERVER_RES, true);
        // This query has no URL or referrer to offer. Their places are still filled with empty
        // texts and tags, since the fields are recognised by position alone.
        put_ids_and_texts(w, cid, file_size, gcid, nullptr, 0, nullptr, 0);
        w.put_u8(asker);
        w.put_u32(value);
        w.put_u8(wanted);
        w.put_text(me.peer_id, PEER_ID_LEN);
        w.put_address(me.address);
        w.put_u32(static_cast<u32>(query_count) + 1);
        w.put_text(nullptr, 0);
    };
    return hub_build_request(HUB_KIND_SHUB, HUB_VERSION_SHUB_RESERVE, *seq, fields, out);
}

int build_relation_query_server_res_cmd(const char* url, const char* ref_url, const u8* cid, const u8* gcid,
                                        u64 file_size, u32 value, u32 query_number, HUB_REQUEST* out, u32* seq) {
    if (cid == nullptr || gcid == nullptr || out == nullptr || seq == nullptr) return -1;
    const u32 url_length = url != nullptr ? yb_strlen(url) : 0;
    const u32 ref_length = ref_url != nullptr ? yb_strlen(ref_url) : 0;
    // Texts over the limit are refused here, not cut as in build_query_info_cmd, and they are sent
    // in the caller's encoding. A text of exactly the limit still passes.
    if (url_length > SHUB_RELATION_URL_MAX || ref_length > SHUB_RELATION_URL_MAX) return -1;
    HUB_IDENTITY me;
    hub_get_identity(&me);
    *seq = hub_next_seq(HUB_SEQ_SHUB);
    auto fields = [&](HubFieldWriter& w) {
        put_shub_head(w, SHUB_CMD_RELATION, false);
        put_ids_and_texts(w, cid, file_size, gcid, url, url_length, ref_url, ref_length);
        w.put_u8(0);
        w.put_u32(value);
        w.put_text(me.peer_id, PEER_ID_LEN);
        w.put_address(me.address);
        // Unlike the query counts of the other builders, this number is sent as given, without
        // adding one.
        w.put_u32(query_number);
        w.put_text(nullptr, 0);
    };
    return hub_build_request(HUB_KIND_SHUB, HUB_VERSION_SHUB_RELATION, *seq, fields, out);
}

int build_query_server_res_cmd(const char* url, const char* ref_url, i32 flag, u32 value1, u8 value2, u32 value3,
                               HUB_REQUEST* out, u32* seq) {
    if (url == nullptr || out == nullptr || seq == nullptr) return -1;
    const u32 url_length = yb_strlen(url);
    const u32 ref_length = ref_url != nullptr ? yb_strlen(ref_url) : 0;
    // The limit itself is already too long here, whereas the relation query accepts a text of
    // exactly its maximum.
    if (url_length >= SHUB_SERVER_RES_URL_LIMIT || ref_length >= SHUB_SERVER_RES_URL_LIMIT) return -1;
    HUB_IDENTITY me;
    hub_get_identity(&me);
    *seq = hub_next_seq(HUB_SEQ_SHUB);
    auto fields = [&](HubFieldWriter& w) {
        put_shub_head(w, SHUB_CMD_SERVER_RES, false);
        w.put_u8(flag != 0 ? 0 : 2);  // bit 0 clear: no id block, only its empty word
        w.put_text(url, url_length);
        w.put_u32(0);
        w.put_u64(0);
        w.put_text(url, url_length);
        w.put_u32(value1);
        w.put_u8(value2);
        w.put_text(me.peer_id, PEER_ID_LEN);
        w.put_address(me.address);
        w.put_u8(me.capability);
        w.put_u32(value3);
        w.put_u8(0);
        w.put_text(ref_url, ref_length);
        w.put_text(me.partner_id);
        w.put_u32(get_product_flag());
    };
    return hub_build_request(HUB_KIND_SHUB, HUB_VERSION_SHUB, *seq, fields, out);
}

int build_enrollsp1_cmd(u32 client_constant, HUB_REQUEST* out, u32* seq) {
    if (out == nullptr || seq == nullptr) return -1;
    HUB_IDENTITY me;
    hub_get_identity(&me);
    char dotted[16] = {};
    yb_inet_ntoa(me.address, dotted, sizeof(dotted) - 1);
    *seq = hub_next_seq(HUB_SEQ_SHUB);
    auto fields = [&](HubFieldWriter& w) {
        put_shub_head(w, SHUB_CMD_ENROLL, false);
        w.put_text(me.peer_id, PEER_ID_LEN);
        w.put_text(dotted);
        w.put_u32(get_product_flag());
        w.put_text("", 1);  // one zero byte
        w.put_u32(kNoTag);
        w.put_u32(kNoTag);
        w.put_zeros(12);
        w.put_u32(client_constant);
        w.put_zeros(8);
        w.put_text(me.partner_id);
        w.put_u32(0);
    };
    return hub_build_request(HUB_KIND_SHUB, HUB_VERSION_SHUB, *seq, fields, out);
}

// ---- answers ----

int handle_server_res_info(HUB_DEVICE*, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body) {
    // Without a requester there is nobody to tell, so the answer is dropped unread. The handler
    // returns SUCCESS for malformed answers as well; their failure is reported through the
    // callback alone.
    if (cmd->requester == nullptr) return SUCCESS;
    ShubResult out;
    // The callback gets a pointer to this stack buffer, so the suffix is valid only until the
    // callback returns.
    char suffix[SHUB_SUFFIX_MAX_2022 + 1] = {};
    // An answer to another request of this hub must not be taken for this one. On a mismatch the
    // body is not read at all and the requester gets the failure result.
    bool ok = head->seq == cmd->seq;
    out.not_found = not_found_flag(head->result);
    if (ok && head->result == 0) {
        ok = read_nothing_known(body, false);
    } else if (ok) {
        // The fields are read in wire order without a test after each one. The single ok() at the
        // end covers them all, so no value from here may be acted on before it.
        out.cid = body.get_id(false);
        out.file_size = body.get_u64();
        out.gcid = body.get_id(false);
        out.block_size = body.get_u32();
        out.gcid_part = body.get_u32();
        out.bcids = read_bcids(body, &out.bcid_length);
        out.control = body.get_u32();
        body.skip(4 + 4 + 1 + 1);
        // The suffix is in the middle of the layout: its length decides where the last skip
        // starts, so the order of these reads cannot change.
        ok = read_suffix(body, SHUB_SUFFIX_MAX_2022, suffix);
        body.skip(4 + 1);
        out.suffix = suffix;
        ok = ok && body.ok();
    }
    call_shub(cmd, ok ? 0 : -1, ok ? out : ShubResult());
    return SUCCESS;
}

int handle_newserver_res_resp(HUB_DEVICE*, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body) {
    if (cmd->requester == nullptr) return SUCCESS;
    ShubResult out;
    out.not_found = not_found_flag(head->result);
    bool ok = head->seq == cmd->seq;
    HubFieldReader records;
    u32 count = 0;
    if (ok && head->result == 0) {
        ok = read_nothing_known(body, false);
    } else if (ok) {
        out.cid = body.get_id(false);
        out.file_size = body.get_u64();
        out.gcid = body.get_id(false);
        // The list advances the body past its records, which is why the byte after it can be read
        // next, while the records reader stays at the first one for the second pass.
        ok = read_server_list(body, RecordLayout::k2024, &records, &count);
        body.get_u8();
        ok = ok && body.ok();
    }
    finish_with_servers(cmd, ok, records, RecordLayout::k2024, count, out);
    return SUCCESS;
}

int handle_server_res_resp(HUB_DEVICE*, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body) {
    if (cmd->requester == nullptr) return SUCCESS;
    ShubResult out;
    char suffix[SHUB_SUFFIX_MAX_2002 + 1] = {};
    out.not_found = not_found_flag(head->result);
    bool ok = head->seq == cmd->seq;
    HubFieldReader records;
    u32 count = 0;
    if (ok && head->result == 0) {
        ok = read_nothing_known(body, false);
    } else if (ok) {
        // Here the size comes before the CID, and the GCID only after the mirrors, unlike in the
        // 2022 and 2024 answers.
        out.file_size = body.get_u64();
        out.cid = body.get_id(false);
        body.skip(8);
        ok = read_server_list(body, RecordLayout::k2002, &records, &count);
        body.skip(1);
        out.gcid = body.get_id(false);
        out.block_size = body.get_u32();
        out.gcid_part = body.get_u32();
        body.skip(1);
        out.bcids = read_bcids(body, &out.bcid_length);
        body.skip(4);
        body.get_u32();
        out.control = body.get_u32();
        body.skip(3 * 4 + 1 + 4);
        body.get_u8();
        out.flag = body.get_u8();
        body.skip(3);
        // Once ok is false the suffix is not read and the buffer stays empty. This does no harm,
        // because a failed answer passes on neither the buffer nor any other field.
        ok = ok && read_suffix(body, SHUB_SUFFIX_MAX_2002, suffix);
        body.skip(4 + 1 + 1);
        out.suffix = suffix;
        ok = ok && body.ok();
    }
    finish_with_servers(cmd, ok, records, RecordLayout::k2002, count, out);
    return SUCCESS;
}

int handle_query_relation_server_res_resp(HUB_DEVICE*, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head,
                                          HubFieldReader body) {
    if (cmd->requester == nullptr) return SUCCESS;
    bool ok = head->seq == cmd->seq;
    HubFieldReader files;
    u32 count = 0;
    if (ok && head->result == 0) {
        ok = read_nothing_known(body, true);
    } else if (ok) {
        body.get_id(false);
        body.get_u64();
        body.get_id(false);
        count = body.get_u32();
        // The reader is copied before the first file is consumed. The loop below only checks, and
        // the second loop starts again from this copy.
        files = body;
        // The count has no upper limit of its own. The loop ends at the first record that does not
        // read, so a count larger than the answer holds ends in a failure.
        for (u32 i = 0; i < count && ok; ++i) {
            RelationFile file;
            ok = read_relation_file(body.get_record(), &file);
        }
        ok = ok && body.ok();
    }
    if (!ok) {
        call_shub(cmd, -1, ShubResult());
        return SUCCESS;
    }
    // Files are handed on only after all of them were checked: with three files and a damaged
    // third, the first two are not given to the sink either. The result of the second read needs
    // no test, since the same bytes have already passed.
    for (u32 i = 0; i < count; ++i) {
        RelationFile file;
        read_relation_file(files.get_record(), &file);
        add_relation_file(cmd, &file);
    }
    // The callback comes after the files and carries only the result. What a relation answer found
    // reaches the requester through the sinks.
    call_shub(cmd, 0, ShubResult());
    return SUCCESS;
}

namespace {

// ---- request helpers ----

// The UTF-8 form of a text cut to `max` bytes; a text the converters cannot read goes as it is.
int utf8_text(const char* text, u32 max, OwnedText* out) {
    const u32 length = text != nullptr ? yb_strlen(text) : 0;
    // The output keeps its null text and zero length, which the writers send as an empty text.
    if (length == 0) return SUCCESS;
    // Two bytes of GBK or BIG5 become at most three of UTF-8; one more for the terminator.
    const u32 capacity = length * 2 + 1;
    void* block = nullptr;
    int ret = yb_malloc(capacity, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    out->text = static_cast<char*>(block);
    u32 converted = capacity;
    if (yb_any_format_to_utf8(text, length, out->text, &converted) != 0) {
        // The converter may have written part of its output and changed the count, so both are set
        // again from the source. No terminator is copied; users of the result must go by length.
        yb_memcpy(out->text, text, length);
        converted = length;
    }
    out->length = converted < max ? converted : max;
    return SUCCESS;
}

// u32 client 0, u16 0, the reserve block of version-61 requests, the u16 command.
void put_shub_head(HubFieldWriter& w, u16 command, bool reserve) {
    w.put_u32(0);
    w.put_u16(0);
    if (reserve) {
        const u8* block = nullptr;
        u32 length = 0;
        build_reservce_60ver(&block, &length);
        w.put_bytes(block, length);
    }
    w.put_u16(command);
}

// The ids of 2023 and 2041 and their three tagged texts, closed by the "no value" word.
void put_ids_and_texts(HubFieldWriter& w, const u8* cid, u64 file_size, const u8* gcid, const char* url,
                       u32 url_length, const char* ref_url, u32 ref_length) {
    w.put_text(cid, HUB_ID_SIZE);
    w.put_u64(file_size);
    w.put_text(gcid, HUB_ID_SIZE);
    w.put_u32(kRelationTag);
    w.put_text(nullptr, 0);
    w.put_u32(kNoTag);
    w.put_text(url, url_length);
    w.put_u32(kNoTag);
    w.put_text(ref_url, ref_length);
    w.put_u32(kNoTag);
}

// ---- answer helpers ----

void call_shub(HUB_COMMAND* cmd, i32 result, const ShubResult& r) {
    // Both are tested on every call, so a command without a callback ends silently, though its
    // mirrors may already have gone to the sink.
    if (cmd->requester == nullptr || cmd->callback == nullptr) return;
    // The command stores its callback under a general type. Commands answered by these handlers
    // must have been given a SHUB_RESULT_CALLBACK, or this call passes its arguments to a function
    // of another shape.
    reinterpret_cast<SHUB_RESULT_CALLBACK>(cmd->callback)(cmd->requester, result, r.not_found, r.word, r.file_size,
                                                          r.cid, r.gcid, r.gcid_part, r.bcids, r.bcid_length,
                                                          r.block_size, r.flag, r.suffix, r.control);
}

// Result 0 gives 1 and result 1 gives 0. Higher results also give 0; without the test, 2 would
// wrap to 255 in the u8.
u8 not_found_flag(u8 result) { return result < 2 ? static_cast<u8>(1 - result) : 0; }

// Result 0: the hub knows nothing and says it in one word, two when the first is 1 (always two
// for relations); nothing may follow.
bool read_nothing_known(HubFieldReader& body, bool two_words) {
    const u32 first = body.get_u32();
    // A first word of 5 must be the whole body, while a first word of 1 must be followed by
    // exactly one more word. For relations the second word is read whatever the first one is.
    if (two_words || first == 1) body.get_u32();
    return body.at_end();
}

bool read_suffix(HubFieldReader& body, u32 max, char* out) {
    u32 length = 0;
    // The caller's buffer must hold max + 1 bytes: the text may fill max of them and the
    // terminator takes the last.
    const u8* text = body.get_text(max, &length);
    if (!body.ok()) return false;
    if (length > 0) yb_memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

const u8* read_bcids(HubFieldReader& body, u32* length) {
    // The limit is the largest u32, so only the bytes present in the answer bound this text. An
    // empty list is returned as null, so that a receiver can test the pointer alone.
    const u8* bcids = body.get_text(0xFFFFFFFFu, length);
    return *length > 0 ? bcids : nullptr;
}

bool read_server_record(HubFieldReader& body, RecordLayout layout, ServerRecord* out) {
    // The record gets a reader of its own, and the body moves past the whole record. Bytes at its
    // end that are not read here are ignored and do not shift the next record.
    HubFieldReader record = body.get_record();
    out->url = record.get_text(SHUB_URL_MAX, &out->url_length);
    // Two of the layouts have a word between the URL and the referrer; the 2002 record goes
    // straight on to the referrer.
    if (layout != RecordLayout::k2002) record.skip(4);
    out->referrer = record.get_text(SHUB_URL_MAX, &out->referrer_length);
    switch (layout) {
    // The skips are 26, 22 and 5 bytes, and each must end exactly at the resource byte. A wrong
    // sum would still read without an error but deliver another field as the resource.
    case RecordLayout::k2024: record.skip(4 + 4 + 1 + 4 + 1 + 1 + 1 + 4 + 1 + 4 + 1); break;
    case RecordLayout::k2002: record.skip(4 + 1 + 4 + 1 + 1 + 1 + 4 + 1 + 4 + 1); break;
    case RecordLayout::kRelation: record.skip(4 + 1); break;
    }
    out->resource = record.get_u8();
    // Both readers count: the body fails when the record itself does not fit, the record when its
    // fields run past its end.
    return body.ok() && record.ok();
}

bool read_server_records(HubFieldReader& body, RecordLayout layout, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        ServerRecord record;
        if (!read_server_record(body, layout, &record)) return false;
    }
    return true;
}

// A u32 count, at most 9999, and that many records; *records is where they start.
bool read_server_list(HubFieldReader& body, RecordLayout layout, HubFieldReader* records, u32* count) {
    *count = body.get_u32();
    *records = body;
    // The count is tested first, so an excessive one is refused before a single record is read.
    return *count <= SHUB_MAX_SERVER_RECORDS && read_server_records(body, layout, *count);
}

// A checked answer hands its mirrors to the sink and then calls back; a malformed one only fails.
void finish_with_servers(HUB_COMMAND* cmd, bool ok, HubFieldReader records, RecordLayout layout, u32 count,
                         const ShubResult& out) {
    // The mirrors go out before the callback, so the requester already has them when it learns the
    // result. For an answer that knows nothing the count is 0 and only the callback happens.
    if (!ok) return call_shub(cmd, -1, ShubResult());
    add_servers(cmd, records, layout, count, 0, 0);
    call_shub(cmd, 0, out);
}

// The records were checked before: every one reads.
void add_servers(HUB_COMMAND* cmd, HubFieldReader records, RecordLayout layout, u32 count, i32 relation_flag,
                 i32 relation_index) {
    // Records of a command marked in its first extra word are not for the sinks.
    if (cmd->extra1 != 0) return;
    for (u32 i = 0; i < count; ++i) {
        ServerRecord record;
        read_server_record(records, layout, &record);
        add_server(cmd, record, relation_flag, relation_index);
    }
}

void add_server(HUB_COMMAND* cmd, const ServerRecord& record, i32 relation_flag, i32 relation_index) {
    // The sink and the requester are looked up again for each mirror, so if either is gone after
    // an earlier sink call, the remaining mirrors are dropped.
    RES_QUERY_ADD_SERVER_RESOURCE sink = res_query_get_result_handlers()->add_server_resource;
    if (sink == nullptr || cmd->requester == nullptr) return;
    // A URL with a zero byte in it is no URL.
    if (record.url_length > 0 && memchr(record.url, 0, record.url_length) != nullptr) return;
    // Both buffers fit because read_server_record accepts no text longer than SHUB_URL_MAX.
    // Raising the limit there without these sizes would overrun them.
    char url[SHUB_URL_MAX + 1];
    char referrer[SHUB_URL_MAX + 1];
    if (record.url_length > 0) yb_memcpy(url, record.url, record.url_length);
    url[record.url_length] = '\0';
    if (record.referrer_length > 0) yb_memcpy(referrer, record.referrer, record.referrer_length);
    referrer[record.referrer_length] = '\0';
    // A referrer counts up to its first zero byte.
    sink(cmd->requester, url, static_cast<i32>(record.url_length), referrer, static_cast<i32>(yb_strlen(referrer)),
         0, record.resource, relation_flag, relation_index);
}

// The record reader is taken by value, so the copies kept in the result are unaffected by the
// reading that goes on here.
bool read_relation_file(HubFieldReader record, RelationFile* out) {
    out->cid = record.get_id(true);
    out->gcid = record.get_id(true);
    record.get_text(1015, nullptr);
    record.get_text(15, nullptr);
    out->file_size = record.get_u64();
    record.skip(4 + 8);
    out->block_count = record.get_u32();
    // A file without blocks makes the whole answer malformed, while one without servers is
    // accepted and later ignored. The upper bound also limits the array that add_relation_file
    // allocates from this count.
    if (out->block_count < 1 || out->block_count > SHUB_MAX_BLOCK_RECORDS) return false;
    out->blocks = record;
    for (u32 i = 0; i < out->block_count && record.ok(); ++i) {
        HubFieldReader block = record.get_record();
        // These 24 bytes are the three u64 values that add_relation_file reads later without
        // checking, so the two places must change together.
        block.skip(3 * 8);
        if (!block.ok()) return false;
    }
    out->server_count = record.get_u32();
    if (out->server_count > SHUB_MAX_RELATION_SERVERS) return false;
    out->servers = record;
    // If the block loop stopped early because the record ran out, the ok() at the end turns that
    // into a failure.
    return read_server_records(record, RecordLayout::kRelation, out->server_count) && record.ok();
}

// The file's kept blocks go to the relation sink with the file; its mirrors then carry the index
// the sink gave. Without a kept block or a mirror there is nothing to relate.
void add_relation_file(HUB_COMMAND* cmd, RelationFile* file) {
    void* block = nullptr;
    // When memory runs out only this file is left out. The other files and the successful callback
    // still follow.
    if (yb_malloc(file->block_count * sizeof(RES_QUERY_RELATION_BLOCK), &block) != SUCCESS) return;
    // The set holds pointers into this array, not copies, so the array may be freed only after the
    // set has been cleared.
    auto* arrived = static_cast<RES_QUERY_RELATION_BLOCK*>(block);
    SET kept;
    set_init(&kept, compare_blocks);
    for (u32 i = 0; i < file->block_count; ++i) {
        HubFieldReader record = file->blocks.get_record();
        RES_QUERY_RELATION_BLOCK* b = &arrived[i];
        b->flag = 0;
        b->position = record.get_u64();
        b->relation_position = record.get_u64();
        b->length = record.get_u64();
        // Short blocks never enter the set. Of two that overlap the one that arrived first stays,
        // and the refused one is simply passed over, which is why the result is ignored.
        if (b->length >= SHUB_RELATION_MIN_BLOCK) sort_insert_block(&kept, b);
    }
    i32 index = -1;
    RES_QUERY_RELATION_BLOCK* sorted = nullptr;
    RES_QUERY_ADD_RELATION_FILEINFO sink = res_query_get_result_handlers()->add_relation_fileinfo;
    // The cheap conditions come first, so the second array is allocated only when there is
    // something to relate and a sink to receive it.
    if (set_size(&kept) > 0 && file->server_count > 0 && sink != nullptr && cmd->requester != nullptr &&
        yb_malloc(set_size(&kept) * sizeof(RES_QUERY_RELATION_BLOCK), &block) == SUCCESS) {
        sorted = static_cast<RES_QUERY_RELATION_BLOCK*>(block);
        u32 n = 0;
        // The walk starts at the leftmost node and ends at the set's own end node, so the blocks
        // are copied out in ascending order of position into one array that no longer depends on
        // the set.
        for (SET_NODE* node = kept.end.left; node != &kept.end; node = successor(&kept, node))
            sorted[n++] = *static_cast<RES_QUERY_RELATION_BLOCK*>(node->element);
        // The sink gets the address of the pointer: to keep the array it sets the pointer to null,
        // and the free below then has nothing to release.
        index = sink(cmd->requester, file->cid, file->gcid, file->file_size, static_cast<i32>(n), &sorted);
    }
    yb_free(sorted);  // unless the sink took it
    set_clear(&kept);
    yb_free(arrived);
    // An index of -1 means that no relation was made, either because a condition failed or because
    // the sink declined. The mirrors are then dropped, since they would have no file to refer to.
    if (index != -1) add_servers(cmd, file->servers, RecordLayout::kRelation, file->server_count, 1, index);
}

// Keeps the blocks ordered by first position; a block overlapping one kept before is refused.
int sort_insert_block(SET* blocks, RES_QUERY_RELATION_BLOCK* block) {
    return set_insert_node(blocks, block) == SUCCESS ? SUCCESS : -1;
}

u64 block_end(const RES_QUERY_RELATION_BLOCK* b) {
    // The end stops at the largest u64. A block starting 10 below 2^64 with length 100 would
    // otherwise wrap to an end of 90 and seem to lie before its own start.
    return b->length > ~static_cast<u64>(0) - b->position ? ~static_cast<u64>(0) : b->position + b->length;
}

// Overlapping blocks compare equal, so the set refuses the later of the two; among blocks that do
// not overlap this is the order of first positions.
int compare_blocks(void* a, void* b) {
    const auto* x = static_cast<const RES_QUERY_RELATION_BLOCK*>(a);
    const auto* y = static_cast<const RES_QUERY_RELATION_BLOCK*>(b);
    // The end is exclusive, so touching blocks do not overlap: 0 to 100 sorts before 100 to 150,
    // while 0 to 100 and 50 to 150 compare equal.
    if (block_end(x) <= y->position) return -1;
    if (block_end(y) <= x->position) return 1;
    return 0;
}

}  // namespace
