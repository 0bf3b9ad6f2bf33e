/*
 * Reads arguments into bound option fields and writes them back, as a list or packed into one
 * argument. CollectArguments normalises the process arguments or cuts the packed form apart;
 * ParseArguments then matches each one, looks up its name and lets the formatter store the value.
 * In the other direction BuildArguments produces the list and BuildElevatedArgument packs such a
 * list. Packing and splitting depend on each other: a change to the cutting or trimming has to be
 * matched in NeedsEscape and NeedsPercent.
 */
#include "bootstrapper/cmdline/command_line.h"

// Has to come before the include: the header uses it to map the plain pcre2_ names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "bootstrapper/cmdline/process_arguments.h"
#include "bootstrapper/log/log.h"

namespace Bootstrapper {

namespace {

// Compiled pattern and its match data, released together.
class OptionMatcher {
public:
    OptionMatcher() {
        int errorCode = 0;
        PCRE2_SIZE errorOffset = 0;
        // Returns null when the pattern does not compile; the match data is then not created
        // either, and IsValid reports false.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kOptionPattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_CASELESS, &errorCode, &errorOffset, nullptr);
        // Three offset pairs: the whole match and the two groups.
        if (code_)
            matchData_ = pcre2_match_data_create(3, nullptr);
    }
    // Both free functions accept null, so a matcher that was only partly set up needs no checks
    // here.
    ~OptionMatcher() {
        pcre2_match_data_free(matchData_);
        pcre2_code_free(code_);
    }
    // A copy would share both pointers and release them twice.
    OptionMatcher(const OptionMatcher&) = delete;
    OptionMatcher& operator=(const OptionMatcher&) = delete;

    bool IsValid() const { return code_ && matchData_; }

    // True when `argument` is an option argument; `name` gets the first group, `value` the
    // second (empty when the argument has no "=").
    bool Match(const std::string& argument, std::string* name, std::string* value) {
        int groups = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(argument.data()),
                                 argument.size(), 0, 0, matchData_, nullptr);
        // The result is one more than the highest group that took part, or negative without a
        // match. The first group is mandatory, so "--install" gives 2 and "--game=x" gives 3.
        if (groups < 2)
            return false;
        // Offsets come in start and end pairs, the first for the whole match. For "--game=ostv"
        // the name lies at 2 to 6 and the value at 7 to 11.
        PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(matchData_);
        *name = argument.substr(offsets[2], offsets[3] - offsets[2]);
        // The count is tested first because the second group's pair is meaningful only when that
        // group took part. "--game=" has an empty second group and so yields the same empty value
        // as "--game".
        if (groups >= 3 && offsets[4] != PCRE2_UNSET) {
            *value = argument.substr(offsets[4], offsets[5] - offsets[4]);
        } else {
            value->clear();
        }
        return true;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* matchData_ = nullptr;
};

bool IsTrimChar(char c) {
    return kArgumentTrimSet.find(c) != std::string_view::npos;
}

// Bytes written as "%XX" in an escaped argument: the marker itself, the dash (so no "--" can
// form), everything trimming would remove and every control character.
bool NeedsPercent(unsigned char c) {
    // The parameter is unsigned so that bytes from 0x80 up do not compare as below 0x20; the bytes
    // of non-ASCII UTF-8 characters thus pass through unescaped.
    return c == '%' || c == '-' || c < 0x20 || c == 0x7F || IsTrimChar(static_cast<char>(c));
}

// Gives -1 for anything but a hexadecimal digit. Lower case is accepted too, although Escape
// writes upper case.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decodes the text after the escape marker. False for a stray "%", a bad digit or a NUL,
// which no process argument can hold.
bool DecodeEscaped(std::string_view text, std::string* out) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            decoded.push_back(text[at]);
            continue;
        }
        // The marker and two digits must fit in the rest: in a text ending in "%4" only 2
        // characters are left, so decoding fails.
        if (text.size() - at < 3)
            return false;
        int high = HexValue(text[at + 1]);
        int low = HexValue(text[at + 2]);
        if (high < 0 || low < 0)
            return false;
        // For "%2D" this is 2 * 16 + 13 = 45, the dash.
        char c = static_cast<char>(high * 16 + low);
        if (c == '\0')
            return false;
        decoded.push_back(c);
        // Skips the two digits; the loop's own step skips the "%".
        at += 2;
    }
    *out = std::move(decoded);
    return true;
}

