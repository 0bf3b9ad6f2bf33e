/*
 * Checks the big-integer operations and the RSA transform against fixed values worked out
 * elsewhere, and against each other where one operation undoes or repeats another. Hexadecimal
 * text goes through FromHex into a value, an operation runs, and ToHex or a byte export turns the
 * result back into something comparable. Table tests walk rows of independent results, while the
 * remaining tests pin edge cases such as empty and zero values, wrapping, cut buffers and failure
 * answers. Many context operations answer in slot 0, so a test has to read or copy that slot
 * before the next operation that writes it. The depth checks confirm that scratch slots were
 * handed back.
 */
#include "archive/bigint/big_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Corvalen::Kovex {
namespace {

// Big-endian hexadecimal text, as the vectors below are written, to and from values.
BigInt FromHex(const std::string& hex, uint32_t start = 0) {
    // Puts the value above `start` marker limbs. An operation that ignored an operand's start
    // index would read the markers as part of the number and give a visibly different result. With
    // start 0 there are no markers, and empty text leaves an empty range, which is zero.
    BigInt value;
    value.start = start;
    value.limbs.assign(start, 0xDEADBEEF);  // limbs below the start are not the value's
    std::vector<uint32_t> limbs;
    uint32_t limb = 0;
    int shift = 0;
    // Walks from the last character because that is the lowest digit, and limbs are stored lowest
    // first. "123456789" becomes the limbs {0x23456789, 0x1}. Leading zeros in the text are kept
    // as zero limbs: "00000000" gives one zero limb, not an empty value, and several tests depend
    // on that difference.
    for (size_t i = hex.size(); i > 0; --i) {
        const char c = hex[i - 1];
        // Setting bit 0x20 turns 'A' to 'F' into lower case, so both cases are read. Characters
        // are not checked, so the text must be pure hexadecimal.
        const uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        limb |= digit << shift;
        shift += 4;
        if (shift == 32) {
            limbs.push_back(limb);
            limb = 0;
            shift = 0;
        }
    }
    // A digit count that is not a multiple of eight leaves a partly filled limb here. When the
    // count is an exact multiple, shift is back at 0 and pushing would add a zero limb that the
    // text does not have.
    if (shift != 0)
        limbs.push_back(limb);
    value.limbs.insert(value.limbs.end(), limbs.begin(), limbs.end());
    return value;
}

// Gives one canonical spelling: lower case, no leading zeros, "0" for zero. Expected strings in
// the tables must be spelled the same way or equal numbers would compare as different. Top zero
// limbs do not show here, so tests that care about the exact length compare `limbs` directly.
std::string ToHex(const BigInt& value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = value.SignificantLength(); i > 0; --i) {
        const uint32_t limb = value.Limb(i - 1);
        for (int shift = 28; shift >= 0; shift -= 4)
            hex += kDigits[(limb >> shift) & 15];
    }
    // The top limb is printed as eight digits, so up to seven zeros may lead. If no other digit is
    // found the value was zero, and the text, empty or all zeros, becomes "0".
    const size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

// Makes a one-limb value, also for 0. BigInt() is used instead where a test wants zero as an empty
// range.
BigInt Small(uint32_t v) {
    BigInt value;
    BigInt::SetUnsigned(value, v);
    return value;
}

// Takes the whole vector, zero bytes included. Expected strings holding a zero byte must therefore
// be built with an explicit length, because a string made from a bare literal stops at its first
// zero.
std::string BytesOf(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The test signing key (made with openssl for these tests, never used for anything else): its
// modulus and private exponent; the public exponent is 65537. M^65537 mod N = C and M2^D mod N =
// S2 were computed by openssl's raw RSA (no padding), independently of this code.
const char kN[] =
    "abf21edd2d4324b0d3bfd0921339b02fbc04eee7ba63e1ce7d6c21f51d85b604139810f8bd899afa2e5eca943a341b"
    "fbe0910c63d38f6f8f9f6b2e8122c4ee735a02c80bd5fbbe0fe316e42ee487fd819cb7cbc0662b7e4c10677782fba6"
    "26ce6bfbc58cf2f94669420de6ad1ec16201a08d9fb5ebb5a4e5d4b81a584fa89c190f76a74e6f339af532fecf6087"
    "34adba7b06511ef5a357886a207d1895f1642d4a014ac1ba8defd017f478efa42ea27112eb814112046aef4e6b1e67"
    "344f10d5736f68b64d08d854ab32d6caf7ed8bad0a4fa25223700a5423a784513198f55c92b95588ce0775a1556391"
    "8a729702619cff3f74629c0c0d3ff2466c591ed8bb";
// Used both as an exponent of about the modulus's length in the power table and, exported to
// bytes, as the private half of the key pair.
const char kD[] =
    "c35897e7fffc403b04d6ef4685c10c81aec28c0988a0e1718edcc2d78f6ad197600b6b7cad1920910b0d76696096c3"
    "142dd59c95ed4d1019c3ac29715ce70f60cdea4b0be757d25e8a48ff84a6ee38fc7fe7effbee178bad2f15dd9959fd"
    "32296254efe36a47f9ceabd4cf35efb3147d74c271a864da41353baecd7f7740bfd5774b3cb6c2aa51b87e1ac8911b"
    "7793bfcb062e32cf5bf3a4fab704784113e741173a35658d87de519f4d76523d570cace5eae268625610db75f1eecb"
    "68c929bb43145bd0d69d938b33ac9e842bd614cd39023111d037c7f2a534edee9f71f28c4afd880a42f22d043d5674"
    "cc71ed4f713c94e0df1797b18391445ebe84dd3d5";
// Smaller than kN (the top digits are 1a against ab at the same length). That is needed for the
// round trip: raising kC to kD gives the message modulo kN, so a message at or above kN would come
// back reduced. The prime search also takes this value as its seed.
const char kM[] =
    "1a5f5423977dc3b3606ba5d0fa8f9b1eb6eab9cefbe6f28f8ed9a128a5fb7d07c89387fb17a53c73d3a0abb3c7f042"
    "d61c8abfb0c4d39d61150af0217a50942d173b45ec6d72c6e90cf4706cfa801ba5e42b9539eb6c44ae60f878cb1d32"
    "0bc40061270bdab17adad49233cab8003aaf0fcf3d6976b4076db216424bc0dcda9d7f7def22b3f2ac4ab908c5c82e"
    "2618e5390158967c2d4c8b88d08874beda8c12ec2f7705cff9ee634db6dea03adaa1a56d64d9b429dcf7181c0a63e7"
    "d2064f8d99e356e2fe7b058a001f97ed9d0de1df99d22f923707ee1aa8d72e9bd8c3615fa64aed18626c8534971711"
    "7c8841491b4d01179fe00084a43b91cd82b6599232";
const char kC[] =
    "144cb585aeac3589245a56534dabbc1b568f47298757022765f44515da2c77c516918ea431113c9f8a666cb11d8237"
    "3884a92b799fb557de548ebfe311fd3e7e21bce8a6a0363953c7ed3f20e02ed465932ba0aeff7bd4eb0898e955c9db"
    "fb5e957389b744124f7ace5a79b7fe818d81ef2940cd1a732fc40d04d7a3a892bdd4dbe76c2ca7c11b5693397da910"
    "3dbc15a6b968a1ad925892cb10884bdec9f9af4404c78f074262659dd961ef143238c052e5372f4b0dad03abdc3a97"
    "b3d27c30a95ec360ba27cb7893e114dbd883fd6f8a4eb9394a3d56fccba833b7b6c4bec6504caa6218083f54ae097c"
    "aa2613c57798a9bf36e189bbea14b2fb0cf765ad3d";
// Goes through the private exponent first, so that direction is checked against a value of its own
// and not just as the undoing of the public one.
const char kM2[] =
    "1099480343c658af71c1df9957348546d7512496cff1f2963aee46aab6e00c9b110a87a0b748d2053422d766eb8f13"
    "6fc9b6b6de8e6976480f76d78105b501df50e91dd8b2ef43e14b96f7143c5051fc79ab6bb904712a9f555cf9c97f6a"
    "ce3c23b231467b96ab237c8e400bd500b37eaaecca4f9b193daaba13a06f107a41afaf133547f5b6d74d2f67ae7896"
    "6986fd3b86c72a9df192af118ae92acf236aa894f13ffbd8e85e3a113e3247477161a33d74ab993999e7a4364951cc"
    "e51f57f1de8bd9249ba0110b119d8f48e80350170a4445be853beeb3182705de63131b506b365337d1129c9af1d7f4"
    "a200b3204d4837e0cb99375f89a282f8a588313475";
const char kS2[] =
    "2769ca9ddaddee05a5bbf89cb7707ca5c356e99a268d7e94e217e0b73a996ea3fc32ab4e5303b53a9a9c770d0ee0d2"
    "90d23f2c29bf33ddacabd1580a23d01344a84706d647c794e0ca5cd02c1a677cc344c2c2de8db386082d84afeaa353"
    "1e747b1a751b7e3c925434de2a423bfadcd737d6674c0d8bb4f14dfcbc7de2937d525232ce3a0d608fac295d1fbc7e"
    "70e5c44ae7c2e84b94cb1b0debddd8ff44132f6745017d157bbfff092563b54ed7139ff822ce5007d1357a1881eb17"
    "79af114acff25183125def9ab3aa489e5cc28666ad270a9743b103e2ac47a0df3b41be9142a7441ebe99be19e643c2"
    "9929014a4682d7b13ed2e92ea233f9671116848bc8";

// One row of operands and the results expected for them. b must not be zero, since the test
// divides by it. The row with b = 2^128 + 1 can be checked by hand: a = 2^256 - 1 = (2^128 +
// 1)(2^128 - 1), so the quotient is 2^128 - 1, the remainder 0 and the gcd b itself.
struct ArithmeticCase {
    const char* name;
    const char* a;
    const char* b;
    const char* sum;
    const char* product;
    const char* quotient;
    const char* remainder;
    const char* gcd;
};

// Computed independently (Python's integers).
const ArithmeticCase kArithmetic[] = {
    {"one limb by one", "4dcd8992", "d1a6e", "4ddaa400", "3fb784ab3f0bc", "5f0", "9c72", "2"},
    {"two by one", "d66bf9d7c55a45f8", "c243ed52", "d66bf9d8879e334a", "a2b6b85e8be9d87809990170",
     "11a8fd61b", "9affb252", "2"},
    {"four by three", "b7decc0c5d96cf7f265beda9cf0c26ef", "de6a0a2edd70e34dc1d77cff",
     "b7decc0d3c00d9ae03ccd0f790e3a3ee", "9fbf5e83935519253d7e120c547671c813854227c422abe101af8c11",
     "d3a2bfb3", "a9ac8cba28dcb44838bf7fa2", "1"},
    {"long by long",
     "d135c9a8c4668dc8f46a423cf9d330a5494d14cf1a4cc346363c23403800d9f4ad53a2f2b633f5f28807f0cbd41ff"
     "135342e825ce1158d003d9a0b2361aed09b824ca87fc2bfb637dd5bae2d26683447c10cc8af11dd4eabbd1fcfb980"
     "9823beb1e6ba3ad74de45321ad915a36b37523a53b4a3ee20463513755ac0ecd",
     "e26ad41ef88c279d937c990fad57dcafd3a7cfb366088155f476354b65ed08d6b422acab59248b974bf416c30f1f0"
     "742a0e46c215b5fa5b0cdb18bd763f20134cfdfb462fd6fad8dbf82d5644ef7d9967699f071a5fd8e665a9dfdec6b"
     "aecde5baf5d8bb09f2e9ea4765890e0f94855d0",
     "d135c9a8c4668dc8f46a423d07f9dde738d5d748f3848cd73111a10b353b56efe3b42b08157b59473e66c1593f621"
     "bffe9c0cb1655d4ce6c6e8bfb978bbd175d9802a2dacf9acef5539ace4073662f8df0e3c387edd57c02020f4d52e8"
     "01c2c5cc4693213cf7c431e8687e389262d2af55da78dd867abbe2184ef4649d",
     "b908c9a657afe533cd35e439ba212a71f85b53a509cff6c5e93adb712dc7efa1b02ae6773d2b537ba7b04cb88e1d2"
     "4b12da4b4576fa83643cf24f367fe760d882be029429109525f5e6b44c9c493c4f1fdefcbd21ea61d8bef2cc8d7a2"
     "09f4c3d3f827b3b2c432b7f5c2d8a376b690b4d3061067ae2db78c3d228ec889ebf9524d5b7a34ce3dc9eb278ad66"
     "4bd669e754af98c2820a6c718baec04a0e2a996fd901e90244c40bd37267051cb6bab5f75fcd8239fa41335112bd0"
     "6010a79b2dd2ecaf63fa240b64def9f0ca54f6e9030bbe84f714a9743306539336683ecc8e815298954eced87e612"
     "914b5e1790",
     "ec8b6a66abed181b2cff722ba",
     "11d058f73b3328af42d5a474ff57d24d1d8cec1f7cdeae9d3c175468c339205dd8cf8a450fa6864c957b0828d33a3"
     "677e3e3c8e3ea457f30dc6d13344103a188a7829966233950a6bff59ef8f03bc6720b249bd345ca00a85533724fba"
     "48181fbb1161375893ba1295bd0afd8a00815ad",
     "1"},
    {"long by short",
     "857ce06f9a21be1355cca5db3c7b88e535f2002b9f7f89ec689c846b6b81ec64a66b263ab8474ccf768f221a91b4e"
     "9dcc31d7b90ff191f0fed5ce26af1ac6da2e0126319a72180d908a3e291dd257d50f4bf777e1030fe1ca1ab21554c"
     "6c4b370faf36fb78eda4fea394aba6a42ed19aa5bf36518677db75c80f9be67fd4c1e84d0c3f0b2e73ae0eee45145"
     "f585675fd17737815438a5b507bda21c604af42ada0aea0eaa72870bdd63d2a5d17644600e0bc896afbec9a66dbb8"
     "cb8",
     "3502c89680e98c5884",
     "857ce06f9a21be1355cca5db3c7b88e535f2002b9f7f89ec689c846b6b81ec64a66b263ab8474ccf768f221a91b4e"
     "9dcc31d7b90ff191f0fed5ce26af1ac6da2e0126319a72180d908a3e291dd257d50f4bf777e1030fe1ca1ab21554c"
     "6c4b370faf36fb78eda4fea394aba6a42ed19aa5bf36518677db75c80f9be67fd4c1e84d0c3f0b2e73ae0eee45145"
     "f585675fd17737815438a5b507bda21c604af42ada0aea0eaa72870bdd63d2a5d17644600e0bc8cbb28760275747e"
     "53c",
     "1ba44e08e5831a7aae513e6c7c3d3bc86d5d0d374c6608f128895d3ca73e2e24ddbb682f8d72cff81615855650856"
     "e5092d941974c749aaca01670d4fb849f900aa96d947b1e26e220be7e56daf843b0413367904a61f1cf0c1eedc44c"
     "da2ace482788be08578316e7bb536a865577dfd0cb26d5ddf49c44035a9118cbfe03f1e867a8944d2da26bfa0708b"
     "95c0e103a395d58a8097ec602ad419b5c713758c33f4a64d879f91713c4a4c01505277d7fdb0fedea3acd1cec55ba"
     "5a735168f112d79b3cee0",
     "284a395fe4603ae357419f7028218eb86e83b28a210c36258f37fbd83df7f9aca96f977dc6f9f96a992f8862b9727"
     "b41ced097f35dd35852c39a2a836f7201aeae3e5e8ad5d8dcbf27d76b1a58529e7ca33759381714d96c24c70db275"
     "2f39025642da356c365a6d3206043ecdc32631b098b337736b7a13fc710bfad8658500af80997b6f89c009dae9e17"
     "e6f2b8dcf01664e79960ce1c58af9b71c3f84aceb014bc47a6141b2ae4c2409eb6381aa46b996a6",
     "31f9f36eeb178cf20", "4"},
    {"top limb all ones", "d63f91ed953cc89b41f339a6840473b8248ac03649d6442260",
     "ffffffff5f4e45815c00d3d2", "d63f91ed953cc89b41f339a6850473b823ea0e7bcb3244f632",
     "d63f91ed0ec04f5eb2d893ab1b99e29217420ab7dfe03828bffdcbf0f2364512e66c3952c0",
     "d63f91ee1bb941d825790970c5", "3d2dec91d5e9b3fdf89341c6", "22"},
    {"divisor just above a power of two",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "100000000000000000000000000000001",
     "10000000000000000000000000000000100000000000000000000000000000000",
     "100000000000000000000000000000000fffffffffffffffffffffffffffffffeffffffffffffffffffffffffffff"
     "ffff",
     "ffffffffffffffffffffffffffffffff", "0", "100000000000000000000000000000001"},
    {"dividend a power of two",
     "1000000000000000000000000000000000000000000000000000000000000000000000000000",
     "3fffffffffffffffffffffffffffffffffffff",
     "100000000000000000000000000000000000003fffffffffffffffffffffffffffffffffffff",
     "3fffffffffffffffffffffffffffffffffffff0000000000000000000000000000000000000000000000000000000"
     "00000000000000000000",
     "40000000000000000000000000000000000001", "1", "1"},
};

TEST(BigIntTest, ArithmeticMatchesIndependentValues) {
    // One context serves all rows, so short rows run on scratch slots that longer rows have
    // already used. Limbs left over from an earlier row must not reach a later result.
    BigIntContext context;
    for (const ArithmeticCase& c : kArithmetic) {
        // Adds the row's name to failure messages raised in this iteration; without it a failure
        // would show only the long numbers.
        SCOPED_TRACE(c.name);
        // Operands and results at start indexes of their own: the limbs below stay untouched.
        const BigInt a = FromHex(c.a, 1);
        // a starts at 1, b at 2 and r at 3, so code that applied one object's start index to
        // another would pick up marker limbs or leave some out.
        const BigInt b = FromHex(c.b, 2);
        BigInt r = FromHex("", 3);
        BigInt::Add(r, a, b);
        EXPECT_EQ(ToHex(r), c.sum);
        // Guards the index below. Add sizes r to its start plus the result length, so the three
        // marker limbs have to be there still, and the first is checked for its old content.
        ASSERT_GE(r.limbs.size(), 3u);
        EXPECT_EQ(r.limbs[0], 0xDEADBEEF);
        // Undoes the addition with r as both result and operand. The sum is at least b, so the
        // condition a >= b of Sub holds and nothing wraps.
        BigInt::Sub(r, r, b);
        EXPECT_EQ(ToHex(r), ToHex(a));
        context.Multiply(r, a, b);
        EXPECT_EQ(ToHex(r), c.product);
        context.Multiply(r, r, Small(1));  // the result as an operand
        EXPECT_EQ(ToHex(r), c.product);
        // The quotient gets a start index of its own while the remainder begins at 0. They are
        // separate objects, as DivMod requires.
        BigInt q = FromHex("", 1);
        BigInt rem;
        ASSERT_TRUE(context.DivMod(q, rem, a, b));
        EXPECT_EQ(ToHex(q), c.quotient);
        EXPECT_EQ(ToHex(rem), c.remainder);
        // Dividing the product by b must return a exactly with nothing left over. This gives a
        // much longer dividend than the first division and ties DivMod to Multiply.
        ASSERT_TRUE(context.DivMod(q, rem, FromHex(c.product), b));
        EXPECT_EQ(ToHex(q), ToHex(a));
        EXPECT_TRUE(BigInt::IsZero(rem));
        // Divide and Modulo both answer in slot 0, so the quotient is compared before Modulo
        // replaces it.
        ASSERT_TRUE(context.Divide(a, b));
        EXPECT_EQ(ToHex(context.value()), c.quotient);
        ASSERT_TRUE(context.Modulo(a, b));
        EXPECT_EQ(ToHex(context.value()), c.remainder);
        context.Gcd(r, a, b);
        EXPECT_EQ(ToHex(r), c.gcd);
        // Squares against the product of a value with itself.
        BigInt square;
        // Square is compared with Multiply because the table has no column for squares; the
        // product itself was checked above.
        BigInt product;
        context.Square(square, a);
        context.Multiply(product, a, a);
        EXPECT_EQ(ToHex(square), ToHex(product));
        // Zero means that the operations of this row gave back what they took. A slot kept by one
        // of them would add up over the rows until the 16 scratch slots ran out.
        EXPECT_EQ(context.depth(), 0u);
    }
}

// One row: base^exponent mod modulus = result, with the result fully reduced. The first row is
// 4^13 = 67108864 = 135027 * 497 + 445, and 445 is 0x1bd.
struct PowModCase {
    const char* name;
    const char* base;
    const char* exponent;
    const char* modulus;
    const char* result;
};

// The last three rows use the test key. The first of them turns kM into kC and the last turns kC
// back into kM, so a failure in just one of the two shows which direction is broken.
const PowModCase kPowMod[] = {
    {"four to the thirteenth mod 497", "4", "d", "1f1", "1bd"},
    {"small", "c599f", "86f4", "b9ea43", "4924e1"},
    {"even modulus",
     "742de49bbb458d39fd583eb0286ecec43432c6bc8fd442ec56309d2d31f0231deef435140ba6f09be38fcbb133945"
     "bae4114d10ed20eb98ea70df2d25609be3c444a62e8d1eac030bab1534b2a57e606d09cf94d2e06b37",
     "1ed79f374cd643e94334",
     "e68e18a60ed2e83592e220532fbdef9f4b0ecb476f9f61d62f48f8f1642f2a44422f862cec6965c425b110d30a9d4"
     "11e83fb7eca2fe6160abb7e3b9a592875a2d038ccde1e498e0b0d13f8bb730c67a2cb603c161677a22873705bdd12"
     "59227301507a4f34f2e25394dbda118b3d0d125a162d85c62293d03e9e6024cc",
     "2932ab787be3c79e3884978885541a3ae5b3b1bbc54f2f940392488339fa4957ec4468c41d06548e689c198b0890d"
     "f8bb554f815bd605e3fdd8642bcd6b7d71e95149a2ef6ae7496838774a765c9ff78fd4f06d4a9071cd9d568c84a00"
     "ffed35ef56c1876003310d0b13348784fb606476d80f431ff6d0990b8cd86665"},
    {"base above modulus",
     "dad598dc6d62bea75defe8cbb19dc55cd6e0683d063fe345c182ead5c02a25c8e40952a69ac037848b772ac954c33"
     "173f9f7b59ecf105c6cf0c200ae623f49a7a58cb216749af1ab87be190afbe86a2a4face3cfe64c5f17603f600fb7"
     "5e12400dfacf737131b1b0b480ac7a0c5d55ed4a06caf735c5cde055b6c1e6c246cca243377202aed9b49fe4dd0d2"
     "671eff4116bb4f69ceaf7",
     "261d1d258c0d341131d9da7",
     "becce5c900bbc04c7dae9d4c7497b8b849a411a377cf5a8a356a49798bf36c92a74c3169e005990a8e9f78fecdeeb"
     "79f3c55481454929e46978debe82ce7ffcad8f6bd6ceebb95517f1eff",
     "2a66c1c6f133b6395d157714af94bac3df3f2c4b0fda995c02a6126bf3159272345394a64268dbcc790048cbebf1f"
     "212aafa770bef4bf9682276973d01aa48959162804be37a62c29acfe4"},
    {"long exponent",
     "6f7faba52fff42c5747ba38c9127883ab0c1e4dbf539fde83bc134dccef77e19cfa0816c60a7fec073ffed92a2829"
     "2996b98c8ae407f6b44ac6556a435a0f",
     "9b22701f752bc3f108ac506adf2a1be6f3d77765b1f48d33cc8deaa68268ccaf9a1f46c738235ffaf06a5c67977f5"
     "31643087af6f5ad05f20c770621477ba",
     "ed33cb78f009528b743c8bf486e6994b3cc17d11b7fd3194ee8bfa0c5810acfc998b61a250e2e001224f4790924cf"
     "a31c961c2115d0a2a43fa69b704d6ebf52b",
     "c74b737f0db686a83926137413ac4c14e2dc772b51091739ca3ce6575cdc1cd4850ebd8b28690c6217686fd5a42ab"
     "55825d081db961aaef789a235a33c1b6500"},
    {"public exponent of the test key (openssl)", kM, "10001", kN, kC},
    {"private exponent of the test key (openssl)", kM2, kD, kN, kS2},
    {"private exponent undoes the public one", kC, kD, kN, kM},
};

TEST(BigIntTest, PowModMatchesIndependentValues) {
    BigIntContext context;
    for (const PowModCase& c : kPowMod) {
        SCOPED_TRACE(c.name);
        BigInt r;
        // The three inputs have different start indexes, none of them 0, while r starts at 0.
        ASSERT_TRUE(
            context.PowMod(r, FromHex(c.base, 2), FromHex(c.exponent, 1), FromHex(c.modulus, 3)));
        EXPECT_EQ(ToHex(r), c.result);
        EXPECT_EQ(context.depth(), 0u);
        // MulMod agrees with one step of it.
        ASSERT_TRUE(context.MulMod(FromHex(c.result), FromHex(c.base), FromHex(c.modulus)));
        // MulMod has left result * base mod modulus in slot 0, where it stays until the comparison
        // at the end of the loop. The PowMod call in between writes to `next`, so this also relies
        // on it leaving slot 0 alone.
        BigInt next;
        BigInt exponentPlusOne;
        // One more factor of the base is the same as an exponent larger by one. For the first row
        // 445 * 4 = 1780 = 3 * 497 + 289, and 4^14 mod 497 is 289 as well.
        BigInt::Increment(exponentPlusOne, FromHex(c.exponent));
        ASSERT_TRUE(context.PowMod(next, FromHex(c.base), exponentPlusOne, FromHex(c.modulus)));
        EXPECT_EQ(ToHex(context.value()), ToHex(next));
    }
}

// One row: a * inverse leaves 1 modulo the modulus, and the inverse is the representative below
// the modulus.
struct InverseCase {
    const char* name;
    const char* a;
    const char* modulus;
    const char* inverse;
};

// In the small rows 3 * 5 = 15 = 2 * 7 + 1, and 10 has the same inverse because 10 mod 7 is 3.
// Modulo 1 every number is congruent to 0, so 0 is the only reduced answer and counts as success.
const InverseCase kInverse[] = {
    {"inverse small", "21b3daae", "9f05a7a94b", "427eb088fa"},
    {"inverse long",
     "48c8b75a7ac12766b748647d39cea090dd7b1fe477bbd87851be906ed6463180803b5b6070b98489c8bea5a2f5ddb"
     "2d707019361b86236bdb153e2b8c43766ac88007a09dd397a8d0b884f1b81bdf65cf94926d0fbc218a",
     "d1b7b3838f2d28381afde707492bca68261c861855b4c0a7f0611ec6d6b5b8cec30d2a4001cd8d9219659889f3065"
     "8609e6aca3c2a4fe771a101eadace2f307a0ac92aa66161642dcce67426dde3aa614163e669cc3452832ef936ae2f"
     "0f168048e468c472ffbd06ad77d09fb253be39b972dbea0045a9a2c9608b2033a07f4f",
     "c1412e0553068abd527d90b8c0e966f5aa71883bc7039a3ef46039bb287e9b62490a426480fe6be21ecc0f8187b86"
     "69dd64558085bf948428190b87a9c2b7d44c4b71f1bea73927a6b3930c6063f78a09acbbb72e16aeeda7081383dc8"
     "bc7fa861fda3d7b201f8be1040477c79898e374b13a2df1986d0cb4d3d39615f315053"},
    {"three mod seven", "3", "7", "5"},
    {"a above the modulus", "a", "7", "5"},
    {"modulus one", "5", "1", "0"},
};

TEST(BigIntTest, InverseModMatchesIndependentValues) {
    BigIntContext context;
    for (const InverseCase& c : kInverse) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(context.InverseMod(FromHex(c.a), FromHex(c.modulus)));
        // The table holds one exact value although many numbers are congruent to it, so an
        // unreduced or negative-side answer from the algorithm would fail here.
        EXPECT_EQ(ToHex(context.value()), c.inverse);
        EXPECT_EQ(context.depth(), 0u);
    }
    // The test key's private exponent is the inverse of 65537 modulo (p - 1)(q - 1), not n;
    // n itself shares no divisor with 65537, so an inverse exists, and a shared divisor fails.
    EXPECT_TRUE(context.InverseMod(Small(65537), FromHex(kN)));
    // gcd(6, 9) is 3, so no multiple of 6 can leave 1 modulo 9. The call must also clear slot 0,
    // which still held the inverse from the call before.
    EXPECT_FALSE(context.InverseMod(Small(6), Small(9)));
    EXPECT_TRUE(BigInt::IsZero(context.value()));
    // BigInt() has no limbs and so stands for a zero modulus.
    EXPECT_FALSE(context.InverseMod(Small(3), BigInt()));
}

TEST(BigIntTest, CarriesBorrowsAndSmallOperands) {
    BigInt r;
    BigInt::Add(r, Small(0xFFFFFFFF), Small(1));
    // Compares the raw vector, lowest limb first: 0xFFFFFFFF + 1 leaves 0 and carries into a limb
    // that neither operand had.
    EXPECT_EQ(r.limbs, (std::vector<uint32_t>{0, 1}));
    BigInt::Sub(r, Small(5), Small(7));  // callers pass a >= b: the limbs wrap
    // 5 - 7 is -2, which over one 32-bit limb is 2^32 - 2. The borrow out of the top limb is lost
    // and the length stays at one limb.
    EXPECT_EQ(r.limbs, (std::vector<uint32_t>{0xFFFFFFFE}));
    BigInt::AddSmall(r, FromHex("ffffffffffffffff"), 2);
    // 2^64 - 1 + 2 = 2^64 + 1, so the carry has to run through both limbs and open a third.
    EXPECT_EQ(ToHex(r), "10000000000000001");
    BigInt::Decrement(r, FromHex("100000000"));
    // The operand is {0, 1}. The borrow crosses into the upper limb and leaves it zero, and that
    // zero limb stays because Decrement keeps the operand's length. DivSmall further down does
    // drop such limbs.
    EXPECT_EQ(r.limbs, (std::vector<uint32_t>{0xFFFFFFFF, 0}));
    BigInt::MulSmall(r, FromHex("ffffffffffffffff"), 0xFFFFFFFF);
    // (2^64 - 1)(2^32 - 1) = 2^96 - 2^64 - 2^32 + 1. Limbs and factor are at their maximum, which
    // gives the largest carries; the division below takes the same number apart again.
    EXPECT_EQ(ToHex(r), "fffffffeffffffff00000001");
    uint32_t rest = 0;
    ASSERT_TRUE(BigInt::DivSmall(r, &rest, FromHex("fffffffeffffffff00000001"), 0xFFFFFFFF));
    EXPECT_EQ(ToHex(r), "ffffffffffffffff");
    EXPECT_EQ(rest, 0u);
    ASSERT_TRUE(BigInt::DivSmall(r, &rest, FromHex("100000000"), 7));
    // 2^32 = 7 * 613566756 + 4, and 613566756 is 0x24924924. The two-limb dividend yields a
    // one-limb quotient.
    EXPECT_EQ(r.limbs, (std::vector<uint32_t>{0x24924924}));  // top zero limbs dropped
    EXPECT_EQ(rest, 4u);
    EXPECT_FALSE(BigInt::DivSmall(r, &rest, Small(9), 0));

    BigIntContext context;
    BigInt q;
    BigInt rem;
    EXPECT_FALSE(context.DivMod(q, rem, Small(9), BigInt()));
    // Zero comes in two shapes, an empty range and a limb of value 0. Both must be recognised as a
    // zero divisor, so a test on the length alone is not enough.
    EXPECT_FALSE(context.DivMod(q, rem, Small(9), FromHex("00000000")));
    // With a dividend below the divisor (9 against 2^40) the quotient is 0 and the dividend
    // becomes the remainder. The divisor also has more limbs than the dividend.
    ASSERT_TRUE(context.DivMod(q, rem, Small(9), FromHex("10000000000")));
    EXPECT_TRUE(BigInt::IsZero(q));
    EXPECT_EQ(ToHex(rem), "9");
    EXPECT_FALSE(context.PowMod(r, Small(2), Small(3), BigInt()));
    ASSERT_TRUE(context.PowMod(r, Small(123), BigInt(), Small(7)));
    EXPECT_TRUE(BigInt::IsOne(r));
    context.Power(r, Small(3), 0);
    EXPECT_TRUE(BigInt::IsOne(r));
    context.Power(r, FromHex("10001"), 5);
    // 0x10001 is 2^16 + 1, so its fifth power shows the binomial coefficients 1, 5, 10, 10, 5, 1
    // in 16-bit groups, with 10 printed as a.
    EXPECT_EQ(ToHex(r), "10005000a000a00050001");
}

TEST(BigIntTest, BitsShiftsAndTests) {
    BigInt r;
    // A shift by 33 is one whole limb and one bit. The top bit of 0x80000001 moves into a new
    // limb: doubled it is 0x100000002, and the limb step adds eight zero digits. The right shift
    // below reverses this in place.
    BigInt::ShiftLeft(r, FromHex("80000001"), 33);
    EXPECT_EQ(ToHex(r), "10000000200000000");
    BigInt::ShiftRight(r, r, 33);
    EXPECT_EQ(ToHex(r), "80000001");
    // The distance is larger than the one limb there is, so nothing of the operand remains.
    BigInt::ShiftRight(r, Small(1), 64);
    EXPECT_TRUE(BigInt::IsZero(r));
    // The operands differ in length and the shorter one counts as zero above its end. Here that
    // clears the upper limb 0xff, while in the Or below the upper limb of the longer operand
    // survives.
    BigInt::And(r, FromHex("ff00ff00ff"), Small(0xF0F0F0F0));
    EXPECT_EQ(ToHex(r), "f000f0");
    BigInt::Or(r, FromHex("ff00000000"), Small(1));
    EXPECT_EQ(ToHex(r), "ff00000001");
    BigInt::Xor(r, FromHex("ff00000001"), FromHex("ff00000003"));
    EXPECT_EQ(ToHex(r), "2");
    BigInt::Not(r, FromHex("00000000ffffffff"));
    // The operand keeps its zero top limb, which turns into all ones. Trimming the operand first
    // would lose that limb and give a different number.
    EXPECT_EQ(r.limbs, (std::vector<uint32_t>{0, 0xFFFFFFFF}));
    BigInt::SetPowerOfTwo(r, 100);
    EXPECT_EQ(ToHex(r), "10000000000000000000000000");
    uint32_t bits = 7;
    EXPECT_TRUE(BigInt::BitLength(r, &bits));
    // 2^100 has its only set bit at index 100, so its length is 101.
    EXPECT_EQ(bits, 101u);
    // `bits` still holds 101 from the call above, so the 0 expected next proves that the failing
    // call writes it too.
    EXPECT_FALSE(BigInt::BitLength(FromHex("00000000"), &bits));
    EXPECT_EQ(bits, 0u);
    // The second operand has three limbs but only one that counts, against two in the first.
    // Comparing by vector length would give the opposite order.
    EXPECT_EQ(BigInt::Compare(FromHex("100000000"), FromHex("0000000000000000ffffffff")), 1);
    EXPECT_EQ(BigInt::Compare(FromHex("0000000000000005"), Small(5)), 0);
    EXPECT_EQ(BigInt::Compare(BigInt(), Small(1)), -1);
    EXPECT_TRUE(BigInt::IsZero(BigInt()));
    EXPECT_TRUE(BigInt::IsOne(FromHex("0000000000000001")));
    EXPECT_FALSE(BigInt::IsOdd(BigInt()));
    EXPECT_TRUE(BigInt::IsEven(BigInt()));
    EXPECT_EQ(BigInt::GetLowLimb(BigInt()), 0u);
    BigInt::SetUnsigned(r, 0);
    EXPECT_EQ(r.limbs, (std::vector<uint32_t>{0}));
}

TEST(BigIntTest, ByteDecimalAndLengthPrefixedForms) {
    BigIntContext context;
    std::vector<uint8_t> bytes;
    // Bytes are read lowest first, so this value is 0x030201. Slot 0 is filled directly because
    // the exports of the context take their input from there.
    BigInt::FromBytes(context.value(), reinterpret_cast<const uint8_t*>("\x01\x02\x03"), 3);
    context.ToLengthPrefixed(bytes, false);
    EXPECT_EQ(BytesOf(bytes), std::string("\x03\xFF\x01\x02\x03", 5));
    BigInt::SetZero(context.value());
    context.ToLengthPrefixed(bytes, false);
    // Zero has a byte count of 0, which is written with no digit at all, so only the 0xFF is left.
    // Passing false for `append` also replaces the five bytes of the previous call.
    EXPECT_EQ(BytesOf(bytes), "\xFF");
    size_t consumed = 0;
    BigInt r;
    BigInt::FromLengthPrefixed(r, reinterpret_cast<const uint8_t*>("\xFF"), 1, &consumed);
    EXPECT_TRUE(BigInt::IsZero(r));
    EXPECT_EQ(consumed, 1u);

    // A value of 300 bytes: the count takes two base-255 digits (1, 45).
    std::vector<uint8_t> big(300);
    // The last byte is 299 * 7 + 1 = 2094, or 46 modulo 256. It must not be zero: as the top byte
    // it would be dropped on export and the count would no longer be 300.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7 + 1);
    BigInt::FromBytes(context.value(), big.data(), big.size());
    context.ToLengthPrefixed(bytes, false);
    // 300 = 1 * 255 + 45, so there are two digits, the 0xFF and 300 bytes. Digits in base 255 end
    // at 254, which is why 0xFF can mark their end.
    ASSERT_EQ(bytes.size(), 303u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 45);
    EXPECT_EQ(bytes[2], 0xFF);
    BigInt::FromLengthPrefixed(r, bytes.data(), bytes.size(), &consumed);
    EXPECT_EQ(consumed, 303u);
    EXPECT_EQ(BigInt::Compare(r, context.value()), 0);
    // Cut anywhere, the form is read as far as it goes and never past its end.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        BigInt::FromLengthPrefixed(r, bytes.data(), cut, &consumed);
        // Each shortened input is consumed entirely, also when it ends among the digits before the
        // 0xFF is reached.
        EXPECT_EQ(consumed, cut);
        std::vector<uint8_t> back;
        BigInt::ToBytes(back, r);
        // At most the bytes behind the three-byte prefix can come back. Fewer are possible when
        // the last byte kept is zero: byte 73 is 73 * 7 + 1 = 512, or 0 modulo 256, so a cut at 77
        // reads 74 bytes and exports 73.
        EXPECT_LE(back.size(), cut > 3 ? cut - 3 : 0);
    }
    // A count far past the input is cut to the bytes there.
    BigInt::FromLengthPrefixed(r, reinterpret_cast<const uint8_t*>("\xFE\xFE\xFE\xFE\xFF\x07"), 6,
                               &consumed);
    // Four digits of 254 announce 255^4 - 1 = 4228250624 bytes, but a single one follows. The
    // count is limited to it, which gives 4 + 1 + 1 bytes consumed and the value 7.
    EXPECT_EQ(consumed, 6u);
    EXPECT_EQ(ToHex(r), "7");

