// test-labels: unit
// The container index parsers on heads of files ffmpeg makes at test time (FLV, ASF as .wmv,
// RealMedia as .rm, MP4 as a container they do not know), on those heads cut at every length, and
// on hostile heads whose sizes point past the head. Every head lies in a heap block of exactly its
// length, so that a read past it is caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/vod/index_parser.h"
#include "engine/vod/vod_errors.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/range.h"
#include "platform/settings.h"
#include "tests/engine/vod/media_heads.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::TempDir;
using namespace media_heads;

std::string ranges_text(const RANGE_LIST* list) {
    std::string text;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next)
        text += (text.empty() ? "" : " ") + std::to_string(n->range.index) + "+" + std::to_string(n->range.num);
    return text;
}

struct Parsed {
    int ret = 0;
    std::string ranges;
    u32 bitrate = 0xDEADBEEF;  // untouched unless the parser writes it
    u32 media_start = 0xDEADBEEF;
};

// The parser on the first `len` bytes, copied into a block of exactly that size.
Parsed parse(const std::vector<u8>& bytes, size_t len, u64 file_size, u32 type) {
    std::vector<u8> head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    head.shrink_to_fit();
    RANGE_LIST list;
    range_list_init(&list);
    Parsed p;
    p.ret = ip_get_index_range_list_by_file_head(head.empty() ? nullptr : head.data(), static_cast<u32>(len), file_size,
                                                 type, &list, &p.bitrate, &p.media_start);
    p.ranges = ranges_text(&list);
    range_list_clear(&list);
    return p;
}

std::string span_text(u64 position, u64 end, u64 file_size) {
    const RANGE r = pos_length_to_range(position, end - position, file_size);
    return std::to_string(r.index) + "+" + std::to_string(r.num);
}

size_t find(const std::vector<u8>& bytes, const std::vector<u8>& what, size_t from = 0) {
    for (size_t i = from; i + what.size() <= bytes.size(); i++)
        if (memcmp(bytes.data() + i, what.data(), what.size()) == 0) return i;
    return std::string::npos;
}

u32 be32_at(const std::vector<u8>& b, size_t at) {
    return (static_cast<u32>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}
u32 le32_at(const std::vector<u8>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<u32>(b[at + 3]) << 24);
}
u32 be24_at(const std::vector<u8>& b, size_t at) { return (b[at] << 16) | (b[at + 1] << 8) | b[at + 2]; }

// ---- the fixtures ----

class IndexParser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS);
        if (run_command_ok("command -v ffmpeg >/dev/null")) {
            dir_ = new TempDir();
            for (const char* ext : {"flv", "wmv", "rm", "mp4"}) {
                const std::string path = dir_->file(std::string("clip.") + ext);
                const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=duration=3:size=320x240:rate=25 "
                                            "-f lavfi -i sine=frequency=440:duration=3 -b:v 400k -b:a 64k -shortest '" +
                                            path + "' </dev/null";
                if (!run_command_ok(command)) continue;
                files_[ext] = kxm_test::read_file_bytes(path);
            }
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The range module reads its settings at init: a store loaded from a scratch folder.
    void SetUp() override {
        ASSERT_EQ(setting_cfg_dir(settings_dir_.path().c_str()), SUCCESS);
        ASSERT_EQ(settings_initialize(), SUCCESS);
        ASSERT_EQ(init_range_module(), SUCCESS);
    }
    void TearDown() override {
        uninit_range_module();
        settings_uninitialize();
        setting_cfg_dir(nullptr);
    }

    static bool run_command_ok(const std::string& command) {
        int status = -1;
        kxm_test::run_command(command, &status);
        return status == 0;
    }
    static const std::vector<u8>& media(const std::string& ext) {
        static const std::vector<u8> none;
        auto it = files_.find(ext);
        return it != files_.end() ? it->second : none;
    }

    TempDir settings_dir_;
    inline static TempDir* dir_ = nullptr;
    inline static std::map<std::string, std::vector<u8>> files_;
};

#define NEED_MEDIA(ext)                                                          \
    const std::vector<u8>& file = media(ext);                                    \
    if (file.empty()) GTEST_SKIP() << "ffmpeg could not make the ." << ext << " fixture"