// Whether splitting the single-argument form would give `argument` back other than as its
// normalised self.
bool NeedsEscape(std::string_view argument) {
    if (argument.substr(0, 2) != "--")
        return true;
    // Searches from 1 just as SplitElevatedArgument does, so "---a", which would be cut after its
    // first dash, is caught as well.
    if (argument.find("--", 1) != std::string_view::npos)
        return true;
    if (argument.substr(0, kEscapedArgumentPrefix.size()) == kEscapedArgumentPrefix)
        return true;
    // Uses the same limit as AppendPiece: "--" alone has 2 characters and would be dropped there.
    return NormalizeArgument(argument).size() < 3;
}

std::string Escape(std::string_view argument) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(kEscapedArgumentPrefix);
    // For example "x --y" becomes "--%x%20%2D%2Dy", which has "--" only at its start.
    for (char c : argument) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (NeedsPercent(byte)) {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// One piece of the single-argument form: decoded when it is a clean escape, else as the
// plain split gives it.
void AppendPiece(std::string_view piece, std::vector<std::string>* out) {
    // Removes the space that separated this piece from the next one. White space belonging to an
    // escaped argument is still in "%XX" form here and is not lost.
    std::string trimmed = TrimArgument(piece);
    std::string_view view(trimmed);
    if (view.substr(0, kEscapedArgumentPrefix.size()) == kEscapedArgumentPrefix) {
        std::string decoded;
        if (DecodeEscaped(view.substr(kEscapedArgumentPrefix.size()), &decoded)) {
            out->push_back(NormalizeArgument(decoded));
            return;
        }
    }
    // Also reached by a piece that has the escape marker but does not decode.
    std::string normalized = NormalizeArgument(piece);
    if (normalized.size() >= 3)
        out->push_back(std::move(normalized));
}

}  // namespace

std::string TrimArgument(std::string_view text) {
    size_t end = text.find_last_not_of(kArgumentTrimSet);
    if (end == std::string_view::npos)
        return std::string();
    text = text.substr(0, end + 1);
    return std::string(text.substr(text.find_first_not_of(kArgumentTrimSet)));
}

std::string NormalizeArgument(std::string_view argument) {
    // Only the first "=" separates, so later ones stay in the value: --game= "a=b" becomes
    // --game=a=b. Normalising a second time changes nothing.
    size_t separator = argument.find(kArgumentSeparator);
    if (separator == std::string_view::npos)
        return TrimArgument(argument);
    std::string out = TrimArgument(argument.substr(0, separator));
    out.append(kArgumentSeparator);
    out.append(TrimArgument(argument.substr(separator + kArgumentSeparator.size())));
    return out;
}

void TrimTrailingPathChars(std::string& text) {
    // Takes any mixture of the three, so a text made only of them ends up empty.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\\')) {
        text.pop_back();
    }
}

std::string BuildElevatedArgument(const std::vector<std::string>& arguments) {
    std::string out = "--elevated";
    for (const std::string& argument : arguments) {
        // The result already starts with this flag, so a given one is not repeated; after
        // splitting it comes first, wherever it stood in the list.
        if (argument == "--elevated")
            continue;
        out.push_back(' ');
        // As written here each argument begins with "--", by itself or through the escape marker,
        // so one argument after the flag is enough for the result to start with
        // kElevatedArgumentPrefix.
        if (NeedsEscape(argument)) {
            out.append(Escape(argument));
        } else {
            out.append(argument);
        }
    }
    return out;
}

