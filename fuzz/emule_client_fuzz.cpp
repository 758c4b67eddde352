// libFuzzer target: outside bytes as the client packets of an eMule peer, given to the peer pipe's
// handlers with a data manager record of the target's own (no file behind it, no connection: what
// the pipe sends goes nowhere). The first byte picks the file size and the peer's versions (its
// options tag through a hello answer); then packets {u8 protocol bit and opcode, u16 length,
// body}. The pipe must keep its downloadable ranges inside the file, never ask for more than ten
// units, and give every tag, range node and source back when it closes. A hello to a device
// without pipe makes an incoming pipe, which the target closes like the error path does.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "engine/emule/emule_data_manager.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_pipe.h"
#include "engine/emule/emule_pipe_device.h"
#include "platform/bitmap.h"
#include "platform/os_init.h"
#include "platform/range.h"
#include "platform/settings.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

const u64 kSizes[4] = {3ull * DATA_UNIT_SIZE - 7, 2ull * EMULE_PART_SIZE + 1, 5ull << 30, EMULE_PART_SIZE};

// The local peer answers hellos: a settings store of the target's own, in a folder gone at the exit.
bool start() {
    if (kx_os_init("./log.conf") != 0 || emule_init_memory_slab() != 0) return false;
    static char dir[] = "/tmp/emule_client_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    atexit([] {
        const std::string file = std::string(dir) + "/download.cfg";
        unlink(file.c_str());
        rmdir(dir);
    });
    if (setting_cfg_dir(dir) != 0 || settings_initialize() != 0) return false;
    settings_set_str_item("system.system_path", dir);
    return emule_init_local_peer() == 0;
}

std::vector<char> packet_of(u8 opcode, const uint8_t* body, size_t length) {
    std::vector<char> out(1 + length);
    out[0] = static_cast<char>(opcode);
    if (length > 0) memcpy(out.data() + 1, body, length);
    return out;
}

void check_ranges(EMULE_PIPE* pipe, u64 size) {
    const u32 units = compute_unit_num(size);
    for (RANGE_NODE* n = pipe->data_pipe.can_download_ranges.head; n != nullptr; n = n->next)
        require(n->range.num > 0 && static_cast<u64>(n->range.index) + n->range.num <= units);
    require(pipe->data_pipe.download_range.num <= EMULE_UNITS_IN_FLIGHT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    if (size < 1) return 0;
    const u32 tags_before = emule_pool_live_count(EMULE_POOL_TAG);

    EMULE_DATA_MANAGER dm;
    memset(&dm, 0, sizeof dm);
    dm.file_size = kSizes[data[0] & 3];
    memset(dm.file_hash, 0x11, sizeof dm.file_hash);
    snprintf(dm.file_info.file_name, sizeof dm.file_info.file_name, "fuzz.bin.qd");
    bitmap_init_with_bit_count(&dm.part_map, emule_get_part_map_bits(dm.file_size));
    range_list_init(&dm.received_ranges);

    EMULE_RESOURCE* resource = nullptr;
    require(emule_resource_create(&resource, 0x0100007F, 4662, 0, 0) == 0);
    EMULE_PIPE* pipe = nullptr;
    require(emule_pipe_create(&pipe, nullptr, &resource->head, &dm) == 0);

    // The peer's versions: a hello answer with its options tag (UDP, source exchange, extended).
    const u32 options = static_cast<u32>(data[0] >> 2) * 0x01011100u;
    u8 hello[16 + 4 + 2 + 4 + 3 + 1 + 4 + 6] = {};
    u8* h = hello + 22;
    h[0] = 1;  // one tag
    h += 4;
    h[0] = 3, h[1] = 1, h[2] = 0, h[3] = 0xFA;
    memcpy(h + 4, &options, 4);
    std::vector<char> answer = packet_of(0x4C, hello, sizeof hello);
    EMULE_PIPE_DEVICE* device = nullptr;
    require(emule_pipe_device_create(&device) == 0);
    device->pipe = pipe;
    emule_handle_edonkey_cmd(device, answer.data(), static_cast<u32>(answer.size()));

    size_t at = 1;
    while (at + 3 <= size) {
        const u8 head = data[at];
        const size_t length = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        const size_t take = length < size - at ? length : size - at;
        std::vector<char> packet = packet_of(head, data + at, take);
        at += take;
        const u32 n = static_cast<u32>(packet.size());
        if (head == 0x01) {
            // A hello on a fresh device of an incoming connection.
            EMULE_PIPE_DEVICE* fresh = nullptr;
            require(emule_pipe_device_create(&fresh) == 0);
            emule_handle_edonkey_cmd(fresh, packet.data(), n);
            if (fresh->pipe != nullptr)
                emule_pipe_close(fresh->pipe);
            else
                emule_pipe_device_close(fresh);
            continue;
        }
        if (data[0] & 0x80)
            emule_handle_emule_cmd(pipe, packet.data(), n);
        else
            emule_handle_edonkey_cmd(device, packet.data(), n);
        check_ranges(pipe, dm.file_size);
        // Ranges the dispatcher might give, and the request they make.
        if (dm.file_size > 0 && (head & 7) == 7) {
            const RANGE r = {static_cast<u32>(take), 20};
            pipe->data_pipe.state = PIPE_STATE_DOWNLOADING;
            emule_pipe_change_ranges(pipe, &r, 0);
            check_ranges(pipe, dm.file_size);
        }
    }
    device->pipe = nullptr;
    emule_pipe_device_close(device);
    emule_pipe_close(pipe);
    emule_resource_destroy(&resource->head);
    emule_close_part_checker(&dm.checker);
    range_list_clear(&dm.received_ranges);
    bitmap_uninit(&dm.part_map);
    require(emule_pool_live_count(EMULE_POOL_TAG) == tags_before);
    require(emule_pipe_device_live_count() == 0);
    return 0;
}
