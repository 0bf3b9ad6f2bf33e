/*
 * Turns names mangled by the Itanium C++ ABI scheme into readable text without heap memory. A
 * recursive-descent parser reads the input once from left to right and appends what it understands
 * to a work buffer of 2048 bytes; back references copy text already there. A function's name comes
 * before its return type in the input, so the outermost parts are noted as ranges and put in C++
 * order only when written out. The Parse methods return false on input they do not cover, which
 * normally ends the attempt. A Parser serves one string.
 */
#include "crash/dump/demangle.h"

#include <cstring>

namespace Crash {
namespace {

// The text is built in one work buffer; substitutions and template parameters are ranges of it
// (what an earlier part printed), which later parts copy to its end. The parts of the top-level
// function (return type, name, parameters) are then assembled in the right order.
struct Range {
    // Offsets into work_, end exclusive. They stay right because text is only added; the one place
    // that takes text back, for a literal's type, removes nothing a range points at.
    size_t begin;
    size_t end;
};

constexpr size_t kWorkSize = 2048;
constexpr int kMaxSubstitutions = 128;
constexpr int kMaxTemplateArgs = 32;
// Counted by the Depth guards, this bounds the stack used: a type that opens with 70 "P" fails at
// the 65th.
constexpr int kMaxDepth = 64;

// Holds its storage inline, over 4600 bytes on a 64-bit target: 2048 of text, 128 substitutions
// and 32 template arguments at 16 bytes each. It lives on the stack of Demangle or DemangleType.
class Parser {
public:
    explicit Parser(const char* text) : in_(text) {}

    bool ParseMangled(char* out, size_t size);
    bool ParseTypeName(char* out, size_t size);

private:
    // Input.
    char Peek(size_t ahead = 0) const {
        for (size_t i = 0; i < ahead; ++i) {
            if (in_[i] == '\0')
                return '\0';
        }
        return in_[ahead];
    }
    bool Consume(char c) {
        if (*in_ != c)
            return false;
        ++in_;
        return true;
    }
    bool Consume(const char* prefix) {
        const size_t length = std::strlen(prefix);
        if (std::strncmp(in_, prefix, length) != 0)
            return false;
        in_ += length;
        return true;
    }

    // Output.
    bool Put(const char* text) { return Put(text, std::strlen(text)); }
    bool Put(const char* text, size_t length) {
        // Keeps one byte for the terminator, so the text holds at most 2047 characters. Overflow
        // sets failed_, which ParseMangled and ParseTypeName check as well as the result.
        if (used_ + length >= kWorkSize)
            return Fail();
        std::memcpy(work_ + used_, text, length);
        used_ += length;
        work_[used_] = '\0';
        return true;
    }
    bool PutRange(Range range) {
        // The range lies before the end, so copying forward is safe even when they touch.
        const size_t length = range.end - range.begin;
        if (used_ + length >= kWorkSize)
            return Fail();
        std::memmove(work_ + used_, work_ + range.begin, length);
        used_ += length;
        work_[used_] = '\0';
        return true;
    }
    bool EndsWith(char c) const { return used_ > 0 && work_[used_ - 1] == c; }
    bool Fail() {
        failed_ = true;
        return false;
    }
    void AddSubstitution(Range range) {
        // Entries past 128 are dropped without an error. The numbering of the earlier ones is
        // untouched, and a reference to a dropped one fails in ParseSubstitution because its index
        // reaches the count.
        if (substitutionCount_ < kMaxSubstitutions)
            substitutions_[substitutionCount_++] = range;
    }

