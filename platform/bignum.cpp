// Big-number arithmetic on u32 digits. Digit products and two-digit dividends are computed in u64,
// which the 32-bit target's compiler turns into its multiply-long instructions and library calls.

#include "platform/bignum.h"

#include <string.h>

namespace {

constexpr NN_DIGIT kMaxDigit = 0xFFFFFFFFu;

NN_DIGIT add_digit_mult(NN_DIGIT* a, const NN_DIGIT* b, NN_DIGIT c, const NN_DIGIT* d, u32 digits);
NN_DIGIT sub_digit_mult(NN_DIGIT* a, const NN_DIGIT* b, NN_DIGIT c, const NN_DIGIT* d, u32 digits);
u32 digit_bits(NN_DIGIT a);

}  // namespace

void NN_Decode(NN_DIGIT* a, u32 digits, const u8* bytes, u32 len) {
    u32 i = 0;
    u32 remaining = len;  // bytes not yet consumed, taken from the end
    for (; i < digits && remaining > 0; i++) {
        NN_DIGIT t = 0;
        for (u32 shift = 0; remaining > 0 && shift < NN_DIGIT_BITS; shift += 8) t |= static_cast<NN_DIGIT>(bytes[--remaining]) << shift;
        a[i] = t;
    }
    for (; i < digits; i++) a[i] = 0;
}

void NN_Encode(u8* bytes, u32 len, const NN_DIGIT* a, u32 digits) {
    u32 remaining = len;  // bytes not yet written, filled from the end
    for (u32 i = 0; i < digits && remaining > 0; i++) {
        NN_DIGIT t = a[i];
        for (u32 shift = 0; remaining > 0 && shift < NN_DIGIT_BITS; shift += 8) bytes[--remaining] = static_cast<u8>(t >> shift);
    }
    memset(bytes, 0, remaining);
}

void NN_Assign(NN_DIGIT* a, const NN_DIGIT* b, u32 digits) {
    if (a != b) memmove(a, b, digits * sizeof(NN_DIGIT));
}

void NN_AssignZero(NN_DIGIT* a, u32 digits) {
    memset(a, 0, digits * sizeof(NN_DIGIT));
}

void NN_Assign2Exp(NN_DIGIT* a, u32 exponent, u32 digits) {
    NN_AssignZero(a, digits);
    if (exponent >= digits * NN_DIGIT_BITS) return;
    a[exponent / NN_DIGIT_BITS] = static_cast<NN_DIGIT>(1) << (exponent % NN_DIGIT_BITS);
}

NN_DIGIT NN_Add(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 digits) {
    u64 carry = 0;
    for (u32 i = 0; i < digits; i++) {
        u64 sum = static_cast<u64>(b[i]) + c[i] + carry;
        a[i] = static_cast<NN_DIGIT>(sum);
        carry = sum >> 32;
    }
    return static_cast<NN_DIGIT>(carry);
}

NN_DIGIT NN_Sub(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 digits) {
    NN_DIGIT borrow = 0;
    for (u32 i = 0; i < digits; i++) {
        u64 take = static_cast<u64>(c[i]) + borrow;
        NN_DIGIT bi = b[i];
        a[i] = static_cast<NN_DIGIT>(bi - take);
        borrow = bi < take ? 1 : 0;
    }
    return borrow;
}

void NN_Mult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 digits) {
    NN_DIGIT t[2 * NN_MAX_DIGITS];
    NN_AssignZero(t, 2 * digits);
    u32 b_digits = NN_Digits(b, digits);
    u32 c_digits = NN_Digits(c, digits);
    // t[i + c_digits] is still 0 when row i ends, so its carry fits.
    for (u32 i = 0; i < b_digits; i++) t[i + c_digits] += add_digit_mult(&t[i], &t[i], b[i], c, c_digits);
    NN_Assign(a, t, 2 * digits);
}

NN_DIGIT NN_LShift(NN_DIGIT* a, const NN_DIGIT* b, u32 bits, u32 digits) {
    if (bits >= NN_DIGIT_BITS || digits == 0) return 0;
    NN_DIGIT carry = 0;
    for (u32 i = 0; i < digits; i++) {
        NN_DIGIT bi = b[i];
        a[i] = (bi << bits) | carry;
        carry = bits != 0 ? bi >> (NN_DIGIT_BITS - bits) : 0;
    }
    return carry;
}

