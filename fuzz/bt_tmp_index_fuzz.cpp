// libFuzzer target: the BitTorrent temp file's index ("<40 HEX>.tmp.cfg") as a disk may hold it, any
// bytes, through the loader beside a temp file of 4 GiB (sparse). An index that loads must be one
// the temp file can trust (one node per valid unit, each in its own slot below next_slot), and
// saving and loading it again must give the same lists; a refused one leaves everything empty.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/bt/bt_tmp_file.h"
#include "platform/os_init.h"
#include "platform/range.h"
#include "platform/settings.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

char g_dir[] = "/tmp/bt_tmp_index_fuzz-XXXXXX";
const char kName[] = "0000000000000000000000000000000000000000.tmp";

std::string in_dir(const std::string& name) { return std::string(g_dir) + "/" + name; }

void remove_scratch() {
    for (const std::string& name : {std::string(kName), std::string(kName) + ".cfg", std::string(kName) + ".cfg.tmp",
                                    std::string("download.cfg")})
        unlink(in_dir(name).c_str());
    rmdir(g_dir);
}

bool start() {
    if (mkdtemp(g_dir) == nullptr) abort();
    atexit(remove_scratch);
    if (kx_os_init("./log.conf") != 0 || setting_cfg_dir(g_dir) != 0 || settings_initialize() != 0 ||
        init_range_module() != 0)
        abort();
    // Room for 262,144 slots, so that indexes of that many units load.
    FILE* temp = fopen(in_dir(kName).c_str(), "wb");
    if (temp == nullptr || fclose(temp) != 0 || truncate(in_dir(kName).c_str(), 1ll << 32) != 0) abort();
    return true;
}

std::vector<RANGE> ranges_of(const RANGE_LIST& list) {
    std::vector<RANGE> out;
    for (const RANGE_NODE* n = list.head; n != nullptr; n = n->next) out.push_back(n->range);
    return out;
}

bool same(const std::vector<RANGE>& a, const std::vector<RANGE>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].index != b[i].index || a[i].num != b[i].num) return false;
    return true;
}

std::vector<RANGE_CHANGE_NODE> nodes_of(BT_TMP_FILE* tmp) {
    std::vector<RANGE_CHANGE_NODE> out;
    for (SET_NODE* n = tmp->slots.end.left; n != &tmp->slots.end; n = successor(&tmp->slots, n))
        out.push_back(*static_cast<const RANGE_CHANGE_NODE*>(n->element));
    return out;
}

void check_loaded(BT_TMP_FILE* tmp) {
    const std::vector<RANGE_CHANGE_NODE> nodes = nodes_of(tmp);
    require(nodes.size() == tmp->next_slot);
    require(range_list_get_total_num(&tmp->valid_ranges) == nodes.size());
    std::vector<bool> used(nodes.size(), false);
    for (const RANGE_CHANGE_NODE& node : nodes) {
        const RANGE unit = {node.index, 1};
        require(node.count == 1 && node.slot < tmp->next_slot && !used[node.slot]);
        require(range_list_is_include(&tmp->valid_ranges, &unit));
        used[node.slot] = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    (void)started;
    const std::string index = in_dir(std::string(kName) + ".cfg");
    FILE* out = fopen(index.c_str(), "wb");
    if (out == nullptr) abort();
    fwrite(data, 1, size, out);
    fclose(out);

    const std::string dir = std::string(g_dir) + "/";
    static BT_TMP_FILE tmp;
    require(bt_init_tmp_file(&tmp, dir.c_str(), dir.c_str(), kName) == 0);
    if (tmp.index_loaded) {
        check_loaded(&tmp);
        const std::vector<RANGE> tmp_ranges = ranges_of(tmp.tmp_ranges);
        const std::vector<RANGE> valid = ranges_of(tmp.valid_ranges);
        const std::vector<RANGE_CHANGE_NODE> nodes = nodes_of(&tmp);
        const u32 next_slot = tmp.next_slot;
        require(bt_tmp_file_save_to_cfg_file(&tmp) == 0);
        require(bt_tmp_file_load_from_cfg_file(&tmp) == 0);
        require(same(ranges_of(tmp.tmp_ranges), tmp_ranges) && same(ranges_of(tmp.valid_ranges), valid));
        require(tmp.next_slot == next_slot);
        const std::vector<RANGE_CHANGE_NODE> again = nodes_of(&tmp);
        require(again.size() == nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i)
            require(again[i].index == nodes[i].index && again[i].slot == nodes[i].slot);
    } else {
        require(tmp.next_slot == 0 && set_size(&tmp.slots) == 0 && range_list_size(&tmp.valid_ranges) == 0 &&
                range_list_size(&tmp.tmp_ranges) == 0);
    }
    // Nothing was opened: the teardown only saves (a loaded index) and frees.
    bt_uninit_tmp_file(&tmp);
    return 0;
}