void SplitElevatedArgument(std::string_view text, std::vector<std::string>* out) {
    size_t position = 0;
    while (position < text.size()) {
        // Starting one past the current piece skips its own "--" and guarantees progress. In
        // "--elevated --game=x" the first search finds 11, giving the pieces "--elevated " and
        // "--game=x".
        size_t next = text.find("--", position + 1);
        if (next == std::string_view::npos)
            next = text.size();
        AppendPiece(text.substr(position, next - position), out);
        position = next;
    }
}

void CommandLine::AddStringOption(const std::string& name, std::string* field) {
    // Affects later lookups only: an entry already in givenOptions keeps the formatter it was
    // given with.
    knownOptions[name] = MakeFormatter(name, field);
}

void CommandLine::AddIntOption(const std::string& name, int32_t* field) {
    knownOptions[name] = MakeFormatter(name, field);
}

void CommandLine::AddBoolOption(const std::string& name, bool* field) {
    knownOptions[name] = MakeFormatter(name, field);
}

void CommandLine::AddOption(const std::shared_ptr<ArgumentFormatterBase>& formatter) {
    knownOptions[formatter->GetName()] = formatter;
}

void CommandLine::MarkGiven(const std::shared_ptr<ArgumentFormatterBase>& formatter) {
    // Shares the formatter and stores no value, so a later change of the field still shows in
    // BuildArguments.
    givenOptions[formatter->GetName()] = formatter;
}

void CommandLine::Parse() {
    std::vector<std::string> arguments;
    CollectArguments(&arguments);
    ParseArguments(arguments);
}

void CommandLine::CollectArguments(std::vector<std::string>* out) {
    std::vector<std::string> processArguments;
    // On failure nothing is appended, and Parse goes on with an empty list.
    if (!GetProcessArguments(&processArguments))
        return;
    CollectArguments(processArguments, out);
}

void CommandLine::CollectArguments(const std::vector<std::string>& processArguments,
                                   std::vector<std::string>* out) {
    // Only a lone argument is treated as a packed list; "--elevated" and "--game=x" passed
    // separately make three entries and take the loop below.
    if (processArguments.size() == 2 &&
        std::string_view(processArguments[1]).substr(0, kElevatedArgumentPrefix.size()) ==
            kElevatedArgumentPrefix) {
        SplitElevatedArgument(processArguments[1], out);
        return;
    }
    // Starts at 1 to leave out the program path; an empty list simply skips the loop.
    for (size_t i = 1; i < processArguments.size(); ++i) {
        out->push_back(NormalizeArgument(processArguments[i]));
    }
}

void CommandLine::ParseArguments(const std::vector<std::string>& arguments) {
    OptionMatcher matcher;
    if (!matcher.IsValid()) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
            << "Failed to compile command line argument regex!";
        return;
    }
    // Shared by all rounds, since a successful Match overwrites both.
    std::string name;
    std::string value;
    for (const std::string& argument : arguments) {
        if (!matcher.Match(argument, &name, &value)) {
            unrecognizedArguments.push_back(argument);
            continue;
        }
        auto known = knownOptions.find(name);
        if (known == knownOptions.end()) {
            unrecognizedArguments.push_back(argument);
            continue;
        }
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
            << "Found known command line argument: " << name;
        if (known->second->Parse(value)) {
            // When an option is repeated, the last value that parses wins and there is still one
            // entry. After "--game=a" a further "--game=" is refused and "a" stays.
            givenOptions[name] = known->second;
        } else {
            OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_WARNING)
                << "Failed to parse command line argument \"" << name << "\" with value \"" << value
                << "\"";
        }
    }
}

void CommandLine::BuildArguments(std::vector<std::string>* out) const {
    std::string text;
    // The map's key order makes the output independent of the order in which options were set or
    // parsed.
    for (const auto& [name, formatter] : givenOptions) {
        formatter->Format(text);
        // Empty text comes from a false bool and must not turn into an empty argument.
        if (!text.empty())
            out->push_back(text);
    }
    out->insert(out->end(), unrecognizedArguments.begin(), unrecognizedArguments.end());
}

}  // namespace Bootstrapper
