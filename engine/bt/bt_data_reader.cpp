// BT data reader: unit reads of a torrent byte range with three retries. Engine thread.

#include "engine/bt/bt_data_reader.h"

#include <algorithm>

#include "engine/bt/bt_errors.h"
#include "engine/data/data_buffer.h"
#include "platform/errors.h"
#include "platform/memory.h"

// One read in flight: the file object calls back with it. It outlives a reader that is gone by
// then and frees the request the read filled.
struct BDR_TICKET {
    BT_DATA_READER* reader;     // null once the reader is gone
    RANGE_DATA_BUFFER* request;  // the reader's while it lives
};

namespace {

constexpr u32 kUnit = DATA_UNIT_SIZE;
constexpr u32 kTicketHint = 32;

SLAB* g_tickets = nullptr;

int on_read_done(TMP_FILE* file, void* user, RANGE_DATA_BUFFER* buffer, int result, u32 length);
void drive(BT_DATA_READER* reader);
bool start_unit(BT_DATA_READER* reader);
bool take_completion(BT_DATA_READER* reader, int* code);
void free_request(RANGE_DATA_BUFFER* request);
void finish(BT_DATA_READER* reader, int code);

}  // namespace

int init_bt_data_reader_slabs(void) {
    if (g_tickets != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(sizeof(BDR_TICKET), kTicketHint, 0, &g_tickets));
}

int uninit_bt_data_reader_slabs(void) {
    if (g_tickets != nullptr) mpool_destory_slab(g_tickets);
    g_tickets = nullptr;
    return SUCCESS;
}

void bdr_init(BT_DATA_READER* reader, const BT_RANGE_SWITCH* sw, BDR_READ_FUNCTION read, void* read_context,
              BDR_ADD_DATA_FUNCTION add_data, BDR_RESULT_FUNCTION result, void* user) {
    *reader = BT_DATA_READER{};
    reader->read = read;
    reader->read_context = read_context;
    reader->add_data = add_data;
    reader->result = result;
    reader->user = user;
    reader->range_switch = sw;
    list_init(&reader->records);
}

int bdr_read_bt_range(BT_DATA_READER* reader, const BT_RANGE* range) {
    if (reader == nullptr || range == nullptr || reader->ticket != nullptr || reader->driving)
        return ERR_INVALID_ARGUMENT;
    if (reader->request == nullptr) {
        RANGE_DATA_BUFFER* request = nullptr;
        if (alloc_range_data_buffer_node(&request) != SUCCESS) return BDR_ERR_NO_BUFFER;
        u32 length = kUnit;
        u8* buffer = nullptr;
        if (dm_get_buffer_from_data_buffer(&length, &buffer) != SUCCESS) {
            free_range_data_buffer_node(request);
            return BDR_ERR_NO_BUFFER;
        }
        *request = RANGE_DATA_BUFFER{{0, 0}, 0, length, buffer};
        reader->request = request;
    }
    brs_release_read_range_info_list(&reader->records);
    reader->current = nullptr;
    int ret = brs_bt_range_to_read_range_info_list(reader->range_switch, range, &reader->records);
    if (ret != SUCCESS) return ret;
    reader->retries = 0;
    reader->delivered = 0;
    reader->driving = 1;
    const bool started = start_unit(reader);
    reader->driving = 0;
    if (!started) {
        // Nothing to read (an empty list) or no start: the caller hears it as a result.
        int code = list_size(&reader->records) == 0 ? static_cast<int>(SUCCESS) : static_cast<int>(BDR_ERR_READ_FAILED);
        finish(reader, code);
        return SUCCESS;
    }
    drive(reader);
    return SUCCESS;
}

int bdr_is_reading(const BT_DATA_READER* reader) { return reader != nullptr && reader->ticket != nullptr ? 1 : 0; }

int bdr_uninit(BT_DATA_READER* reader) {
    if (reader == nullptr) return SUCCESS;
    if (reader->ticket != nullptr) {
        reader->ticket->reader = nullptr;  // the request goes with the read
        reader->ticket = nullptr;
        reader->request = nullptr;
    }
    free_request(reader->request);
    reader->request = nullptr;
    brs_release_read_range_info_list(&reader->records);
    reader->current = nullptr;
    reader->completion_pending = 0;
    return SUCCESS;
}

