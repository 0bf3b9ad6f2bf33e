/*
 * Arithmetic on unsigned integers of varying length, kept as 32-bit limbs with the lowest first,
 * and the number theory built on it up to the RSA transform. The BigInt arithmetic builds its
 * result apart and writes it with Store at the end, so a result may be the same object as an
 * operand. BigIntContext holds the operations that need working numbers: they borrow these through
 * ScratchSlots, above the slots of their callers, and DivMod reduces their products for powers,
 * inverses, primality tests and random numbers. Several of them leave their result in the
 * context's own value().
 */
#include "archive/bigint/big_int.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace Corvalen::Kovex {
namespace {

using Limbs = std::vector<uint32_t>;

// Writes `out` as r's value: at r's start index, the vector sized to start + out's length.
void Store(BigInt& r, const Limbs& out) {
    // Limbs below the start index stay as they are. The insert reads `out` after the resize, so
    // `out` must not be r's own limb vector.
    r.limbs.resize(r.start);
    r.limbs.insert(r.limbs.end(), out.begin(), out.end());
}

// The value's limbs without its top zero limbs, as a plain vector.
Limbs ValueOf(const BigInt& a) {
    const size_t n = a.SignificantLength();
    return Limbs(a.limbs.begin() + a.start, a.limbs.begin() + a.start + n);
}

void DropTopZeros(Limbs& limbs) {
    while (!limbs.empty() && limbs.back() == 0)
        limbs.pop_back();
}

// The 171 odd primes from 3 to 1021.
constexpr std::array<uint16_t, 171> kSmallPrimes = [] {
    std::array<uint16_t, 171> primes{};
    size_t count = 0;
    for (uint32_t n = 3; n <= 1021; n += 2) {
        bool prime = true;
        for (uint32_t d = 3; d * d <= n; d += 2) {
            if (n % d == 0) {
                prime = false;
                break;
            }
        }
        if (prime)
            primes[count++] = static_cast<uint16_t>(n);
    }
    return primes;
}();
// The table is worked out at compile time: a 172nd prime would index past the array and not
// compile, and a missing one would leave element 170 at 0 and fail here.
static_assert(kSmallPrimes[0] == 3 && kSmallPrimes[170] == 1021);

// The fixed state of a generator that has none yet.
constexpr uint64_t kRandomSeed = 0x2545F4914F6CDD1Dull;

}  // namespace

// Takes `count` scratch slots above the context's depth and gives them back at scope exit.
class ScratchSlots {
public:
    // No operation nests deeper than 15 slots (GeneratePrime: 4, IsProbablePrime 4, PowMod 4,
    // DivMod 3), so the 16 scratch slots always suffice.
    ScratchSlots(BigIntContext& context, uint32_t count)
        : context_(context), first_(context.depth_ + 1) {
        // Slots are taken like a stack. A nested operation on the same context starts above this
        // depth, so it can't overwrite numbers its caller still holds; the destructor restores the
        // depth from before.
        context_.depth_ += count;
        assert(context_.depth_ < BigIntContext::kSlotCount);
    }
    ~ScratchSlots() { context_.depth_ = first_ - 1; }
    ScratchSlots(const ScratchSlots&) = delete;
    ScratchSlots& operator=(const ScratchSlots&) = delete;

    // Slot i of those taken, emptied.
    BigInt& operator[](uint32_t i) {
        // Each use of the operator empties the slot again, so an operation binds a reference once
        // and works through that. A second scratch[0] would wipe the number.
        BigInt& slot = context_.slots_[first_ + i];
        slot.start = 0;
        slot.limbs.clear();
        return slot;
    }

private:
    BigIntContext& context_;
    uint32_t first_;
};

// --- BigInt --------------------------------------------------------------------------------

size_t BigInt::SignificantLength() const {
    // Operations such as Sub and ShiftRight may leave zero limbs on top, so Length can be more
    // than the value needs. Limbs 5, 0 have significant length 1, and a zero has 0 however many
    // limbs it holds.
    size_t n = Length();
    while (n > 0 && limbs[start + n - 1] == 0)
        --n;
    return n;
}

void BigInt::Trim() {
    limbs.resize(start + SignificantLength());
}

// Two limbs and a carry fit 64 bits: the low half is the result limb, the high half the next
// carry. The loop runs to the longer length, so Limb has to answer 0 past an operand's end.
// 0xFFFFFFFF + 1 gives limb 0 and a carry of 1, appended as a second limb.
void BigInt::Add(BigInt& r, const BigInt& a, const BigInt& b) {
    const size_t n = std::max(a.Length(), b.Length());
    Limbs out(n);
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        carry += static_cast<uint64_t>(a.Limb(i)) + b.Limb(i);
        out[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    if (carry != 0)
        out.push_back(static_cast<uint32_t>(carry));
    Store(r, out);
}

// Needs a >= b for a true difference: the last borrow is dropped, so a smaller a wraps modulo
// 2^(32n), with n the longer length.
void BigInt::Sub(BigInt& r, const BigInt& a, const BigInt& b) {
    const size_t n = std::max(a.Length(), b.Length());
    Limbs out(n);
    uint64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        // A negative difference wraps in 64 bits and sets bit 32, which is the borrow: 0 - 1 gives
        // limb 0xFFFFFFFF and borrow 1.
        const uint64_t d = static_cast<uint64_t>(a.Limb(i)) - b.Limb(i) - borrow;
        out[i] = static_cast<uint32_t>(d);
        borrow = (d >> 32) & 1;
    }
    Store(r, out);
}

