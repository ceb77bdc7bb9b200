#pragma once
// The processes of an end-to-end test: children it starts and stops, the
// helpers whose output it reads, the processes of this machine it looks for,
// and the one way it waits for a condition.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varn::e2e {

// Whether `cond` holds by `end` (or within `timeout`), looked at every 50 ms.
bool wait_until(const std::function<bool()>& cond, std::chrono::steady_clock::time_point end);
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Whether `happened` stays false for the whole of `span`, looked at every
// 50 ms: the way a test shows that something does not happen. A failure
// names `what` and when in the span it was seen.
::testing::AssertionResult never_within(std::chrono::milliseconds span, const std::string& what,
                                        const std::function<bool()>& happened);

// Whether `read` gives one value for the whole of `quiet`, waited for up to
// `timeout`: a burst that has stopped arriving.
bool unchanged_for(std::chrono::milliseconds quiet, const std::function<std::string()>& read,
                   std::chrono::milliseconds timeout);

struct Child {
    pid_t pid = -1;
    std::optional<int> status;
    int stdin_fd = -1;  // the write end, with `stdin_pipe`

    // `cwd`, when given, is the child's working folder.
    static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                       const std::filesystem::path& out, const std::filesystem::path& err, bool stdin_pipe = false,
                       const std::filesystem::path& cwd = {});

    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void close_stdin();
    void stop();
};

// What `argv` prints on its standard output, trailing blanks and line ends
// cut (its standard error goes nowhere).
std::string run_capture(const std::vector<std::string>& argv);

bool port_open(int port);

// The processes working in `folder` (their working folder), as this
// process sees them whatever their process namespace.
std::vector<pid_t> working_in(const std::filesystem::path& folder);

// The client knows one WMS port, so the runs on this machine that start the
// WMS program's stand-in there take turns on it: the turn is a lock on a
// file every run names alike, held until this goes. Within one run ctest
// hands the turn out (the tests' RESOURCE_LOCK wms_17254), so a test waits
// here only for another run's test, which keeps it at most for its own
// time-out.
class WmsPortTurn {
public:
    // The longest one test holds the turn: an end-to-end test's time-out.
    static constexpr std::chrono::seconds kLongestTurn{300};

    WmsPortTurn();
    ~WmsPortTurn();
    WmsPortTurn(const WmsPortTurn&) = delete;
    WmsPortTurn& operator=(const WmsPortTurn&) = delete;

    // Waits up to `bound` for the turn; the turn taken names this process
    // and its test in the lock file, for a run that waits for it.
    bool take(std::chrono::milliseconds bound = kLongestTurn);

    // Who holds the turn, as its holder wrote it (for a wait that ran out).
    std::string holder() const;

private:
    int fd_;
};

bool process_alive(pid_t pid);

// Desktop clients on this machine, other than `own`, whose service origin
// (from their environment) is on one of `ports` of the loopback host: each
// would poll this test's service and run the snippets left for its pages.
// Their pid and data directory, for the failure message.
std::string clients_on(const std::vector<int>& ports, pid_t own = -1);

// A process that ends with the test process, also when that one is killed
// (a ctest time-out): `keep_fd`, when set, becomes its descriptor 3.
pid_t spawn_tied(const std::vector<std::string>& argv, const std::filesystem::path& log, int keep_fd = -1);
void stop_tied(pid_t& pid);

// The processes whose parent is one of `parents`.
std::set<pid_t> children_of(const std::set<pid_t>& parents);

// The web processes among the children of `parent` (those WebKit started).
std::set<pid_t> web_processes_of(pid_t parent);

}  // namespace varn::e2e