TEST_F(IndexParser, FlvSpanIsTheMetadataTagAndBitrateTheSumOfItsRates) {
    NEED_MEDIA("flv");
    ASSERT_EQ(file[13], 0x12) << "the first tag is the script tag";
    const u32 tag_size = be24_at(file, 14);
    const Parsed p = parse(file, file.size(), file.size(), IP_CONTAINER_FLV);
    ASSERT_EQ(p.ret, SUCCESS);
    EXPECT_EQ(p.ranges, span_text(24, 24 + tag_size, file.size()));
    // The metadata says videodatarate 390.625 and audiodatarate 62.5 (kbit/s).
    EXPECT_EQ(p.bitrate, 464000u);
    // The media starts at the later of the first audio and first video tag heads.
    u64 audio = 0, video = 0;
    for (u64 at = 24 + tag_size + 4; at + 4 <= file.size() && (audio == 0 || video == 0);
         at += 11 + be24_at(file, at + 1) + 4) {
        if (file[at] == 8 && audio == 0) audio = at;
        if (file[at] == 9 && video == 0) video = at;
    }
    ASSERT_NE(audio, 0u);
    ASSERT_NE(video, 0u);
    EXPECT_EQ(p.media_start, std::max(audio, video));
}

TEST_F(IndexParser, AsfSpanRunsFromTheSimpleIndexToTheFilePropertiesSize) {
    NEED_MEDIA("wmv");
    const size_t index_at = find(file, kAsfSimpleIndex);
    const size_t properties_at = find(file, kAsfFileProperties);
    ASSERT_NE(index_at, std::string::npos) << "ffmpeg writes the index at the end";
    ASSERT_NE(properties_at, std::string::npos);
    // The caller's size is not what counts: the File Properties Object's is.
    const Parsed p = parse(file, file.size(), 1, IP_CONTAINER_ASF);
    ASSERT_EQ(p.ret, SUCCESS);
    EXPECT_EQ(p.ranges, span_text(index_at, file.size(), file.size()));
    EXPECT_EQ(p.bitrate, le32_at(file, properties_at + 100)) << "the Maximum Bitrate field";
    EXPECT_GT(p.bitrate, 400000u);
}

TEST_F(IndexParser, RealMediaSpanRunsFromThePropIndexOffset) {
    NEED_MEDIA("rm");
    const size_t prop = find(file, {'P', 'R', 'O', 'P'});
    ASSERT_NE(prop, std::string::npos);
    ASSERT_EQ(be32_at(file, prop + 38), 0u) << "ffmpeg leaves the index offset 0";
    const u32 average = be32_at(file, prop + 14);
    Parsed p = parse(file, file.size(), file.size(), IP_CONTAINER_RMVB);
    ASSERT_EQ(p.ret, SUCCESS);
    EXPECT_EQ(p.ranges, span_text(0, file.size(), file.size())) << "an offset of 0 spans the whole file";
    EXPECT_EQ(p.bitrate, average);

    std::vector<u8> moved = file;
    rmff_put_uint32_be(&moved[prop + 38], 1048576);
    p = parse(moved, moved.size(), 4 * 1048576, IP_CONTAINER_RMVB);
    ASSERT_EQ(p.ret, SUCCESS);
    EXPECT_EQ(p.ranges, "64+192") << "units 64 to the end of a 4 MiB file";
    EXPECT_EQ(p.bitrate, average);
}

TEST_F(IndexParser, OtherContainersGetTheFirstUnitAndTwoMegabits) {
    NEED_MEDIA("mp4");
    for (u32 type : {3u, 5u, 0u, 77u}) {
        SCOPED_TRACE(type);
        const Parsed p = parse(file, file.size(), file.size(), type);
        EXPECT_EQ(p.ret, SUCCESS);
        EXPECT_EQ(p.ranges, "0+1");
        EXPECT_EQ(p.bitrate, 2097152u);
    }
}