    // Little-endian bytes without the top limb's leading zeros.
    BigInt::FromBytes(context.value(), reinterpret_cast<const uint8_t*>("\x01\x00\x00\x00\x00"), 5);
    // The five input bytes spread over more than one limb, but the upper four are zero and only
    // the byte 01 is exported.
    context.ToBytes(bytes, false);
    EXPECT_EQ(BytesOf(bytes), std::string("\x01", 1));
    uint8_t buffer[2] = {9, 9};
    size_t written = 0;
    BigInt::FromBytes(context.value(), reinterpret_cast<const uint8_t*>("\x01\x02\x03"), 3);
    context.ToBytes(buffer, sizeof buffer, &written);
    // The value has three bytes and the buffer two. The lowest bytes are kept, and `written` tells
    // the bytes stored, not the size of the value.
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(buffer[1], 2);
    // `bytes` still holds the 01 from before the buffer export, so appending puts the three new
    // bytes behind it.
    context.ToBytes(bytes, true);
    EXPECT_EQ(BytesOf(bytes), std::string("\x01\x01\x02\x03", 4));

    const char* text = nullptr;
    BigInt::SetZero(context.value());
    // This form returns a pointer into the context's own byte vector, so the text is read before
    // another export through that context can change it.
    context.ToDecimal(&text);
    EXPECT_STREQ(text, "0");
    BigInt::SetPowerOfTwo(context.value(), 32);
    context.ToDecimal(bytes, false);
    // 2^32 has ten digits and the zero byte after them belongs to the output, which makes 11
    // bytes.
    EXPECT_EQ(BytesOf(bytes), std::string("4294967296\0", 11));
    char small[5];
    context.ToDecimal(small, sizeof small);
    // Five characters leave room for four digits and the zero byte. The cut drops the lowest
    // digits, unlike the cut of a byte export, which drops the highest bytes.
    EXPECT_STREQ(small, "4294");
    // 10^18 + 7: a chunk of zeros inside the number keeps its digits.
    BigInt::FromDecimal(context.value(), "1000000000000000007");
    EXPECT_EQ(ToHex(context.value()), "de0b6b3a7640007");
    context.ToDecimal(&text);
    EXPECT_STREQ(text, "1000000000000000007");
    // The test key's modulus in decimal and back.
    BigInt::Copy(context.value(), FromHex(kN));
    context.ToDecimal(&text);
    // Copies the text out of the context, so that the length check and the parse below do not
    // depend on its byte vector.
    const std::string decimal = text;
    EXPECT_EQ(decimal.size(), 617u);
    BigInt::FromDecimal(r, decimal.c_str());
    EXPECT_EQ(ToHex(r), kN);
}

