// Typed option formatters of the command lines: each binds one option name to a value field of
// the command line that owns it, parses a value text into that field and formats the field back
// into an argument.
//
// Ownership: a formatter borrows its field (not owned); the command line that owns the field
// owns the formatter through shared pointers in its option maps, so the field outlives it.
// Threads: none of their own; a formatter is used by whoever uses its command line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Bootstrapper {

class ArgumentFormatterBase {
public:
    explicit ArgumentFormatterBase(std::string name);
    virtual ~ArgumentFormatterBase() = default;
    ArgumentFormatterBase(const ArgumentFormatterBase&) = delete;
    ArgumentFormatterBase& operator=(const ArgumentFormatterBase&) = delete;

    // Trims `value` with the trim set, then stores it in the field when it is valid for the
    // type. On false the field is unchanged.
    //   text:    any non-empty text;
    //   integer: a whole decimal number, optional "+" or "-", within the signed 32-bit range;
    //   bool:    only an empty value (the option named alone), which sets the field to true.
    virtual bool Parse(const std::string& value) = 0;
    // Replaces `output` with the option as one argument: "--name=value" for text and integer,
    // "--name" for a true bool, "" for a false bool. Text values are written as they are, with
    // no quoting.
    virtual void Format(std::string& output) const = 0;

    // The option name without the leading "--".
    const std::string& GetName() const { return name; }
    // `value` without the trim set's characters at its end, then at its start.
    std::string TrimValue(std::string_view value) const;

protected:
    std::string name;
    std::string trimSet;  // always the single double-quote character
};

template <typename T>
class ArgumentFormatter final : public ArgumentFormatterBase {
public:
    ArgumentFormatter(std::string name, T* field)
        : ArgumentFormatterBase(std::move(name)), value(field) {}

    bool Parse(const std::string& value) override;
    void Format(std::string& output) const override;

private:
    T* value;  // not owned: a field of the command line that owns this formatter
};

// The three value types; defined in argument_formatter.cpp.
template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& value);
template <>
void ArgumentFormatter<std::string>::Format(std::string& output) const;
template <>
bool ArgumentFormatter<int32_t>::Parse(const std::string& value);
template <>
void ArgumentFormatter<int32_t>::Format(std::string& output) const;
template <>
bool ArgumentFormatter<bool>::Parse(const std::string& value);
template <>
void ArgumentFormatter<bool>::Format(std::string& output) const;

// A formatter for `field` (one allocation for the formatter and its shared count).
template <typename T>
std::shared_ptr<ArgumentFormatter<T>> MakeFormatter(std::string name, T* field) {
    return std::make_shared<ArgumentFormatter<T>>(std::move(name), field);
}

// Strict decimal reading of a signed 32-bit number: optional "+" or "-", then one or more
// digits, nothing else. False (and `out` unchanged) for anything else or a value out of range.
bool ParseInt32(std::string_view text, int32_t* out);

}  // namespace Bootstrapper