// k enters as the first carry, so adding to an empty number appends k as its only limb, and adding
// 0 leaves it empty.
void BigInt::AddSmall(BigInt& r, const BigInt& a, uint32_t k) {
    const size_t n = a.Length();
    Limbs out(n);
    uint64_t carry = k;
    for (size_t i = 0; i < n; ++i) {
        carry += a.Limb(i);
        out[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    if (carry != 0)
        out.push_back(static_cast<uint32_t>(carry));
    Store(r, out);
}

// A zero held in n zero limbs wraps to n limbs of 0xFFFFFFFF, while an empty one stays empty.
void BigInt::Decrement(BigInt& r, const BigInt& a) {
    const size_t n = a.Length();
    Limbs out(n);
    uint64_t borrow = 1;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t d = static_cast<uint64_t>(a.Limb(i)) - borrow;
        out[i] = static_cast<uint32_t>(d);
        borrow = (d >> 32) & 1;
    }
    Store(r, out);
}

void BigInt::MulSmall(BigInt& r, const BigInt& a, uint32_t k) {
    const size_t n = a.Length();
    Limbs out(n);
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        carry += static_cast<uint64_t>(a.Limb(i)) * k;
        out[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    if (carry != 0)
        out.push_back(static_cast<uint32_t>(carry));
    Store(r, out);
}

// Long division from the top limb down, on a copy, so q may be a. `rest` is below k before each
// step, which makes every quotient digit fit one limb. 2^32 by 10: the top limb 1 gives 0 rest 1,
// then 2^32 / 10 gives 429496729 rest 6. Division by 0 answers false with both results zero.
bool BigInt::DivSmall(BigInt& q, uint32_t* remainder, const BigInt& a, uint32_t k) {
    if (k == 0) {
        SetZero(q);
        if (remainder != nullptr)
            *remainder = 0;
        return false;
    }
    Limbs out = ValueOf(a);
    uint64_t rest = 0;
    for (size_t i = out.size(); i > 0; --i) {
        rest = (rest << 32) | out[i - 1];
        out[i - 1] = static_cast<uint32_t>(rest / k);
        rest %= k;
    }
    DropTopZeros(out);
    Store(q, out);
    if (remainder != nullptr)
        *remainder = static_cast<uint32_t>(rest);
    return true;
}

namespace {

// The shorter operand counts as zero in its upper limbs. The result keeps the longer length, so
// the Xor of a number with itself is a row of zero limbs and not an empty vector.
template <typename Op>
void Bitwise(BigInt& r, const BigInt& a, const BigInt& b, Op op) {
    const size_t n = std::max(a.Length(), b.Length());
    Limbs out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = op(a.Limb(i), b.Limb(i));
    Store(r, out);
}

}  // namespace

void BigInt::And(BigInt& r, const BigInt& a, const BigInt& b) {
    Bitwise(r, a, b, [](uint32_t x, uint32_t y) { return x & y; });
}

void BigInt::Or(BigInt& r, const BigInt& a, const BigInt& b) {
    Bitwise(r, a, b, [](uint32_t x, uint32_t y) { return x | y; });
}

void BigInt::Xor(BigInt& r, const BigInt& a, const BigInt& b) {
    Bitwise(r, a, b, [](uint32_t x, uint32_t y) { return x ^ y; });
}

// Inverts the limbs that are stored, top zeros included, so the result depends on the length and
// not on the value alone: limbs 5, 0 give 0xFFFFFFFA, 0xFFFFFFFF, and an empty number stays empty.
void BigInt::Not(BigInt& r, const BigInt& a) {
    const size_t n = a.Length();
    Limbs out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = ~a.Limb(i);
    Store(r, out);
}

void BigInt::ShiftLeft(BigInt& r, const BigInt& a, uint32_t bits) {
    const Limbs value = ValueOf(a);
    if (value.empty()) {
        SetZero(r);
        return;
    }
    const size_t whole = bits / 32;
    const uint32_t part = bits % 32;
    Limbs out(value.size() + whole + 1, 0);
    for (size_t i = 0; i < value.size(); ++i) {
        // The 64-bit product of the shift spans two limbs. 0x80000001 shifted by 33 has whole = 1
        // and part = 1: moved is 0x100000002, so limb 1 becomes 2 and limb 2 becomes 1.
        const uint64_t moved = static_cast<uint64_t>(value[i]) << part;
        out[i + whole] |= static_cast<uint32_t>(moved);
        out[i + whole + 1] |= static_cast<uint32_t>(moved >> 32);
    }
    DropTopZeros(out);
    Store(r, out);
}

void BigInt::ShiftRight(BigInt& r, const BigInt& a, uint32_t bits) {
    const size_t n = a.Length();
    const size_t whole = bits / 32;
    const uint32_t part = bits % 32;
    if (whole >= n) {
        SetZero(r);
        return;
    }
    Limbs out(n - whole);
    for (size_t i = 0; i < out.size(); ++i) {
        // Two neighbouring limbs are joined so that the bits leaving the upper one enter the
        // lower. In 64 bits a `part` of 0 needs no case of its own. For the last limb the upper
        // half lies past the end and must read as 0.
        const uint64_t pair =
            (static_cast<uint64_t>(a.Limb(i + whole + 1)) << 32) | a.Limb(i + whole);
        out[i] = static_cast<uint32_t>(pair >> part);
    }
    Store(r, out);
}

// Goes from the top limb down and treats missing limbs as zero, so numbers of the same value
// compare equal even if one has extra zero limbs.
int BigInt::Compare(const BigInt& a, const BigInt& b) {
    size_t n = std::max(a.Length(), b.Length());
    while (n > 0) {
        --n;
        const uint32_t x = a.Limb(n);
        const uint32_t y = b.Limb(n);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// Takes over a's start index along with the limbs, whereas Store keeps the target's own.
void BigInt::Copy(BigInt& r, const BigInt& a) {
    if (&r == &a)
        return;
    r.limbs = a.limbs;
    r.start = a.start;
}

void BigInt::SetZero(BigInt& r) {
    r.limbs.resize(r.start);
}

void BigInt::SetOne(BigInt& r) {
    SetUnsigned(r, 1);
}

// Leaves exactly one limb, even for 0. IsZero still holds for it because it counts significant
// limbs only.
void BigInt::SetUnsigned(BigInt& r, uint32_t v) {
    r.limbs.resize(r.start);
    r.limbs.push_back(v);
}

// Bit n sits in limb n / 32: for n = 40 there are two limbs, 0 and 1 << 8.
void BigInt::SetPowerOfTwo(BigInt& r, uint32_t n) {
    Limbs out(n / 32 + 1, 0);
    out.back() = uint32_t{1} << (n % 32);
    Store(r, out);
}

uint32_t BigInt::GetLowLimb(const BigInt& a) {
    return a.Limb(0);
}

bool BigInt::IsZero(const BigInt& a) {
    return a.SignificantLength() == 0;
}

bool BigInt::IsOne(const BigInt& a) {
    return a.SignificantLength() == 1 && a.Limb(0) == 1;
}

bool BigInt::IsOdd(const BigInt& a) {
    return (a.Limb(0) & 1) != 0;
}

bool BigInt::IsEven(const BigInt& a) {
    return !IsOdd(a);
}

bool BigInt::BitLength(const BigInt& a, uint32_t* bits) {
    const size_t n = a.SignificantLength();
    if (n == 0) {
        *bits = 0;
        return false;
    }
    // This limb isn't zero, as __builtin_clz requires. With two limbs and a top limb of 5 the
    // length is 32 + 3 = 35 bits.
    const uint32_t top = a.Limb(n - 1);
    *bits = static_cast<uint32_t>(32 * (n - 1)) + (32 - static_cast<uint32_t>(__builtin_clz(top)));
    return true;
}

// The first byte is the lowest. Five bytes make two limbs, with the fifth byte in the low end of
// the second.
void BigInt::FromBytes(BigInt& r, const uint8_t* bytes, size_t length) {
    Limbs out((length + 3) / 4, 0);
    for (size_t i = 0; i < length; ++i)
        out[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
    Store(r, out);
}

// Appends the bytes lowest first and leaves out zero bytes above the highest used one: 0x1234
// gives 34 12, and zero gives no byte at all.
void BigInt::ToBytes(std::vector<uint8_t>& out, const BigInt& a) {
    const size_t n = a.SignificantLength();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t limb = a.Limb(i);
        int bytes = 4;
        if (i + 1 == n) {
            while (bytes > 1 && ((limb >> (8 * (bytes - 1))) & 0xFF) == 0)
                --bytes;
        }
        for (int k = 0; k < bytes; ++k)
            out.push_back(static_cast<uint8_t>(limb >> (8 * k)));
    }
}

void BigInt::FromDecimal(BigInt& r, const char* text) {
    SetZero(r);
    if (text == nullptr)
        return;
    // Digits come highest first: \"12\" goes from 0 to 1, then to 1 * 10 + 2. The characters
    // aren't checked, so the text must hold decimal digits only.
    for (const char* p = text; *p != '\0'; ++p) {
        MulSmall(r, r, 10);
        AddSmall(r, r, static_cast<uint32_t>(*p - '0'));
    }
}

// Reads the form LengthPrefixed writes: the byte count in base 255, highest digit first, then
// 0xFF, then the value's bytes. 01 02 FF announces 257 bytes. 0xFF can end the count because a
// base-255 digit is at most 254. Input shorter than announced gives the bytes that are there, and
// input without 0xFF gives zero with all of it consumed.
void BigInt::FromLengthPrefixed(BigInt& r, const uint8_t* bytes, size_t length, size_t* consumed) {
    uint64_t count = 0;
    size_t at = 0;
    while (at < length && bytes[at] != 0xFF) {
        // A count past any input is as good as the largest one: the bytes are cut below.
        count = count > (UINT64_MAX - 254) / 255 ? UINT64_MAX : count * 255 + bytes[at];
        ++at;
    }
    if (at < length)
        ++at;  // the 0xFF
    const size_t take = static_cast<size_t>(std::min<uint64_t>(count, length - at));
    FromBytes(r, bytes + at, take);
    if (consumed != nullptr)
        *consumed = at + take;
}

// --- BigIntContext -------------------------------------------------------------------------

void BigIntContext::Multiply(BigInt& r, const BigInt& a, const BigInt& b) {
    ScratchSlots scratch(*this, 1);
    // The product is built in a slot of its own because the loops still read a and b, either of
    // which may be r.
    BigInt& product = scratch[0];
    const size_t n = a.SignificantLength();
    const size_t m = b.SignificantLength();
    product.limbs.assign(n + m, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t x = a.Limb(i);
        if (x == 0)
            continue;
        uint64_t carry = 0;
        for (size_t j = 0; j < m; ++j) {
            carry += x * b.Limb(j) + product.limbs[i + j];
            product.limbs[i + j] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        // Earlier rows reached limb i + m - 1 at most, so this limb is still 0 and the row's carry
        // can be stored without adding.
        product.limbs[i + m] = static_cast<uint32_t>(carry);
    }
    Store(r, product.limbs);
}

// Uses that a[i] * a[j] appears twice in a square, which saves nearly half of Multiply's limb
// products. For limbs 3, 5 the cross product 15 goes to limb 1 and doubles to 30; the squares 9
// and 25 go to limbs 0 and 2, giving 9, 30, 25, 0.
void BigIntContext::Square(BigInt& r, const BigInt& a) {
    ScratchSlots scratch(*this, 1);
    BigInt& square = scratch[0];
    const size_t n = a.SignificantLength();
    Limbs& out = square.limbs;
    out.assign(2 * n, 0);
    // The cross products a[i] * a[j], i < j, once ...
    for (size_t i = 0; i < n; ++i) {
        const uint64_t x = a.Limb(i);
        uint64_t carry = 0;
        for (size_t j = i + 1; j < n; ++j) {
            carry += x * a.Limb(j) + out[i + j];
            out[i + j] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        if (i + n < out.size())
            out[i + n] = static_cast<uint32_t>(carry);
    }
    // ... counted twice, then the squares added.
    uint32_t top = 0;
    // Doubles the whole number by shifting it one bit. The bit leaving the last limb is 0, since
    // twice the cross products can't exceed the square, which fits 2n limbs.
    for (size_t i = 0; i < out.size(); ++i) {
        const uint32_t next = out[i] >> 31;
        out[i] = (out[i] << 1) | top;
        top = next;
    }
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t x = a.Limb(i);
        const uint64_t sq = x * x;
        carry += static_cast<uint64_t>(out[2 * i]) + static_cast<uint32_t>(sq);
        out[2 * i] = static_cast<uint32_t>(carry);
        carry >>= 32;
        carry += static_cast<uint64_t>(out[2 * i + 1]) + (sq >> 32);
        out[2 * i + 1] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    Store(r, out);
}

// Both results are written only after a and b have been read for the last time, so either may
// share an object with an operand; q and rem must be two different objects. A zero divisor answers
// false with both results zero.
bool BigIntContext::DivMod(BigInt& q, BigInt& rem, const BigInt& a, const BigInt& b) {
    const size_t n = b.SignificantLength();
    const size_t m = a.SignificantLength();
    if (n == 0) {
        BigInt::SetZero(q);
        BigInt::SetZero(rem);
        return false;
    }
    if (m < n) {
        // The copy is needed because a may be q, which the next line empties.
        const Limbs value = ValueOf(a);
        BigInt::SetZero(q);
        Store(rem, value);
        return true;
    }
    if (n == 1) {
        uint32_t rest = 0;
        // Read before DivSmall writes q, which may be b.
        const uint32_t divisor = b.Limb(0);
        BigInt::DivSmall(q, &rest, a, divisor);
        BigInt::SetUnsigned(rem, rest);
        return true;
    }

    ScratchSlots scratch(*this, 3);
    Limbs& v = scratch[0].limbs;
    Limbs& u = scratch[1].limbs;
    Limbs& quotient = scratch[2].limbs;
    // Both shifted left until the divisor's top limb has its top bit set.
    const uint32_t shift = static_cast<uint32_t>(__builtin_clz(b.Limb(n - 1)));
    v.assign(n, 0);
    // One limb more than a has, to take the bits the shift moves out of its top limb.
    u.assign(m + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t moved = static_cast<uint64_t>(b.Limb(i)) << shift;
        v[i] |= static_cast<uint32_t>(moved);
        if (i + 1 < n)
            v[i + 1] |= static_cast<uint32_t>(moved >> 32);
    }
    for (size_t i = 0; i < m; ++i) {
        const uint64_t moved = static_cast<uint64_t>(a.Limb(i)) << shift;
        u[i] |= static_cast<uint32_t>(moved);
        u[i + 1] |= static_cast<uint32_t>(moved >> 32);
    }
    quotient.assign(m - n + 1, 0);
    const uint32_t top = v[n - 1];

    // The window u[j .. j + n] is below B * v at every step, so each quotient limb fits.
    const auto windowBelowDivisor = [&](size_t j) {
        // The extra limb counts above all of the divisor's limbs, so a value in it settles the
        // comparison.
        if (u[j + n] != 0)
            return false;
        for (size_t i = n; i > 0; --i) {
            if (u[j + i - 1] != v[i - 1])
                return u[j + i - 1] < v[i - 1];
        }
        return false;  // equal
    };
    const auto subtractDivisor = [&](size_t j) {
        uint64_t borrow = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t d = static_cast<uint64_t>(u[j + i]) - v[i] - borrow;
            u[j + i] = static_cast<uint32_t>(d);
            borrow = (d >> 32) & 1;
        }
        u[j + n] -= static_cast<uint32_t>(borrow);
    };

    for (size_t j = m - n + 1; j > 0;) {
        --j;
        // An estimate that never exceeds the true limb: the divisor's top limb is rounded up.
        uint64_t estimate;
        if (top == 0xFFFFFFFFu) {
            estimate = u[j + n];
        } else {
            // The window is below B * v, so its top limb is at most `top` and the estimate stays
            // below 2^32. That keeps estimate * v[i] plus the carry within 64 bits.
            const uint64_t head = (static_cast<uint64_t>(u[j + n]) << 32) | u[j + n - 1];
            estimate = head / (static_cast<uint64_t>(top) + 1);
        }
        if (estimate != 0) {
            uint64_t carry = 0;
            uint64_t borrow = 0;
            for (size_t i = 0; i < n; ++i) {
                carry += estimate * v[i];
                const uint64_t d =
                    static_cast<uint64_t>(u[j + i]) - static_cast<uint32_t>(carry) - borrow;
                u[j + i] = static_cast<uint32_t>(d);
                borrow = (d >> 32) & 1;
                carry >>= 32;
            }
            u[j + n] = static_cast<uint32_t>(static_cast<uint64_t>(u[j + n]) - carry - borrow);
        }
        // Adds what the estimate missed; the divisor's set top bit keeps that to a few rounds.
        // With v = 0, 0x80000000 and window 0, 0, 1 the estimate is 2^32 / (2^31 + 1) = 1, which
        // leaves a window equal to v. Equal is not below, so one more subtraction makes the limb 2
        // and the window 0.
        while (!windowBelowDivisor(j)) {
            ++estimate;
            subtractDivisor(j);
        }
        quotient[j] = static_cast<uint32_t>(estimate);
    }

    // The remainder is the low n limbs of u, shifted back.
    Limbs remainder(n);
    // The upper half for the last limb is 0 because the final window is below the divisor and its
    // extra limb is zero. Shifting both numbers alike left the quotient unchanged, so only the
    // remainder needs shifting back.
    for (size_t i = 0; i < n; ++i) {
        const uint64_t pair = (static_cast<uint64_t>(i + 1 < n ? u[i + 1] : 0) << 32) | u[i];
        remainder[i] = static_cast<uint32_t>(pair >> shift);
    }
    DropTopZeros(quotient);
    DropTopZeros(remainder);
    Store(q, quotient);
    Store(rem, remainder);
    return true;
}

// Leaves the quotient in value() and drops the remainder; Modulo does the reverse. An operand may
// itself be value(), as DivMod reads before it writes.
bool BigIntContext::Divide(const BigInt& a, const BigInt& b) {
    ScratchSlots scratch(*this, 1);
    BigInt& rest = scratch[0];
    return DivMod(value(), rest, a, b);
}

bool BigIntContext::Modulo(const BigInt& a, const BigInt& b) {
    ScratchSlots scratch(*this, 1);
    BigInt& quotient = scratch[0];
    return DivMod(quotient, value(), a, b);
}

// The full product is formed in a scratch slot before the reduction, so a, b and m stay intact
// until value() is written.
bool BigIntContext::MulMod(const BigInt& a, const BigInt& b, const BigInt& m) {
    ScratchSlots scratch(*this, 2);
    BigInt& product = scratch[0];
    BigInt& quotient = scratch[1];
    Multiply(product, a, b);
    return DivMod(quotient, value(), product, m);
}

void BigIntContext::Power(BigInt& r, const BigInt& a, uint32_t e) {
    ScratchSlots scratch(*this, 2);
    BigInt& base = scratch[0];
    BigInt& result = scratch[1];
    Store(base, ValueOf(a));
    BigInt::SetOne(result);
    if (e != 0) {
        // Goes through e from its highest set bit: square for each bit, multiply where it is 1.
        // For e = 5 (101) the result runs a, a^2, a^4 * a. With e = 0 the loop is skipped and the
        // result is 1.
        for (int bit = 31 - __builtin_clz(e); bit >= 0; --bit) {
            Square(result, result);
            if ((e >> bit) & 1)
                Multiply(result, result, base);
        }
    }
    Store(r, result.limbs);
}

// Takes the exponent two bits at a time from the top, with the base's square and cube prepared. r
// is written last, so it may be one of the operands, and these may be scratch slots of a caller on
// the same context.
bool BigIntContext::PowMod(BigInt& r, const BigInt& base, const BigInt& exponent,
                           const BigInt& modulus) {
    if (BigInt::IsZero(modulus)) {
        BigInt::SetZero(r);
        return false;
    }
    const size_t limbs = exponent.SignificantLength();
    if (limbs == 0) {
        BigInt::SetOne(r);
        return true;
    }
    ScratchSlots scratch(*this, 4);
    BigInt& power2 = scratch[0];
    BigInt& power3 = scratch[1];
    BigInt& acc = scratch[2];
    BigInt& product = scratch[3];
    // The base itself is not reduced: the first multiply by it is. Every quotient goes into the
    // product it came from (DivMod reads its operands before it writes).
    const BigInt* powers[4] = {nullptr, &base, &power2, &power3};

    // These two steps fill the table for the digits 2 and 3; keeping both reduced bounds the size
    // of the later products.
    Square(product, base);
    DivMod(product, power2, product, modulus);
    Multiply(product, power2, base);
    DivMod(product, power3, product, modulus);

    BigInt::SetOne(acc);
    for (size_t i = limbs; i > 0; --i) {
        const uint32_t limb = exponent.Limb(i - 1);
        int shift = 30;
        if (i == limbs) {
            // Skips the zero digits above the exponent's first set bits, where acc would only
            // square 1. Lower limbs start at shift 30, because their leading zeros count.
            while (shift > 0 && ((limb >> shift) & 3) == 0)
                shift -= 2;
        }
        for (; shift >= 0; shift -= 2) {
            // Two squarings raise acc to the fourth power and make room for the next digit.
            // Exponent 13 is 11 01 in binary: digit 3 gives base^3, then base^12 * base gives
            // base^13.
            for (int k = 0; k < 2; ++k) {
                Square(product, acc);
                DivMod(product, acc, product, modulus);
            }
            const uint32_t digit = (limb >> shift) & 3;
            if (digit != 0) {
                Multiply(product, acc, *powers[digit]);
                DivMod(product, acc, product, modulus);
            }
        }
    }
    Store(r, acc.limbs);
    return true;
}

void BigIntContext::Gcd(BigInt& r, const BigInt& a, const BigInt& b) {
    ScratchSlots scratch(*this, 4);
    BigInt& x = scratch[0];
    BigInt& y = scratch[1];
    BigInt& quotient = scratch[2];
    BigInt& rest = scratch[3];
    Store(x, ValueOf(a));
    Store(y, ValueOf(b));
    while (!BigInt::IsZero(y)) {
        DivMod(quotient, rest, x, y);
        // Moves the pair on to (y, x mod y) without copying; `rest` is left with the old x, which
        // the next DivMod overwrites. Swapping the limbs alone is enough as scratch slots all
        // start at 0. For 12 and 18 the pairs are (12, 18), (18, 12), (12, 6), (6, 0), so the
        // result is 6.
        std::swap(x.limbs, y.limbs);
        std::swap(y.limbs, rest.limbs);
    }
    Store(r, ValueOf(x));
}

// Extended Euclid that follows the coefficient of a only. For a = 3, m = 7 the remainders are 7,
// 3, 1, 0 and the coefficients 0, 1, 5, so the answer is 5, as 3 * 5 = 15 = 2 * 7 + 1. If a and m
// share a factor, the last remainder isn't 1 and the answer is false with value() zero.
bool BigIntContext::InverseMod(const BigInt& a, const BigInt& m) {
    if (BigInt::IsZero(m)) {
        BigInt::SetZero(value());
        return false;
    }
    ScratchSlots scratch(*this, 7);
    BigInt& r0 = scratch[0];
    BigInt& r1 = scratch[1];
    BigInt& t0 = scratch[2];
    BigInt& t1 = scratch[3];
    BigInt& quotient = scratch[4];
    BigInt& rest = scratch[5];
    BigInt& step = scratch[6];
    // Remainders r and coefficients t with t * a = r (mod m), all kept in [0, m).
    Store(r0, ValueOf(m));
    DivMod(quotient, r1, a, m);
    BigInt::SetZero(t0);
    BigInt::SetOne(t1);
    while (!BigInt::IsZero(r1)) {
        DivMod(quotient, rest, r0, r1);
        std::swap(r0.limbs, r1.limbs);
        std::swap(r1.limbs, rest.limbs);
        // t0 - quotient * t1 (mod m)
        Multiply(step, quotient, t1);
        DivMod(quotient, rest, step, m);
        if (BigInt::Compare(t0, rest) >= 0) {
            BigInt::Sub(step, t0, rest);
        } else {
            // BigInt has no negative numbers, so m is added before the subtraction. `rest` is
            // below m, which keeps the result from wrapping.
            BigInt::Add(step, t0, m);
            BigInt::Sub(step, step, rest);
        }
        DropTopZeros(step.limbs);
        std::swap(t0.limbs, t1.limbs);
        std::swap(t1.limbs, step.limbs);
    }
    if (!BigInt::IsOne(r0)) {
        BigInt::SetZero(value());
        return false;
    }
    DivMod(quotient, rest, t0, m);
    Store(value(), ValueOf(rest));
    return true;
}

// Sieves with small primes, then runs strong tests to six bases and a last test to base 2. Even
// numbers, 2 among them, answer false at once. A true answer means probably prime.
bool BigIntContext::IsProbablePrime(const BigInt& n) {
    if (n.SignificantLength() == 0 || BigInt::IsEven(n))
        return false;
    if (n.SignificantLength() == 1 && n.Limb(0) < 3)
        return false;  // 1
    ScratchSlots scratch(*this, 4);
    BigInt& quotient = scratch[0];
    BigInt& w = scratch[1];
    BigInt& x = scratch[2];
    BigInt& nMinusOne = scratch[3];
    BigInt& base = quotient;  // set again for every base, after the quotient's last use

    for (const uint16_t prime : kSmallPrimes) {
        uint32_t rest = 0;
        // A number that one of these primes divides is prime only if it is that prime, which shows
        // as a quotient of 1. What gets through is above 1021, so larger than every base used
        // below.
        BigInt::DivSmall(quotient, &rest, n, prime);
        if (rest == 0)
            return BigInt::IsOne(quotient);
    }

    BigInt::Decrement(nMinusOne, n);
    DropTopZeros(nMinusOne.limbs);
    uint32_t s = 0;
    Store(w, nMinusOne.limbs);
    // Splits n - 1 into w * 2^s with w odd: for n = 1033, 1032 = 129 * 8 gives w = 129 and s = 3.
    // The loop ends because n is at least 3 here, so w isn't zero.
    while (BigInt::IsEven(w)) {
        BigInt::ShiftRight(w, w, 1);
        ++s;
    }

    static constexpr uint32_t kBases[] = {3, 5, 7, 11, 13, 17};
    for (const uint32_t b : kBases) {
        BigInt::SetUnsigned(base, b);
        if (BigInt::Compare(base, n) >= 0)
            break;
        PowMod(x, base, w, n);
        if (BigInt::IsOne(x))
            continue;
        uint32_t squarings = 0;
        // A prime n must show n - 1 somewhere among b^w, b^(2w), ... up to s - 1 squarings. For s
        // = 3 the exponents w, 2w and 4w are looked at. Reaching 1 without passing n - 1 means 1
        // has another square root, which a prime modulus doesn't allow.
        for (;;) {
            if (BigInt::Compare(x, nMinusOne) == 0)
                break;
            if (++squarings >= s)
                return false;
            Square(x, x);
            DivMod(quotient, x, x, n);
            if (BigInt::IsOne(x))
                return false;
        }
    }

    // Fermat's test: for an odd prime n, 2^n leaves 2 modulo n.
    BigInt::SetUnsigned(base, 2);
    PowMod(x, base, n, n);
    return x.SignificantLength() == 1 && x.Limb(0) == 2;
}

// Searches upwards through odd numbers from a start that the seed fixes, so the same seed, size
// and e give the same prime. value() is written only at the end, so seed or e may be value().
bool BigIntContext::GeneratePrime(uint32_t bits, const BigInt& seed, const BigInt& e) {
    if (bits < 2) {
        BigInt::SetZero(value());
        return false;
    }
    ScratchSlots scratch(*this, 4);
    BigInt& c = scratch[0];
    BigInt& candidate = scratch[1];
    BigInt& limit = scratch[2];
    BigInt& work = scratch[3];
    // The start is seed mod 2^(bits-2) with the two highest bits added. For 8 bits and seed 1000
    // that is 1000 mod 64 = 40, plus 128 and 64 = 232, made odd as 233.
    BigInt::SetPowerOfTwo(c, bits - 2);
    DivMod(work, candidate, seed, c);
    BigInt::SetPowerOfTwo(work, bits - 1);
    BigInt::Add(candidate, candidate, work);
    BigInt::Add(candidate, candidate, c);
    if (BigInt::IsEven(candidate))
        BigInt::Increment(candidate, candidate);
    BigInt::SetPowerOfTwo(limit, bits);
    BigInt::Decrement(limit, limit);
    BigInt::Decrement(limit, limit);
    DropTopZeros(limit.limbs);

    // Every wrap lands on the same number, so a second wrap means the range is exhausted.
    int wraps = 0;
    for (;;) {
        DropTopZeros(candidate.limbs);
        if (IsProbablePrime(candidate)) {
            bool coprime = BigInt::IsOne(e);
            if (!coprime) {
                BigInt::Decrement(work, candidate);
                // With p - 1 coprime to e, e has an inverse modulo p - 1, which an RSA key's
                // private exponent needs. An e of 1 passes without the division work.
                Gcd(work, work, e);
                coprime = BigInt::IsOne(work);
            }
            if (coprime) {
                Store(value(), candidate.limbs);
                return true;
            }
        }
        BigInt::AddSmall(candidate, candidate, 2);
        // The limit is 2^bits - 2, which is 254 for 8 bits: 253 + 2 = 255 is above it and goes
        // back by c = 64 to 191.
        if (BigInt::Compare(candidate, limit) > 0) {
            if (++wraps > 1) {
                BigInt::SetZero(value());
                return false;
            }
            BigInt::Sub(candidate, candidate, c);
        }
    }
}

// The sequence depends on `state` alone, which is updated in place, so passing the same object
// again continues it. A state of at most one significant limb is replaced by the fixed seed.
bool BigIntContext::Random(const BigInt& modulus, BigInt& state) {
    if (BigInt::IsZero(modulus)) {
        BigInt::SetZero(value());
        return false;
    }
    ScratchSlots scratch(*this, 4);
    BigInt& multiplier = scratch[0];
    BigInt& acc = scratch[1];
    BigInt& shifted = scratch[2];
    BigInt& quotient = scratch[3];
    if (state.SignificantLength() <= 1)
        Store(state,
              {static_cast<uint32_t>(kRandomSeed), static_cast<uint32_t>(kRandomSeed >> 32)});
    Store(multiplier, {18000, 36969});
    const size_t rounds = modulus.SignificantLength();
    for (size_t i = 0; i < rounds; ++i) {
        Multiply(state, state, multiplier);
        BigInt::ShiftRight(shifted, state, 16);
        BigInt::Add(state, state, shifted);
        // Keeps the state modulo 2^64. Without the cut it would grow by the multiplier's length in
        // every round.
        if (state.Length() > 2)
            state.limbs.resize(state.start + 2);
        // Each round moves acc up one limb and adds the state and its upper half, so acc reaches
        // at least about the modulus's length before the final reduction.
        BigInt::ShiftLeft(acc, acc, 32);
        BigInt::Add(acc, acc, state);
        BigInt::ShiftRight(shifted, state, 32);
        BigInt::Add(acc, acc, shifted);
    }
    return DivMod(quotient, value(), acc, modulus);
}

void BigIntContext::ToBytes(std::vector<uint8_t>& out, bool append) {
    if (!append)
        out.clear();
    BigInt::ToBytes(out, value());
}

// Cuts from the high end if the buffer is too short: the bytes go lowest first, so the first
// `length` of them are the low part. The rest of a longer buffer isn't touched, and `written`
// tells where it begins.
void BigIntContext::ToBytes(uint8_t* buffer, size_t length, size_t* written) {
    bytes_.clear();
    BigInt::ToBytes(bytes_, value());
    const size_t n = std::min(length, bytes_.size());
    if (n > 0)
        std::memcpy(buffer, bytes_.data(), n);
    if (written != nullptr)
        *written = n;
}

// The pointer leads into bytes_, which the buffer and pointer forms of the conversions share, so
// it holds only until the next such call on this context. For zero the length is 0.
void BigIntContext::ToBytes(const uint8_t** data, size_t* length) {
    bytes_.clear();
    BigInt::ToBytes(bytes_, value());
    *data = bytes_.data();
    *length = bytes_.size();
}

// Takes nine digits per division, as 10^9 is the largest power of ten that fits the 32-bit
// divisor. The digits come lowest first and are turned round at the end, followed by a zero byte.
void BigIntContext::DecimalDigits(std::vector<uint8_t>& out) {
    ScratchSlots scratch(*this, 1);
    BigInt& rest = scratch[0];
    Store(rest, ValueOf(value()));
    std::vector<uint8_t> reversed;
    do {
        uint32_t chunk = 0;
        BigInt::DivSmall(rest, &chunk, rest, 1000000000u);
        const bool last = BigInt::IsZero(rest);
        // Chunks below the last need all nine digits, zeros included, while the last stops at its
        // highest one; k == 0 makes a zero number print as \"0\". 1000000005 gives chunk 5 as
        // 500000000, then 1, which reversed reads 1000000005.
        for (int k = 0; k < 9 && (!last || chunk != 0 || k == 0); ++k) {
            reversed.push_back(static_cast<uint8_t>('0' + chunk % 10));
            chunk /= 10;
        }
    } while (!BigInt::IsZero(rest));
    out.insert(out.end(), reversed.rbegin(), reversed.rend());
    out.push_back(0);
}

void BigIntContext::ToDecimal(std::vector<uint8_t>& out, bool append) {
    if (!append)
        out.clear();
    DecimalDigits(out);
}

void BigIntContext::ToDecimal(char* buffer, size_t length) {
    if (buffer == nullptr || length == 0)
        return;
    bytes_.clear();
    DecimalDigits(bytes_);
    // Leaves room for the terminator and doesn't count the one in bytes_. A short buffer keeps the
    // leading digits, so the text is then cut at its low end.
    const size_t digits = std::min(length - 1, bytes_.size() - 1);
    std::memcpy(buffer, bytes_.data(), digits);
    buffer[digits] = '\0';
}

void BigIntContext::ToDecimal(const char** text) {
    bytes_.clear();
    DecimalDigits(bytes_);
    *text = reinterpret_cast<const char*>(bytes_.data());
}

// 300 bytes are 1 * 255 + 45, written as 01 2D FF before the bytes. A zero value has no bytes and
// no count digits, so it is the single byte FF.
void BigIntContext::LengthPrefixed(std::vector<uint8_t>& out) {
    std::vector<uint8_t> value;
    BigInt::ToBytes(value, this->value());
    std::vector<uint8_t> digits;
    for (size_t count = value.size(); count > 0; count /= 255)
        digits.push_back(static_cast<uint8_t>(count % 255));
    out.insert(out.end(), digits.rbegin(), digits.rend());
    out.push_back(0xFF);
    out.insert(out.end(), value.begin(), value.end());
}

void BigIntContext::ToLengthPrefixed(std::vector<uint8_t>& out, bool append) {
    if (!append)
        out.clear();
    LengthPrefixed(out);
}

void BigIntContext::ToLengthPrefixed(uint8_t* buffer, size_t length, size_t* written) {
    bytes_.clear();
    LengthPrefixed(bytes_);
    const size_t n = std::min(length, bytes_.size());
    if (n > 0)
        std::memcpy(buffer, bytes_.data(), n);
    if (written != nullptr)
        *written = n;
}

void BigIntContext::ToLengthPrefixed(const uint8_t** data, size_t* length) {
    bytes_.clear();
    LengthPrefixed(bytes_);
    *data = bytes_.data();
    *length = bytes_.size();
}

// --- RSA -----------------------------------------------------------------------------------

void LoadKeyPair(BigIntKeyPair& pair, const uint8_t* modulus, size_t modulusLength,
                 const uint8_t* exponent, size_t exponentLength) {
    // Both byte strings are read lowest byte first, as FromBytes does.
    BigInt::FromBytes(pair.modulus.value(), modulus, modulusLength);
    BigInt::FromBytes(pair.exponent.value(), exponent, exponentLength);
}

// Raises the buffer, read as a number with its lowest byte first, to the pair's exponent modulo
// its modulus and writes the result over it. The same call serves either direction, as the
// exponent in the pair decides which. A zero modulus answers false and leaves the buffer as it
// was.
bool RsaTransform(const BigIntKeyPair& pair, uint8_t* buffer, size_t length) {
    BigIntContext input;
    BigIntContext output;
    BigInt::FromBytes(input.value(), buffer, length);
    if (!output.PowMod(output.value(), input.value(), pair.exponent.value(), pair.modulus.value()))
        return false;
    const uint8_t* bytes = nullptr;
    size_t produced = 0;
    output.ToBytes(&bytes, &produced);
    const size_t n = std::min(length, produced);
    if (n > 0)
        std::memcpy(buffer, bytes, n);
    // ToBytes leaves out high zero bytes, so a small result is shorter than the buffer. Zeros fill
    // the high end; otherwise bytes of the input would stay there and change the number.
    if (n < length)
        std::memset(buffer + n, 0, length - n);
    return true;
}

}  // namespace Corvalen::Kovex
