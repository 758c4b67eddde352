// libFuzzer target: outside bytes as an ed2k link through the parser. A link that parses must be
// sound: a size of 1 to 2^38, a name that is one valid file-name component of at most 1016 bytes,
// part hashes in whole 16-byte steps, a terminated mirror URL; and the link built from its fields
// must parse too. Nothing may be read or kept past the text.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/emule/ed2k_link.h"
#include "platform/file.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool start() { return kx_os_init("./log.conf") == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // a link is a terminated text
    ED2K_LINK link;
    const int ret = emule_extract_ed2k_link(text.data(), &link);
    if (ret != 0) {
        require(ret == -1 || ret == ED2K_ERR_BAD_NAME || ret == 1025);
        require(link.part_hashes == nullptr && list_size(&link.sources) == 0);
        return 0;
    }
    require(link.file_size >= 1 && link.file_size <= ED2K_MAX_FILE_SIZE);
    require(strnlen(link.name, sizeof link.name) <= ED2K_NAME_MAX);
    require(yb_is_file_name_valid(link.name) == 1);
    require(link.part_hash_len % ED2K_PART_HASH_SIZE == 0);
    require((link.part_hashes == nullptr) == (link.part_hash_len == 0));
    require(strnlen(link.http_url, sizeof link.http_url) <= ED2K_HTTP_URL_MAX);

    std::string built(ED2K_NAME_MAX + 128, '\0');
    u32 length = static_cast<u32>(built.size());
    require(emule_create_ed2k_link(built.data(), &length, link.name, link.file_size, link.file_hash) == 0);
    ED2K_LINK again;
    const int second = emule_extract_ed2k_link(built.data(), &again);
    // The name goes in as it is, so its escapes may decode once more; the fixed fields never fail.
    require(second == 0 || second == ED2K_ERR_BAD_NAME);
    if (second == 0) {
        require(again.file_size == link.file_size);
        require(memcmp(again.file_hash, link.file_hash, ED2K_FILE_HASH_SIZE) == 0);
        emule_release_ed2k_link(&again);
    }
    emule_release_ed2k_link(&link);
    return 0;
}
