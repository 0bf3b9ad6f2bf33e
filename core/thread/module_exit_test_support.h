// Test helpers for the core's real module handles: a copy of the registry as it stood at some
// moment (taken by a static object right after the last start-up stage), and the means to
// watch the shutdowns at process exit: every module's callback wrapped so that each run is
// noted, and standard error sent to a file meanwhile so that what the callbacks print can be
// read back by the last static object to be destroyed.
//
// Everything here is constant-initialised, so it works from static initialisers and at exit.
// Single-threaded use only (static initialisation, one test, exit).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/module/module_registry.h"

namespace Corvalen::Testing::ModuleExit {

inline constexpr int kNameCapacity = 64;
inline constexpr int kMaxDependencies = 8;

struct RecordCopy {
    char name[kNameCapacity];
    int16_t useCount;
    Using::ShutdownCallback shutdown;
    int dependencyCount;
    char dependencies[kMaxDependencies][kNameCapacity];
};

struct RegistryCopy {
    RecordCopy records[Using::kMaxModules];
    int count;

    void Take() {
        count = Using::GetModuleCount();
        for (int16_t i = 0; i < count; ++i) {
            const Using::ModuleRecord* record = Using::GetModuleRecordAt(i);
            RecordCopy& out = records[i];
            std::snprintf(out.name, sizeof(out.name), "%s", record->name);
            out.useCount = record->useCount;
            out.shutdown = record->shutdown;
            out.dependencyCount = 0;
            for (const Using::DependencyEdge* edge = record->dependencies;
                 edge != nullptr && out.dependencyCount < kMaxDependencies; edge = edge->next) {
                std::snprintf(out.dependencies[out.dependencyCount++], kNameCapacity, "%s",
                              Using::GetModuleRecordAt(edge->index)->name);
            }
        }
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i)
            names.emplace_back(records[i].name);
        return names;
    }
    // Null when the module was not registered.
    const RecordCopy* Find(const char* name) const {
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(records[i].name, name) == 0)
                return &records[i];
        }
        return nullptr;
    }
};

inline std::vector<std::string> DependencyNames(const RecordCopy& record) {
    return {record.dependencies, record.dependencies + record.dependencyCount};
}

// --- shutdowns at exit ---------------------------------------------------------------------

inline constexpr int kMaxWrapped = 16;

struct WrappedModule {
    char name[kNameCapacity];
    Using::ShutdownCallback original;
    int runs;
};
inline constinit WrappedModule gWrapped[kMaxWrapped]{};
inline constinit int gWrappedCount = 0;
inline constinit char gShutdownOrder[kMaxWrapped * 2][kNameCapacity]{};
inline constinit int gShutdownCount = 0;

// Writes "[shutdown <name>]" on descriptor 2 (so it lands between whatever the callbacks print),
// notes the run, then calls the module's own callback.
template <int N>
void WrappedShutdown() {
    WrappedModule& module = gWrapped[N];
    ++module.runs;
    char line[kNameCapacity + 16];
    const int length = std::snprintf(line, sizeof(line), "[shutdown %s]\n", module.name);
    if (write(2, line, static_cast<size_t>(length)) < 0) {
        // Nothing to do: the missing marker fails the check.
    }
    if (gShutdownCount < kMaxWrapped * 2) {
        std::snprintf(gShutdownOrder[gShutdownCount++], kNameCapacity, "%s", module.name);
    }
    if (module.original != nullptr)
        module.original();
}

template <int... N>
constexpr auto MakeWrappers(std::integer_sequence<int, N...>) {
    return std::array<Using::ShutdownCallback, sizeof...(N)>{&WrappedShutdown<N>...};
}

// Puts a wrapper in place of the callback of every registered module that still has one.
inline void WrapEveryShutdown() {
    static constexpr auto wrappers = MakeWrappers(std::make_integer_sequence<int, kMaxWrapped>{});
    for (int16_t i = 0; i < Using::GetModuleCount() && gWrappedCount < kMaxWrapped; ++i) {
        const Using::ModuleRecord* record = Using::GetModuleRecordAt(i);
        if (record->shutdown == nullptr)
            continue;
        WrappedModule& module = gWrapped[gWrappedCount];
        std::snprintf(module.name, sizeof(module.name), "%s", record->name);
        module.original = record->shutdown;
        Using::SetShutdownCallback(record->name, wrappers[gWrappedCount]);
        ++gWrappedCount;
    }
}

inline std::vector<std::string> ShutdownOrder() {
    return {gShutdownOrder, gShutdownOrder + gShutdownCount};
}

// Problems with the runs: a wrapped module that did not run exactly once.
inline std::string CheckEachRanOnce() {
    std::string failure;
    for (int i = 0; i < gWrappedCount; ++i) {
        if (gWrapped[i].runs != 1) {
            failure += std::string(gWrapped[i].name) + " ran " + std::to_string(gWrapped[i].runs) +
                       " times; ";
        }
    }
    return failure;
}

// Position of a module in the shutdown order, -1 when it did not shut down.
inline int ShutdownPosition(const char* name) {
    for (int i = 0; i < gShutdownCount; ++i) {
        if (std::strcmp(gShutdownOrder[i], name) == 0)
            return i;
    }
    return -1;
}

// --- standard error into a file ------------------------------------------------------------

inline constinit int gSavedStderr = -1;
inline constinit char gCapturePath[64]{};

// From now on descriptor 2 writes to a fresh temporary file.
inline bool CaptureStderrToFile() {
    std::snprintf(gCapturePath, sizeof(gCapturePath), "/tmp/module_exit_stderr_XXXXXX");
    const int file = mkstemp(gCapturePath);
    if (file < 0)
        return false;
    std::fflush(stderr);
    gSavedStderr = dup(2);
    const bool redirected = gSavedStderr >= 0 && dup2(file, 2) >= 0;
    close(file);
    return redirected;
}

// Puts descriptor 2 back, removes the file and returns what was written to it.
inline std::string RestoreStderr() {
    std::fflush(stderr);
    std::string captured;
    const int file = open(gCapturePath, O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(file, buffer, sizeof(buffer))) > 0) {
            captured.append(buffer, static_cast<size_t>(got));
        }
        close(file);
    }
    unlink(gCapturePath);
    if (gSavedStderr >= 0) {
        dup2(gSavedStderr, 2);
        close(gSavedStderr);
        gSavedStderr = -1;
    }
    return captured;
}

// The lines of `text` that begin with `prefix`.
inline std::vector<std::string> LinesStartingWith(const std::string& text, const char* prefix) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace Corvalen::Testing::ModuleExit
