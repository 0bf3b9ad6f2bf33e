// The agent's answer to the client's probe (GET "/agent") for tests that replace the probe's
// download (AgentCheckHooks::download): the reply text and a synchronous play of it.
//
// Threads: plain functions; PlayDownload runs on the probing thread, as the download would.
#pragma once

#include <cstdint>
#include <string>

namespace Corvalen::URL {
class DownloadCallback;
}

namespace Agent::Testing {

// A probe reply as the agent writes it: "key": value with one blank after the colon.
std::string ProbeBody(const std::string& version, int pid, const std::string& token,
                      const std::string& session, const std::string& userId = "u-1");

// Plays the download for a synchronous callback: `status` 0 means nothing answers; a 2xx status
// delivers `body`, any other fails the download. Whether the download succeeded.
bool PlayDownload(Corvalen::URL::DownloadCallback* callback, int32_t status,
                  const std::string& body);

}  // namespace Agent::Testing
