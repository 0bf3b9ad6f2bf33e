/*
 * Runs a table of texts through FillPlaceholders: the text is copied to a string, changed in place
 * and compared as a whole with the expected result. The rows cover the placeholder forms, near
 * misses that must stay, and the order in which keys are applied.
 */
#include "bootstrapper/errors/placeholders.h"

#include <gtest/gtest.h>

namespace Bootstrapper {
namespace {

TEST(PlaceholdersTest, FillsFromDetails) {
    struct Case {
        const char* name;
        const char* text;
        ErrorDetails values;
        const char* expected;
    };
    // The two order rows rely on key a being applied before b. With a giving {b} and b giving B,
    // {a} turns into {b} and then B; with b giving {a}, the pass for a is over by then and {a}
    // stays.
    const Case cases[] = {
        {"one placeholder", "Close {filename} now", {{"filename", "a.txt"}}, "Close a.txt now"},
        {"every occurrence", "{a}+{a}={a}{a}", {{"a", "1"}}, "1+1=11"},
        {"several keys",
         "{game_name} needs {min_spec}",
         {{"game_name", "Q"}, {"min_spec", "8 GB"}},
         "Q needs 8 GB"},
        {"missing detail stays", "Close {filename}", {{"file", "x"}}, "Close {filename}"},
        {"no details", "Close {filename}", {}, "Close {filename}"},
        {"bytes unit", "Need {size:bytes} free", {{"size", "1.2 GB"}}, "Need 1.2 GB free"},
        {"rate unit", "at {speed:bps}", {{"speed", "3 MB/s"}}, "at 3 MB/s"},
        {"longer key is another placeholder", "{ab} {a}", {{"a", "x"}}, "{ab} x"},
        {"unknown unit is no placeholder", "{a:kg} {a}", {{"a", "x"}}, "{a:kg} x"},
        {"unit must follow the key", "{a:kg} {b:bytes}", {{"a", "x"}}, "{a:kg} {b:bytes}"},
        {"open brace at the end", "tail {a", {{"a", "x"}}, "tail {a"},
        {"unterminated, then a real one", "{a {a}", {{"a", "x"}}, "{a x"},
        {"value holding its own placeholder is not refilled", "[{a}]", {{"a", "{a}"}}, "[{a}]"},
        {"later keys act on earlier values", "{a}", {{"a", "{b}"}, {"b", "B"}}, "B"},
        {"earlier keys do not act on later values", "{b}", {{"a", "A"}, {"b", "{a}"}}, "{a}"},
        {"empty value", "x{a}y", {{"a", ""}}, "xy"},
        {"empty text", "", {{"a", "x"}}, ""},
        {"escaped newline kept", "A\\n{a}", {{"a", "B"}}, "A\\nB"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the rows share one check.
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        FillPlaceholders(text, c.values);
        EXPECT_EQ(text, c.expected);
    }
}

}  // namespace
}  // namespace Bootstrapper