// A head cut anywhere answers "longer head, please" or the full head's answer, never a partial one.
TEST_F(IndexParser, HeadsCutAtEveryLengthAskForMoreOrAnswerInFull) {
    struct Case {
        const char* ext;
        u32 type;
    } cases[] = {{"flv", IP_CONTAINER_FLV}, {"wmv", IP_CONTAINER_ASF}, {"rm", IP_CONTAINER_RMVB}};
    bool any = false;
    for (const Case& c : cases) {
        const std::vector<u8>& file = media(c.ext);
        if (file.empty()) continue;
        any = true;
        SCOPED_TRACE(c.ext);
        const Parsed full = parse(file, file.size(), file.size(), c.type);
        ASSERT_EQ(full.ret, SUCCESS);
        auto check = [&](size_t len) {
            const Parsed p = parse(file, len, file.size(), c.type);
            ASSERT_TRUE(p.ret == SUCCESS || p.ret == VOD_ERR_NEED_LONGER_HEAD) << len << " bytes: " << p.ret;
            if (p.ret == SUCCESS) {
                EXPECT_EQ(p.ranges, full.ranges) << len;
                EXPECT_EQ(p.bitrate, full.bitrate) << len;
            } else if (c.type == IP_CONTAINER_FLV) {
                EXPECT_TRUE(p.ranges.empty() || p.ranges == full.ranges) << len;
            } else {
                EXPECT_EQ(p.ranges, "") << len << ": nothing is added before the answer";
                EXPECT_EQ(p.bitrate, 0xDEADBEEFu) << len;
            }
        };
        for (size_t len = 0; len <= 4096 && len <= file.size(); len++) check(len);
        for (u32 units = 1; units <= 30; units++) check(std::min<size_t>(units * 16384ull, file.size()));
    }
    if (!any) GTEST_SKIP() << "ffmpeg is not installed";
}

struct Hostile {
    const char* what;
    std::vector<u8> head;
    u32 type;
    u64 file_size;
    int ret;
    std::string ranges;
    u32 bitrate;  // 0xDEADBEEF: not written
};

