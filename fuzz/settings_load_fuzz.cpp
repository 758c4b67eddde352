// Hand-edited settings files through the loader: any bytes, any line lengths. Every item must come
// out as a name without '=' or line feed and two terminated fields of at most 255 characters.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/os_init.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

char g_dir[] = "/tmp/settings_load_fuzz-XXXXXX";

void remove_scratch() {
    const std::string dir = g_dir;
    unlink((dir + "/input.cfg").c_str());
    unlink((dir + "/download.cfg").c_str());
    rmdir(g_dir);
}

std::string scratch_file() {
    if (mkdtemp(g_dir) == nullptr) abort();
    atexit(remove_scratch);
    if (kx_os_init("./log.conf") != 0 || setting_cfg_dir(g_dir) != 0 || settings_initialize() != 0) abort();
    return std::string(g_dir) + "/input.cfg";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_file();
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) abort();
    fwrite(data, 1, size, out);
    fclose(out);

    LIST store;
    if (settings_config_load(path.c_str(), &store) != 0) __builtin_trap();
    void* element = nullptr;
    while (list_pop(&store, &element) == 0 && element != nullptr) {
        auto* item = static_cast<SETTINGS_ITEM*>(element);
        if (memchr(item->name, '\0', sizeof(item->name)) == nullptr) __builtin_trap();
        if (memchr(item->value, '\0', sizeof(item->value)) == nullptr) __builtin_trap();
        if (strpbrk(item->name, "=\n") != nullptr || strchr(item->value, '\n') != nullptr) __builtin_trap();
        mpool_free_slip(nullptr, item);
    }
    return 0;
}
