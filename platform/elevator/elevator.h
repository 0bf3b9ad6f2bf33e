// Running a program with administrator rights.
//
// An Elevator first asks for the right (Authorize, which may put a question to the user), then
// starts the program with that right (Run). The process-wide elevator (GetElevator) is, in this
// order of precedence:
//   1. the one a test installed with SetElevatorForTesting;
//   2. the stand-in the environment variable OSTV_ELEVATOR names: a StandInElevator whose
//      Authorize answers kGranted for "allow", kDenied for "deny", kCanceled for "cancel" and
//      kFailed for "fail" (any other value selects the system one).
//      When OSTV_ELEVATOR_RECORD names a file, the stand-in appends every argument list it is
//      asked to run to it: the executable and each argument on a line of their own, then one
//      empty line;
//   3. the system elevator: a process whose effective user is root already has the right and
//      starts the program plainly; any other asks polkit ("pkcheck" for the authorisation with
//      interaction allowed, then "pkexec" to run the program), from /usr/bin or /bin only.
//
// Programs are started with Platform::Launch::Spawn: never through a shell, every argument
// passed as it is.
//
// RunsAsAdministrator tells whether the process has the right without asking (effective user
// root). Test seam: OSTV_AS_NORMAL_USER set to anything but "" or "0", or
// SetRunsAsAdministratorForTesting, makes a root process act as a normal user.
//
// Threads: GetElevator and the stand-in may be used from any thread (the stand-in locks its
// record); SetElevatorForTesting and SetRunsAsAdministratorForTesting must not race with launches.
// Nothing here throws or sets the core library's last error.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace Platform::Elevator {

inline constexpr const char* kElevatorVariable = "OSTV_ELEVATOR";
inline constexpr const char* kRecordVariable = "OSTV_ELEVATOR_RECORD";
inline constexpr const char* kNormalUserVariable = "OSTV_AS_NORMAL_USER";

enum class Authorization {
    kGranted,
    kDenied,    // the user (or the policy) refused
    kCanceled,  // the user dismissed the question
    kFailed,    // no way to ask, or the asking failed
};

// A program started with the right.
struct ElevatedProcess {
    pid_t pid = -1;     // the process to wait for (a child of the caller); -1 when unknown
    int outputFd = -1;  // read end of its standard output when captured, else -1; caller closes
};

class Elevator {
public:
    virtual ~Elevator() = default;
    virtual Authorization Authorize() = 0;
    // Starts `executable` with `arguments` (argv[1...]). With captureOutput the program's standard
    // output comes through out->outputFd. False when it could not be started.
    virtual bool Run(const std::string& executable, const std::vector<std::string>& arguments,
                     bool captureOutput, ElevatedProcess* out) = 0;
};

// Root: Authorize grants at once, Run starts the program plainly. Otherwise polkit as above;
// without pkexec Authorize answers kFailed.
class SystemElevator : public Elevator {
public:
    Authorization Authorize() override;
    bool Run(const std::string& executable, const std::vector<std::string>& arguments,
             bool captureOutput, ElevatedProcess* out) override;
};

// For tests: Authorize answers what it was made with; Run records the argument list (executable
// first) and, unless `runFails` is set, starts the program plainly (no rights are gained).
class StandInElevator : public Elevator {
public:
    explicit StandInElevator(Authorization answer, bool runFails = false,
                             std::string recordFile = std::string());
    Authorization Authorize() override;
    bool Run(const std::string& executable, const std::vector<std::string>& arguments,
             bool captureOutput, ElevatedProcess* out) override;

    int authorizeCount() const;
    // Every list Run was given, in order.
    std::vector<std::vector<std::string>> runs() const;

private:
    const Authorization answer_;
    const bool runFails_;
    const std::string recordFile_;
    mutable std::mutex lock_;
    int authorizeCount_ = 0;                      // under lock_
    std::vector<std::vector<std::string>> runs_;  // under lock_
};

// See the precedence above. Never null; the result is borrowed.
Elevator* GetElevator();
// Null removes the test's elevator. Not owned: it must outlive its use.
void SetElevatorForTesting(Elevator* elevator);

bool RunsAsAdministrator();
// 1: as root would, 0: as a normal user, -1: as the process really is (and the variable says).
void SetRunsAsAdministratorForTesting(int value);

}  // namespace Platform::Elevator