TEST(BigIntTest, PrimesAndPrimeSearch) {
    BigIntContext context;
    struct Case {
        const char* name;
        const char* value;
        bool prime;
    };
    // Chosen to end in different stages. 41041 = 7 * 11 * 13 * 41 falls to trial division,
    // although as a Carmichael number it passes a Fermat test for bases coprime to it. 1033 * 1039
    // and 274177 * 67280421310721 have no factor up to 1021, so the later tests must reject them.
    // 1021 must not be rejected for being divisible by itself.
    const Case cases[] = {
        {"zero", "0", false},
        {"one", "1", false},
        {"two", "2", false},
        {"three", "3", true},
        {"nine", "9", false},
        {"1021, the last trial divisor", "3fd", true},
        {"1023", "3ff", false},
        {"1031", "407", true},
        {"1033 * 1039, past the trial divisors", "106087", false},
        {"Carmichael number 41041", "a051", false},
        {"2^61 - 1", "1fffffffffffffff", true},
        {"2^64 + 1 (274177 * 67280421310721)", "10000000000000001", false},
        {"2^127 - 1", "7fffffffffffffffffffffffffffffff", true},
        {"the test key's modulus", kN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(context.IsProbablePrime(FromHex(c.value)), c.prime);
        EXPECT_EQ(context.depth(), 0u);
    }

    // With a zero seed the search starts at 0 + 2^7 + 2^6 = 192, made odd 193. After 193 is
    // refused, 195 = 3 * 65 is composite, and 197 fits because 196 is not divisible by 3.
    ASSERT_TRUE(context.GeneratePrime(8, BigInt(), Small(3)));
    EXPECT_EQ(ToHex(context.value()), "c5");  // 193 - 1 shares 3 with e; 197 does not
    // An exponent of 1 switches the gcd condition off, so the first candidate is accepted this
    // time.
    ASSERT_TRUE(context.GeneratePrime(8, BigInt(), Small(1)));
    EXPECT_EQ(ToHex(context.value()), "c1");  // 193
    // The seed is far longer than 256 bits and is reduced modulo 2^254 first. Adding 2^255 and
    // 2^254 then sets the two top bits, which fixes the length at exactly 256 bits.
    ASSERT_TRUE(context.GeneratePrime(256, FromHex(kM), Small(65537)));
    // A copy, so that later work in the context cannot change the number under test.
    const BigInt prime = context.value();
    uint32_t bits = 0;
    BigInt::BitLength(prime, &bits);
    EXPECT_EQ(bits, 256u);
    EXPECT_TRUE(context.IsProbablePrime(prime));
    EXPECT_EQ(context.depth(), 0u);
    // 3 bits: only 7 lies in the range, and 7 - 1 shares 3 with e.
    EXPECT_FALSE(context.GeneratePrime(3, BigInt(), Small(3)));
    // The start of the search is built from 2^(bits - 2), which does not exist for a single bit,
    // so the call is refused.
    EXPECT_FALSE(context.GeneratePrime(1, BigInt(), Small(3)));
}

TEST(BigIntTest, RandomNumbersStayBelowTheModulusAndMoveTheState) {
    BigIntContext context;
    BigInt state;
    const BigInt modulus = FromHex(kN);
    // The state is empty here, so this call seeds it before drawing a number.
    ASSERT_TRUE(context.Random(modulus, state));
    const BigInt first = context.value();
    EXPECT_LT(BigInt::Compare(first, modulus), 0);
    // The state must fill two limbs after a call. With one limb or fewer the next call would seed
    // it again instead of continuing the sequence.
    EXPECT_EQ(state.SignificantLength(), 2u);
    // Taken before the second call moves the state on; replaying from this copy has to reproduce
    // the second number.
    const BigInt stateAfterFirst = state;
    ASSERT_TRUE(context.Random(modulus, state));
    EXPECT_NE(BigInt::Compare(context.value(), first), 0);
    EXPECT_NE(BigInt::Compare(state, stateAfterFirst), 0);
    // The same state gives the same number: the generator is deterministic.
    BigInt again = stateAfterFirst;
    // Random overwrites slot 0, so the second number is saved before it is drawn again from the
    // copied state.
    const BigInt second = context.value();
    ASSERT_TRUE(context.Random(modulus, again));
    EXPECT_EQ(BigInt::Compare(context.value(), second), 0);
    EXPECT_FALSE(context.Random(BigInt(), state));
}

TEST(BigIntTest, RsaTransformWithTheTestKey) {
    BigIntKeyPair publicKey;
    BigIntKeyPair privateKey;
    const BigInt n = FromHex(kN);
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> privateExponent;
    BigInt::ToBytes(modulus, n);
    BigInt::ToBytes(privateExponent, FromHex(kD));
    // 65537 as little-endian bytes: 1 + 1 * 65536. The fourth byte is a zero at the top and does
    // not change the value.
    const uint8_t publicExponent[] = {0x01, 0x00, 0x01, 0x00};
    LoadKeyPair(publicKey, modulus.data(), modulus.size(), publicExponent, sizeof publicExponent);
    LoadKeyPair(privateKey, modulus.data(), modulus.size(), privateExponent.data(),
                privateExponent.size());

    std::vector<uint8_t> message;
    BigInt::ToBytes(message, FromHex(kM));
    // Brings the message to the modulus's 256 bytes. In little-endian order the end is the top, so
    // added zeros leave the value as it is, and the vector can be compared with a transformed
    // buffer of full width.
    message.resize(256, 0);
    std::vector<uint8_t> buffer = message;
    ASSERT_TRUE(RsaTransform(publicKey, buffer.data(), buffer.size()));
    std::vector<uint8_t> expected;
    BigInt::ToBytes(expected, FromHex(kC));
    expected.resize(256, 0);
    EXPECT_EQ(buffer, expected);
    // The buffer now holds the result of the public transform, since the work is done in place.
    // The private transform must restore the message byte for byte.
    ASSERT_TRUE(RsaTransform(privateKey, buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, message);

    // A short result is zero-padded, a long one cut to the buffer.
    uint8_t two[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(RsaTransform(publicKey, two, sizeof two));
    // 2^65537 mod n, its low 8 bytes, cross-checked against PowMod.
    BigIntContext context;
    BigInt full;
    ASSERT_TRUE(context.PowMod(full, Small(2), Small(65537), n));
    std::vector<uint8_t> fullBytes;
    BigInt::ToBytes(fullBytes, full);
    // Both sides are lowest byte first, so the eight bytes in the cut buffer must equal the first
    // eight of the full result.
    EXPECT_EQ(std::memcmp(two, fullBytes.data(), sizeof two), 0);
    uint8_t one[3] = {1, 0, 0};
    ASSERT_TRUE(RsaTransform(publicKey, one, sizeof one));
    // 1 to any power is 1, a single byte, so the other two bytes of the buffer come from zero
    // padding.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(one), 3), std::string("\x01\x00\x00", 3));

    // Freshly made contexts hold empty values, so the modulus is zero. The transform must refuse
    // it and leave the buffer as it was.
    BigIntKeyPair empty;
    uint8_t untouched[2] = {5, 6};
    EXPECT_FALSE(RsaTransform(empty, untouched, sizeof untouched));
    EXPECT_EQ(untouched[0], 5);
}

}  // namespace
}  // namespace Corvalen::Kovex
