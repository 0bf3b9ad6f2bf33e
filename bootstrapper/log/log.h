// The program's logger, ostv::log: everything a module needs to declare sources and log.
//
//     static ostv::log::LogSource g_log("Extractor", 1, 0);   // one static object per source
//     OSTV_LOG(g_log, ostv::log::LEVEL_INFO) << "Extracted " << count << " files";
//
// OSTV_LOG builds the record only when the source's threshold is at most the level; otherwise
// the streamed expressions are not evaluated. The record is dispatched at the end of the
// statement. OSTV_LOG_AT also gives the file and line that end the line as "(file:line)".
#pragma once

#include "bootstrapper/log/file_sink.h"
#include "bootstrapper/log/log_entry.h"
#include "bootstrapper/log/log_files.h"
#include "bootstrapper/log/log_format.h"
#include "bootstrapper/log/log_record.h"
#include "bootstrapper/log/log_registry.h"
#include "bootstrapper/log/log_source.h"
#include "bootstrapper/log/sink.h"
#include "bootstrapper/log/threaded_sink.h"

// A one-pass loop instead of an if, so that an else after the statement cannot attach to it.
#define OSTV_LOG_AT(source, level, file, line)                                       \
    for (bool ostv_log_pending_ = (source).GetLevel() <= (level); ostv_log_pending_; \
         ostv_log_pending_ = false)                                                  \
    ::ostv::log::LogRecord((source), (level), (file), (line)).stream

#define OSTV_LOG(source, level)                                                      \
    for (bool ostv_log_pending_ = (source).GetLevel() <= (level); ostv_log_pending_; \
         ostv_log_pending_ = false)                                                  \
    ::ostv::log::LogRecord((source), (level)).stream
