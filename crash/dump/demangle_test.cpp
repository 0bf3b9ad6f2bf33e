/*
 * Checks the demangler by exact text: mangled names go in, and the output must match character for
 * character, spacing included. A second test covers refusals, cutting and bare type names.
 */
#include "crash/dump/demangle.h"

#include <gtest/gtest.h>

#include <string>

namespace Crash {
namespace {

TEST(DemangleTest, NamesAsStacksShowThem) {
    // Substitutions count components already seen: in _ZplRK1AS1_, S_ is A, S0_ is A const and S1_
    // is A const&, so both parameters read the same.
    struct Case {
        const char* mangled;
        const char* readable;
    } const cases[] = {
        {"_Z3fooi", "foo(int)"},
        {"_Z3barv", "bar()"},
        {"_ZN12_GLOBAL__N_118CrashOnNullPointerEv", "(anonymous namespace)::CrashOnNullPointer()"},
        {"_ZN3Foo3barEPKcRKSs", "Foo::bar(char const*, std::string const&)"},
        {"_ZN5Outer5InnerC2Ev", "Outer::Inner::Inner()"},
        {"_ZN5OuterD1Ev", "Outer::~Outer()"},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi",
         "std::vector<int, std::allocator<int> >::push_back(int const&)"},
        {"_Z5applyIiEvT_", "void apply<int>(int)"},
        {"_ZplRK1AS1_", "operator+(A const&, A const&)"},
        {"_ZNK3Foo4sizeEv", "Foo::size() const"},
        {"_Z14DumpAllThreadsPFvPvPKcES_j",
         "DumpAllThreads(void (*)(void*, char const*), void*, unsigned int)"},
        {"_ZZ4mainENKUlvE_clEv", "main::{lambda()#1}::operator()() const"},
        {"_Z3barv.cold", "bar() [clone .cold]"},
        {"_ZN8Platform5Queue4PushB5cxx11ERKNS_4ItemE",
         "Platform::Queue::Push[abi:cxx11](Platform::Item const&)"},
        {"_Z4sizeILi3EEvv", "void size<3>()"},
        {"_ZTV3Foo", "vtable for Foo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mangled);
        char out[512];
        // Stops the test on refusal, since `out` then holds nothing worth comparing.
        ASSERT_TRUE(Demangle(c.mangled, out, sizeof out));
        EXPECT_STREQ(out, c.readable);
    }
}

TEST(DemangleTest, RefusesWhatItDoesNotCoverAndCutsToTheBuffer) {
    char out[512];
    // Lengths must fit the text (4foo has three characters left), nested names need their closing
    // E, and S_ or T_ must refer to something already recorded.
    for (const char* name : {"main", "_Z", "_Z1fIXadL_Z1gvEEEvv", "_ZN3Foo", "_Z4foo", "_Z3fooS_",
                             "_Z3fooT_", "_Z999x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Demangle(name, out, sizeof out));
    }
    // Seven characters plus the terminator fit, so Foo::bar() is cut yet still counts as success.
    char small[8];
    ASSERT_TRUE(Demangle("_ZN3Foo3barEv", small, sizeof small));
    EXPECT_STREQ(small, "Foo::ba");

    // Type names carry no _Z prefix.
    ASSERT_TRUE(DemangleType("St13runtime_error", out, sizeof out));
    EXPECT_STREQ(out, "std::runtime_error");
    ASSERT_TRUE(DemangleType("N5Outer5InnerE", out, sizeof out));
    EXPECT_STREQ(out, "Outer::Inner");
}

}  // namespace
}  // namespace Crash
