// The small rules of the disk, file and task commands without a manager: link kinds and packed
// links (the length checked before the fillers come off), video extensions, the system folders
// hidden at the top of a volume, the seed encoding names and disk sizes sent as 32-bit ints.
// test-labels: unit

#include <gtest/gtest.h>

#include <string>

#include "engine/bt/torrent_parser.h"
#include "manager/cloud/rc_quillon_url.h"
#include "manager/core/mx_text.h"
#include "manager/core/task_info.h"
#include "manager/local/mc_file_commands.h"
#include "manager/local/mc_query_commands.h"
#include "platform/errors.h"

namespace {

// Checks the naming, decoding and rounding rules by calling their functions directly, with no
// manager running. Most tests walk a table of inputs that sit on both sides of a limit, so that
// accepted and refused neighbours together pin down the rule. The link tests belong together: a
// packed link must hold an inner link that meets the same length limit as a plain one.
TEST(LinkKinds, SchemeGivesTheTaskType) {
    struct Case {
        const char* url;
        int result;
        u32 type;
    };
    const Case cases[] = {
        {"http://a.b/c", SUCCESS, DT_TASK_TYPE_URL},
        {"HTTPS://a.b/c", SUCCESS, DT_TASK_TYPE_URL},
        {"ftp://a.b/c", SUCCESS, DT_TASK_TYPE_URL},
        {"Ed2k://|file|x|", SUCCESS, DT_TASK_TYPE_EMULE},
        {"magnet:?xt=urn", SUCCESS, DT_TASK_TYPE_BT_MAGNET},
        {"ftp://ab", RC_ERR_BAD_URL_TYPE, 0},   // 8 characters name nothing
        {"ftp://abc", SUCCESS, DT_TASK_TYPE_URL},
        {"gopher://a.b/c", RC_ERR_BAD_URL_TYPE, 0},
        {"magnet:x=abcdef", RC_ERR_BAD_URL_TYPE, 0},
        {"", RC_ERR_BAD_URL_TYPE, 0},
    };
    for (const Case& c : cases) {
        // 99 is the type of no row, so a call that reports success without setting the type fails
        // the comparison.
        u32 type = 99;
        EXPECT_EQ(rc_get_url_type(c.url, static_cast<u32>(strlen(c.url)), &type), c.result) << c.url;
        if (c.result == SUCCESS) {
            EXPECT_EQ(type, c.type) << c.url;
        }
    }
}

TEST(PackedLinks, InnerLinkWithoutItsFillers) {
    struct Case {
        std::string text;
        int result;
        std::string link;
    };
    const Case cases[] = {
        {"quillon://QUFodHRwOi8vYS5iL2NaWg==", SUCCESS, "http://a.b/c"},   // "AAhttp://a.b/cZZ"
        {"QUILLON://QUFodHRwOi8vYS5iL2NaWg==", SUCCESS, "http://a.b/c"},
        {"quillon://QQ==", RC_ERR_BAD_URL_TYPE, ""},                        // one byte: no negative length
        {"quillon://", RC_ERR_BAD_URL_TYPE, ""},
        {"quillon://QUFmdHA6Ly9hYlpa", RC_ERR_BAD_URL_TYPE, ""},           // "AAftp://abZZ": 8 inside
        {"quillon://QUFmdHA6Ly9hYmNaWg==", SUCCESS, "ftp://abc"},
        {"quillon://QUFodHRwOi8vAGEuYi9jWlo=", RC_ERR_BAD_URL_TYPE, ""},   // a NUL inside
        {"http://a.b/c", RC_ERR_BAD_URL_TYPE, ""},
    };
    for (const Case& c : cases) {
        char out[64] = {};
        u32 length = 0;
        EXPECT_EQ(rc_decode_quillon_url(c.text.c_str(), static_cast<u32>(c.text.size()), out, sizeof out, &length),
                  c.result)
            << c.text;
        if (c.result == SUCCESS) {
            EXPECT_EQ(std::string(out, length), c.link) << c.text;
        }
    }
    // The inner link needs 12 characters and the buffer holds 8. The call must fail, since a
    // shortened link would point somewhere else.
    char small[8] = {};
    u32 length = 0;
    const std::string text = "quillon://QUFodHRwOi8vYS5iL2NaWg==";
    EXPECT_EQ(rc_decode_quillon_url(text.c_str(), static_cast<u32>(text.size()), small, sizeof small, &length),
              RC_ERR_BAD_URL_TYPE)
        << "a link that does not fit is not cut";
}

TEST(FileNames, VideoExtensionsAndHiddenFolders) {
    // Only the part after the last dot counts, in any case, so "x.tar.mp4" is a video.
    for (const char* name : {"a.MKV", "b.rmvb", "c.ts", "d.avsts", "e.m2ts", "x.tar.mp4"}) {
        EXPECT_EQ(mx_is_video_file(name), 1) << name;
    }
    // The extension has to match as a whole: "a.k" and "a.kv" are mere pieces of mkv, "a.avstss"
    // is avsts with a letter too many, and "mkv" has no dot at all.
    for (const char* name : {"a.txt", "a.mp3", "mkv", "a.", "a.k", "a.v f", "a.mkv ", "a.avstss", "a.kv"}) {
        EXPECT_EQ(mx_is_video_file(name), 0) << name;
    }
    // The function sees a name without its folder, so limiting the rule to the top of a volume is
    // left to the caller.
    for (const char* name : {"QuillonDB", "quillondb", "REC", "RECYCLER", "$Recycle.Bin", "System Volume Information",
                             "found.000", "FOUND.999"}) {
        EXPECT_EQ(mc_is_hidden_top_folder(name), 1) << name;
    }
    // "RECORDS" shows that REC is compared as a whole name and not as a prefix; the found names
    // show that exactly three digits must follow the dot.
    for (const char* name : {"RECORDS", "found.00", "found.0000", "found.a00", "lost+found", "Movies"}) {
        EXPECT_EQ(mc_is_hidden_top_folder(name), 0) << name;
    }
}

TEST(SeedEncodings, SixNamesInAnyCase) {
    struct Case {
        const char* name;
        int mode;
    };
    // The empty name is a valid choice with a mode of its own, while an unknown name gives -1.
    // Spelling is strict apart from case: "UTF8" is known, "utf-8" is not.
    const Case cases[] = {
        {"", TORRENT_SWITCH_MODE_ANY_TO_UTF8}, {"UTF8", TORRENT_SWITCH_MODE_UTF8},
        {"gbk", TORRENT_SWITCH_MODE_GBK},      {"Big5", TORRENT_SWITCH_MODE_BIG5},
        {"default", TORRENT_SWITCH_MODE_DEFAULT}, {"utf8-proto", TORRENT_SWITCH_MODE_ANY_TO_UTF8_2},
        {"latin1", -1},                        {"utf-8", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(mc_seed_encoding_mode(c.name), c.mode) << c.name;
}

TEST(DiskSpace, KilobytesSaturateAtTheLargestInt) {
    EXPECT_EQ(mc_space_kb_int32(0), 0);
    // 0x7FFFFFFF is the largest value that passes unchanged. One more would turn negative in 32
    // bits, and 0x100000005 cut to its low 32 bits would read as 5 KB; both must give the maximum
    // instead.
    EXPECT_EQ(mc_space_kb_int32(0x7FFFFFFFull), 0x7FFFFFFF);
    EXPECT_EQ(mc_space_kb_int32(0x80000000ull), 0x7FFFFFFF) << "a 2 TiB disk is not negative";
    EXPECT_EQ(mc_space_kb_int32(0x100000005ull), 0x7FFFFFFF) << "a 4 TiB disk does not wrap";
}

}  // namespace
