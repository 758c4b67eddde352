// The body of the index parser fuzz targets (one per container type): the input's first four bytes
// are the file size the caller knows (little-endian), the rest is the file's head, copied into a
// block of exactly its length so that AddressSanitizer sees any read past it. Whatever the head
// claims, the answer is one the parser promises and a failed parse leaves the outputs alone.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/vod/index_parser.h"
#include "engine/vod/vod_errors.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/range.h"
#include "platform/settings.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

char g_dir[] = "/tmp/index_parser_fuzz-XXXXXX";

void remove_scratch() {
    unlink((std::string(g_dir) + "/download.cfg").c_str());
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

int fuzz_index_parser(const uint8_t* data, size_t size, u32 type) {
    static const bool started = start();
    (void)started;
    if (size < 4) return 0;
    const u64 file_size =
        static_cast<u64>(data[0]) | (data[1] << 8) | (data[2] << 16) | (static_cast<u64>(data[3]) << 24);
    std::vector<u8> head(data + 4, data + size);
    head.shrink_to_fit();
    RANGE_LIST ranges;
    range_list_init(&ranges);
    const u32 untouched = 0xDEADBEEF;
    u32 bitrate = untouched, media_start = untouched;
    const u8* bytes = head.empty() ? nullptr : head.data();
    const int ret = ip_get_index_range_list_by_file_head(bytes, static_cast<u32>(head.size()), file_size, type, &ranges,
                                                         &bitrate, &media_start);
    require(ret == SUCCESS || ret == VOD_ERR_NEED_LONGER_HEAD || ret == IP_ERR_NOT_ASF || ret == IP_ERR_FORMAT);
    if (ret != SUCCESS && type != IP_CONTAINER_FLV) require(ranges.node_count == 0 && bitrate == untouched);
    if (type == IP_CONTAINER_FLV && ret == SUCCESS) require(media_start == 0 || media_start < head.size());
    // Spans are cut at the file size the row names: the caller's for RealMedia and FLV.
    const u64 units = compute_unit_num(file_size);
    for (const RANGE_NODE* n = ranges.head; n != nullptr; n = n->next) {
        require(n->range.num > 0);
        if (type != IP_CONTAINER_ASF) require(static_cast<u64>(n->range.index) + n->range.num <= units);
    }
    range_list_clear(&ranges);
    return 0;
}

}  // namespace