    bool ParseNumber(long* value) {
        // The mangling writes a minus as a leading "n", so "n8" is -8. The limit in the loop stops
        // long digit runs before the long can overflow, even where it has 32 bits.
        bool negative = Consume('n');
        if (*in_ < '0' || *in_ > '9')
            return false;
        long number = 0;
        while (*in_ >= '0' && *in_ <= '9') {
            number = number * 10 + (*in_++ - '0');
            if (number > 100000000)
                return false;
        }
        *value = negative ? -number : number;
        return true;
    }
    // seq-id "_" (0), or base-36 digits then "_" (n + 1).
    bool ParseSeqId(int* index) {
        // Worked values: "_" is 0, "0_" is 1, "Z_" is 36 and "10_" is 37.
        if (Consume('_')) {
            *index = 0;
            return true;
        }
        long value = 0;
        while ((*in_ >= '0' && *in_ <= '9') || (*in_ >= 'A' && *in_ <= 'Z')) {
            value = value * 36 + (*in_ >= 'A' ? *in_ - 'A' + 10 : *in_ - '0');
            ++in_;
            if (value > 100000)
                return false;
        }
        if (!Consume('_'))
            return false;
        *index = static_cast<int>(value) + 1;
        return true;
    }

    bool ParseEncoding(bool top);
    bool ParseName(bool* hasTemplateArgs, bool* isCtorDtor);
    bool ParseNestedName(bool* hasTemplateArgs, bool* isCtorDtor);
    bool ParseUnqualifiedName(bool* isCtorDtor);
    bool ParseSourceName();
    bool ParseOperatorName();
    bool ParseAbiTags();
    bool ParseTemplateArgs(bool remember);
    bool ParseTemplateArg();
    bool ParseType();
    bool ParseBuiltinType();
    bool ParseSubstitution(bool* isStdPrefix);
    bool ParseTemplateParam();
    bool ParseParameters(bool allowEmpty);
    bool ParseLocalName(bool* hasTemplateArgs, bool* isCtorDtor);

