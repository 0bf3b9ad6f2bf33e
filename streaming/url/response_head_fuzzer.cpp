// libFuzzer target: the response of a download server, as far as the download code reads it
// (status line, header lines, interim and redirect responses, the head's end, the body cut by
// the head's framing), through a synchronous request.
//
// No network: the request goes over a Unix socket of this process (curl's Unix-socket
// transport, so no host name is ever looked up). Once curl is connected and before it sends the
// request, the target accepts the connection and writes the whole input to it as the response,
// then closes its sending side. A second connection (a redirect to another host, a retry) gets
// an empty response.
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "streaming/url/download.h"
#include "streaming/url/http_callback.h"
#include "streaming/url/transfer.h"

namespace {

std::string g_folder;  // private to this run, removed at exit
std::string g_socketPath;
int g_listener = -1;

void RemoveFolder() {
    unlink(g_socketPath.c_str());
    rmdir(g_folder.c_str());
}

// The server side of one request: the response to send, and the connections accepted.
struct Server {
    const uint8_t* response = nullptr;
    size_t size = 0;
    std::vector<int> accepted;
};

void WriteAll(int fd, const uint8_t* data, size_t size) {
    for (size_t written = 0; written < size;) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0)
            return;  // the client went away; what it read is what it gets
        written += static_cast<size_t>(n);
    }
}

// curl is connected and about to send: the response is written before the request is read,
// as a server that answers at once would. The socket buffer holds a whole input (MAX_LEN).
int OnConnected(void* user, char*, char*, int, int) {
    auto* server = static_cast<Server*>(user);
    const int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return CURL_PREREQFUNC_ABORT;
    if (server->accepted.empty())
        WriteAll(fd, server->response, server->size);
    shutdown(fd, SHUT_WR);
    server->accepted.push_back(fd);
    return CURL_PREREQFUNC_OK;
}

// Records the response calls and checks the order a callback is promised.
class CheckingCallback : public System_Streaming::HttpCallback {
public:
    void SetStatusCode(int32_t status) override {
        if (statusCalls_++ != 0 || completions_ != 0)
            std::abort();
        status_ = status;
    }
    void OnResponseOK() override {
        if (status_ < 200 || status_ > 299)
            std::abort();
    }
    void OnComplete(Corvalen::URL::DownloadResult result) override {
        if (completions_++ != 0 || result < Corvalen::URL::DOWNLOAD_OK ||
            result > Corvalen::URL::DOWNLOAD_BAD_REQUEST)
            std::abort();
        HttpCallback::OnComplete(result);
    }
    void OnLastModified(const char* text) override {
        if (text == nullptr)
            std::abort();
    }
    int completions() const { return completions_; }

private:
    int statusCalls_ = 0;
    int completions_ = 0;
    int32_t status_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/ostv-response-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        std::abort();
    g_folder = folder;
    g_socketPath = g_folder + "/server";
    std::atexit(&RemoveFolder);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (g_socketPath.size() >= sizeof address.sun_path)
        std::abort();
    std::memcpy(address.sun_path, g_socketPath.c_str(), g_socketPath.size() + 1);
    g_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (g_listener < 0 ||
        bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(g_listener, 16) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server server;
    server.response = data;
    server.size = size;
    CheckingCallback callback;
    callback.SetTimeout(2000);
    std::unique_ptr<Corvalen::URL::Internal::Transfer> transfer =
        Corvalen::URL::Internal::Transfer::Build("http://127.0.0.1/manifest", &callback);
    if (transfer == nullptr)
        std::abort();
    CURL* easy = transfer->easy();
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, g_socketPath.c_str());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &server);
    const bool delivered = transfer->RunSynchronous();
    transfer.reset();
    for (const int fd : server.accepted)
        close(fd);
    // A connection curl gave up on before it was accepted.
    for (int fd; (fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        close(fd);

    if (callback.completions() != 1 ||
        delivered != (callback.Result() == Corvalen::URL::DOWNLOAD_OK))
        std::abort();
    return 0;
}
