// Bootstrapper::CommandLine: a set of named options bound to value fields of a subclass, parsed
// from arguments "--name" or "--name=value" and written back as an argument list.
//
// Parsing: each argument is matched against "^--([a-z_-]+)(?:=(.*))?$" without regard to case,
// and the name is then looked up with its exact spelling, so "--LANG=x" matches the pattern but
// names no option. Arguments that do not match, or name no option, are kept in their order as
// unrecognised arguments and written again by BuildArguments; a known option whose value does
// not fit its type is logged and dropped. Nothing of an argument is ever handed to a shell: the
// lists built here are argument vectors, each entry one argument.
//
// The single-argument form. A program that gets exactly one argument beginning with
// "--elevated --" takes it as a whole argument list: it is cut before every "--" (searching
// from one character after the start of the current piece) and each piece is normalised and
// kept when at least 3 characters long. BuildElevatedArgument writes that form: "--elevated",
// then each argument after one space. An argument is written as it is unless splitting would
// not give it back (normalised) unchanged, that is unless it
//   - holds "--" anywhere but at its start (a value such as "/tmp/a--b" or "x --y"),
//   - does not begin with "--" (it would be glued to the piece before it),
//   - begins with "--%" (the escape marker below), or
//   - normalises to fewer than 3 characters (the split would drop it).
// Such an argument is written escaped as "--%" followed by the whole argument in which every
// "%", "-", white-space character, control character and double quote is written as "%"
// followed by two upper-case hexadecimal digits, so the escaped text holds no "--" and nothing
// that trimming removes. A piece that begins with "--%" and decodes cleanly (every "%" followed
// by two hexadecimal digits, none of them "%00") is replaced by its decoded, normalised argument
// (kept whatever its length); a piece that does not decode is treated as any other piece. So
// an argument list without such arguments keeps exactly the form it always had, and every list
// survives BuildArguments -> BuildElevatedArgument -> CollectArguments -> ParseArguments.
//
// Threads: a command line has no lock. Build and parse it on one thread; afterwards any number
// of threads may read it at once as long as none changes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrapper/cmdline/argument_formatter.h"

namespace Bootstrapper {

// The characters removed from both ends of arguments, names and values: space, form feed,
// line feed, carriage return, tab, vertical tab and the double quote.
inline constexpr std::string_view kArgumentTrimSet{" \f\n\r\t\v\"", 7};
// The text between an option's name and its value.
inline constexpr std::string_view kArgumentSeparator = "=";
// The pattern an option argument matches (without regard to case).
inline constexpr char kOptionPattern[] = "^--([a-z_-]+)(?:=(.*))?$";
// The beginning of a single argument that carries a whole argument list.
inline constexpr std::string_view kElevatedArgumentPrefix = "--elevated --";
// The beginning of an escaped argument inside the single-argument form.
inline constexpr std::string_view kEscapedArgumentPrefix = "--%";

class CommandLine {
public:
    using FormatterMap = std::map<std::string, std::shared_ptr<ArgumentFormatterBase>>;

    CommandLine() = default;
    virtual ~CommandLine() = default;
    // The formatters point into the subclass's fields, so a plain copy would write into the
    // source; subclasses that can be copied rebind (see InstallerCommandLine).
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // knownOptions[name] = a new formatter bound to `field` (replacing one of the same name).
    // `field` is not owned and must live as long as this command line.
    void AddStringOption(const std::string& name, std::string* field);
    void AddIntOption(const std::string& name, int32_t* field);
    void AddBoolOption(const std::string& name, bool* field);

    // CollectArguments of this process, then ParseArguments of them.
    void Parse();

    // The process's own arguments (Corvalen::Process::GetCommandLine: the program path, then
    // its arguments and those a launcher handed over), normalised as the next overload does.
    // Appends to `out`; nothing when the arguments cannot be read.
    static void CollectArguments(std::vector<std::string>* out);
    // `processArguments` is the program path followed by the arguments. Appends to `out` the
    // pieces of the single-argument form (header comment) when there are exactly two entries
    // and the second begins with kElevatedArgumentPrefix, otherwise every argument after the
    // program path, normalised, whatever its length.
    static void CollectArguments(const std::vector<std::string>& processArguments,
                                 std::vector<std::string>* out);

    // Parses each argument into the known options or keeps it as unrecognised (header
    // comment). Logs on the "Main" source: level 1 for each known option found, level 3 for a
    // value that does not fit, level 4 when the pattern cannot be compiled (then no argument is
    // looked at and none is kept).
    void ParseArguments(const std::vector<std::string>& arguments);

    // Appends the given options, formatted, in ascending byte order of their names (a false
    // bool gives nothing), then the unrecognised arguments in their order.
    void BuildArguments(std::vector<std::string>* out) const;

    const FormatterMap& GetKnownOptions() const { return knownOptions; }
    // The options parsed successfully or set by the program.
    const FormatterMap& GetGivenOptions() const { return givenOptions; }
    const std::vector<std::string>& GetUnrecognizedArguments() const {
        return unrecognizedArguments;
    }

protected:
    // knownOptions[its name] = `formatter`; for the member formatters of settable options.
    void AddOption(const std::shared_ptr<ArgumentFormatterBase>& formatter);
    // Marks `formatter` as given, so BuildArguments writes it; call after writing its field.
    void MarkGiven(const std::shared_ptr<ArgumentFormatterBase>& formatter);

    FormatterMap knownOptions;
    FormatterMap givenOptions;
    std::vector<std::string> unrecognizedArguments;
};

// `text` without the characters of kArgumentTrimSet at its end, then at its start.
std::string TrimArgument(std::string_view text);
// With an "=": the parts before and after the first "=" trimmed apart and joined again with
// "="; otherwise the whole argument trimmed.
std::string NormalizeArgument(std::string_view argument);
// Removes trailing spaces, tabs and backslashes (for paths set as option values).
void TrimTrailingPathChars(std::string& text);

// The single-argument form of `arguments` (header comment): "--elevated" followed by each
// argument other than "--elevated" itself, each after one space and escaped where needed.
std::string BuildElevatedArgument(const std::vector<std::string>& arguments);
// The pieces of a single-argument text, each normalised, decoded where escaped, appended to
// `out` (the splitting step of CollectArguments, for any text).
void SplitElevatedArgument(std::string_view text, std::vector<std::string>* out);

}  // namespace Bootstrapper
