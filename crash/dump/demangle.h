// Demangling of C++ symbol names (the Itanium C++ ABI scheme that gcc and clang use) without
// allocating, so that crash handlers can describe addresses while other threads are stopped
// (the runtime's own demangler allocates).
//
// It covers what stacks are made of: namespaces and classes, templates, constructors and
// destructors, operators, function parameters with qualifiers, pointers and references,
// substitutions, template parameters, local names, lambdas, ABI tags and clone suffixes. A name
// that uses anything else (function types, expressions and the like) is not demangled.
//
// Threads: any thread; everything lives on the caller's stack.
#pragma once

#include <cstddef>

namespace Crash {

// Writes the readable form of `mangled` into `out` (cut to `size` - 1 bytes) and returns true;
// returns false, writing nothing useful, when the name is no mangled C++ name or uses a form
// not covered.
bool Demangle(const char* mangled, char* out, size_t size);

// The same for the mangled name of a type alone, as std::type_info::name() gives it
// ("St13runtime_error" gives std::runtime_error).
bool DemangleType(const char* mangled, char* out, size_t size);

}  // namespace Crash
