// test-labels: unit integration
// Big numbers against python3's integers: random operands up to the sizes the key agreement uses
// (768-bit modulus) and the digit patterns that stress the division's estimate and carries.
#include "platform/bignum.h"

#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using Number = std::vector<NN_DIGIT>;

// Hex text (most significant first) into `digits` digits.
Number digits_from_hex(const std::string& text, u32 digits) {
    // Digit 0 is the least significant, so the text is walked from its last character while bit
    // counts up in fours. With "100000000" the '1' arrives at bit 32 and lands in n[1] as 1.
    Number n(digits, 0);
    u32 bit = 0;
    for (size_t i = text.size(); i-- > 0; bit += 4) {
        char ch = text[i];
        // Or-ing 0x20 folds upper case to lower, since kOakley768 is written in capitals and the
        // oracle prints small letters. Nothing validates the character, so callers must pass pure
        // hex text without a prefix.
        NN_DIGIT v = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
        // Text longer than the array loses its high part silently. The digit count given by the
        // caller therefore has to cover the whole number.
        if (bit / 32 < digits) n[bit / 32] |= v << (bit % 32);
    }
    return n;
}

// Prints from the top digit down and strips leading zeros, with "0" for zero. That is the form of
// Python's format(x, 'x'), so results can be compared with the oracle's as plain strings whatever
// the length of the array.
std::string digits_to_hex(const NN_DIGIT* a, u32 digits) {
    std::string text;
    static const char kHex[] = "0123456789abcdef";
    for (u32 i = digits; i-- > 0;)
        for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(a[i] >> shift) & 0xF];
    size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

std::string digits_to_hex(const Number& n) {
    return digits_to_hex(n.data(), static_cast<u32>(n.size()));
}

// 192 hex characters make 768 bits, which is why callers pass 24 digits of 32 bits along with it.
const char kOakley768[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF";

// One line per case: "<op> <digit counts...> <operands...> <results...>", numbers in hex.
const char kOracle[] = R"(
import math, random
random.seed(1121)
P768 = int('%s', 16)

def pattern(digits):
    kind = random.randrange(6)
    bits = 32 * digits
    if kind == 0:
        return (1 << bits) - 1 - random.getrandbits(4)                      # nearly all ones
    if kind == 1:
        return (0xFFFFFFFF << (bits - 32)) | random.getrandbits(bits - 32)  # top digit all ones
    if kind == 2:
        return (1 << (bits - 1)) | random.getrandbits(bits - 1)             # top bit set: no shift
    if kind == 3:
        return random.getrandbits(bits - random.randrange(32))              # short top digit
    if kind == 4:
        return sum(random.choice([0, 0xFFFFFFFF, 1, 0x80000000]) << (32 * i) for i in range(digits))
    return random.getrandbits(bits)

def h(x):
    return format(x, 'x')

for _ in range(400):
    cd = random.randrange(1, 67)
    dd = random.randrange(1, 34)
    c = pattern(cd)
    d = pattern(random.randrange(1, dd + 1)) or 1   # may use fewer digits than its length
    q, r = divmod(c, d)
    print('div', cd, dd, h(c), h(d), h(q), h(r))

for _ in range(24):
    e = random.getrandbits(128)
    print('exp', 4, 24, h(2), h(e), h(P768), h(pow(2, e, P768)))

for _ in range(120):
    dd = random.randrange(1, 34)
    d = pattern(dd) | 1
    b = pattern(dd)                      # may be above d: reduced first
    cd = random.randrange(0, 5)
    e = random.getrandbits(32 * cd) if cd else 0
    print('exp', max(cd, 1), dd, h(b), h(e), h(d), h(pow(b, e, d)))

for _ in range(80):
    n = random.randrange(1, 34)
    b, c = pattern(n), pattern(n)
    print('mult', n, h(b), h(c), h(b * c))
    d = pattern(n) or 1
    print('modmult', n, h(b % d), h(c % d), h(d), h(b % d * (c % d) % d))
    print('gcd', n, h(b), h(c), h(math.gcd(b, c)))

for _ in range(60):
    n = random.randrange(1, 34)
    c = pattern(n) | 1
    while True:
        b = random.getrandbits(32 * n) % c
        if b and math.gcd(b, c) == 1:
            break
    print('modinv', n, h(b), h(c), h(pow(b, -1, c)))
)";

// One parsed line of oracle output. For div and exp, sizes holds two counts, the other operations
// have one; numbers keeps the operands first and the expected results last, still as hex text.
struct OracleLine {
    std::string op;
    std::vector<u32> sizes;
    std::vector<std::string> numbers;
};

