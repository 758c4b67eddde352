// test-labels: unit
// Magnet links through bm_parse_url, one table: hashes in base32 and hexadecimal of either case,
// tracker URLs decoded in order, the forms that are refused (no "magnet:?", a part without "=",
// an "xt" without "urn:btih:", a hash that is not one, too long a link or tracker) with nothing
// left in the tracker list; and the names made from a hash.
#include "engine/bt/bt_magnet_link.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/os_init.h"

namespace {

// 01 02 ... 14 as hexadecimal and as base32.
const char kHex[] = "0102030405060708090a0b0c0d0e0f1011121314";
// Thirty-two characters of 5 bits hold the same 160 bits as 40 hexadecimal digits of 4. The first
// bytes 01 02 03 regroup as 00000 00100 00001 00000, which gives A, E, B, A.
const char kBase32[] = "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";

// The bytes 1 to 20 (0x14), built without any decoding, so that the parser's output is compared
// with something independent of both text forms.
std::vector<u8> hash_0102() {
    std::vector<u8> out;
    for (u8 i = 1; i <= 20; i++) out.push_back(i);
    return out;
}

// Walks the circular list from the node after the head until it comes back to the head, so an
// empty list gives an empty vector. The strings are copied before bm_free_trackers runs, because
// the elements must not be read after it.
std::vector<std::string> take(LIST* list) {
    std::vector<std::string> out;
    for (LIST_NODE* n = list->next; n != list; n = n->next) out.push_back(static_cast<const char*>(n->element));
    bm_free_trackers(list);
    return out;
}

class MagnetLink : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body. The path is relative, so it depends on
    // the working directory.
    void SetUp() override { ASSERT_EQ(kx_os_init("./log.conf"), 0); }
};

TEST_F(MagnetLink, ParsesHashesAndTrackersAndRefusesWhatIsNone) {
    const std::string hex = std::string("magnet:?xt=urn:btih:") + kHex;
    const std::string lower32 = [] {
        std::string s = kBase32;
        for (char& c : s) c = static_cast<char>(tolower(c));
        return s;
    }();
    // A tracker of 2,048 bytes cannot fit a link of at most 2,048 characters.
    const std::string long_tracker = hex + "&tr=http://" + std::string(2048 - 7, 'a');
    // `trackers` is the exact list expected after the call, in link order; it stays empty for each
    // refused link.
    struct Case {
        const char* name;
        std::string link;
        int expected;
        std::vector<std::string> trackers;
    };
    // Malformed content expects 15412, and a link that is too long expects 4112. `hex` has 60
    // characters, so with the 4 of "&dn=" a filler of 1,984 reaches 2,048 and passes, while 1,985
    // reaches 2,049 and is refused. The fillers of 32 and 40 characters have a valid hash length,
    // so only their characters or value can cause the refusal.
    const std::vector<Case> cases = {
        {"base32 and an encoded tracker", std::string("magnet:?xt=urn:btih:") + kBase32 +
                                              "&tr=http%3A%2F%2F127.0.0.1%3A6969%2Fannounce",
         0, {"http://127.0.0.1:6969/announce"}},
        {"base32 lower case", "magnet:?xt=urn:btih:" + lower32, 0, {}},
        {"hex lower case", hex, 0, {}},
        {"hex upper case and two trackers in order",
         std::string("magnet:?xt=urn:btih:0102030405060708090A0B0C0D0E0F1011121314") + "&tr=a&dn=x&tr=b", 0,
         {"a", "b"}},
        {"dn with = and other parts", hex + "&dn=name&xl=10&ws=http://x/", 0, {}},
        {"empty parts", hex + "&&tr=a&", 0, {"a"}},
        {"39 characters: no hash", std::string("magnet:?xt=urn:btih:") + std::string(kHex, 39), 15412, {}},
        {"dn without =", hex + "&dn", 15412, {}},
        {"magnet:xt", std::string("magnet:xt=urn:btih:") + kHex, 15412, {}},
        {"not magnet", std::string("http://x/?xt=urn:btih:") + kHex, 15412, {}},
        {"xt without urn:btih", "magnet:?xt=urn:sha1:" + std::string(kBase32), 15412, {}},
        {"32 not base32", "magnet:?xt=urn:btih:" + std::string(32, '1'), 15412, {}},
        {"40 not hex", "magnet:?xt=urn:btih:" + std::string(40, 'g'), 15412, {}},
        {"all zero", "magnet:?xt=urn:btih:" + std::string(40, '0'), 15412, {}},
        {"percent at the end", hex + "&tr=http://a/%", 0, {"http://a/%"}},
        {"tracker error empties the list", "magnet:?tr=a&tr=b&xt=urn:btih:" + std::string(40, 'g'), 15412, {}},
        {"2,049 characters", hex + "&dn=" + std::string(2049 - hex.size() - 4, 'x'), 4112, {}},
        {"2,048 characters", hex + "&dn=" + std::string(2048 - hex.size() - 4, 'x'), 0, {}},
        {"a tracker of 2,048 bytes", long_tracker, 4112, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u8 hash[20] = {};
        LIST trackers;
        // Needed before the call, since the list is walked and released below for refused links
        // too.
        list_init(&trackers);
        EXPECT_EQ(bm_parse_url(c.link.c_str(), static_cast<u32>(c.link.size()), hash, 20, &trackers), c.expected);
        EXPECT_EQ(take(&trackers), c.trackers);
        // The hash is compared only after success; every accepted link in the table carries this
        // same one.
        if (c.expected == 0) {
            EXPECT_EQ(std::vector<u8>(hash, hash + 20), hash_0102());
        }
    }
    u8 hash[20];
    // One byte short of the 20 that a hash needs.
    EXPECT_EQ(bm_parse_url(hex.c_str(), static_cast<u32>(hex.size()), hash, 19, nullptr), 4112);
    EXPECT_EQ(bm_parse_url(nullptr, 0, hash, 20, nullptr), 4112);
    EXPECT_EQ(bm_parse_url(hex.c_str(), static_cast<u32>(hex.size()), nullptr, 20, nullptr), 4112);
}

TEST_F(MagnetLink, NamesTheTorrentAndItsCachePathByTheHash) {
    const std::vector<u8> hash = hash_0102();
    char name[BM_TORRENT_NAME_SIZE];
    bm_default_torrent_name(hash.data(), name);
    EXPECT_STREQ(name, "0102030405060708090A0B0C0D0E0F1011121314.torrent");
    char path[BM_CACHE_PATH_SIZE];
    bm_cache_path(hash.data(), path);
    // The two directories match the hash's first byte, 01, and its last, 14. The file name is the
    // same as the default torrent name, in upper case.
    EXPECT_STREQ(path, "/01/14/0102030405060708090A0B0C0D0E0F1011121314.torrent");
}

}  // namespace
