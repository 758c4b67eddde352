// test-labels: unit
// The transaction key a reply's "t" gives: decimal text read digit by digit modulo 2^32 (so that
// thirty digits cannot overflow), an integer's low 32 bits, 0 for other kinds, and a drop for any
// character that is not a digit. 32-bit arithmetic: run under the ARM build too.
#include "engine/dht/dht_message.h"

#include <gtest/gtest.h>

#include <string>

#include "dht_engine_env.h"
#include "engine/dht/dk_errors.h"
#include "platform/bencode.h"

namespace {

using namespace kxm_test;

class KrpcKeys : public DhtEngineTest {};

TEST_F(KrpcKeys, TheFormsOfT) {
    start_node("", false, true);
    struct Case {
        const char* why;
        u32 kind;
        std::string text;  // the string's bytes
        u64 number;        // the integer's value
        int result;
        u32 key;
    };
    const Case cases[] = {
        {"decimal text", BENCODE_KIND_STR, "10000001", 0, SUCCESS, 10000001u},
        {"the largest u32", BENCODE_KIND_STR, "4294967295", 0, SUCCESS, 4294967295u},
        {"2^32 wraps to 0", BENCODE_KIND_STR, "4294967296", 0, SUCCESS, 0u},
        {"thirty nines, modulo 2^32", BENCODE_KIND_STR, std::string(30, '9'), 0, SUCCESS, 1073741823u},
        {"twenty digits", BENCODE_KIND_STR, "12345678901234567890", 0, SUCCESS, 3944680146u},
        {"empty text", BENCODE_KIND_STR, "", 0, SUCCESS, 0u},
        {"a letter: dropped", BENCODE_KIND_STR, "1000000a", 0, DK_ERR_DROPPED, 0u},
        {"a sign: dropped", BENCODE_KIND_STR, "-1", 0, DK_ERR_DROPPED, 0u},
        {"a binary byte: dropped", BENCODE_KIND_STR, std::string("12\0" "3", 4), 0, DK_ERR_DROPPED, 0u},
        {"an integer", BENCODE_KIND_INT, "", 10000001u, SUCCESS, 10000001u},
        {"an integer's low 32 bits", BENCODE_KIND_INT, "", 0x100000005ull, SUCCESS, 5u},
        {"a dictionary gives 0", BENCODE_KIND_DICT, "", 0, SUCCESS, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        u32 key = 77;
        const int result = on_engine([&] {
            BencodeTree t;
            int ret = SUCCESS;
            if (c.kind == BENCODE_KIND_STR)
                ret = bc_str_create_with_value(c.text.data(), static_cast<u32>(c.text.size()), t.out());
            else if (c.kind == BENCODE_KIND_INT)
                ret = bc_int_create_with_value(c.number, t.out());
            else
                ret = bc_dict_create(t.out());
            if (ret != SUCCESS) return ret;
            return dht_transaction_key(t.get(), &key);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(key, c.key);
    }
    u32 key = 9;
    EXPECT_EQ(on_engine([&] { return dht_transaction_key(nullptr, &key); }), SUCCESS);
    EXPECT_EQ(key, 0u) << "no \"t\" at all";
}

}  // namespace
