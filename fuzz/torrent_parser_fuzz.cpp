// libFuzzer target: outside bytes as a .torrent through the incremental reader, fed in three parts
// split where the input's first bytes say, then finished. The result must not depend on the split,
// and a torrent that reads must be sound: contiguous files summing to the total, one hash per
// piece, and every name and folder a single valid file-name component.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/bt/torrent_parser.h"
#include "platform/file.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool start() { return kx_os_init("./log.conf") == 0 && init_tp_module() == 0; }

// Reads the bytes in parts ending at the cuts; the finish's result, the torrent in *out.
int read_parts(const u8* data, u32 size, u32 first_cut, u32 second_cut, TORRENT** out) {
    require(tp_create(out, TORRENT_SWITCH_MODE_DEFAULT) == 0);
    TORRENT* torrent = *out;
    const u32 cuts[3] = {first_cut, second_cut, size};
    u32 at = 0;
    for (u32 cut : cuts) {
        const u32 taken = hptp_parse_torrent_part(torrent, data + at, cut - at);
        // As the file reader does: a bad byte ends the parse, wherever the part ends.
        if (torrent->failed || (taken < cut - at && torrent->current != nullptr)) return -1;
        if (torrent->current == nullptr) break;
        at = cut;
    }
    return hptp_finish(torrent);
}

void require_components(const char* text, u32 len) {
    std::string all(text, len);
    size_t start = 0;
    for (;;) {
        size_t end = all.find('/', start);
        require(yb_is_file_name_valid(all.substr(start, end == std::string::npos ? std::string::npos : end - start).c_str()) == 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

void require_sound(TORRENT* torrent) {
    const u32 count = tp_get_seed_file_num(torrent);
    require(count > 0);
    u64 offset = 0;
    for (u32 i = 0; i < count; ++i) {
        TORRENT_FILE_INFO* file = nullptr;
        require(tp_get_file_info(torrent, i, &file) == 0);
        require(file->offset == offset);
        offset += file->size;
        require(strlen(file->name) == file->name_len && strlen(file->dir) == file->dir_len);
        require_components(file->name, file->name_len);
        if (file->dir_len != 0) require_components(file->dir, file->dir_len);
        char detail[64];
        u32 len = sizeof detail;
        u64 size = 0;
        const int ret = tp_get_file_info_detail(torrent, i, detail, &len, &size);
        require(ret == 0 ? strlen(detail) == len && size == file->size : len == file->dir_len + file->name_len + 2);
    }
    require(offset == tp_get_file_total_size(torrent));
    const u8* hashes = nullptr;
    u32 hashes_len = 0;
    tp_get_piece_hash(torrent, &hashes, &hashes_len);
    require(hashes_len == 20ull * tp_get_piece_num(torrent));
    char* title = nullptr;
    tp_get_seed_title_name(torrent, &title);
    require_components(title, torrent->title_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    if (size < 2 || size > 1 << 20) return 0;
    const u32 body_size = static_cast<u32>(size - 2);
    const u8* body = data + 2;
    const u32 first_cut = body_size == 0 ? 0 : data[0] * 257u % (body_size + 1);
    const u32 second_cut = first_cut + (body_size - first_cut == 0 ? 0 : data[1] * 263u % (body_size - first_cut + 1));

    TORRENT* whole = nullptr;
    const int whole_ret = read_parts(body, body_size, body_size, body_size, &whole);
    TORRENT* split = nullptr;
    const int split_ret = read_parts(body, body_size, first_cut, second_cut, &split);
    require(whole_ret == split_ret);
    if (whole_ret == 0) {
        require(memcmp(whole->info_hash, split->info_hash, 20) == 0);
        require(tp_get_seed_file_num(whole) == tp_get_seed_file_num(split));
        require_sound(whole);
    }
    tp_destroy(whole);
    tp_destroy(split);
    return 0;
}
