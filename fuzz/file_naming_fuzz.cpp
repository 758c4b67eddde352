// libFuzzer target: the file name a link gives (URL, magnet, ed2k, quillon) on arbitrary text, into
// buffers of two sizes. Whatever the link holds, a name that comes out is one entry of its folder.

#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/data/file_naming.h"
#include "platform/file.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

void check_name(const std::string& link, u32 out_size) {
    std::string out(out_size, 'x');
    const char* name = kx_get_file_name_from_url(link.c_str(), static_cast<u32>(link.size()), &out[0], out_size);
    if (name == nullptr) return;
    require(name == out.data());
    require(strlen(name) < out_size);
    require(yb_is_file_name_valid(name) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    // The link kinds are told apart by their head; give each a fair share of the inputs.
    static const char* const heads[] = {"", "http://example.com/", "magnet:?xt=urn:btih:", "ed2k://|file|",
                                        "ed2k://%7Cfile%7C", "quillon://"};
    std::string link = std::string(heads[size % 6]) + text;
    check_name(link, FILE_NAMING_MIN_OUT_SIZE);
    check_name(link, 2 * FILE_NAMING_MIN_OUT_SIZE);
    u8 hash[20];
    char magnet_name[FILE_NAMING_MAGNET_NAME_SIZE];
    u64 length = 0;
    if (kx_parse_magnet_url(link.c_str(), hash, magnet_name, &length) == 0) require(strlen(magnet_name) < sizeof magnet_name);
    return 0;
}
