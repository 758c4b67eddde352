// Multiple-precision arithmetic for the Diffie-Hellman key agreement of the eMule server-link
// obfuscation (2 to a 16-byte secret, modulo a 768-bit prime). Pure functions, any thread.
//
// A number is an array of u32 digits, least significant first, with its length in digits passed
// beside it. Numbers hold at most NN_MAX_DIGITS digits (products and dividends twice that); work
// arrays live on the stack, nothing is allocated. Results may share arrays with operands. The
// functions trust their arguments: no errors are reported.
#pragma once

#include "platform/types.h"

typedef u32 NN_DIGIT;

enum {
    NN_DIGIT_BITS = 32,
    NN_MAX_DIGITS = 33,  // 1056 bits: a 768-bit modulus with room for the division's extra digit
};

// a (digits) = the big-endian bytes; the most significant bytes that do not fit are ignored.
void NN_Decode(NN_DIGIT* a, u32 digits, const u8* bytes, u32 len);
// Writes a as exactly len big-endian bytes, zero-filled at the front; digits that do not fit are dropped.
void NN_Encode(u8* bytes, u32 len, const NN_DIGIT* a, u32 digits);

void NN_Assign(NN_DIGIT* a, const NN_DIGIT* b, u32 digits);
void NN_AssignZero(NN_DIGIT* a, u32 digits);
// a = 2^exponent; 0 when exponent >= 32 * digits.
void NN_Assign2Exp(NN_DIGIT* a, u32 exponent, u32 digits);

// a = b + c, returns the carry; a = b - c, returns the borrow.
NN_DIGIT NN_Add(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 digits);
NN_DIGIT NN_Sub(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 digits);
// a (2 * digits) = b * c.
void NN_Mult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 digits);
// Shifts by bits < 32 and returns the bits shifted out (for the right shift at the top of the
// word); bits >= 32 or 0 digits does nothing and returns 0.
NN_DIGIT NN_LShift(NN_DIGIT* a, const NN_DIGIT* b, u32 bits, u32 digits);
NN_DIGIT NN_RShift(NN_DIGIT* a, const NN_DIGIT* b, u32 bits, u32 digits);

// a (c_digits) = c / d, b (d_digits) = c mod d. d must not be 0; c_digits <= 2 * NN_MAX_DIGITS.
void NN_Div(NN_DIGIT* a, NN_DIGIT* b, const NN_DIGIT* c, u32 c_digits, const NN_DIGIT* d, u32 d_digits);
// a (c_digits) = b mod c.
void NN_Mod(NN_DIGIT* a, const NN_DIGIT* b, u32 b_digits, const NN_DIGIT* c, u32 c_digits);
// a = b * c mod d, all of `digits` digits.
void NN_ModMult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, const NN_DIGIT* d, u32 digits);
// a (d_digits) = b^c mod d; b has d_digits digits. An exponent of 0 gives 1.
void NN_ModExp(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 c_digits, const NN_DIGIT* d, u32 d_digits);
// a = the inverse of b mod c; b and c must be coprime.
void NN_ModInv(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 digits);
// a = the greatest common divisor of b and c.
void NN_Gcd(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 digits);

// -1, 0 or 1 as a is below, equal to or above b.
int NN_Cmp(const NN_DIGIT* a, const NN_DIGIT* b, u32 digits);
// 1 when a is 0, else 0.
int NN_Zero(const NN_DIGIT* a, u32 digits);
// Significant bits and digits of a (0 for 0).
u32 NN_Bits(const NN_DIGIT* a, u32 digits);
u32 NN_Digits(const NN_DIGIT* a, u32 digits);
