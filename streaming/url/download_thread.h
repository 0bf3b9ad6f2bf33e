// The download thread: one libcurl multi handle on one named thread that runs every
// asynchronous transfer and delivers its callbacks. Internal to the download code.
//
// Threads: EnqueueAsynchronous from any thread (the download thread included);
// StopDownloadThread from any thread but the download thread.
#pragma once

#include <memory>

#include "streaming/url/transfer.h"

namespace Corvalen::URL::Internal {

// Hands the transfer to the download thread, starting the thread first when none runs. False
// (and the transfer dropped, its callback untouched) when the thread cannot be started or is
// shutting down.
bool EnqueueAsynchronous(std::unique_ptr<Transfer> transfer);

// See ShutdownDownloadThread.
bool StopDownloadThread();

// Whether the calling thread is the download thread.
bool OnDownloadThread();

}  // namespace Corvalen::URL::Internal