std::vector<Hostile> hostile_heads() {
    std::vector<Hostile> rows;
    {
        Bytes b = rm_file_header();
        rm_prop(b, 1000, 0x4000);
        b.raw("CONT").be32(100).be16(0).be16(0xFFFF).zeros(40);
        rows.push_back({"RealMedia: CONT string of 0xFFFF bytes", b.b, IP_CONTAINER_RMVB, 1 << 20,
                        VOD_ERR_NEED_LONGER_HEAD, "", 0xDEADBEEF});
    }
    {
        Bytes b = rm_file_header();
        rm_prop(b, 1000, 0x4000);
        b.raw("MDPR").be32(0xFFFFFFFF).be16(0).be16(1).zeros(28).u8v(3).raw("abc").u8v(0).be32(0xFFFFFFFF).zeros(8);
        rows.push_back({"RealMedia: MDPR block of 0xFFFFFFFF bytes", b.b, IP_CONTAINER_RMVB, 1 << 20,
                        VOD_ERR_NEED_LONGER_HEAD, "", 0xDEADBEEF});
    }
    {
        Bytes b = rm_file_header();
        b.raw("JUNK").be32(0xFFFFFFFF).be16(0).zeros(8);
        rows.push_back({"RealMedia: an unknown chunk", b.b, IP_CONTAINER_RMVB, 1 << 20, IP_ERR_FORMAT, "", 0xDEADBEEF});
    }
    {
        Bytes b = rm_file_header();
        rm_prop(b, 1000, 0x4000, 0xFFFFFFFF);
        b.raw("DATA").be32(18).be16(0).be32(5).zeros(4);
        rows.push_back({"RealMedia: a chunk size past the head is not followed", b.b, IP_CONTAINER_RMVB, 1 << 20,
                        SUCCESS, "1+63", 1000});
    }
    {
        Bytes b = rm_file_header();
        rm_prop(b, 1000, 0x4000);
        b.b.resize(b.b.size() - 6);
        rows.push_back({"RealMedia: PROP cut short", b.b, IP_CONTAINER_RMVB, 1 << 20, VOD_ERR_NEED_LONGER_HEAD, "",
                        0xDEADBEEF});
    }
    {
        Bytes b = rm_file_header();
        rm_prop(b, 1000, 0xFFFFFFF0);
        b.raw("DATA").be32(18).be16(0).be32(5).zeros(4);
        rows.push_back({"RealMedia: an index offset past the file", b.b, IP_CONTAINER_RMVB, 1 << 20, SUCCESS, "",
                        1000});
    }
    rows.push_back({"ASF: not an ASF head", Bytes().raw(kAsfData).zeros(40).b, IP_CONTAINER_ASF, 1 << 20, IP_ERR_NOT_ASF,
                    "", 0xDEADBEEF});
    {
        Bytes b = asf_header();
        asf_file_properties(b, 1 << 20, 500000);
        b.raw(kAsfPadding).le64(~0ull).zeros(100);
        rows.push_back({"ASF: an object size past the head", b.b, IP_CONTAINER_ASF, 1 << 20, VOD_ERR_NEED_LONGER_HEAD,
                        "", 0xDEADBEEF});
    }
    {
        Bytes b = asf_header();
        b.raw(kAsfPadding).le64(0).zeros(100);
        rows.push_back({"ASF: an object size of 0", b.b, IP_CONTAINER_ASF, 1 << 20, VOD_ERR_NEED_LONGER_HEAD, "",
                        0xDEADBEEF});
    }
    {
        Bytes b = asf_header();
        asf_file_properties(b, 1 << 20, 777);
        b.raw(kAsfPadding).le64(24 + 1000).zeros(1000);
        const size_t data_at = b.b.size();
        asf_data(b, 40000).zeros(16);
        rows.push_back({"ASF: File Properties before the Data Object, the caller's size ignored", b.b, IP_CONTAINER_ASF,
                        5, SUCCESS, span_text(data_at + 40000, 1 << 20, 1 << 20), 777});
    }
    {
        Bytes b = asf_header();
        asf_data(b, 40000).zeros(16);
        rows.push_back({"ASF: a Data Object without File Properties", b.b, IP_CONTAINER_ASF, 1 << 20, IP_ERR_FORMAT, "",
                        0xDEADBEEF});
    }
    {
        Bytes b = asf_header();
        asf_file_properties(b, 1 << 20, 777);
        b.b.resize(b.b.size() - 30);
        rows.push_back({"ASF: cut inside the header objects", b.b, IP_CONTAINER_ASF, 1 << 20, VOD_ERR_NEED_LONGER_HEAD,
                        "", 0xDEADBEEF});
    }
    {
        Bytes b = asf_header();
        asf_file_properties(b, 1 << 20, 777);
        asf_data(b, ~0ull - 10).zeros(16);
        rows.push_back({"ASF: a Data Object size that overflows", b.b, IP_CONTAINER_ASF, 1 << 20, SUCCESS, "", 777});
    }
    {
        Bytes b;
        b.raw("FLV").u8v(1).u8v(5).be32(0xFFFFFFF0).be32(0).u8v(0x12).be24(100).zeros(28);
        rows.push_back({"FLV: a header size beyond the head", b.b, IP_CONTAINER_FLV, 1 << 20, VOD_ERR_NEED_LONGER_HEAD,
                        "", 0xDEADBEEF});
    }
    {
        Bytes b = flv_head(1000);
        b.zeros(2000);
        rows.push_back({"FLV: a first tag of 1000 bytes", b.b, IP_CONTAINER_FLV, 1 << 20, SUCCESS, "0+1", 0});
    }
    {
        Bytes b;
        b.raw("FLV").u8v(1).u8v(5).be32(20000).zeros(20000 - 9).be32(0).u8v(0x12).be24(1000).be24(0).u8v(0).be24(0);
        b.zeros(1100);
        rows.push_back({"FLV: a header of 20,000 bytes: the tag's data is where the header ends", b.b, IP_CONTAINER_FLV,
                        1 << 20, SUCCESS, span_text(20015, 21015, 1 << 20), 0});
    }
    {
        Bytes b = flv_head(100000);
        b.zeros(2000);
        rows.push_back({"FLV: a first tag longer than the head", b.b, IP_CONTAINER_FLV, 1 << 20,
                        VOD_ERR_NEED_LONGER_HEAD, "0+7", 0});
    }
    {
        Bytes d = metadata_start();
        d.amf_name("videodatarate").amf_number(100).amf_name("title").u8v(2).be16(0xFFFF).raw("short");
        rows.push_back({"FLV: an AMF0 string running past the tag", flv_with_data(d).b, IP_CONTAINER_FLV, 1 << 20,
                        SUCCESS, "0+1", 102400});
    }
    {
        Bytes d = metadata_start();
        d.amf_name("audiodatarate").amf_number(50).be16(0xFFFF).raw("name");
        rows.push_back({"FLV: an AMF0 name running past the tag", flv_with_data(d).b, IP_CONTAINER_FLV, 1 << 20, SUCCESS,
                        "0+1", 51200});
    }
    {
        Bytes d = metadata_start();
        d.amf_name("videodatarate").amf_number(10).amf_name("list").u8v(10).be32(0xFFFFFFFF).zeros(64);
        rows.push_back({"FLV: an AMF0 array counting past the tag", flv_with_data(d).b, IP_CONTAINER_FLV, 1 << 20,
                        SUCCESS, "0+1", 10240});
    }
    {
        Bytes d = metadata_start();
        for (int i = 0; i < 3000; i++) d.amf_name("x").u8v(3);
        rows.push_back({"FLV: objects nested 3000 deep", flv_with_data(d).b, IP_CONTAINER_FLV, 1 << 20, SUCCESS, "0+1",
                        0});
    }
    {
        Bytes d = metadata_start();
        d.amf_name("VideoDataRate").amf_number(300).amf_name("AUDIODATARATE").amf_number(20).be16(0).u8v(9);
        rows.push_back({"FLV: rate names in any case", flv_with_data(d).zeros(8).b, IP_CONTAINER_FLV, 1 << 20, SUCCESS,
                        "0+1", 327680});
    }
    {
        Bytes d = metadata_start();
        d.amf_name("videodatarate").amf_number(NAN).amf_name("audiodatarate").amf_number(-5);
        d.amf_name("videodatarate").amf_number(1e300).be16(0).u8v(9);
        rows.push_back({"FLV: rates that are no plausible numbers", flv_with_data(d).zeros(8).b, IP_CONTAINER_FLV,
                        1 << 20, SUCCESS, "0+1", 0});
    }
    return rows;
}

