// Unsigned arbitrary-precision integers for the archive engine's RSA (archive signatures): the
// arithmetic, number-theory and conversion operations around modular exponentiation.
//
// BigInt: 32-bit limbs, least significant first, and a start index. The value is the limbs from
// the start index to the end of the vector; the limbs below the start index do not belong to it,
// and an empty range is zero. Every operation writes its result at the result's own start index
// and then sizes the vector to start index + result length, so a result keeps whatever limbs lie
// below its start. The vector may end in zero limbs; comparisons and tests ignore them. A result
// may be the same object as an operand.
//
// BigIntContext: the work object of the operations that need temporaries. Slot 0 (value()) is
// the context's own value, the result of the context operations and the input of the export
// operations; slots 1 to 16 are scratch, taken as a stack and given back before each operation
// returns (depth() is then what it was before).
//
// Values are unsigned; Sub expects a >= b (a smaller a leaves the wrapped limbs). Division by
// zero, a zero modulus and an inverse that does not exist answer false and leave the results
// zero; these are the only failures.
//
// Threads: a BigInt or a context is used by one thread at a time; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Corvalen::Kovex {

struct BigInt {
    std::vector<uint32_t> limbs;
    uint32_t start = 0;

    // Limbs of the value, top zero limbs included.
    size_t Length() const { return limbs.size() > start ? limbs.size() - start : 0; }
    // Limbs of the value without its top zero limbs.
    size_t SignificantLength() const;
    // Limb i of the value (0 past its end).
    uint32_t Limb(size_t i) const { return i < Length() ? limbs[start + i] : 0; }
    // Drops the top zero limbs from the vector.
    void Trim();

    static void Add(BigInt& r, const BigInt& a, const BigInt& b);
    static void Sub(BigInt& r, const BigInt& a, const BigInt& b);
    static void AddSmall(BigInt& r, const BigInt& a, uint32_t k);
    static void Increment(BigInt& r, const BigInt& a) { AddSmall(r, a, 1); }
    // a - 1 over a's limbs (a wrapped value for zero).
    static void Decrement(BigInt& r, const BigInt& a);
    static void MulSmall(BigInt& r, const BigInt& a, uint32_t k);
    // q = a / k, *remainder = a mod k; false (q zero, remainder 0) for k = 0.
    static bool DivSmall(BigInt& q, uint32_t* remainder, const BigInt& a, uint32_t k);
    static void And(BigInt& r, const BigInt& a, const BigInt& b);
    static void Or(BigInt& r, const BigInt& a, const BigInt& b);
    static void Xor(BigInt& r, const BigInt& a, const BigInt& b);
    // Every limb of a complemented; the result has a's length.
    static void Not(BigInt& r, const BigInt& a);
    static void ShiftLeft(BigInt& r, const BigInt& a, uint32_t bits);
    static void ShiftRight(BigInt& r, const BigInt& a, uint32_t bits);
    // -1, 0 or 1.
    static int Compare(const BigInt& a, const BigInt& b);
    // r takes a's limbs and start index.
    static void Copy(BigInt& r, const BigInt& a);
    static void SetZero(BigInt& r);
    static void SetOne(BigInt& r);
    // One limb, also for 0.
    static void SetUnsigned(BigInt& r, uint32_t v);
    static void SetPowerOfTwo(BigInt& r, uint32_t n);
    static uint32_t GetLowLimb(const BigInt& a);
    static bool IsZero(const BigInt& a);
    static bool IsOne(const BigInt& a);
    static bool IsOdd(const BigInt& a);
    static bool IsEven(const BigInt& a);
    // The number of bits up to the top set one; false and 0 for zero.
    static bool BitLength(const BigInt& a, uint32_t* bits);
    static void FromBytes(BigInt& r, const uint8_t* bytes, size_t length);
    // Appends a's little-endian bytes, without the leading zero bytes of its top limb.
    static void ToBytes(std::vector<uint8_t>& out, const BigInt& a);
    // r = r * 10 + (c - '0') for every character, from r = 0; the characters are not checked.
    static void FromDecimal(BigInt& r, const char* text);
    // Reads the length-prefixed form: base-255 digits of the byte count (most significant
    // first), one 0xFF, then that many little-endian bytes (cut to what the input holds).
    // *consumed: the bytes read, the 0xFF included.
    static void FromLengthPrefixed(BigInt& r, const uint8_t* bytes, size_t length,
                                   size_t* consumed);
};

class BigIntContext {
public:
    static constexpr uint32_t kSlotCount = 17;

