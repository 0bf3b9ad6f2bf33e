// The line scanner, times of day, server schedules and item writing.
#include "streaming/manifest/manifest_items.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Corvalen::Streaming::Manifests {
namespace {

// Times of day are nanoseconds since midnight. The int64_t operand keeps the product,
// 3600000000000 for an hour, out of 32-bit arithmetic.
constexpr Time::Timestamp kHour = int64_t{3600} * 1000000000;
constexpr Time::Timestamp kMinute = int64_t{60} * 1000000000;

TEST(ManifestItemsTest, LineScanner) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* key;  // null: a blank line
        const char* value;
        int32_t consumed;
    };
    // The consumed count covers the line, its line end and any further line ends straight after
    // it: "k=v" is 3 characters and the five CR and LF characters after it make 8. With two equals
    // signs the key ends at the first and the value starts after the last, so "lost" is dropped. A
    // line without an equals sign fails but is still counted in full.
    const std::vector<Case> cases = {
        {"CR LF", "file=a.bin\r\nnext", true, "file", "a.bin", 12},
        {"LF only", "file=a.bin\nnext", true, "file", "a.bin", 11},
        {"CR only", "file=a.bin\rnext", true, "file", "a.bin", 11},
        {"several line ends", "k=v\r\n\r\n\nnext", true, "k", "v", 8},
        {"spaces around", "\tname = remote file \r\n", true, "name", "remote file", 22},
        {"two equals signs", "a=lost=b\n", true, "a", "b", 9},
        {"empty key", "=value", true, "", "value", 6},
        {"blank line", "  \t \r\nx", true, nullptr, nullptr, 6},
        {"end of text", "k=v", true, "k", "v", 3},
        {"no equals sign", "garbage here\r\n", false, nullptr, nullptr, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scanner takes writable text, so each case works on its own copy and the table stays
        // as written.
        std::string text = c.text;
        char* key = nullptr;
        char* value = nullptr;
        // No case expects -1, so a scanner that leaves the count unset is noticed.
        int32_t consumed = -1;
        EXPECT_EQ(GetItemTag(text.data(), &key, &value, &consumed), c.ok);
        EXPECT_EQ(consumed, c.consumed);
        if (!c.ok)
            continue;
        if (c.key == nullptr) {
            EXPECT_EQ(key, nullptr);
        } else {
            ASSERT_NE(key, nullptr);
            EXPECT_STREQ(key, c.key);
            EXPECT_STREQ(value, c.value);
        }
    }
}

TEST(ManifestItemsTest, TimesOfDay) {
    // 8:30 is 8 * 3600 + 30 * 60 = 30600 seconds, times 1000000000.
    EXPECT_EQ(ParseTimeOfDay("8:30"), int64_t{30600000000000});
    EXPECT_EQ(ParseTimeOfDay("0:00"), 0);
    EXPECT_EQ(ParseTimeOfDay("8"), 8 * kHour);
    EXPECT_EQ(ParseTimeOfDay("25:61"), 26 * kHour + kMinute);  // rolls over as the calendar does
    // An empty text reads as midnight, the same value as "0:00".
    EXPECT_EQ(ParseTimeOfDay(""), 0);
}

TEST(ManifestItemsTest, TimeslotsShapeAServersUsage) {
    struct Check {
        Time::Timestamp at;
        int32_t usage;
    };
    struct Case {
        const char* name;
        std::vector<TimeslotItem> slots;
        std::vector<Check> checks;
    };
    auto slot = [](const char* start, const char* end, int32_t usage) {
        TimeslotItem item("slot");
        item.start = ParseTimeOfDay(start);
        item.end = ParseTimeOfDay(end);
        item.usage = usage;
        return item;
    };
    // A slot includes its start and excludes its end: the slot from 22:00 to 6:00 gives 50 at 5:00
    // but 100 at 6:00. A start later than the end wraps over midnight, and equal times cover the
    // whole day. Outside the slots the usage is 100.
    const std::vector<Case> cases = {
        {"no slot", {}, {{0, 100}, {23 * kHour, 100}}},
        {"over midnight",
         {slot("22:00", "6:00", 50)},
         {{23 * kHour, 50}, {5 * kHour, 50}, {12 * kHour, 100}, {6 * kHour, 100}}},
        {"all day", {slot("7:00", "7:00", 30)}, {{0, 30}, {12 * kHour, 30}}},
        {"by day, off",
         {slot("8:00", "17:00", 0)},
         {{7 * kHour, 100}, {12 * kHour, 0}, {18 * kHour, 100}}},
        {"two slots in order",
         {slot("1:00", "2:00", 10), slot("3:00", "4:00", 20)},
         {{90 * kMinute, 10}, {150 * kMinute, 100}, {210 * kMinute, 20}, {5 * kHour, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerItem server("s");
        // Slots build on each other, so they are applied one after another in the listed order.
        for (const TimeslotItem& each : c.slots)
            server.ApplyTimeslot(each);
        for (const Check& check : c.checks) {
            SCOPED_TRACE(check.at / kMinute);
            EXPECT_EQ(server.UsageAt(check.at), check.usage);
        }
        // Switching the server off overrides its slots: noon gives 0 even where a slot or the
        // default gave more.
        server.active = false;
        EXPECT_EQ(server.UsageAt(12 * kHour), 0);
    }
}

TEST(ManifestItemsTest, WritingRefusesWhatDoesNotFit) {
    FileItem file("data/a.bin");
    file.remoteName = "a.bin";
    file.size = 10;
    char buffer[kLineCapacity] = "";
    ASSERT_TRUE(file.Write(buffer, sizeof buffer));
    EXPECT_STREQ(buffer,
                 "file=data/a.bin\r\n\tname=a.bin\r\n\tsize=10\r\n\tfileversion=0\r\n"
                 "\tflags=0\r\n\tpath=\r\n");

    // The hundred tags alone come to 1990 characters: 18 for each fixed part, plus 190 digits.
    FileItem many = file;
    for (int i = 0; i < 100; ++i)
        many.tags.push_back("a-rather-long-tag-" + std::to_string(i));
    buffer[0] = '\0';
    EXPECT_FALSE(many.Write(buffer, sizeof buffer));

    ServerItem server("s");
    // The location alone is longer than the buffer, so no shortening of the other lines could make
    // this item fit.
    server.location = "http://" + std::string(kLineCapacity, 'h') + "/";
    buffer[0] = '\0';
    EXPECT_FALSE(server.Write(buffer, sizeof buffer));

    FileItem empty("data/empty");
    // An item that writes nothing leaves the buffer alone, so it has to be emptied here for the
    // comparison below to hold.
    buffer[0] = '\0';
    EXPECT_TRUE(empty.Write(buffer, sizeof buffer));  // size 0 writes nothing
    EXPECT_STREQ(buffer, "");
}

}  // namespace
}  // namespace Corvalen::Streaming::Manifests