NN_DIGIT NN_RShift(NN_DIGIT* a, const NN_DIGIT* b, u32 bits, u32 digits) {
    if (bits >= NN_DIGIT_BITS || digits == 0) return 0;
    NN_DIGIT carry = 0;
    for (u32 i = digits; i-- > 0;) {
        NN_DIGIT bi = b[i];
        a[i] = (bi >> bits) | carry;
        carry = bits != 0 ? bi << (NN_DIGIT_BITS - bits) : 0;
    }
    return carry;
}

void NN_Div(NN_DIGIT* a, NN_DIGIT* b, const NN_DIGIT* c, u32 c_digits, const NN_DIGIT* d, u32 d_digits) {
    NN_DIGIT cc[2 * NN_MAX_DIGITS + 1];
    NN_DIGIT dd[NN_MAX_DIGITS] = {};  // the shift below is always < 32, which the compiler cannot see
    u32 dd_digits = NN_Digits(d, d_digits);
    if (dd_digits == 0) return;

    // Normalise: the divisor's top digit gets its top bit set, the dividend moves along into one
    // more digit. A dividend shorter than the divisor is zero-filled up to its length.
    u32 shift = NN_DIGIT_BITS - digit_bits(d[dd_digits - 1]);
    u32 cc_digits = c_digits > dd_digits ? c_digits : dd_digits;
    NN_AssignZero(cc, cc_digits + 1);
    cc[c_digits] = NN_LShift(cc, c, shift, c_digits);
    NN_LShift(dd, d, shift, dd_digits);
    NN_DIGIT top = dd[dd_digits - 1];

    NN_AssignZero(a, c_digits);
    for (u32 i = c_digits >= dd_digits ? c_digits - dd_digits + 1 : 0; i-- > 0;) {
        // Underestimate the quotient digit from the top two digits, then correct upward. The part
        // above is below the divisor, so its top digit is at most `top` and the estimate fits.
        NN_DIGIT estimate;
        if (top == kMaxDigit) {
            estimate = cc[i + dd_digits];
        } else {
            u64 head = (static_cast<u64>(cc[i + dd_digits]) << 32) | cc[i + dd_digits - 1];
            estimate = static_cast<NN_DIGIT>(head / (static_cast<u64>(top) + 1));
        }
        cc[i + dd_digits] -= sub_digit_mult(&cc[i], &cc[i], estimate, dd, dd_digits);
        while (cc[i + dd_digits] != 0 || NN_Cmp(&cc[i], dd, dd_digits) >= 0) {
            estimate++;
            cc[i + dd_digits] -= NN_Sub(&cc[i], &cc[i], dd, dd_digits);
        }
        a[i] = estimate;
    }

    NN_AssignZero(b, d_digits);
    NN_RShift(b, cc, shift, dd_digits);
}

void NN_Mod(NN_DIGIT* a, const NN_DIGIT* b, u32 b_digits, const NN_DIGIT* c, u32 c_digits) {
    NN_DIGIT quotient[2 * NN_MAX_DIGITS];
    NN_Div(quotient, a, b, b_digits, c, c_digits);
}

void NN_ModMult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, const NN_DIGIT* d, u32 digits) {
    NN_DIGIT product[2 * NN_MAX_DIGITS];
    NN_Mult(product, b, c, digits);
    NN_Mod(a, product, 2 * digits, d, digits);
}

void NN_ModExp(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 c_digits, const NN_DIGIT* d, u32 d_digits) {
    // b, b^2 and b^3 mod d: one of them is multiplied in for each non-zero pair of exponent bits.
    NN_DIGIT power[3][NN_MAX_DIGITS];
    NN_Mod(power[0], b, d_digits, d, d_digits);
    NN_ModMult(power[1], power[0], power[0], d, d_digits);
    NN_ModMult(power[2], power[1], power[0], d, d_digits);

    NN_DIGIT t[NN_MAX_DIGITS];
    NN_AssignZero(t, d_digits);
    t[0] = 1;

    u32 used = NN_Digits(c, c_digits);
    for (u32 i = used; i-- > 0;) {
        NN_DIGIT ci = c[i];
        u32 ci_bits = NN_DIGIT_BITS;
        if (i == used - 1) {
            while ((ci >> (NN_DIGIT_BITS - 2)) == 0) {  // leading zero pairs of the top digit
                ci <<= 2;
                ci_bits -= 2;
            }
        }
        for (u32 j = 0; j < ci_bits; j += 2, ci <<= 2) {
            NN_ModMult(t, t, t, d, d_digits);
            NN_ModMult(t, t, t, d, d_digits);
            NN_DIGIT pair = ci >> (NN_DIGIT_BITS - 2);
            if (pair != 0) NN_ModMult(t, t, power[pair - 1], d, d_digits);
        }
    }
    NN_Assign(a, t, d_digits);
}