    BigIntContext() = default;
    BigIntContext(const BigIntContext&) = delete;
    BigIntContext& operator=(const BigIntContext&) = delete;

    // The named forms of construction and destruction.
    static BigIntContext* New() { return new BigIntContext(); }
    static void Delete(BigIntContext* context) { delete context; }

    BigInt& value() { return slots_[0]; }
    const BigInt& value() const { return slots_[0]; }
    uint32_t depth() const { return depth_; }

    // r = a * b (schoolbook); r = a^2.
    void Multiply(BigInt& r, const BigInt& a, const BigInt& b);
    void Square(BigInt& r, const BigInt& a);
    // q = a / b and rem = a mod b (q and rem must be different objects); false for b = 0.
    bool DivMod(BigInt& q, BigInt& rem, const BigInt& a, const BigInt& b);
    // Slot 0 = a / b, a mod b, (a * b) mod m.
    bool Divide(const BigInt& a, const BigInt& b);
    bool Modulo(const BigInt& a, const BigInt& b);
    bool MulMod(const BigInt& a, const BigInt& b, const BigInt& m);
    // r = a^e, e >= 1; a^0 is 1.
    void Power(BigInt& r, const BigInt& a, uint32_t e);
    // r = base^exponent mod modulus (2-bit window, left to right); exponent 0 gives 1. False for
    // a zero modulus.
    bool PowMod(BigInt& r, const BigInt& base, const BigInt& exponent, const BigInt& modulus);
    // r = greatest common divisor (gcd(a, 0) = a).
    void Gcd(BigInt& r, const BigInt& a, const BigInt& b);
    // Slot 0 = a^-1 mod m; false when a and m share a divisor or m is zero.
    bool InverseMod(const BigInt& a, const BigInt& m);
    // Trial division by the odd primes up to 1021, Miller-Rabin with the bases 3 to 17, and a
    // Fermat test to base 2.
    bool IsProbablePrime(const BigInt& n);
    // Slot 0 = the first prime of the search from (seed mod 2^(bits-2)) + 2^(bits-1) +
    // 2^(bits-2), odd, upwards by 2 within [.., 2^bits - 2] (wrapping down by 2^(bits-2)), with
    // gcd(p - 1, e) = 1 unless e is 1. False for bits < 2 or when the whole range has been
    // searched without one.
    bool GeneratePrime(uint32_t bits, const BigInt& seed, const BigInt& e);
    // Slot 0 = a number below the modulus from a multiply-with-carry generator on the 64-bit
    // state, which moves on (a state of at most one limb is seeded first). False for a zero
    // modulus.
    bool Random(const BigInt& modulus, BigInt& state);

    // Slot 0 as little-endian bytes (BigInt::ToBytes): into `out` (appended or replacing), into
    // a buffer (cut to its length), or as a pointer into the context's own byte vector.
    void ToBytes(std::vector<uint8_t>& out, bool append);
    void ToBytes(uint8_t* buffer, size_t length, size_t* written);
    void ToBytes(const uint8_t** data, size_t* length);
    // Slot 0's decimal digits, most significant first, and a zero byte ("0" for zero). A buffer
    // gets at most length - 1 digits and always the zero byte.
    void ToDecimal(std::vector<uint8_t>& out, bool append);
    void ToDecimal(char* buffer, size_t length);
    void ToDecimal(const char** text);
    // Slot 0 in the length-prefixed form (see BigInt::FromLengthPrefixed).
    void ToLengthPrefixed(std::vector<uint8_t>& out, bool append);
    void ToLengthPrefixed(uint8_t* buffer, size_t length, size_t* written);
    void ToLengthPrefixed(const uint8_t** data, size_t* length);

private:
    friend class ScratchSlots;
    void DecimalDigits(std::vector<uint8_t>& out);
    void LengthPrefixed(std::vector<uint8_t>& out);

    BigInt slots_[kSlotCount];
    uint32_t depth_ = 0;
    std::vector<uint8_t> bytes_;
};

// An RSA key half as two values: the modulus and an exponent.
struct BigIntKeyPair {
    BigIntContext modulus;
    BigIntContext exponent;
};

// Each context's value from its little-endian bytes.
void LoadKeyPair(BigIntKeyPair& pair, const uint8_t* modulus, size_t modulusLength,
                 const uint8_t* exponent, size_t exponentLength);

// The buffer, read as a little-endian number x, becomes x^exponent mod modulus in little-endian
// bytes, cut to or zero-padded up to `length`. False (buffer unchanged) for a zero modulus.
bool RsaTransform(const BigIntKeyPair& pair, uint8_t* buffer, size_t length);

}  // namespace Corvalen::Kovex