TEST_F(IndexParser, HostileHeadsNeverLeadPastTheHead) {
    for (const Hostile& h : hostile_heads()) {
        SCOPED_TRACE(h.what);
        const Parsed p = parse(h.head, h.head.size(), h.file_size, h.type);
        EXPECT_EQ(p.ret, h.ret);
        EXPECT_EQ(p.ranges, h.ranges);
        EXPECT_EQ(p.bitrate, h.bitrate);
        // Every shorter cut of a hostile head is as safe.
        for (size_t len = 0; len < h.head.size(); len++) {
            const Parsed cut = parse(h.head, len, h.file_size, h.type);
            EXPECT_NE(cut.ret, ERR_INVALID_ARGUMENT) << len;
        }
    }
}

TEST_F(IndexParser, TheCursorNeverConsumesTheHeadsLastByte) {
    const u8 bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<u8> head(bytes, bytes + 10);
    IP_BUFFER_READER r;
    ip_buffer_reader_init(&r, head.data(), head.size());
    u16 v16 = 0;
    u8 v8 = 0;
    r.position = 8;
    EXPECT_EQ(buffer_read_uint16_be(&r, &v16), IP_ERR_SHORT_HEAD) << "a 2-byte read at position 8 of 10";
    EXPECT_EQ(r.position, 8u);
    EXPECT_EQ(skip_bytes(&r, 2), IP_ERR_SHORT_HEAD);
    EXPECT_EQ(r.read(&r, &v16, 2), -1);
    EXPECT_EQ(buffer_read_uint8(&r, &v8), SUCCESS);
    EXPECT_EQ(v8, 8);
    EXPECT_EQ(r.position, 9u);
    r.position = 7;
    EXPECT_EQ(buffer_read_uint16_le(&r, &v16), SUCCESS);
    EXPECT_EQ(v16, 0x0807);
    r.position = 0;
    EXPECT_EQ(r.read(&r, &v16, -1), -1);
    u64 v64 = 0;
    EXPECT_EQ(buffer_read_uint64_be(&r, &v64), SUCCESS);
    EXPECT_EQ(v64, 0x0001020304050607ull);
    EXPECT_EQ(skip_bytes(&r, ~0ull), IP_ERR_SHORT_HEAD) << "a count that would wrap";
}

}  // namespace
