/*
 * Turns the text of a manifest into item fields and back. GetItemTag cuts one line into key and
 * value inside the caller's buffer, an item's SetValue stores the value in the matching field, and
 * Write appends the item's lines through AppendLine, handing a line that does not fit up as false.
 * For servers, ApplyTimeslot works slots into a schedule sorted by time, which UsageAt reads.
 * Write adds to the text already in the buffer, so the buffer must hold a terminated string before
 * the first call.
 */
#include "streaming/manifest/manifest_items.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/string/string_basics.h"

namespace Corvalen::Streaming::Manifests {
namespace {

bool IsKey(const char* key, const char* name) {
    return String::EqualNoCase(key, name);
}

// Formats one line into kLineCapacity bytes and appends it to the text in `buffer`; false when
// the line or the whole would be cut.
bool AppendLine(char* buffer, int32_t size, const char* format, ...) {
    char line[kLineCapacity];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf answers the length the whole line needs, so a value of kLineCapacity or more means
    // it was cut. The buffer is untouched until both checks pass, so a line goes in whole or not
    // at all.
    if (length < 0 || length >= kLineCapacity || buffer == nullptr || size < 1)
        return false;
    const size_t used = std::strlen(buffer);
    // Leaves room for the terminator: with size 10 and 4 used, a line of 5 fits and one of 6 does
    // not.
    if (used + static_cast<size_t>(length) >= static_cast<size_t>(size))
        return false;
    std::memcpy(buffer + used, line, static_cast<size_t>(length) + 1);
    return true;
}

}  // namespace

char* TrimWhitespace(char* text) {
    if (text == nullptr)
        return nullptr;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (isSpace(*text))
        ++text;
    size_t length = std::strlen(text);
    while (length > 0 && isSpace(text[length - 1]))
        text[--length] = '\0';
    return text;
}

bool GetItemTag(char* text, char** key, char** value, int32_t* consumed) {
    char* end = text;
    while (*end != '\0' && *end != '\r' && *end != '\n')
        ++end;
    // The whole run goes at once, blank lines included: for "a=1\r\n\r\nb=2" *consumed is 7 and
    // the next scan starts at b.
    char* next = end;
    while (*next == '\r' || *next == '\n')
        *next++ = '\0';
    *consumed = static_cast<int32_t>(next - text);

    // Cutting at each "=" before trimming ends the key at the first one, while lastEquals marks
    // where the value begins. Both results point into `text` and last no longer than it does.
    char* lastEquals = nullptr;
    for (char* at = text; at < end; ++at) {
        if (*at == '=') {
            *at = '\0';
            lastEquals = at;
        }
    }
    *key = nullptr;
    *value = nullptr;
    if (lastEquals == nullptr) {
        // No "=": a blank line is skipped, anything else is no manifest line.
        return *TrimWhitespace(text) == '\0';
    }
    *key = TrimWhitespace(text);
    *value = TrimWhitespace(lastEquals + 1);
    return true;
}

Time::Timestamp ParseTimeOfDay(const char* text) {
    int hours = 0;
    int minutes = 0;
    if (text != nullptr)
        std::sscanf(text, "%d:%d", &hours, &minutes);
    Time::CalendarTime calendar{};
    // The fixed day is the one timestamps count from, so the result is the time since midnight and
    // compares directly with breakpoint times.
    calendar.year = 2000;
    calendar.month = 1;
    calendar.day = 1;
    calendar.hour = hours;
    calendar.minute = minutes;
    return Time::FromCalendar(calendar);
}

ManifestItem::~ManifestItem() = default;

bool ManifestItem::SetValue(const char* /*key*/, const char* /*value*/) {
    return false;
}

// Time slots and parameters keep this version, so they are left out of the written text without
// making the write fail.
bool ManifestItem::Write(char* /*buffer*/, int32_t /*size*/) const {
    return true;
}

bool FileItem::SetValue(const char* key, const char* value) {
    // The key "name" goes to remoteName because the member `name` holds the declaration's value.
    // Most keys overwrite an earlier line; validserver and tag add an entry each time.
    if (IsKey(key, "name")) {
        remoteName = value;
    } else if (IsKey(key, "size")) {
        size = std::atoll(value);
    } else if (IsKey(key, "fileversion")) {
        fileVersion = std::atoi(value);
    } else if (IsKey(key, "flags")) {
        flags = std::atoi(value);
    } else if (IsKey(key, "path")) {
        path = value;
        // Write prefers the alias to the path, so an old one would be written in place of the new
        // value.
        pathAlias.clear();
    } else if (IsKey(key, "transportitem")) {
        transportName = value;
    } else if (IsKey(key, "validserver")) {
        validServers.emplace_back(value);
    } else if (IsKey(key, "priority")) {
        priority = std::atoi(value);
    } else if (IsKey(key, "tag")) {
        tags.emplace_back(value);
    } else {
        return false;
    }
    return true;
}

bool FileItem::Write(char* buffer, int32_t size) const {
    // this->size is the file's size, the parameter the buffer's capacity.
    if (this->size < 1)
        return true;
    bool ok = AppendLine(buffer, size, "file=%s\r\n", name.c_str()) &&
              AppendLine(buffer, size, "\tname=%s\r\n", remoteName.c_str()) &&
              AppendLine(buffer, size, "\tsize=%lld\r\n", static_cast<long long>(this->size)) &&
              AppendLine(buffer, size, "\tfileversion=%d\r\n", fileVersion) &&
              AppendLine(buffer, size, "\tflags=%d\r\n", flags) &&
              AppendLine(buffer, size, "\tpath=%s\r\n",
                         pathAlias.empty() ? path.c_str() : pathAlias.c_str());
    // Optional lines appear only when set, so reading the text back gives the same defaults. Valid
    // servers are not written.
    if (ok && !transportName.empty())
        ok = AppendLine(buffer, size, "\ttransportitem=%s\r\n", transportName.c_str());
    if (ok && priority >= 0)
        ok = AppendLine(buffer, size, "\tpriority=%d\r\n", priority);
    for (const std::string& tag : tags) {
        if (!ok)
            break;
        ok = AppendLine(buffer, size, "\ttag=%s\r\n", tag.c_str());
    }
    return ok;
}

bool ServerItem::SetValue(const char* key, const char* value) {
    if (IsKey(key, "location")) {
        location = value;
    } else if (IsKey(key, "timeslotid")) {
        timeslotIds.emplace_back(value);
    } else if (IsKey(key, "maxretry")) {
        maxRetry = std::atoi(value);
    } else if (IsKey(key, "candeactivate")) {
        canDeactivate = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

bool ServerItem::Write(char* buffer, int32_t size) const {
    return AppendLine(buffer, size, "server=%s\r\n", name.c_str()) &&
           AppendLine(buffer, size, "\tlocation=%s\r\n", location.c_str());
}

void ServerItem::ApplyTimeslot(const TimeslotItem& slot) {
    const Breakpoint start{slot.start, slot.usage};
    if (slot.start == slot.end) {
        // With the schedule empty, InsertSlot appends a single breakpoint at 0 that holds all day.
        schedule.clear();
        InsertSlot(Breakpoint{0, slot.usage}, nullptr);
    } else if (slot.start > slot.end) {
        // A slot past midnight is split in two. On a fresh schedule, 22:00 to 6:00 at 50 gives
        // 0:00 50 and 6:00 100 here, then 22:00 50 from the second call.
        InsertSlot(Breakpoint{0, slot.usage}, &slot.end);
        InsertSlot(start, nullptr);
    } else {
        InsertSlot(start, &slot.end);
    }
}

void ServerItem::InsertSlot(Breakpoint breakpoint, const Time::Timestamp* end) {
    // Finds the place that keeps the schedule sorted, since UsageAt stops at the first later
    // breakpoint.
    size_t at = 0;
    while (at < schedule.size() && schedule[at].time < breakpoint.time)
        ++at;
    if (at == schedule.size()) {
        // Nothing follows that could mark the end, so the end gets its own breakpoint: 8:00 to
        // 12:00 at 30 on a fresh schedule gives 0:00 100, 8:00 30, 12:00 100.
        schedule.push_back(breakpoint);
        if (end != nullptr)
            schedule.push_back(Breakpoint{*end, 100});
        return;
    }
    schedule.insert(schedule.begin() + static_cast<std::ptrdiff_t>(at), breakpoint);
    // The breakpoint that followed now starts where the slot ends; the ones it overtakes go.
    const size_t following = at + 1;
    schedule[following].time = end != nullptr ? *end : 0;
    // The moved breakpoint takes the usage of each one it overtakes, so the last of them applies
    // after the slot. With 0:00 100, 12:00 30, 14:00 100, a slot from 8:00 to 15:00 at 50 leaves
    // 0:00 100, 8:00 50, 15:00 100.
    while (following + 1 < schedule.size() &&
           schedule[following + 1].time <= schedule[following].time) {
        schedule[following].usage = schedule[following + 1].usage;
        schedule.erase(schedule.begin() + static_cast<std::ptrdiff_t>(following + 1));
    }
}

int32_t ServerItem::UsageAt(Time::Timestamp timeOfDay) const {
    if (!active)
        return 0;
    int32_t usage = 0;
    for (const Breakpoint& breakpoint : schedule) {
        if (breakpoint.time > timeOfDay)
            break;
        usage = breakpoint.usage;
    }
    return usage;
}

bool ServerPathItem::SetValue(const char* key, const char* value) {
    if (!IsKey(key, "path"))
        return false;
    path = value;
    return true;
}

bool ServerPathItem::Write(char* buffer, int32_t size) const {
    return AppendLine(buffer, size, "serverpath=%s\r\n", name.c_str()) &&
           AppendLine(buffer, size, "\tpath=%s\r\n", path.c_str());
}

bool TimeslotItem::SetValue(const char* key, const char* value) {
    if (IsKey(key, "starttime")) {
        start = ParseTimeOfDay(value);
    } else if (IsKey(key, "endtime")) {
        end = ParseTimeOfDay(value);
    } else if (IsKey(key, "usage")) {
        usage = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

bool TransportItem::SetValue(const char* key, const char* value) {
    if (IsKey(key, "md5size")) {
        md5Size = std::atoi(value);
    } else if (IsKey(key, "splitsize")) {
        splitSize = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

bool TransportItem::Write(char* buffer, int32_t size) const {
    return AppendLine(buffer, size, "transport=%s\r\n", name.c_str()) &&
           AppendLine(buffer, size, "\tmd5size=%d\r\n", md5Size) &&
           AppendLine(buffer, size, "\tsplitsize=%d\r\n", splitSize);
}

bool ParameterItem::SetValue(const char* key, const char* value) {
    if (!IsKey(key, "value"))
        return false;
    // The parameter hides the member of the same name, hence this->.
    this->value = value;
    return true;
}

}  // namespace Corvalen::Streaming::Manifests
