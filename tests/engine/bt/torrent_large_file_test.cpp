// test-labels: slow integration
// A torrent of a 5 GiB sparse file made by mktorrent reads with the sizes and piece count that
// transmission-show prints: 64-bit sizes from the torrent's bytes to the reader's records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "bt_test_env.h"
#include "torrent_tools.h"

namespace {

using bt_test::BtModuleTest;

using LargeTorrent = BtModuleTest;

TEST_F(LargeTorrent, FiveGibibyteFile) {
    if (!bt_test::torrent_tools_present()) GTEST_SKIP() << "mktorrent or transmission-show missing";
    const u64 size = 5ull << 30;
    bt_test::MemoryFolder memory;
    kxm_test::TempDir disk;
    const std::string folder = memory.path().empty() ? disk.path() : memory.path();
    const std::string file = folder + "/huge.bin";
    ASSERT_TRUE(kxm_test::write_file(file, std::string("head")));
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(size)), 0);
    const std::string torrent = disk.file("huge.torrent");
    ASSERT_EQ(bt_test::make_torrent(file, torrent, 22, {{"http://127.0.0.1:6969/announce"}}), "");
    bt_test::ShownTorrent shown = bt_test::transmission_show(torrent);
    ASSERT_EQ(shown.piece_count, 1280u);
    bt_test::expect_same_as_shown(torrent, shown, {size}, bt_test::same_name);
}

}  // namespace