    const char* in_;
    char work_[kWorkSize] = {};
    size_t used_ = 0;
    bool failed_ = false;
    int depth_ = 0;
    Range substitutions_[kMaxSubstitutions];
    int substitutionCount_ = 0;
    Range templateArgs_[kMaxTemplateArgs];
    int templateArgCount_ = 0;
    // Constructor and destructor codes carry no name, so ParseUnqualifiedName repeats this range
    // for them.
    Range lastSourceName_{0, 0};
    // The object qualifiers of the last nested name read ("const" of a const member function).
    bool objectQualifiers_ = false;
    char qualifierText_[32] = {};
    // The parts of the outermost function, filled by ParseEncoding(top).
    Range returnType_{0, 0};
    Range name_{0, 0};
    Range parameters_{0, 0};
};

// Counts one level of recursion for the scope it lives in; the destructor takes it back on each
// early return.
struct Depth {
    explicit Depth(int* depth) : depth_(depth) { ++*depth_; }
    ~Depth() { --*depth_; }
    int* depth_;
};

struct Code {
    const char* code;
    const char* text;
};

constexpr Code kOperators[] = {
    {"nw", "new"}, {"na", "new[]"}, {"dl", "delete"}, {"da", "delete[]"}, {"ps", "+"},
    {"ng", "-"},   {"ad", "&"},     {"de", "*"},      {"co", "~"},        {"pl", "+"},
    {"mi", "-"},   {"ml", "*"},     {"dv", "/"},      {"rm", "%"},        {"an", "&"},
    {"or", "|"},   {"eo", "^"},     {"aS", "="},      {"pL", "+="},       {"mI", "-="},
    {"mL", "*="},  {"dV", "/="},    {"rM", "%="},     {"aN", "&="},       {"oR", "|="},
    {"eO", "^="},  {"ls", "<<"},    {"rs", ">>"},     {"lS", "<<="},      {"rS", ">>="},
    {"eq", "=="},  {"ne", "!="},    {"lt", "<"},      {"gt", ">"},        {"le", "<="},
    {"ge", ">="},  {"ss", "<=>"},   {"nt", "!"},      {"aa", "&&"},       {"oo", "||"},
    {"pp", "++"},  {"mm", "--"},    {"cm", ","},      {"pm", "->*"},      {"pt", "->"},
    {"cl", "()"},  {"ix", "[]"},    {"qu", "?"},
};

// No code here is the beginning of another, since the two-letter ones start with "D", which is no
// code by itself. A new entry must keep that or come before the shorter one.
constexpr Code kBuiltins[] = {
    {"v", "void"},
    {"w", "wchar_t"},
    {"b", "bool"},
    {"c", "char"},
    {"a", "signed char"},
    {"h", "unsigned char"},
    {"s", "short"},
    {"t", "unsigned short"},
    {"i", "int"},
    {"j", "unsigned int"},
    {"l", "long"},
    {"m", "unsigned long"},
    {"x", "long long"},
    {"y", "unsigned long long"},
    {"n", "__int128"},
    {"o", "unsigned __int128"},
    {"f", "float"},
    {"d", "double"},
    {"e", "long double"},
    {"g", "__float128"},
    {"z", "..."},
    {"Dn", "decltype(nullptr)"},
    {"Di", "char32_t"},
    {"Ds", "char16_t"},
    {"Du", "char8_t"},
    {"Da", "auto"},
    {"Dc", "decltype(auto)"},
};

// These have a lower-case letter after the "S", while numbered substitutions use digits, capitals
// or "_", so the two cannot be confused.
constexpr Code kStdAbbreviations[] = {
    {"Sa", "std::allocator"}, {"Sb", "std::basic_string"}, {"Ss", "std::string"},
    {"Si", "std::istream"},   {"So", "std::ostream"},      {"Sd", "std::iostream"},
};

bool Parser::ParseMangled(char* out, size_t size) {
    if (!Consume("_Z"))
        return false;
    if (!ParseEncoding(true) || failed_)
        return false;
    Range clone{used_, used_};
    // The rest of the input is taken as the suffix: "_Z3foov.cold" gives "foo() [clone .cold]".
    if (*in_ == '.') {
        // A compiler's copy of the function (".cold", ".constprop.0", ".isra.0").
        if (!Put(" [clone ") || !Put(in_) || !Put("]"))
            return false;
        clone.end = used_;
        in_ += std::strlen(in_);
    }
    if (*in_ != '\0')
        return false;
    size_t written = 0;
    auto emit = [&](Range range) {
        // Leaves a byte for the terminator; text that does not fit is cut and the result is still
        // true.
        for (size_t i = range.begin; i < range.end && written + 1 < size; ++i)
            out[written++] = work_[i];
    };
    // "_Z3fooIiEvT_" leaves "foo<int>void(int)" in the buffer; written as return type, name and
    // parameters it becomes "void foo<int>(int)".
    if (returnType_.end > returnType_.begin) {
        emit(returnType_);
        if (written + 1 < size)
            out[written++] = ' ';
    }
    emit(name_);
    emit(parameters_);
    emit(clone);
    out[written] = '\0';
    return true;
}

bool Parser::ParseTypeName(char* out, size_t size) {
    // Input left over after the type is a failure. One type is printed in reading order, so the
    // buffer is copied as it is.
    if (!ParseType() || failed_ || *in_ != '\0')
        return false;
    size_t written = 0;
    for (; written < used_ && written + 1 < size; ++written)
        out[written] = work_[written];
    out[written] = '\0';
    return true;
}

// Reads a function, variable or special name. At the top it notes the parts for ParseMangled to
// arrange; nested, as after a thunk or in a template argument, its text has to be right where it
// stands.
bool Parser::ParseEncoding(bool top) {
    Depth depth(&depth_);
    if (depth_ > kMaxDepth)
        return Fail();
    if (*in_ == 'T' || (*in_ == 'G' && Peek(1) == 'V')) {
        // Special names: tables and guards of a type or object, thunks.
        const size_t begin = used_;
        if (Consume("TV")) {
            if (!Put("vtable for ") || !ParseType())
                return false;
        } else if (Consume("TI")) {
            if (!Put("typeinfo for ") || !ParseType())
                return false;
        } else if (Consume("TS")) {
            if (!Put("typeinfo name for ") || !ParseType())
                return false;
        } else if (Consume("TT")) {
            if (!Put("VTT for ") || !ParseType())
                return false;
        } else if (Consume("GV")) {
            bool templated = false, ctor = false;
            if (!Put("guard variable for ") || !ParseName(&templated, &ctor))
                return false;
        } else if (Consume("Th")) {
            // The offsets of a thunk are read to get past them and are not shown:
            // "_ZThn8_N3Foo3barEv" gives "non-virtual thunk to Foo::bar()".
            long offset = 0;
            if (!ParseNumber(&offset) || !Consume('_') || !Put("non-virtual thunk to ") ||
                !ParseEncoding(false))
                return false;
        } else if (Consume("Tv")) {
            long offset = 0;
            long virtualOffset = 0;
            if (!ParseNumber(&offset) || !Consume('_') || !ParseNumber(&virtualOffset) ||
                !Consume('_') || !Put("virtual thunk to ") || !ParseEncoding(false))
                return false;
        } else {
            return false;
        }
        if (top)
            name_ = {begin, used_};
        return true;
    }
    bool hasTemplateArgs = false;
    bool isCtorDtor = false;
    objectQualifiers_ = false;
    const size_t nameBegin = used_;
    if (!ParseName(&hasTemplateArgs, &isCtorDtor))
        return false;
    const Range name{nameBegin, used_};
    // Saved before the parameters are read, because a nested name among their types sets both
    // members again.
    const bool qualified = objectQualifiers_;
    char qualifierText[sizeof qualifierText_];
    std::memcpy(qualifierText, qualifierText_, sizeof qualifierText);
    // Without a parameter list this is a variable or a bare name; "E" closes an enclosing
    // construct and "." opens a clone suffix.
    if (*in_ == '\0' || *in_ == 'E' || *in_ == '.') {
        if (top)
            name_ = name;
        return true;
    }
    Range returnType{used_, used_};
    // The return type is expected only after a name that ends in template arguments, and not for a
    // constructor or destructor; "_Z3fooi" goes straight to its parameters.
    if (hasTemplateArgs && !isCtorDtor) {
        if (!ParseType())
            return false;
        returnType.end = used_;
    }
    const size_t parametersBegin = used_;
    if (!ParseParameters(false))
        return false;
    // The object qualifiers follow the closing bracket: "_ZNK3Foo3barEv" gives "Foo::bar() const".
    if (qualified && !Put(qualifierText))
        return false;
    const Range parameters{parametersBegin, used_};
    if (top) {
        returnType_ = returnType;
        name_ = name;
        parameters_ = parameters;
        return true;
    }
    // A nested encoding (a local name's function): put it together in place.
    if (returnType.end > returnType.begin) {
        // Rare inside local names; keep the order of the text simple.
        return Fail();
    }
    return true;
}

bool Parser::ParseParameters(bool allowEmpty) {
    if (!Put("("))
        return false;
    // A single "v" stands for an empty list and prints "()".
    if (Consume('v') && (*in_ == '\0' || *in_ == 'E' || *in_ == '.')) {
        return Put(")");
    }
    bool first = true;
    // Stops at the same three ends that ParseEncoding knows. ParseType consumes input or fails, so
    // the loop ends.
    while (*in_ != '\0' && *in_ != 'E' && *in_ != '.') {
        if (!first && !Put(", "))
            return false;
        if (!ParseType())
            return false;
        first = false;
    }
    if (first && !allowEmpty)
        return Fail();
    return Put(")");
}

bool Parser::ParseName(bool* hasTemplateArgs, bool* isCtorDtor) {
    Depth depth(&depth_);
    if (depth_ > kMaxDepth)
        return Fail();
    *hasTemplateArgs = false;
    *isCtorDtor = false;
    if (*in_ == 'N')
        return ParseNestedName(hasTemplateArgs, isCtorDtor);
    if (*in_ == 'Z')
        return ParseLocalName(hasTemplateArgs, isCtorDtor);
    const size_t begin = used_;
    if (*in_ == 'S' && Peek(1) != 't') {
        bool isStd = false;
        if (!ParseSubstitution(&isStd))
            return false;
        if (*in_ != 'I')
            return Fail();  // a substitution alone is no name
    } else {
        if (Consume("St") && !Put("std::"))
            return false;
        if (!ParseUnqualifiedName(isCtorDtor))
            return false;
    }
    if (*in_ == 'I') {
        // "St6vectorIiE" adds "std::vector" here, without arguments; ParseType then adds
        // "std::vector<int>". Leaving out either would shift the later numbers.
        AddSubstitution({begin, used_});
        if (!ParseTemplateArgs(true))
            return false;
        *hasTemplateArgs = true;
    }
    return true;
}

bool Parser::ParseNestedName(bool* hasTemplateArgs, bool* isCtorDtor) {
    if (!Consume('N'))
        return false;
    // Qualifiers of a member function's object: printed after its parameters.
    char pending[32] = {};
    // All of them together, " restrict volatile const &&", take 27 characters, so pending has room
    // for one of each.
    while (*in_ == 'r' || *in_ == 'V' || *in_ == 'K') {
        const char* word = *in_ == 'K' ? " const" : *in_ == 'V' ? " volatile" : " restrict";
        std::strncat(pending, word, sizeof pending - std::strlen(pending) - 1);
        ++in_;
    }
    if (*in_ == 'R' || *in_ == 'O')
        std::strncat(pending, *in_++ == 'R' ? " &" : " &&",
                     sizeof pending - std::strlen(pending) - 1);
    objectQualifiers_ = pending[0] != '\0';
    if (objectQualifiers_)
        std::memcpy(qualifierText_, pending, sizeof qualifierText_);
    const size_t begin = used_;
    bool any = false;
    while (!Consume('E')) {
        if (*in_ == '\0')
            return Fail();
        *hasTemplateArgs = false;
        if (*in_ == 'I') {
            if (!any || !ParseTemplateArgs(true))
                return false;
            *hasTemplateArgs = true;
        } else {
            // "std::" already ends in a colon pair, so no second separator is put after it.
            if (any && !EndsWith(':') && !Put("::"))
                return false;
            if (*in_ == 'S') {
                bool isStd = false;
                if (!ParseSubstitution(&isStd))
                    return false;
                if (isStd) {
                    any = true;
                    continue;  // "std::" printed; not a substitution of its own
                }
            } else if (*in_ == 'T') {
                if (!ParseTemplateParam())
                    return false;
            } else if (!ParseUnqualifiedName(isCtorDtor)) {
                return false;
            }
        }
        any = true;
        // Prefixes become substitutions, but the complete name does not: for "N1a1b1cE" this adds
        // "a" and "a::b", and ParseType adds "a::b::c" if the name is a type.
        if (*in_ != 'E')
            AddSubstitution({begin, used_});
    }
    return any;
}

bool Parser::ParseLocalName(bool* hasTemplateArgs, bool* isCtorDtor) {
    if (!Consume('Z'))
        return false;
    // The function's own name and parameters, in place.
    bool templated = false, ctor = false;
    // "_ZZ3foovE1x" reads "foo", its parameters, then "E" and the local name, which gives
    // "foo()::x".
    if (!ParseName(&templated, &ctor))
        return false;
    if (*in_ != 'E') {
        // A template function has its return type encoded before the parameters, which would land
        // in the middle of the text, so it is refused.
        if (templated && !ctor) {
            return Fail();
        }
        if (!ParseParameters(false))
            return false;
    }
    if (!Consume('E') || !Put("::"))
        return false;
    if (Consume('s'))
        return Put("string literal");
    if (!ParseName(hasTemplateArgs, isCtorDtor))
        return false;
    if (Consume('_')) {
        // The discriminator tells equal local names apart. It is read past and not shown, and its
        // number is optional here, hence the unchecked results.
        long discriminator = 0;
        ParseNumber(&discriminator);
        Consume('_');
    }
    return true;
}

// The first character picks the form: a digit for a plain name, "C" or "D" for constructor or
// destructor, "U" for a lambda or unnamed type, a small letter for an operator. ABI tags may
// follow any of them.
bool Parser::ParseUnqualifiedName(bool* isCtorDtor) {
    Depth depth(&depth_);
    if (depth_ > kMaxDepth)
        return Fail();
    *isCtorDtor = false;
    if (*in_ >= '0' && *in_ <= '9') {
        if (!ParseSourceName())
            return false;
    } else if (*in_ == 'C' && Peek(1) >= '1' && Peek(1) <= '5') {
        // "_ZN3FooC1Ev" gives "Foo::Foo()"; the digit that tells the variants apart is dropped.
        in_ += 2;
        *isCtorDtor = true;
        if (!PutRange(lastSourceName_))
            return false;
    } else if (*in_ == 'D' && Peek(1) >= '0' && Peek(1) <= '5') {
        in_ += 2;
        *isCtorDtor = true;
        if (!Put("~") || !PutRange(lastSourceName_))
            return false;
    } else if (*in_ == 'U' && Peek(1) == 'l') {
        // A lambda: its parameters, then its number.
        in_ += 2;
        if (!Put("{lambda") || !ParseParameters(true) || !Consume('E'))
            return false;
        int number = 0;
        if (!ParseSeqId(&number))
            return false;
        char digits[16];
        int length = 0;
        // Lambdas are shown counting from 1: "UlvE_" is "{lambda()#1}" and "UlvE0_" is
        // "{lambda()#2}".
        int value = number + 1;
        char reversed[16];
        // Digits come out last one first and are turned round below. ParseSeqId limits the value
        // to 100002, six digits, so both arrays suffice.
        do {
            reversed[length++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int i = 0; i < length; ++i)
            digits[i] = reversed[length - 1 - i];
        if (!Put("#") || !Put(digits, static_cast<size_t>(length)) || !Put("}"))
            return false;
    } else if (*in_ == 'U' && Peek(1) == 't') {
        in_ += 2;
        int number = 0;
        if (!ParseSeqId(&number) || !Put("{unnamed type}"))
            return false;
    } else if (*in_ >= 'a' && *in_ <= 'z') {
        if (!ParseOperatorName())
            return false;
    } else {
        return Fail();
    }
    return ParseAbiTags();
}

bool Parser::ParseAbiTags() {
    while (*in_ == 'B') {
        ++in_;
        long length = 0;
        // "B5cxx11" prints "[abi:cxx11]". The length is checked against the rest of the input, so
        // copying does not pass its end.
        if (!ParseNumber(&length) || length <= 0 || std::strlen(in_) < static_cast<size_t>(length))
            return Fail();
        if (!Put("[abi:") || !Put(in_, static_cast<size_t>(length)) || !Put("]"))
            return false;
        in_ += length;
    }
    return true;
}

bool Parser::ParseSourceName() {
    long length = 0;
    if (!ParseNumber(&length) || length <= 0 || std::strlen(in_) < static_cast<size_t>(length))
        return Fail();
    const size_t begin = used_;
    // Compilers name the unnamed namespace "_GLOBAL__N_1" or similar; the first ten characters
    // decide.
    if (length >= 10 && std::strncmp(in_, "_GLOBAL__N", 10) == 0) {
        if (!Put("(anonymous namespace)"))
            return false;
    } else if (!Put(in_, static_cast<size_t>(length))) {
        return false;
    }
    in_ += length;
    lastSourceName_ = {begin, used_};
    return true;
}

bool Parser::ParseOperatorName() {
    if (Consume("cv")) {
        return Put("operator ") && ParseType();
    }
    if (Consume("li")) {
        return Put("operator\"\" ") && ParseSourceName();
    }
    for (const Code& op : kOperators) {
        if (Consume(op.code)) {
            // Word operators need a blank, as in "operator new"; symbols follow directly, as in
            // "operator+".
            const bool word = op.text[0] >= 'a' && op.text[0] <= 'z';
            return Put(word ? "operator " : "operator") && Put(op.text);
        }
    }
    return Fail();
}

bool Parser::ParseTemplateArgs(bool remember) {
    Depth depth(&depth_);
    if (depth_ > kMaxDepth || !Consume('I'))
        return Fail();
    if (!Put("<"))
        return false;
    // Collected locally and stored only when the list closes: an argument may itself contain a
    // list that sets templateArgs_, and the outer list has to be the one left in force.
    Range args[kMaxTemplateArgs];
    int count = 0;
    while (!Consume('E')) {
        if (*in_ == '\0')
            return Fail();
        if (count > 0 && !Put(", "))
            return false;
        const size_t begin = used_;
        if (!ParseTemplateArg())
            return false;
        // Arguments past 32 are printed but not remembered, so a later reference to one fails.
        if (count < kMaxTemplateArgs)
            args[count++] = {begin, used_};
    }
    // Puts a blank between two closing brackets, as in "Foo<Bar<int> >".
    if (!Put(EndsWith('>') ? " >" : ">"))
        return false;
    if (remember) {
        for (int i = 0; i < count; ++i)
            templateArgs_[i] = args[i];
        templateArgCount_ = count;
    }
    return true;
}

bool Parser::ParseTemplateArg() {
    if (Consume('L')) {
        if (Consume("_Z")) {
            if (!ParseEncoding(false))
                return false;
            return Consume('E') || Fail();
        }
        // A literal: its type, then its value.
        if (Consume('b')) {
            const bool ok = Consume('0') ? Put("false") : Consume('1') ? Put("true") : Fail();
            return ok && (Consume('E') || Fail());
        }
        const size_t typeBegin = used_;
        // Only builtin types are accepted for a literal here, so one of an enumeration type makes
        // the whole name fail.
        if (!ParseBuiltinType())
            return false;
        // Taking back the type's text harms no range, since ParseBuiltinType adds no substitution.
        // "Lin3E" ends as "-3".
        used_ = typeBegin;  // c++filt shows plain int values without their type
        work_[used_] = '\0';
        if (Consume('n') && !Put("-"))
            return false;
        const char* begin = in_;
        while (*in_ != 'E' && *in_ != '\0')
            ++in_;
        if (!Put(begin, static_cast<size_t>(in_ - begin)))
            return false;
        return Consume('E') || Fail();
    }
    if (Consume('J')) {
        // A pack: its elements, separated like arguments.
        bool first = true;
        while (!Consume('E')) {
            if (*in_ == '\0')
                return Fail();
            if (!first && !Put(", "))
                return false;
            if (!ParseTemplateArg())
                return false;
            first = false;
        }
        return true;
    }
    if (*in_ == 'X')
        return Fail();  // expressions are not covered
    return ParseType();
}

bool Parser::ParseBuiltinType() {
    for (const Code& builtin : kBuiltins) {
        if (Consume(builtin.code))
            return Put(builtin.text);
    }
    return Fail();
}

bool Parser::ParseSubstitution(bool* isStdPrefix) {
    *isStdPrefix = false;
    // Tried first, because "St" is only a prefix and the caller still has to read a name after it.
    if (Consume("St")) {
        *isStdPrefix = true;
        return Put("std::");
    }
    for (const Code& abbreviation : kStdAbbreviations) {
        if (Consume(abbreviation.code))
            return Put(abbreviation.text);
    }
    if (!Consume('S'))
        return Fail();
    int index = 0;
    // "S_" is entry 0 and "S0_" entry 1; an entry not yet made is a failure.
    if (!ParseSeqId(&index) || index >= substitutionCount_)
        return Fail();
    return PutRange(substitutions_[index]);
}

bool Parser::ParseTemplateParam() {
    if (!Consume('T'))
        return Fail();
    int index = 0;
    if (!ParseSeqId(&index) || index >= templateArgCount_)
        return Fail();
    return PutRange(templateArgs_[index]);
}

// Prints one type at the end of the buffer. Cases that break are added as substitutions after the
// switch; builtins and plain back references return before that. "PKc" adds "char const" as entry
// 0 and "char const*" as entry 1, so "_Z3fooPKcS0_" has two equal parameters.
bool Parser::ParseType() {
    Depth depth(&depth_);
    if (depth_ > kMaxDepth)
        return Fail();
    const size_t begin = used_;
    switch (*in_) {
        case 'K':
        case 'V':
        case 'r': {
            const char qualifier = *in_++;
            if (!ParseType())
                return false;
            if (!Put(qualifier == 'K' ? " const" : qualifier == 'V' ? " volatile" : " restrict"))
                return false;
            break;
        }
        case 'P':
        case 'R':
        case 'O': {
            const char kind = *in_++;
            if (*in_ == 'F') {
                // A pointer or reference to a function: "ret (*)(params)". The function type and
                // the pointer are two substitutions; both stand for the pointer's text here.
                ++in_;
                Consume('Y');
                if (!ParseType() ||
                    !Put(kind == 'P'   ? " (*)"
                         : kind == 'R' ? " (&)"
                                       : " (&&)") ||
                    !ParseParameters(false) || !Consume('E'))
                    return Fail();
                // The first of the two entries; the second comes after the switch. "PFviE" prints
                // "void (*)(int)".
                AddSubstitution({begin, used_});
                break;
            }
            if (*in_ == 'K' && Peek(1) == 'F')
                return Fail();
            if (!ParseType())
                return false;
            if (!Put(kind == 'P' ? "*" : kind == 'R' ? "&" : "&&"))
                return false;
            break;
        }
        case 'S': {
            bool isStd = false;
            if (Peek(1) == 't') {
                bool templated = false, ctor = false;
                if (!ParseName(&templated, &ctor))
                    return false;
                break;
            }
            if (!ParseSubstitution(&isStd))
                return false;
            if (*in_ == 'I') {
                // The list is not remembered: "T_" in later parameters must still mean the
                // function's own arguments.
                if (!ParseTemplateArgs(false))
                    return false;
                break;
            }
            return true;  // a substitution is not added again
        }
        case 'T': {
            if (!ParseTemplateParam())
                return false;
            if (*in_ == 'I' && !ParseTemplateArgs(false))
                return false;
            break;
        }
        case 'N':
        case 'Z': {
            bool templated = false, ctor = false;
            if (!ParseName(&templated, &ctor))
                return false;
            break;
        }
        case 'D':
            if (Peek(1) == 'p') {
                in_ += 2;
                if (!ParseType())
                    return false;
                break;
            }
            return ParseBuiltinType();
        case 'A': {
            ++in_;
            long bound = 0;
            const char* digits = in_;
            if (!ParseNumber(&bound) || !Consume('_'))
                return Fail();
            // Copies the digits from the input instead of formatting bound; in_ - 1 leaves out the
            // "_". "A3_i" gives "int [3]".
            const size_t boundLength = static_cast<size_t>(in_ - 1 - digits);
            if (!ParseType() || !Put(" [") || !Put(digits, boundLength) || !Put("]"))
                return false;
            break;
        }
        case 'U':
            if (Peek(1) == 'l' || Peek(1) == 't') {
                bool ctor = false;
                if (!ParseUnqualifiedName(&ctor))
                    return false;
                break;
            }
            return Fail();
        default:
            if (*in_ >= '0' && *in_ <= '9') {
                bool ctor = false;
                if (!ParseUnqualifiedName(&ctor))
                    return false;
                if (*in_ == 'I') {
                    // As in ParseName, the bare template comes before the full type: "3FooIiE"
                    // adds "Foo", then "Foo<int>".
                    AddSubstitution({begin, used_});
                    if (!ParseTemplateArgs(false))
                        return false;
                }
                break;
            }
            return ParseBuiltinType();
    }
    AddSubstitution({begin, used_});
    return true;
}

}  // namespace

bool Demangle(const char* mangled, char* out, size_t size) {
    if (mangled == nullptr || out == nullptr || size == 0)
        return false;
    // Cleared before parsing, and the parser writes to it only on success, so a false result
    // leaves an empty string.
    out[0] = '\0';
    Parser parser(mangled);
    return parser.ParseMangled(out, size);
}

bool DemangleType(const char* mangled, char* out, size_t size) {
    if (mangled == nullptr || out == nullptr || size == 0)
        return false;
    out[0] = '\0';
    // Expects a type's encoding without "_Z", the form std::type_info::name() gives under this
    // ABI: "N3Foo3BarE" becomes "Foo::Bar".
    Parser parser(mangled);
    return parser.ParseTypeName(out, size);
}

}  // namespace Crash