// Runs the Python program and splits its output into records. The fixed random seed keeps the
// operands the same from run to run, so a failing case can be reproduced.
std::vector<OracleLine> oracle_lines() {
    std::string program = kOracle;
    // Plain text replacement of the first "%s", not printf formatting: the program also uses % as
    // Python's modulo operator, and those must survive. A second "%s" added to the script would
    // stay unfilled.
    program.replace(program.find("%s"), 2, kOakley768);
    std::istringstream out(kxm_test::run_python3(program));
    std::vector<OracleLine> lines;
    std::string text;
    while (std::getline(out, text)) {
        std::istringstream fields(text);
        OracleLine line;
        fields >> line.op;
        // div gives the dividend's and divisor's digit counts, exp the exponent's and the
        // modulus's. A new operation with two counts has to be added here, or its second count
        // would be read as an operand.
        size_t sizes = line.op == "div" || line.op == "exp" ? 2 : 1;
        for (size_t i = 0; i < sizes; i++) {
            u32 size;
            fields >> size;
            line.sizes.push_back(size);
        }
        std::string number;
        while (fields >> number) line.numbers.push_back(number);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(BigNumber, AgreesWithPythonIntegers) {
    std::vector<OracleLine> lines = oracle_lines();
    // The script prints 400 div, 24 + 120 exp, 80 each of mult, modmult and gcd, and 60 modinv
    // lines, 844 in total. Without this check an empty output would pass, as the loop would run
    // zero times and 0 would equal 0 at the end.
    ASSERT_GT(lines.size(), 800u) << "python3 oracle did not run";
    int checked = 0;
    for (const OracleLine& line : lines) {
        // Puts the operation and its first two operands in the message of a failure below. It
        // relies on a line having at least two numbers, which holds for the six operations the
        // script prints.
        SCOPED_TRACE(line.op + " " + line.numbers[0] + " " + line.numbers[1]);
        if (line.op == "div") {
            u32 cd = line.sizes[0], dd = line.sizes[1];
            // The divisor may have fewer significant digits than dd, so its array can carry zero
            // digits at the top and NN_Div has to cope with a length that overstates the number.
            Number c = digits_from_hex(line.numbers[0], cd), d = digits_from_hex(line.numbers[1], dd);
            // The quotient gets as many digits as the dividend, because dividing by 1 returns it
            // whole. The remainder is below the divisor, so dd digits are enough.
            Number q(cd), r(dd);
            NN_Div(q.data(), r.data(), c.data(), cd, d.data(), dd);
            EXPECT_EQ(digits_to_hex(q), line.numbers[2]);
            EXPECT_EQ(digits_to_hex(r), line.numbers[3]);
            // NN_Mod must give the same remainder as NN_Div; a fresh array keeps the earlier
            // result from hiding a failure.
            Number m(dd);
            NN_Mod(m.data(), c.data(), cd, d.data(), dd);
            EXPECT_EQ(digits_to_hex(m), line.numbers[3]);
        } else if (line.op == "exp") {
            u32 cd = line.sizes[0], dd = line.sizes[1];
            // The base takes the modulus's digit count and may still be larger than the modulus,
            // while the exponent has its own count. When the script picks an empty exponent it
            // prints count 1 with value 0.
            Number b = digits_from_hex(line.numbers[0], dd), e = digits_from_hex(line.numbers[1], cd);
            Number d = digits_from_hex(line.numbers[2], dd), a(dd);
            NN_ModExp(a.data(), b.data(), e.data(), cd, d.data(), dd);
            EXPECT_EQ(digits_to_hex(a), line.numbers[3]);
        } else if (line.op == "mult") {
            u32 n = line.sizes[0];
            // A product of two n-digit numbers can fill 2n digits: for n = 1, ffffffff squared is
            // fffffffe00000001. The result array must have that size even when the product is
            // small.
            Number b = digits_from_hex(line.numbers[0], n), c = digits_from_hex(line.numbers[1], n), a(2 * n);
            NN_Mult(a.data(), b.data(), c.data(), n);
            EXPECT_EQ(digits_to_hex(a), line.numbers[2]);
        } else if (line.op == "modmult") {
            u32 n = line.sizes[0];
            // The script prints b and c already reduced modulo d, so this branch covers only
            // operands below the modulus.
            Number b = digits_from_hex(line.numbers[0], n), c = digits_from_hex(line.numbers[1], n);
            Number d = digits_from_hex(line.numbers[2], n), a(n);
            NN_ModMult(a.data(), b.data(), c.data(), d.data(), n);
            EXPECT_EQ(digits_to_hex(a), line.numbers[3]);
        } else if (line.op == "gcd") {
            u32 n = line.sizes[0];
            Number b = digits_from_hex(line.numbers[0], n), c = digits_from_hex(line.numbers[1], n), a(n);
            NN_Gcd(a.data(), b.data(), c.data(), n);
            EXPECT_EQ(digits_to_hex(a), line.numbers[2]);
        } else if (line.op == "modinv") {
            u32 n = line.sizes[0];
            // The script draws b again until it is nonzero and shares no factor with c, so an
            // inverse exists for the operands used here. Arguments without an inverse are not
            // covered.
            Number b = digits_from_hex(line.numbers[0], n), c = digits_from_hex(line.numbers[1], n), a(n);
            NN_ModInv(a.data(), b.data(), c.data(), n);
            EXPECT_EQ(digits_to_hex(a), line.numbers[2]);
        } else {
            // Fails on an operation with no branch here, so one added to the script cannot go
            // untested. The continue also keeps it out of the checked count.
            ADD_FAILURE() << "unknown oracle line " << line.op;
            continue;
        }
        checked++;
    }
    EXPECT_EQ(checked, static_cast<int>(lines.size()));
}

// Each operation is run first into a separate array and then with the output on top of an input. A
// routine that wrote its result before it finished reading the operands would differ between the
// two.
TEST(BigNumber, ResultsMayShareTheOperandsArrays) {
    Number d = digits_from_hex(kOakley768, 24);
    Number b = digits_from_hex("123456789abcdef0fedcba9876543210", 24);
    Number e = digits_from_hex("fedcba9876543210", 24);
    Number expected(24);
    // The exponent's array has 24 digits but only 2 are passed, enough for its 64 bits.
    NN_ModExp(expected.data(), b.data(), e.data(), 2, d.data(), 24);
    Number in_place = b;
    NN_ModExp(in_place.data(), in_place.data(), e.data(), 2, d.data(), 24);
    EXPECT_EQ(in_place, expected);

    Number square(24);
    NN_ModMult(square.data(), b.data(), b.data(), d.data(), 24);
    Number same = b;
    // The strictest overlap: result and both factors are one array, and only the modulus is
    // separate.
    NN_ModMult(same.data(), same.data(), same.data(), d.data(), 24);
    EXPECT_EQ(same, square);

    // Two digits of ones are 2^64 - 1, so adding 1 wraps to zero with carry 1. The subtraction
    // then starts from that zero, borrows, and restores the ones, so these checks depend on their
    // order.
    Number sum = digits_from_hex("ffffffffffffffff", 2), one = digits_from_hex("1", 2);
    EXPECT_EQ(NN_Add(sum.data(), sum.data(), one.data(), 2), 1u);  // carry out of the top
    EXPECT_TRUE(NN_Zero(sum.data(), 2));
    EXPECT_EQ(NN_Sub(sum.data(), sum.data(), one.data(), 2), 1u);  // and the borrow back
    EXPECT_EQ(digits_to_hex(sum), "ffffffffffffffff");
}

TEST(BigNumber, DivisionOfASmallerNumberLeavesItAsTheRemainder) {
    // The divisor is 2^64, with its only nonzero digit in d[2], while the dividend is a single
    // digit. The divisor's count thus exceeds the dividend's.
    Number c = digits_from_hex("1234", 1), d = digits_from_hex("10000000000000000", 3);
    // Filling with 7 exposes digits the division fails to write: r[1] and r[2] must become zero,
    // or the remainder would print as more than 1234.
    Number q(1, 7), r(3, 7);
    NN_Div(q.data(), r.data(), c.data(), 1, d.data(), 3);
    EXPECT_EQ(digits_to_hex(q), "0");
    EXPECT_EQ(digits_to_hex(r), "1234");
}

TEST(BigNumber, ExponentZeroGivesOne) {
    // The exponent is passed as four zero digits rather than with a zero count, so the routine
    // must handle an exponent with no bit set.
    Number b = digits_from_hex("abcdef", 24), e(4, 0), d = digits_from_hex(kOakley768, 24), a(24);
    NN_ModExp(a.data(), b.data(), e.data(), 4, d.data(), 24);
    EXPECT_EQ(digits_to_hex(a), "1");
}

TEST(BigNumber, EncodeAndDecodeAreBigEndianAndFixedLength) {
    std::vector<u8> bytes(96);
    // Makes the bytes 01 08 0F 16 and so on, modulo 256; the last four, from i = 92, are 85 8C 93
    // 9A. Neighbouring bytes differ, so a swapped byte or digit shows up.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<u8>(i * 7 + 1);
    Number n(24);
    NN_Decode(n.data(), 24, bytes.data(), 96);
    EXPECT_EQ(n[23], 0x01080F16u);  // the first byte is the most significant
    EXPECT_EQ(n[0], 0x858C939Au);
    std::vector<u8> back(96);
    NN_Encode(back.data(), 96, n.data(), 24);
    EXPECT_EQ(back, bytes);

    // The number fills 96 of the 100 bytes and is aligned to the end. The EE filling proves that
    // the four bytes in front are really written as zeros.
    std::vector<u8> wide(100, 0xEE);
    NN_Encode(wide.data(), 100, n.data(), 24);
    EXPECT_EQ(std::vector<u8>(wide.begin(), wide.begin() + 4), std::vector<u8>(4, 0));
    EXPECT_EQ(std::vector<u8>(wide.begin() + 4, wide.end()), bytes);

    std::vector<u8> narrow(3);
    NN_Encode(narrow.data(), 3, n.data(), 24);  // only the low bytes fit
    EXPECT_EQ(narrow, std::vector<u8>(bytes.end() - 3, bytes.end()));

    const u8 odd[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    // Five bytes cover digit 0 (02030405) and one byte of digit 1 (01). Starting from all ones
    // shows that the rest of the partly filled digit is cleared.
    Number two(2, 0xFFFFFFFF);
    NN_Decode(two.data(), 2, odd, 5);
    EXPECT_EQ(digits_to_hex(two), "102030405");
    Number one(1);
    NN_Decode(one.data(), 1, odd, 5);  // the most significant byte does not fit
    EXPECT_EQ(digits_to_hex(one), "2030405");
    // Decoding zero bytes still has to clear the whole array, not leave the old ones in place.
    Number zero_filled(3, 0xFFFFFFFF);
    NN_Decode(zero_filled.data(), 3, odd, 0);
    EXPECT_TRUE(NN_Zero(zero_filled.data(), 3));
}

TEST(BigNumber, ShiftsPowersAndMeasures) {
    Number a(3);
    // Bit 70 is bit 6 of digit 2, since 70 = 2 * 32 + 6, so a[2] becomes 40 in hex. Exponent 96
    // would need a fourth digit, and the result is then zero, with the earlier power cleared too.
    NN_Assign2Exp(a.data(), 70, 3);
    EXPECT_EQ(digits_to_hex(a), "400000000000000000");
    NN_Assign2Exp(a.data(), 96, 3);  // does not fit
    EXPECT_TRUE(NN_Zero(a.data(), 3));

    // Shifting left by 4 moves the low digit's top f into the high digit (1f) and returns the 8
    // pushed out. Shifting right moves the high digit's lowest 1 into the top of the low digit,
    // giving 08000000 1fffffff.
    Number b = digits_from_hex("80000001ffffffff", 2), out(2);
    EXPECT_EQ(NN_LShift(out.data(), b.data(), 4, 2), 0x8u);
    EXPECT_EQ(digits_to_hex(out), "1ffffffff0");
    EXPECT_EQ(NN_RShift(out.data(), b.data(), 4, 2), 0xF0000000u);  // the lost bits, at the top
    EXPECT_EQ(digits_to_hex(out), "80000001fffffff");
    EXPECT_EQ(NN_LShift(out.data(), b.data(), 0, 2), 0u);
    EXPECT_EQ(out, b);
    // Shifts of a whole digit or more are refused: the return is 0 and the output is not written,
    // as the 5s show. That 0 looks the same as a valid shift that lost no bits.
    Number untouched(2, 5);
    EXPECT_EQ(NN_LShift(untouched.data(), b.data(), 32, 2), 0u);
    EXPECT_EQ(NN_RShift(untouched.data(), b.data(), 40, 2), 0u);
    EXPECT_EQ(untouched, Number(2, 5));

    // Both measures ignore zero digits at the top of the four-digit array, and zero itself counts
    // as 0 bits and 0 digits. ffffffff and 100000000 sit on either side of a digit boundary.
    struct Case {
        const char* hex;
        u32 bits;
        u32 digits;
    } cases[] = {{"0", 0, 0}, {"1", 1, 1}, {"ffffffff", 32, 1}, {"100000000", 33, 2}, {"8000000000000000", 64, 2}};
    for (const Case& c : cases) {
        Number n = digits_from_hex(c.hex, 4);
        EXPECT_EQ(NN_Bits(n.data(), 4), c.bits) << c.hex;
        EXPECT_EQ(NN_Digits(n.data(), 4), c.digits) << c.hex;
        EXPECT_EQ(NN_Zero(n.data(), 4), c.bits == 0 ? 1 : 0) << c.hex;
    }
    // low has the larger middle digit but a zero top digit, so a comparison that did not let the
    // most significant digit decide would get the order wrong.
    Number low = digits_from_hex("ffffffff00000000", 3), high = digits_from_hex("100000000000000000000", 3);
    EXPECT_EQ(NN_Cmp(low.data(), high.data(), 3), -1);
    EXPECT_EQ(NN_Cmp(high.data(), low.data(), 3), 1);
    EXPECT_EQ(NN_Cmp(low.data(), low.data(), 3), 0);
}
