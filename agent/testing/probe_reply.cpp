/*
 * Builds the reply text of a probe and plays a finished download into a callback on the calling
 * thread, so that a test can pass the first to the second as its body.
 */
#include "agent/testing/probe_reply.h"

#include "streaming/url/download_callback.h"

namespace Agent::Testing {

std::string ProbeBody(const std::string& version, int pid, const std::string& token,
                      const std::string& session, const std::string& userId) {
    // The values go in unescaped, so they must be free of quotes and backslashes for the result to
    // be valid JSON.
    return "{\n  \"version\": \"" + version + "\",\n  \"pid\": " + std::to_string(pid) +
           ",\n  \"user_id\": \"" + userId + "\",\n  \"authorization\": \"" + token +
           "\",\n  \"session\": \"" + session + "\"\n}";
}

bool PlayDownload(Corvalen::URL::DownloadCallback* callback, int32_t status,
                  const std::string& body) {
    bool ok = false;
    if (status == 0) {
        callback->OnComplete(Corvalen::URL::DOWNLOAD_NO_CONNECTION);
    } else {
        callback->SetStatusCode(status);
        if (status >= 200 && status <= 299) {
            callback->OnData(reinterpret_cast<const uint8_t*>(body.data()),
                             static_cast<int32_t>(body.size()));
            callback->OnComplete(Corvalen::URL::DOWNLOAD_OK);
            ok = true;
        } else {
            callback->OnComplete(Corvalen::URL::DOWNLOAD_FAILED);
        }
    }
    // Reached on each path after OnComplete; a refused or failed download has delivered no data by
    // then.
    callback->Wait();
    return ok;
}

}  // namespace Agent::Testing
