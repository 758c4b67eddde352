// libFuzzer target: resume records as a removable disk may hold them, any bytes, through the loader.
// A record that loads must be one the file record can trust (a valid name or none, ordered ranges inside
// the file, a bitmap no longer than its blocks need), and saving and loading it again must give the
// same record.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/data/resume_record.h"
#include "platform/file.h"
#include "platform/os_init.h"
#include "platform/range.h"
#include "platform/settings.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

char g_dir[] = "/tmp/resume_record_fuzz-XXXXXX";

std::string in_dir(const char* name) { return std::string(g_dir) + "/" + name; }

void remove_scratch() {
    for (const char* name : {"input.qd.cfg", "again.qd.cfg", "again.qd.cfg.tmp", "download.cfg"})
        unlink(in_dir(name).c_str());
    rmdir(g_dir);
}

bool start() {
    if (mkdtemp(g_dir) == nullptr) abort();
    atexit(remove_scratch);
    if (kx_os_init("./log.conf") != 0 || setting_cfg_dir(g_dir) != 0 || settings_initialize() != 0 ||
        init_range_module() != 0)
        abort();
    return true;
}

bool terminated(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

// The block index array of the block layout is not this target's business: nothing follows.
int no_tail(void*, int) { return 0; }

void check_loaded(const RESUME_RECORD& rec) {
    require(rec.version >= RESUME_MIN_VERSION);
    require(terminated(rec.file_name, sizeof rec.file_name) && strlen(rec.file_name) <= RESUME_MAX_NAME_LEN);
    // An empty name is "none stored": the file record keeps the name it has.
    require(rec.file_name[0] == '\0' || yb_is_file_name_valid(rec.file_name) == 1);
    require(terminated(rec.origin_url, sizeof rec.origin_url));
    require(terminated(rec.origin_ref_url, sizeof rec.origin_ref_url));
    require(rec.write_mode == RESUME_WRITE_MODE_RANGE || rec.write_mode == RESUME_WRITE_MODE_BLOCK);
    require(rec.bitmap_len == 0 || rec.bitmap != nullptr);
    if (rec.file_size != 0 && rec.block_size != 0) {
        const u64 blocks = (rec.file_size + rec.block_size - 1) / rec.block_size;
        require(rec.bitmap_len <= (blocks + 7) / 8);
    }
    // Ranges ascending, apart and, with a known size, inside the file.
    const u64 units = (rec.file_size + 16383) / 16384;
    u64 end_of_previous = 0;
    bool first = true;
    u32 count = 0;
    for (const RANGE_NODE* n = rec.writed_range_list.head; n != nullptr; n = n->next) {
        require(n->range.num > 0);
        const u64 start = n->range.index;
        const u64 end = start + n->range.num;
        require(first || start > end_of_previous);
        if (rec.file_size != 0) require(end <= units);
        end_of_previous = end;
        first = false;
        count++;
    }
    require(count == rec.writed_range_list.node_count);
    for (u32 block = 0; block < 64; block++) resume_record_block_restored(&rec, 262144, block);
    resume_record_has_check_state(&rec, rec.block_size);
}

bool same_ranges(const RANGE_LIST& a, const RANGE_LIST& b) {
    const RANGE_NODE* x = a.head;
    const RANGE_NODE* y = b.head;
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next)
        if (x->range.index != y->range.index || x->range.num != y->range.num) return false;
    return x == nullptr && y == nullptr;
}

void check_round_trip(const RESUME_RECORD& rec) {
    const std::string path = in_dir("again.qd.cfg");
    require(resume_record_save(path.c_str(), &rec, no_tail, nullptr) == 0);
    RESUME_RECORD again;
    resume_record_init(&again);
    require(resume_record_load(path.c_str(), &again) == 0);
    require(again.version == RESUME_RECORD_VERSION);
    require(again.file_size == rec.file_size && again.qd_flag == rec.qd_flag);
    require(strcmp(again.file_name, rec.file_name) == 0);
    require(strcmp(again.origin_url, rec.origin_url) == 0 && strcmp(again.origin_ref_url, rec.origin_ref_url) == 0);
    require(again.block_size == rec.block_size && again.cid_valid == rec.cid_valid);
    require(rec.cid_valid != 1 || memcmp(again.cid, rec.cid, RESUME_ID_LEN) == 0);
    require(same_ranges(again.writed_range_list, rec.writed_range_list));
    require(again.bitmap_len == rec.bitmap_len && again.write_mode == rec.write_mode);
    require(rec.bitmap_len == 0 || memcmp(again.bitmap, rec.bitmap, rec.bitmap_len) == 0);
    resume_record_clear(&again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    (void)started;
    const std::string path = in_dir("input.qd.cfg");
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) abort();
    fwrite(data, 1, size, out);
    fclose(out);

    RESUME_RECORD rec;
    resume_record_init(&rec);
    const int ret = resume_record_load(path.c_str(), &rec);
    const u64 downloaded = resume_record_get_downsize(path.c_str());
    if (ret == 0) {
        check_loaded(rec);
        if (rec.file_size != 0) require(downloaded <= rec.file_size);
        check_round_trip(rec);
    } else {
        // Refused records come back empty. (The downloaded bytes read the ranges only, so a record
        // refused for what follows them may still count some.)
        require(rec.writed_range_list.node_count == 0 && rec.bitmap == nullptr);
    }
    resume_record_clear(&rec);
    return 0;
}
