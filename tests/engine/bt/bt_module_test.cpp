// test-labels: unit concurrency
// The BitTorrent module through the engine's real start-up: bencode, the torrent reader and the
// range switch's record pools work once kx_init has run and are gone after kx_uninit; the manager's
// own start of the reader neither resets the engine's default mode nor takes the reader away from
// the engine when it stops.
#include "engine/bt/bt_module.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/bt/bt_range_switch.h"
#include "engine/bt/torrent_parser.h"
#include "platform/bencode.h"
#include "tests/support/engine_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::on_engine;

const char kTorrent[] =
    "d8:announce27:http://127.0.0.1:1/announce4:infod6:lengthi5e4:name1:a12:piece lengthi16384e6:pieces20:"
    "abcdefghijklmnopqrstee";

int parse_on_engine(const std::string& text) {
    return on_engine([&] {
        std::string buffer = text + std::string(16, 'e');
        BENCODE_PARSER* parser = nullptr;
        int ret = bc_parser_create(reinterpret_cast<const u8*>(buffer.data()), static_cast<u32>(buffer.size()),
                                   static_cast<u32>(text.size()), &parser);
        if (ret != SUCCESS) return ret;
        BENCODE_OBJECT* value = nullptr;
        ret = bc_parser_str(parser, &value);
        if (value != nullptr) value->ops.uninit(value);
        bc_parser_destory(parser);
        return ret;
    });
}

// The range switch of the torrent at path.
int make_switch(const std::string& path, BT_RANGE_SWITCH* sw) {
    TORRENT* torrent = nullptr;
    int ret = tp_create(&torrent, TORRENT_SWITCH_MODE_DEFAULT);
    if (ret == SUCCESS) ret = tp_parse_seed(torrent, path.c_str());
    if (ret == SUCCESS) ret = brs_init_struct(sw, torrent, nullptr, 0);
    tp_destroy(torrent);
    return ret;
}

// Splits the first unit into its file's padding range: a list from the module's record pool.
int split_first_unit(const BT_RANGE_SWITCH* sw) {
    LIST list;
    list_init(&list);
    const RANGE units{0, 1};
    int ret = brs_get_padding_range_file_index_list(sw, &units, &list);
    if (ret == SUCCESS && list_size(&list) != 1) ret = -1;
    brs_release_padding_range_file_index_list(&list);
    return ret;
}

int read_seed(const std::string& path) {
    TORRENT_SEED_INFO* seed = nullptr;
    int ret = tp_get_seed_info(path.c_str(), TORRENT_SWITCH_MODE_DEFAULT, &seed);
    tp_release_seed_info(seed);
    return ret;
}

using BtModule = EngineTest;

TEST_F(BtModule, StartsWithTheEngine) {
    const std::string path = dir_.file("a.torrent");
    ASSERT_TRUE(kxm_test::write_file(path, std::string(kTorrent)));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    EXPECT_EQ(parse_on_engine("d1:ai1ee"), SUCCESS);
    EXPECT_EQ(read_seed(path), SUCCESS);  // the manager's thread reads summaries directly
    BT_RANGE_SWITCH sw{};
    ASSERT_EQ(on_engine([&] { return make_switch(path, &sw); }), SUCCESS);
    EXPECT_EQ(on_engine([&] { return split_first_unit(&sw); }), SUCCESS);

    ASSERT_EQ(on_engine([] { return tp_set_default_switch_mode(TORRENT_SWITCH_MODE_GBK); }), SUCCESS);
    ASSERT_EQ(init_tp_module(), SUCCESS);  // the manager's start-up
    EXPECT_EQ(tp_get_default_encoding_mode(), static_cast<u32>(TORRENT_SWITCH_MODE_GBK));
    ASSERT_EQ(uninit_tp_module(), SUCCESS);  // the manager stops first
    EXPECT_EQ(on_engine([&] { return read_seed(path); }), SUCCESS);

    ASSERT_EQ(kx_uninit(), SUCCESS);
    BENCODE_OBJECT* value = nullptr;
    EXPECT_EQ(bc_int_create_with_value(1, &value), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(read_seed(path), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(split_first_unit(&sw), ERR_OUT_OF_MEMORY);
    brs_uninit_struct(&sw);
}

}  // namespace