void NN_ModInv(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 digits) {
    // Extended Euclid on (b, c) keeping only the coefficient of b; its sign alternates each step,
    // so it is kept apart and the magnitudes stay unsigned.
    NN_DIGIT q[NN_MAX_DIGITS], t1[NN_MAX_DIGITS], t3[NN_MAX_DIGITS];
    NN_DIGIT u1[NN_MAX_DIGITS], u3[NN_MAX_DIGITS], v1[NN_MAX_DIGITS], v3[NN_MAX_DIGITS];
    NN_DIGIT w[2 * NN_MAX_DIGITS];
    NN_AssignZero(u1, digits);
    u1[0] = 1;
    NN_AssignZero(v1, digits);
    NN_Assign(u3, b, digits);
    NN_Assign(v3, c, digits);
    bool u1_positive = true;
    while (!NN_Zero(v3, digits)) {
        NN_Div(q, t3, u3, digits, v3, digits);
        NN_Mult(w, q, v1, digits);
        NN_Add(t1, u1, w, digits);
        NN_Assign(u1, v1, digits);
        NN_Assign(v1, t1, digits);
        NN_Assign(u3, v3, digits);
        NN_Assign(v3, t3, digits);
        u1_positive = !u1_positive;
    }
    if (!u1_positive) NN_Sub(u1, c, u1, digits);
    NN_Assign(a, u1, digits);
}

void NN_Gcd(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 digits) {
    NN_DIGIT g[NN_MAX_DIGITS], t[NN_MAX_DIGITS], u[NN_MAX_DIGITS];
    NN_Assign(g, b, digits);
    NN_Assign(t, c, digits);
    while (!NN_Zero(t, digits)) {
        NN_Mod(u, g, digits, t, digits);
        NN_Assign(g, t, digits);
        NN_Assign(t, u, digits);
    }
    NN_Assign(a, g, digits);
}

int NN_Cmp(const NN_DIGIT* a, const NN_DIGIT* b, u32 digits) {
    for (u32 i = digits; i-- > 0;) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

int NN_Zero(const NN_DIGIT* a, u32 digits) {
    for (u32 i = 0; i < digits; i++)
        if (a[i] != 0) return 0;
    return 1;
}

u32 NN_Bits(const NN_DIGIT* a, u32 digits) {
    u32 used = NN_Digits(a, digits);
    if (used == 0) return 0;
    return (used - 1) * NN_DIGIT_BITS + digit_bits(a[used - 1]);
}

u32 NN_Digits(const NN_DIGIT* a, u32 digits) {
    u32 used = digits;
    while (used > 0 && a[used - 1] == 0) used--;
    return used;
}

namespace {

// a = b + c * d, returns the carry digit.
NN_DIGIT add_digit_mult(NN_DIGIT* a, const NN_DIGIT* b, NN_DIGIT c, const NN_DIGIT* d, u32 digits) {
    u64 carry = 0;
    for (u32 i = 0; i < digits; i++) {
        u64 sum = static_cast<u64>(c) * d[i] + b[i] + carry;  // at most 2^64 - 1
        a[i] = static_cast<NN_DIGIT>(sum);
        carry = sum >> 32;
    }
    return static_cast<NN_DIGIT>(carry);
}

// a = b - c * d, returns the borrow digit.
NN_DIGIT sub_digit_mult(NN_DIGIT* a, const NN_DIGIT* b, NN_DIGIT c, const NN_DIGIT* d, u32 digits) {
    u64 borrow = 0;
    for (u32 i = 0; i < digits; i++) {
        u64 take = static_cast<u64>(c) * d[i] + borrow;  // below 2^64: borrow never exceeds 2^32
        NN_DIGIT low = static_cast<NN_DIGIT>(take);
        NN_DIGIT bi = b[i];
        a[i] = bi - low;
        borrow = (take >> 32) + (bi < low ? 1 : 0);
    }
    return static_cast<NN_DIGIT>(borrow);
}

u32 digit_bits(NN_DIGIT a) {
    return a == 0 ? 0 : NN_DIGIT_BITS - static_cast<u32>(__builtin_clz(a));
}

}  // namespace
