#include "bootstrapper/log/file_sink.h"

#include "bootstrapper/log/threaded_sink.h"

namespace ostv::log {

FileSink::FileSink(const std::string& path, bool append) {
    if (append) {
        file_.open(path, std::ios::out | std::ios::in | std::ios::ate);
    } else {
        file_.open(path, std::ios::out);
    }
    if (!file_.is_open()) {
        // Second try with the plain C modes: "w", or "a" when appending, so that a file that
        // exists but cannot be read is still not truncated.
        file_.clear();
        file_.open(path, append ? std::ios::app : (std::ios::out | std::ios::trunc));
        file_.clear();
    }
    if (file_.is_open()) {
        inner_ = std::make_unique<StreamSink>(file_);
    } else {
        inner_ = std::make_unique<NullSink>();
    }
}

FileSink::~FileSink() {
    inner_->Flush();
    inner_.reset();
    file_.close();
}

void FileSink::WriteEntry(const Entry& entry) {
    inner_->WriteEntry(entry);
}

void FileSink::Flush() {
    inner_->Flush();
}

}  // namespace ostv::log
