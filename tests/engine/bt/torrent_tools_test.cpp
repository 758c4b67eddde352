// test-labels: integration
// Torrents made by mktorrent from files made here, read by the torrent reader, and compared with
// what transmission-show prints of them: info-hash, names, sizes, piece length and count, trackers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bt_test_env.h"
#include "torrent_tools.h"

namespace {

using bt_test::BtModuleTest;
using bt_test::ShownTorrent;

const std::vector<std::vector<std::string>> kTiers = {
    {"http://127.0.0.1:6969/announce", "http://127.0.0.1:6970/announce"},
    {"udp://127.0.0.1:6971", "http://127.0.0.1:6972/a", "http://127.0.0.1:6973/b"},
    {"http://127.0.0.1:6974/c"},
};

class TorrentTools : public BtModuleTest {
protected:
    void SetUp() override {
        BtModuleTest::SetUp();
        if (!bt_test::torrent_tools_present()) GTEST_SKIP() << "mktorrent or transmission-show missing";
    }
    // A file of `size` bytes under the payload folder, with its folders; sparse beyond its first MiB.
    void add_file(const std::string& relative, u64 size) {
        std::string path = dir_.file("payload/" + relative);
        for (size_t slash = path.find('/', dir_.path().size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
        u64 written = size < (1 << 20) ? size : (1 << 20);
        ASSERT_TRUE(kxm_test::write_file(path, kxm_test::random_bytes(written, static_cast<u32>(size))));
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    }
    // mktorrent over target (below the payload folder), then the comparison. Sizes come from the
    // files that transmission-show lists, found through on_disk (the shown text to the real name).
    void check(const std::string& target, int log2, const std::vector<std::vector<std::string>>& tiers,
               std::string (*names_shown)(const std::string&) = bt_test::same_name,
               std::string (*on_disk)(const std::string&) = bt_test::same_name) {
        const std::string torrent = dir_.file("made.torrent");
        unlink(torrent.c_str());
        ASSERT_EQ(bt_test::make_torrent(dir_.file("payload/" + target), torrent, log2, tiers), "");
        ShownTorrent shown = bt_test::transmission_show(torrent);
        ASSERT_EQ(shown.hash.size(), 40u) << "transmission-show printed no hash";
        std::vector<u64> sizes;
        for (const auto& file : shown.files) {
            struct stat st{};
            ASSERT_EQ(stat(dir_.file("payload/" + on_disk(file.first)).c_str(), &st), 0) << file.first;
            sizes.push_back(static_cast<u64>(st.st_size));
        }
        bt_test::expect_same_as_shown(torrent, shown, sizes, names_shown);
    }
    kxm_test::TempDir dir_;
};

TEST_F(TorrentTools, SingleFile) {
    add_file("movie one.mkv", 100000);
    check("movie one.mkv", 15, kTiers);
    check("movie one.mkv", 18, {{"http://127.0.0.1:6969/announce"}});
}

TEST_F(TorrentTools, FilesInSubFolders) {
    // Sizes that straddle pieces and 16 KiB units; an empty file among them.
    add_file("album/cd1/track 1.flac", 16385);
    add_file("album/cd1/cover.jpg", 1);
    add_file("album/cd2/deep/empty", 0);
    add_file("album/cd2/deep/notes (v2).txt", 40000);
    add_file("album/extra.bin", 70000);
    check("album", 15, kTiers);
}

// Over 80 KiB of piece hashes: the torrent spans several read blocks.
TEST_F(TorrentTools, TorrentLargerThanOneReadBlock) {
    add_file("large.bin", 160ull << 20);
    check("large.bin", 15, kTiers);
    struct stat st{};
    ASSERT_EQ(stat(dir_.file("made.torrent").c_str(), &st), 0);
    EXPECT_GT(st.st_size, TP_READ_BLOCK_SIZE);
}

std::string utf8_as_latin1_of_gbk(const std::string& name);
std::string latin1_to_bytes(const std::string& shown);

TEST_F(TorrentTools, Utf8Names) {
    add_file("日本語/音楽 1.flac", 3000);
    add_file("日本語/Ünïcödé.txt", 10);
    check("日本語", 15, kTiers);
}

// GBK bytes as a Chinese Windows box names its files. transmission-show prints bytes that are not
// UTF-8 one character per byte; the reader turns GBK into UTF-8. (Each torrent keeps the GBK to
// one side of the title, which transmission-show would otherwise print twice transformed.)
TEST_F(TorrentTools, GbkNames) {
    const std::string chinese = "\xd6\xd0\xce\xc4", name = "\xc3\xfb\xd7\xd6.txt";  // 中文, 名字.txt
    add_file(chinese + "/a.txt", 5);
    add_file(chinese + "/sub/b.txt", 7);
    check(chinese, 15, kTiers, utf8_as_latin1_of_gbk, latin1_to_bytes);
    TORRENT_SEED_INFO* seed = nullptr;
    ASSERT_EQ(tp_get_seed_info(dir_.file("made.torrent").c_str(), TORRENT_SWITCH_MODE_DEFAULT, &seed), SUCCESS);
    EXPECT_STREQ(seed->title, "中文");
    EXPECT_STREQ(seed->files[0]->dir, "中文");
    tp_release_seed_info(seed);

    add_file("gbk/" + name, 11);
    add_file("gbk/" + chinese + "/" + name, 13);
    check("gbk", 15, kTiers, utf8_as_latin1_of_gbk, latin1_to_bytes);
    ASSERT_EQ(tp_get_seed_info(dir_.file("made.torrent").c_str(), TORRENT_SWITCH_MODE_DEFAULT, &seed), SUCCESS);
    for (u32 i = 0; i < seed->file_count; ++i) EXPECT_STREQ(seed->files[i]->name, "名字.txt");
    tp_release_seed_info(seed);
}

// What transmission-show printed, back to the bytes of the name.
std::string latin1_to_bytes(const std::string& shown) {
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
        const u8 c = static_cast<u8>(shown[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < shown.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<u8>(shown[++i]) & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Our UTF-8 name back in GBK (python3's codec), each byte then shown as the Latin-1 character.
std::string utf8_as_latin1_of_gbk(const std::string& name) {
    std::string gbk_hex = kxm_test::run_python3("print(bytes.fromhex('" + kxm_test::to_hex(reinterpret_cast<const u8*>(name.data()), name.size()) +
                                                "').decode('utf-8').encode('gbk').hex())");
    while (!gbk_hex.empty() && (gbk_hex.back() == '\n' || gbk_hex.back() == '\r')) gbk_hex.pop_back();
    std::string out;
    for (u8 byte : kxm_test::from_hex(gbk_hex)) {
        if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

}  // namespace
