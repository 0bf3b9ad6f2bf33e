// The items of a streaming manifest and the line scanner of its text form.
//
// Text form: lines of "key=value" ending in CR LF (LF, CR and blank lines are read too). The
// first line is "version=<n>". An item is a declaration line ("<kind>=<item name>") followed by
// its key lines ("\t<key>=<value>"). Kinds and keys compare without regard to letter case;
// numbers are read as atoi/atoll read them (text that is no number reads as 0).
//
//   kind         class           keys read                              lines written
//   "file"       FileItem        name size fileversion flags path       file name size
//                                transportitem validserver priority tag fileversion flags path
//                                                                       [transportitem]
//                                                                       [priority] tag...
//   "server"     ServerItem      location timeslotid maxretry           server location
//                                candeactivate
//   "serverpath" ServerPathItem  path                                   serverpath path
//   "timeslot"   TimeslotItem    starttime endtime usage                (not written)
//   "transport"  TransportItem   md5size splitsize                      transport md5size
//                                                                       splitsize
//   "parameter"  ParameterItem   value                                  (not written)
//
// A file item whose size is below 1 writes nothing; a file whose path was resolved from a server
// path item writes that item's name, so that the text loads again. Items are plain values
// (copyable).
//
// Threads: none of their own; an item is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/time/time.h"

namespace Corvalen::Streaming::Manifests {

class TimeslotItem;
class TransportItem;

// Capacity of one formatted line, terminator included.
inline constexpr int32_t kLineCapacity = 1024;

// Trims spaces, tabs, CR and LF on both ends, in place (trailing ones are overwritten with NUL);
// answers the first character kept. Null stays null.
char* TrimWhitespace(char* text);

// Scans one line at `text`: it ends at the first CR, LF or NUL, and the run of CR and LF that
// ends it is overwritten with NUL; *consumed reaches the first character after that run. Every
// "=" of the line becomes NUL: the key is the trimmed text before the first "=", the value the
// trimmed text after the last one (text between two "=" is lost). A line with "=" answers true
// with *key set (possibly ""); a blank line answers true with *key null; any other line false.
bool GetItemTag(char* text, char** key, char** value, int32_t* consumed);

// "h:m" as nanoseconds from 2000-01-01 00:00 UTC to that hour and minute of that day, through the
// calendar (out-of-range numbers roll over; a missing number counts as 0). "8:30" is
// 30,600,000,000,000.
Time::Timestamp ParseTimeOfDay(const char* text);

class ManifestItem {
public:
    ManifestItem() = default;
    explicit ManifestItem(std::string itemName) : name(std::move(itemName)) {}
    virtual ~ManifestItem();
    ManifestItem(const ManifestItem&) = default;
    ManifestItem& operator=(const ManifestItem&) = default;

    // Takes one key line; false when the key is not one of the item's.
    virtual bool SetValue(const char* key, const char* value);
    // Appends the item's lines to the NUL-terminated text in `buffer` (`size` bytes, terminator
    // included). False when a line is longer than kLineCapacity - 1 characters or the text would
    // not fit: what fitted stays appended, and the caller must not take the text for the item.
    virtual bool Write(char* buffer, int32_t size) const;

    std::string name;  // the value of the declaration line
};

class FileItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;

    bool SetValue(const char* key, const char* value) override;
    bool Write(char* buffer, int32_t size) const override;

    int32_t GetFileVersion() const { return fileVersion; }
    void SetFileVersion(int32_t version) { fileVersion = version; }

    std::string remoteName;     // key "name"
    std::string path;           // key "path": a server path, or the name of a ServerPathItem
    std::string pathAlias;      // the ServerPathItem's name once path holds its path
    std::string localPath;      // absolute local path, set at declaration
    std::string remotePath;     // path followed by remote name, refreshed by the listings
    std::string transportName;  // key "transportitem"
    int64_t size = 0;
    const TransportItem* transport = nullptr;  // resolved after reading; not owned
    int32_t flags = 0;
    bool enabled = true;
    int32_t fileVersion = 0;
    int32_t priority = -1;
    std::vector<std::string> validServers;  // key "validserver", one a line
    std::vector<std::string> tags;          // key "tag", one a line
};

// One step of a server's usage by time of day: from `time` on, the usage is `usage`.
struct Breakpoint {
    Time::Timestamp time = 0;
    int32_t usage = 100;
};

class ServerItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;

    bool SetValue(const char* key, const char* value) override;
    bool Write(char* buffer, int32_t size) const override;

    // Applies a slot: start = end holds all day; start > end wraps past midnight.
    void ApplyTimeslot(const TimeslotItem& slot);
    // Inserts the breakpoint, then the end (100 after it, or the time of the breakpoint that
    // followed); see the manifest README for the steps.
    void InsertSlot(Breakpoint breakpoint, const Time::Timestamp* end);
    // The usage of the last breakpoint not after `timeOfDay`; 0 when the server is inactive or
    // no breakpoint is reached.
    int32_t UsageAt(Time::Timestamp timeOfDay) const;

    std::string location;                  // URL prefix of the server
    std::vector<std::string> timeslotIds;  // key "timeslotid", one a line
    std::vector<Breakpoint> schedule{Breakpoint{}};
    int32_t selections = 0;
    int32_t canDeactivate = 0;  // positive allows deactivation
    int32_t maxRetry = 5;       // attempts per download
    bool active = true;
};

class ServerPathItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;

    bool SetValue(const char* key, const char* value) override;
    bool Write(char* buffer, int32_t size) const override;

    std::string path;
};

class TimeslotItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;

    bool SetValue(const char* key, const char* value) override;

    Time::Timestamp start = 0;
    Time::Timestamp end = 0;
    int32_t usage = 0;
};

class TransportItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;

    bool SetValue(const char* key, const char* value) override;
    bool Write(char* buffer, int32_t size) const override;

    int32_t md5Size = 0;    // data bytes a block; each block is followed by its digest
    int32_t splitSize = 0;  // data bytes a part file
};

class ParameterItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;

    bool SetValue(const char* key, const char* value) override;

    std::string value;
};

}  // namespace Corvalen::Streaming::Manifests
