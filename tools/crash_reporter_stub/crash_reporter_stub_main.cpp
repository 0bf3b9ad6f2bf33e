// The crash-reporter application's stand-in. Started by a crashed program as
//
//     crash-reporter-stub <report path> -simple [-attachment <path>]...
//
// it appends one record to the file named by OSTV_CRASH_REPORTER_LOG (standard error when the
// variable is not set) and ends with status 0:
//
//     arg: <argument 1>
//     ...
//     report: exists | missing        whether the first argument names a regular file
//     end
//
// The record is written with one write to a file opened for appending, so the records of
// reporters started at the same time do not mix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string record;
    for (int i = 1; i < argc; ++i)
        record += std::string("arg: ") + argv[i] + "\n";
    struct stat info;
    const bool exists = argc > 1 && ::stat(argv[1], &info) == 0 && S_ISREG(info.st_mode);
    record += std::string("report: ") + (exists ? "exists" : "missing") + "\nend\n";
    const char* log = std::getenv("OSTV_CRASH_REPORTER_LOG");
    int out = STDERR_FILENO;
    if (log != nullptr && log[0] != '\0') {
        out = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out < 0)
            return 1;
    }
    const ssize_t wrote = ::write(out, record.data(), record.size());
    return wrote == static_cast<ssize_t>(record.size()) ? 0 : 1;
}