namespace {

int on_read_done(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32 length) {
    auto* ticket = static_cast<BDR_TICKET*>(user);
    BT_DATA_READER* reader = ticket->reader;
    if (reader == nullptr) {
        free_request(ticket->request);
        mpool_free_slip(g_tickets, ticket);
        return SUCCESS;
    }
    reader->ticket = nullptr;
    mpool_free_slip(g_tickets, ticket);
    reader->completion_pending = 1;
    reader->completion_result = result;
    reader->completion_length = length;
    drive(reader);
    return SUCCESS;
}

// Takes every completion that came back, starting the next read each time, until a read is out or
// the reader has ended.
void drive(BT_DATA_READER* reader) {
    if (reader->driving) return;
    reader->driving = 1;
    while (reader->completion_pending) {
        reader->completion_pending = 0;
        int code = SUCCESS;
        if (take_completion(reader, &code)) {
            reader->driving = 0;
            finish(reader, code);
            return;
        }
    }
    reader->driving = 0;
}

// Reads the current record's unit; false when the read could not start.
bool start_unit(BT_DATA_READER* reader) {
    if (list_size(&reader->records) == 0) return false;
    READ_RANGE_INFO* record = static_cast<READ_RANGE_INFO*>(reader->records.next->element);
    reader->current = record;
    RANGE_DATA_BUFFER* request = reader->request;
    request->range = RANGE{record->first_unit, 1};
    request->data_length = static_cast<u32>(std::min<u64>(record->unit_bytes, kUnit));
    BDR_TICKET* ticket = nullptr;
    if (mpool_take_record(g_tickets, &ticket) != SUCCESS) return false;
    *ticket = BDR_TICKET{reader, request};
    reader->ticket = ticket;
    const int ret = reader->read(reader->read_context, record->file_index, request, on_read_done, ticket);
    if (ret == SUCCESS || reader->ticket != ticket) return true;  // started, or already back
    reader->ticket = nullptr;
    mpool_free_slip(g_tickets, ticket);
    return false;
}

// One completion: its bytes delivered and the next unit started, or a retry. true when the reader
// has ended, with *code.
bool take_completion(BT_DATA_READER* reader, int* code) {
    const int result = reader->completion_result;
    const u32 length = reader->completion_length;
    READ_RANGE_INFO* record = reader->current;
    if (result == SUCCESS && length > 0 && record != nullptr) {
        reader->retries = 0;
        const u64 skip = record->offset - static_cast<u64>(record->first_unit) * kUnit;
        if (length < skip) {
            *code = BDR_ERR_INCONSISTENT;
            return true;
        }
        const u32 give = static_cast<u32>(std::min<u64>(length - skip, record->length));
        reader->add_data(reader->user, reader->request->buffer + skip, give);
        reader->delivered += give;
        record->offset += give;
        record->length -= give;
        record->unit_bytes -= std::min<u64>(record->unit_bytes, kUnit);
        record->first_unit += 1;
        if (record->unit_count > 0) record->unit_count -= 1;
        if (record->length == 0) {
            list_erase(&reader->records, reader->records.next);
            brs_release_read_range_info(record);
        }
        reader->current = nullptr;
        if (list_size(&reader->records) == 0) {
            *code = SUCCESS;
            return true;
        }
    } else {
        reader->retries += 1;
        if (reader->retries > BDR_MAX_RETRIES || result == FM_ERR_READ_CANCELLED) {
            *code = BDR_ERR_READ_FAILED;
            return true;
        }
    }
    if (start_unit(reader)) return false;
    *code = BDR_ERR_READ_FAILED;
    return true;
}

void free_request(RANGE_DATA_BUFFER* request) {
    if (request == nullptr) return;
    if (request->buffer != nullptr) dm_free_buffer_to_data_buffer(request->buffer_length, &request->buffer);
    free_range_data_buffer_node(request);
}

void finish(BT_DATA_READER* reader, int code) {
    brs_release_read_range_info_list(&reader->records);
    reader->current = nullptr;
    reader->result(reader->user, code, reader->delivered);  // last: it may free the reader
}

}  // namespace
