// Bencode: round trips to the canonical form, the dictionary calls, the writer's bounds, and a table
// of malformed and hostile inputs (the DHT hands the parser datagrams from anyone) that must be
// refused with nothing left allocated, including under allocation failures at every step.
#include "platform/bencode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bt/bt_errors.h"
#include "tests/engine/bt/bt_test_env.h"

namespace {

using bt_test::AllocationWatch;
using bt_test::BtModuleTest;

// The input at the start of a buffer whose bytes behind the data would complete it, so that a
// parser reading past the data length succeeds where it must fail.
std::vector<u8> buffer_for(const std::string& input) {
    // For "3:ab" the next byte is the missing c, so reading past the data length would produce
    // "abc". The tail also lifts the shortest inputs above the 16 bytes that bc_parser_create
    // demands of a buffer.
    std::string bytes = input + "c:eeeeeeeeeeeeeeee";
    return std::vector<u8>(bytes.begin(), bytes.end());
}

// The outcome of one parse. `value` belongs to whoever receives it and is freed with release(); it
// is null when parsing failed. `used` counts the input bytes consumed.
struct Parsed {
    int ret = -1;
    BENCODE_OBJECT* value = nullptr;
    u32 used = 0;
};

// The buffer and the parser are both gone when this returns, while tests go on reading the value,
// so parsed objects must hold their own copies of the data.
Parsed parse(const std::string& input) {
    std::vector<u8> buffer = buffer_for(input);
    BENCODE_PARSER* parser = nullptr;
    Parsed out;
    // Passes the buffer size and the shorter data length separately. Only the second one limits
    // what may be parsed.
    out.ret = bc_parser_create(buffer.data(), static_cast<u32>(buffer.size()), static_cast<u32>(input.size()), &parser);
    if (out.ret != SUCCESS) return out;
    out.ret = bc_parser_str(parser, &out.value);
    bc_parser_get_used_str_len(parser, &out.used);
    bc_parser_destory(parser);
    return out;
}

// Goes through the object's own ops table, so it works for any kind of value. The result is cut to
// the reported length, not at a NUL, because strings may contain NUL bytes.
std::string write(BENCODE_OBJECT* value) {
    std::string out(1 << 16, '\0');
    u32 written = 0;
    EXPECT_EQ(value->ops.to_str(value, &out[0], static_cast<u32>(out.size()), &written), SUCCESS);
    out.resize(written);
    return out;
}

// Frees a value through its ops table. A dictionary takes its keys and values with it, so objects
// held by one must not be released separately.
void release(BENCODE_OBJECT* value) {
    if (value != nullptr) value->ops.uninit(value);
}

using Bencode = BtModuleTest;

TEST_F(Bencode, ParsesAndWritesTheCanonicalForm) {
    struct Case {
        std::string input, canonical;
        const char* why;
    } cases[] = {
        {"de", "de", "empty dictionary"},
        {"le", "le", "empty list"},
        {"0:", "0:", "empty string"},
        {"i0e", "i0e", "zero"},
        {"i18446744073709551615e", "i18446744073709551615e", "the largest u64: 22 bytes"},
        {std::string("5:a\0b\xff:", 7), std::string("5:a\0b\xff:", 7), "bytes are bytes, NUL and ':' included"},
        {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee", "unsorted keys come out sorted"},
        {"d1:ai1e1:ai2ee", "d1:ai1ee", "a repeated key keeps the first value"},
        {"d4:listl1:a1:bi3ee4:dictd1:x0:ee", "d4:dictd1:x0:e4:listl1:a1:bi3eee", "nested values"},
        {"i007e", "i7e", "leading zeros read as the number"},
        {"i-5e", "i0e", "no negative integers: a sign reads as 0"},
        {"ie", "i0e", "no digits read as 0"},
        {"i99999999999999999999e", "i0e", "a number over 64 bits reads as 0"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.input);
        ASSERT_EQ(p.ret, SUCCESS) << c.why;
        // The whole input counts as consumed even where the output is shorter, such as the second
        // value of a repeated key, and the tail behind the data doesn't count.
        EXPECT_EQ(p.used, c.input.size()) << c.why;
        EXPECT_EQ(write(p.value), c.canonical) << c.why;
        release(p.value);
    }
}

TEST_F(Bencode, ValuesCarryTheirKindsAndContents) {
    Parsed p = parse("d3:inti42e3:str3:abce");
    ASSERT_EQ(p.ret, SUCCESS);
    EXPECT_EQ(bc_get_type(p.value), static_cast<u32>(BENCODE_KIND_DICT));
    BENCODE_OBJECT* integer = nullptr;
    BENCODE_OBJECT* str = nullptr;
    ASSERT_EQ(bc_dict_get_value(p.value, "int", &integer), SUCCESS);
    ASSERT_EQ(bc_dict_get_value(p.value, "str", &str), SUCCESS);
    // Looking up an absent key also returns SUCCESS, with a null result, so the return value alone
    // doesn't prove that the key was found.
    ASSERT_NE(integer, nullptr);
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(static_cast<BENCODE_INT*>(integer)->value, 42u);
    // encoded_len is the size in bencoded form: "i42e" is 4 bytes, and "3:abc" below is 5, not the
    // 3 bytes of content.
    EXPECT_EQ(static_cast<BENCODE_INT*>(integer)->encoded_len, 4u);
    auto* s = static_cast<BENCODE_STR*>(str);
    EXPECT_EQ(std::string(s->data, s->len), "abc");
    // A NUL is stored behind the content without being counted in len. A string therefore needs
    // len + 1 bytes, which is why a length of 4294967295 has to be refused further down.
    EXPECT_EQ(s->data[s->len], '\0');
    EXPECT_EQ(s->encoded_len, 5u);
    // The integer and the string are borrowed from the dictionary, so this one call frees all
    // three.
    release(p.value);
}

TEST_F(Bencode, ParsingContinuesWhereTheLastValueEnded) {
    // A metadata message: a dictionary, then raw bytes the caller finds through the used count.
    std::string message = "d1:ai1ee" + std::string("RAW\x00\x01", 5);
    std::vector<u8> buffer(message.begin(), message.end());
    // Fills the buffer with 'e' up to 32 bytes while the data length given to the parser stays 13.
    buffer.resize(32, 'e');
    BENCODE_PARSER* parser = nullptr;
    ASSERT_EQ(bc_parser_create(buffer.data(), 32, static_cast<u32>(message.size()), &parser), SUCCESS);
    BENCODE_OBJECT* value = nullptr;
    ASSERT_EQ(bc_parser_str(parser, &value), SUCCESS);
    u32 used = 0;
    bc_parser_get_used_str_len(parser, &used);
    EXPECT_EQ(used, 8u);
    release(value);
    // `value` still holds the released pointer here; a failed parse must overwrite it with null,
    // as the next line checks.
    EXPECT_EQ(bc_parser_str(parser, &value), BC_ERR_FORMAT);  // "R" starts no value
    EXPECT_EQ(value, nullptr);
    bc_parser_destory(parser);

    std::string two = "i1e3:xyz";
    std::vector<u8> buf(two.begin(), two.end());
    buf.resize(16, 'e');
    ASSERT_EQ(bc_parser_create(buf.data(), 16, static_cast<u32>(two.size()), &parser), SUCCESS);
    ASSERT_EQ(bc_parser_str(parser, &value), SUCCESS);
    EXPECT_EQ(static_cast<BENCODE_INT*>(value)->value, 1u);
    release(value);
    ASSERT_EQ(bc_parser_str(parser, &value), SUCCESS);
    EXPECT_EQ(write(value), "3:xyz");
    release(value);
    // The data ends after 8 bytes, but the buffer goes on with 'e'. The parser must stop at the
    // data length.
    EXPECT_EQ(bc_parser_str(parser, &value), BC_ERR_FORMAT);  // the data is used up
    bc_parser_destory(parser);
}

TEST_F(Bencode, ParserNeedsSixteenBytesAndDataWithinThem) {
    u8 buffer[16] = {'d', 'e'};
    BENCODE_PARSER* parser = nullptr;
    // The buffer itself must have 16 bytes, even though the data is just 2. This has an error code
    // of its own, while data longer than the buffer (17 in 16) is an invalid argument.
    EXPECT_EQ(bc_parser_create(buffer, 15, 2, &parser), BC_ERR_PARSER_BUFFER);
    EXPECT_EQ(parser, nullptr);
    EXPECT_EQ(bc_parser_create(buffer, 16, 17, &parser), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(bc_parser_create(nullptr, 16, 0, &parser), ERR_INVALID_ARGUMENT);
    ASSERT_EQ(bc_parser_create(buffer, 16, 2, &parser), SUCCESS);
    EXPECT_EQ(bc_parser_destory(parser), SUCCESS);
    EXPECT_EQ(bc_parser_destory(nullptr), SUCCESS);
}

// What the DHT port and peers can send. Each is refused, and nothing stays allocated.
TEST_F(Bencode, RefusesMalformedAndHostileInput) {
    // Lengths must be checked against the remaining data before anything of that size is
    // allocated: 4294967295 + 1 wraps to 0 in 32 bits, and 12 bytes can ask for 100 MB. Nesting is
    // refused from level 65 on, for lists and dictionaries alike; the test after this one shows
    // that 64 still pass.
    struct Case {
        std::string input;
        int expected;
        const char* why;
    } cases[] = {
        {"", BC_ERR_FORMAT, "no data"},
        {"x", BC_ERR_FORMAT, "no value starts with x"},
        {"3:ab", BC_ERR_FORMAT, "string longer than the data (the buffer holds more)"},
        {"i12", BC_ERR_FORMAT, "integer without its e within the data"},
        {"l", BC_ERR_FORMAT, "list cut after its marker"},
        {"li1e", BC_ERR_FORMAT, "list without its e"},
        {"d1:ai1e", BC_ERR_FORMAT, "dictionary without its e"},
        {"d1:a", BC_ERR_FORMAT, "key without a value"},
        {"di1ei2ee", BC_ERR_FORMAT, "a key that is not a string"},
        {"dle1:ae", BC_ERR_FORMAT, "a list as key"},
        {"3x:abc", ERR_INVALID_ARGUMENT, "a length with a non-digit"},
        {"4294967296:abc", BC_ERR_FORMAT, "length of 2^32"},
        {"4294967295:abc", BC_ERR_FORMAT, "length + 1 would wrap to 0"},
        {"99999999:abc", BC_ERR_FORMAT, "100 MB asked for by a 12-byte datagram"},
        {"99999999999999999999999:", BC_ERR_FORMAT, "length over 64 bits"},
        {"d1:a99999999:", BC_ERR_FORMAT, "huge value string inside a dictionary"},
        {std::string(65, 'l') + std::string(65, 'e'), BC_ERR_FORMAT, "65 nested lists"},
        {std::string(4096, 'l'), BC_ERR_FORMAT, "a datagram of l only"},
        {"d1:a" + std::string(64, 'd') + "e", BC_ERR_FORMAT, "65 nested dictionaries"},
    };
    kxm_test::ScopedEmbedder embedder;
    // Counts allocations made through the embedder from here on.
    AllocationWatch watch(embedder);
    for (const Case& c : cases) {
        Parsed p = parse(c.input);
        EXPECT_EQ(p.ret, c.expected) << c.why;
        EXPECT_EQ(p.value, nullptr) << c.why;
        // Checked inside the loop, so that a leak is reported with the input that caused it. There
        // is nothing to release, as a refused parse returns no value.
        EXPECT_EQ(AllocationWatch::outstanding, 0) << c.why;
    }
}

TEST_F(Bencode, SixtyFourLevelsOfNestingAreAccepted) {
    Parsed lists = parse(std::string(64, 'l') + std::string(64, 'e'));
    ASSERT_EQ(lists.ret, SUCCESS);
    EXPECT_EQ(write(lists.value), std::string(64, 'l') + std::string(64, 'e'));
    release(lists.value);
    std::string dicts;
    // 63 dictionaries, each holding the next under the key "a", with the empty "de" as the
    // innermost: 64 levels in all, closed by 63 more e.
    for (int i = 0; i < 63; ++i) dicts += "d1:a";
    dicts += "de" + std::string(63, 'e');
    Parsed nested = parse(dicts);
    ASSERT_EQ(nested.ret, SUCCESS);
    EXPECT_EQ(write(nested.value), dicts);
    release(nested.value);
}

// A typical DHT reply, cut at every byte.
const std::string kReply =
    "d1:rd2:id20:abcdefghij01234567895:nodes26:mnopqrstuvwxyz1234567890ab5:token8:aoeusnth6:valuesl6:axje.u6:idhtnmee"
    "1:t2:aa1:y1:re";

TEST_F(Bencode, EveryCutOfAMessageIsRefusedWithNothingLeft) {
    Parsed whole = parse(kReply);
    ASSERT_EQ(whole.ret, SUCCESS);
    EXPECT_EQ(write(whole.value), kReply);
    // Freed before the watch starts, so that its count covers only the cut messages.
    release(whole.value);
    kxm_test::ScopedEmbedder embedder;
    AllocationWatch watch(embedder);
    // Stops before the full length. Each shorter prefix lacks at least the e that closes the outer
    // dictionary, so none of them may succeed.
    for (size_t cut = 0; cut < kReply.size(); ++cut) {
        Parsed p = parse(kReply.substr(0, cut));
        EXPECT_NE(p.ret, SUCCESS) << "cut at " << cut;
        EXPECT_EQ(AllocationWatch::outstanding, 0) << "cut at " << cut;
    }
}

TEST_F(Bencode, AllocationFailureAtAnyStepLeavesNothing) {
    kxm_test::ScopedEmbedder embedder;
    // Raises the number of permitted allocations by one per round, so that the failure moves one
    // step further into the parse, until the budget is enough for the whole reply.
    for (long budget = 0;; ++budget) {
        AllocationWatch watch(embedder, budget);
        Parsed p = parse(kReply);
        if (p.ret == SUCCESS) {
            EXPECT_EQ(write(p.value), kReply);
            release(p.value);
            // Shows that release() gives back the entire tree after a successful parse, which ends
            // the loop.
            EXPECT_EQ(AllocationWatch::outstanding, 0);
            break;
        }
        EXPECT_EQ(p.ret, ERR_OUT_OF_MEMORY) << "budget " << budget;
        EXPECT_EQ(p.value, nullptr);
        EXPECT_EQ(AllocationWatch::outstanding, 0) << "budget " << budget;
        // Keeps the loop from running forever if parsing never succeeds.
        ASSERT_LT(budget, 200);
    }
}

TEST_F(Bencode, DictionaryCallsOwnWhatTheyHold) {
    BENCODE_OBJECT* dict = nullptr;
    ASSERT_EQ(bc_dict_create(&dict), SUCCESS);
    BENCODE_OBJECT* number = nullptr;
    BENCODE_OBJECT* text = nullptr;
    ASSERT_EQ(bc_int_create_with_value(7, &number), SUCCESS);
    ASSERT_EQ(bc_str_create_with_value("v", 1, &text), SUCCESS);
    // Once stored, a value belongs to the dictionary. `number` and `text` are therefore not
    // released on their own below.
    ASSERT_EQ(bc_dict_set_value(dict, "zeta", number), SUCCESS);
    ASSERT_EQ(bc_dict_set_value(dict, "alpha", text), SUCCESS);

    BENCODE_OBJECT* again = nullptr;
    ASSERT_EQ(bc_int_create_with_value(8, &again), SUCCESS);
    // A refused insertion leaves the stored 7 in place and does not take over the new object.
    EXPECT_EQ(bc_dict_set_value(dict, "zeta", again), ERR_ELEMENT_EXISTS);
    release(again);  // still the caller's

    BENCODE_OBJECT* found = nullptr;
    ASSERT_EQ(bc_dict_get_value(dict, "zeta", &found), SUCCESS);
    EXPECT_EQ(found, number);
    // `found` still points at `number` here, so the null expected next shows that a missing key
    // clears the result.
    ASSERT_EQ(bc_dict_get_value(dict, "absent", &found), SUCCESS);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(bc_dict_get_value(nullptr, "zeta", &found), ERR_INVALID_ARGUMENT);
    // `text` is already owned by the dictionary. As the call is refused, it doesn't gain a second
    // owner.
    EXPECT_EQ(bc_dict_set_value(number, "x", text), ERR_INVALID_ARGUMENT);  // not a dictionary

    char buf[64];
    u32 written = 0;
    ASSERT_EQ(bc_dict_to_str(dict, buf, sizeof buf, &written), SUCCESS);
    // Keys are written in sorted order, although "zeta" was inserted first.
    EXPECT_EQ(std::string(buf, written), "d5:alpha1:v4:zetai7ee");
    release(dict);  // frees the keys and both values
}

TEST_F(Bencode, WritersNeverPassTheSizeGiven) {
    Parsed p = parse(kReply);
    ASSERT_EQ(p.ret, SUCCESS);
    std::vector<BENCODE_OBJECT*> values = {p.value};
    BENCODE_OBJECT* largest = nullptr;
    ASSERT_EQ(bc_int_create_with_value(~0ull, &largest), SUCCESS);
    values.push_back(largest);
    for (BENCODE_OBJECT* value : values) {
        const std::string full = write(value);
        // Tries all sizes that are too small, so the writer runs out of room at every byte of the
        // output, including inside a string and before a closing e.
        for (u32 size = 0; size < full.size(); ++size) {
            // Eight bytes more than the full text, so that a small overrun lands in memory the
            // test owns and changes a '#'. Bytes before `size` may hold a partial result and are
            // not compared.
            std::string buf(full.size() + 8, '#');
            u32 written = 99;
            EXPECT_EQ(value->ops.to_str(value, &buf[0], size, &written), ERR_BUFFER_TOO_SMALL) << size;
            EXPECT_EQ(buf.substr(size), std::string(full.size() + 8 - size, '#')) << "wrote past " << size;
        }
        // Exactly the full length is enough: the writer needs no room for a NUL.
        std::string buf(full.size(), '#');
        u32 written = 0;
        ASSERT_EQ(value->ops.to_str(value, &buf[0], static_cast<u32>(full.size()), &written), SUCCESS);
        EXPECT_EQ(written, full.size());
        EXPECT_EQ(buf, full);
    }
    EXPECT_EQ(write(largest).size(), 22u);
    release(largest);
    release(p.value);
}

}  // namespace
