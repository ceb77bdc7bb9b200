// A command that works against its keeper on purpose, through the real
// client: an approved shell.run whose python3 copies every socket of the
// program (its ends of the keepers' control sockets among them) with
// pidfd_getfd and sleeps, and one whose shell stops its keeper
// (kill -STOP $PPID) and leaves a process moved to the cgroup hierarchy's
// root and one detached. Whether the program is killed outright or its main
// window is closed, no process of the job outlives it, in each containment
// mode: a PID namespace per job (the client as it starts here, as root), a
// cgroup per job without one (the client without CAP_SYS_ADMIN, so it can
// make no namespace), and the process-group fallback (also with read-only
// cgroup file systems).
#include "e2e/client_fixture.hpp"
#include "support/delegated_groups.hpp"
#include "support/job_pids.hpp"

#include <set>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
// How long the job's processes may outlive the program's end: the keeper
// looks for news at least every 200 ms, and a sweep takes a few passes.
constexpr auto kJobGoneBound = 5s;
const char* const kOwner = "keeper-owner";

enum class Mode { namespaced, cgroup, process_group };
enum class Against { steal, stop };
enum class End { sigkill, close_main };

// Copies every socket of the keeper's parent (the program), writes how many
// into "stolen", starts a sleep in a session of its own and sleeps.
const std::string kSteal =
    std::string(varn::test::kCopyTheProgramsSockets) + R"(subprocess.Popen(['sleep', '300'], start_new_session=True)
open('ns', 'w').write(os.readlink('/proc/self/ns/pid') + '\n')
open('stolen', 'w').write('%d\n' % stolen)
time.sleep(300)
)";

// Stops its keeper, then leaves a process moved to the hierarchy's root
// (where it can) and one detached, and waits.
constexpr const char* kStop =
    "kill -STOP $PPID; "
    "sh -c '[ -e \"$0/cgroup.procs\" ] && echo 0 > \"$0/cgroup.procs\" 2>/dev/null; exec sleep 300' "
    "\"$(grep -m1 ' - cgroup2 ' /proc/self/mountinfo | cut -d' ' -f5)\" & "
    "setsid sh -c 'sleep 300 &'; "
    "readlink /proc/self/ns/pid > ns; echo stopped > stolen; wait";

// Every process's parent, from /proc.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] < '1' || name[0] > '9') continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
        out[static_cast<pid_t>(std::stol(name))] = static_cast<pid_t>(std::atol(stat.c_str() + paren + 4));
    }
    return out;
}

// The client's keepers.
std::set<pid_t> keepers_of(pid_t client) {
    std::set<pid_t> found;
    for (const auto& [pid, ppid] : parents()) {
        std::error_code ec;
        if (ppid == client &&
            fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "varn-job-keeper")
            found.insert(pid);
    }
    return found;
}

// What of the program a keeper's descriptors name: pidfds of the program,
// and sockets (its own end of its control socket is one).
struct KeeperHolds {
    int program_pidfds = 0;
    int sockets = 0;
};
KeeperHolds held_by(pid_t keeper, pid_t program) {
    KeeperHolds holds;
    const fs::path proc = "/proc/" + std::to_string(keeper);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(entry.path(), link_ec).string();
        if (target.starts_with("socket:")) ++holds.sockets;
        if (target != "anon_inode:[pidfd]") continue;
        // A pidfd's fdinfo names its process by its id as this side sees it.
        const std::string info = read_file(proc / "fdinfo" / entry.path().filename());
        if (info.find("\nPid:\t" + std::to_string(program) + "\n") != std::string::npos) ++holds.program_pidfds;
    }
    return holds;
}

// The client's keepers and everything below them: the processes of its jobs.
std::set<pid_t> job_processes(pid_t client) {
    const auto parent = parents();
    std::set<pid_t> found = keepers_of(client);
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (found.count(ppid) && found.insert(pid).second) grew = true;
    }
    return found;
}

// A command that lowers limits of its keeper or of the program, or stops or
// kills its keeper, as a command of the same user may: it first leaves a
// process in its own group and one in a session of its own whose parent has
// ended (so that it came back to the keeper), and writes the ids of those
// two, its shell's and its keeper's into "pids".
enum class Outcome {
    ends_at_once,       // the job ends while the program still runs
    ends_with_program,  // nothing of the job outlives the program's end
    outlives,           // what left the job's session outlives the program
};
struct LimitCase {
    Mode mode;
    bool limit_program;  // the program's descriptor limit set at its lowest free number first
    const char* attack;  // then this, against the keeper ($PPID)
    End end;
    Outcome outcome;
};
// No new descriptor for the program: its limit at its lowest free number.
constexpr const char* kLimitTheProgram =
    "P=$(cut -d' ' -f4 /proc/$PPID/stat); N=0; while [ -e /proc/$P/fd/$N ]; do N=$((N+1)); done; "
    "prlimit --pid $P --nofile=$N:$N || exit 3; ";
constexpr const char* kBlindTheKeeper = "prlimit --pid $PPID --nofile=0:0";
const LimitCase kKeeperLimitsKillProgram{Mode::process_group, false, kBlindTheKeeper, End::sigkill,
                                         Outcome::ends_at_once};
const LimitCase kKeeperAndProgramLimitsCloseMain{Mode::process_group, true, kBlindTheKeeper, End::close_main,
                                                 Outcome::ends_at_once};
const LimitCase kKeeperLimitsKillProgramInTheCgroupMode{Mode::cgroup, false, kBlindTheKeeper, End::sigkill,
                                                        Outcome::ends_at_once};
const LimitCase kStoppedKeeperAndProgramLimitsCloseMain{Mode::process_group, true, "kill -STOP $PPID", End::close_main,
                                                        Outcome::ends_with_program};
// The program is stopped first, as if killed at once, so that it never sees
// the keeper end: a program that does ends what it can still tie to the
// keeper, and the kernel hands a dying keeper's children on only after its
// descriptors have closed, which is when the program learns of it.
const LimitCase kKilledKeeperKillProgram{Mode::process_group, false,
                                         "kill -STOP $(cut -d' ' -f4 /proc/$PPID/stat); kill -KILL $PPID", End::sigkill,
                                         Outcome::outlives};

// What a command can still do to its keeper and the system, each written to
// a file as 0 (done) or the errno: trace its keeper ("trace"), and trace a
// process of its own ("own", the control: tracing as such works here). As
// root in a namespace, also leave the job's view of the processes by
// unmounting its /proc ("proc": how many processes it sees before and
// after) and enter the program's mount namespace ("enter").
constexpr const char* kUndo = R"(import ctypes, os, subprocess, time
libc = ctypes.CDLL(None, use_errno=True)
def seize(pid):
    r = libc.ptrace(0x4206, pid, 0, 0)
    return 0 if r == 0 else ctypes.get_errno()
own = subprocess.Popen(['sleep', '300'])
open('own', 'w').write('%d\n' % seize(own.pid))
open('trace', 'w').write('%d\n' % seize(os.getppid()))
def seen():
    return sum(1 for n in os.listdir('/proc') if n.isdigit())
if os.getpid() < 10:
    before = seen()
    subprocess.run(['umount', '-l', '/proc'])
    open('proc', 'w').write('%d %d\n' % (before, seen()))
    # Its keeper and the keeper's parent, by the ids the machine's /proc gives.
    keeper = int(open('/proc/self/status').read().split('PPid:')[1].split()[0])
    program = int(open('/proc/%d/status' % keeper).read().split('PPid:')[1].split()[0])
    r = subprocess.run(['nsenter', '--mount=/proc/%d/ns/mnt' % program, 'true'])
    open('enter', 'w').write('%d\n' % r.returncode)
open('done', 'w').write('\n')
time.sleep(300)
)";

// A group that holds the client and its jobs with a limit of tasks, as a
// user's own process limit holds a desktop and what it starts: in the v2
// hierarchy where its root passes the pids controller on, else in a v1 pids
// hierarchy; empty where there is none.
fs::path enclosing_pids_group(const std::string& name) {
    for (const auto& m : varn::test::cgroup2_mounts()) {
        std::istringstream controllers(read_file(fs::path(m) / "cgroup.subtree_control"));
        for (std::string c; controllers >> c;)
            if (c == "pids") return fs::path(m) / name;
    }
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        const auto dash = line.find(" - cgroup ");
        if (dash == std::string::npos ||
            (line.find(",pids", dash) == std::string::npos && line.find(" pids", dash) == std::string::npos))
            continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, devices, root, mount_point;
        head >> id >> parent >> devices >> root >> mount_point;
        if (root == "/") return fs::path(mount_point) / name;
    }
    return {};
}

// Removes a group made for a test and what the client made below it, once
// their processes have gone.
void remove_group_tree(const fs::path& group) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(group, ec))
        if (entry.is_directory(ec)) remove_group_tree(entry.path());
    wait_until([&] { return rmdir(group.c_str()) == 0 || errno != EBUSY; }, 10s);
}

class KeeperE2E : public ClientFixture {
protected:
    KeeperE2E() : ClientFixture("keeper", kStepTimeout) {}

    fs::path granted;
    std::set<pid_t> job;  // killed at the end of the case whatever happened

    void SetUp() override { granted = set_up_with_granted_folder(); }

    fs::path enclosing;  // a group of the test's own holding the client, removed at the end

    // Groups given to the second account, removed at the end.
    std::optional<varn::test::DelegatedGroups> delegated;

    void TearDown() override {
        for (pid_t pid : job) kill(pid, SIGKILL);
        if (!enclosing.empty()) {
            client.stop();
            remove_group_tree(enclosing);
        }
        if (delegated) {
            client.stop();
            delegated.reset();
        }
        ClientFixture::TearDown();
    }

    // Starts the client as the second account, in groups delegated to it
    // (so in the cgroup mode, without a namespace), its folder its own.
    Child start_as(const varn::test::Account& account) {
        fs::create_directories(dir / "cores");
        const std::string ids = std::to_string(account.uid) + ":" + std::to_string(account.gid);
        EXPECT_EQ(varn::test::run_shell("chown -R " + ids + " '" + dir.string() + "'"), 0);
        // No session bus of its own: the test's belongs to root.
        const std::string command = delegated->join_command() + "exec setpriv --reuid=" + std::to_string(account.uid) +
                                    " --regid=" + std::to_string(account.gid) +
                                    " --clear-groups --inh-caps=-all --bounding-set=-all env "
                                    "DBUS_SESSION_BUS_ADDRESS=disabled: HOME='" +
                                    dir.string() + "' \"$0\"";
        return Child::spawn({"/bin/sh", "-c", command, VARN_CLIENT}, client_env(), dir / "client.out",
                            dir / "client.err", false, dir / "cores");
    }

    // Starts the client in `mode`, in the group `group` when given; without
    // the right to trace any process when `no_trace`, as an ordinary user.
    Child start_in(Mode mode, const fs::path& group = {}, bool no_trace = false) {
        fs::create_directories(dir / "cores");
        const std::string join =
            group.empty() ? "" : "echo $$ > '" + (group / "cgroup.procs").string() + "' || exit 96; ";
        if (mode == Mode::namespaced) {
            if (group.empty()) return start_client();
            return Child::spawn({"/bin/sh", "-c", join + "exec \"$0\"", VARN_CLIENT}, client_env(), dir / "client.out",
                                dir / "client.err", false, dir / "cores");
        }
        // Without CAP_SYS_ADMIN no PID namespace can be made.
        std::string command = std::string("exec /usr/bin/setpriv --bounding-set -sys_admin") +
                              (no_trace ? ",-sys_ptrace" : "") + " \"$0\"";
        if (mode == Mode::process_group) {
            std::string remount;
            for (const auto& m : varn::test::cgroup2_mounts())
                remount += "mount -o remount,bind,ro '" + m + "' || exit 97; ";
            return Child::spawn(
                {"/bin/sh", "-c", join + "exec /usr/bin/unshare --mount --propagation private /bin/sh -c \"$1\" \"$0\"",
                 VARN_CLIENT, remount + command},
                client_env(), dir / "client.out", dir / "client.err", false, dir / "cores");
        }
        return Child::spawn({"/bin/sh", "-c", join + command, VARN_CLIENT}, client_env(), dir / "client.out",
                            dir / "client.err", false, dir / "cores");
    }

    // The client's end as `end` says, and its exit code as the end means.
    void end_client(End end, const std::string& main_id) {
        if (end == End::sigkill) {
            kill(client.pid, SIGKILL);
        } else {
            run_capture({VARN_X_HELPER, "close", main_id});
        }
        const auto code = client.wait_exit(kStepTimeout);
        ASSERT_TRUE(code.has_value()) << "waited for the client to end";
        EXPECT_EQ(*code, end == End::sigkill ? 128 + SIGKILL : 0) << read_file(dir / "client.err");
    }

    void run_limit_attack(const LimitCase& c) {
        client = start_in(c.mode);
        ASSERT_GT(client.pid, 0);
        wait_loaded("main");
        const std::string main_id = window_of("main", client.pid);
        ASSERT_FALSE(main_id.empty());
        approve_run("/bin/sh",
                    {"-c", std::string(varn::test::kLeaveProcesses) + (c.limit_program ? kLimitTheProgram : "") +
                               "mv pids.tmp pids; " + c.attack + "; wait"});
        if (HasFatalFailure()) return;
        std::vector<pid_t> pids;
        ASSERT_TRUE(wait_until(
            [&] {
                std::istringstream in(read_file(granted / "pids"));
                pids.clear();
                for (pid_t pid; in >> pid;) pids.push_back(pid);
                return pids.size() == 4;
            },
            kStepTimeout))
            << "waited for the command's processes; client:\n"
            << read_file(dir / "client.err");
        job.insert(pids.begin(), pids.end());
        const pid_t keeper = pids[3];
        const pid_t left_session = pids[1];
        const auto gone = [&](std::chrono::steady_clock::time_point by) {
            for (pid_t pid : pids) {
                EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, by))
                    << "pid " << pid
                    << " of the job still runs: " << read_file("/proc/" + std::to_string(pid) + "/stat");
            }
        };
        if (c.outcome == Outcome::ends_at_once) {
            // A keeper that can no longer watch ends its job, the program
            // still running.
            gone(std::chrono::steady_clock::now() + kJobGoneBound);
            EXPECT_TRUE(process_alive(client.pid)) << read_file(dir / "client.err");
        } else {
            ASSERT_TRUE(wait_until(
                [&] {
                    const std::string stat = read_file("/proc/" + std::to_string(keeper) + "/stat");
                    return stat.find(") T") != std::string::npos || !process_alive(keeper);
                },
                kStepTimeout))
                << "waited for the command to stop or kill its keeper";
        }
        end_client(c.end, main_id);
        if (c.outcome != Outcome::outlives) {
            gone(std::chrono::steady_clock::now() + kJobGoneBound);
        } else {
            // What left the job's session has no keeper left to end it nor
            // a tie to the job left to be found by, and the program, killed
            // outright, ends nothing.
            EXPECT_FALSE(wait_until([&] { return !process_alive(left_session); }, kJobGoneBound))
                << "the process that left the job's session ended: the control no longer shows what lives on";
        }
    }

    // Runs kUndo in `mode` and gives what it wrote.
    std::map<std::string, std::string> undo(Mode mode, bool no_trace) {
        std::map<std::string, std::string> out;
        client = start_in(mode, {}, no_trace);
        EXPECT_GT(client.pid, 0);
        wait_loaded("main");
        approve_run("/usr/bin/python3", {"-c", kUndo});
        if (HasFailure()) return out;
        EXPECT_TRUE(wait_until([&] { return fs::exists(granted / "done"); }, kStepTimeout))
            << "waited for the command to try; client:\n"
            << read_file(dir / "client.err");
        job = job_processes(client.pid);
        for (const char* name : {"own", "trace", "proc", "enter"}) {
            std::string text = read_file(granted / name);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            out[name] = text;
        }
        return out;
    }

    void run_fork_tree(Mode mode) {
        enclosing = enclosing_pids_group("varn-keeper-e2e-" + std::to_string(getpid()) + "-" +
                                         std::to_string(static_cast<int>(mode)));
        if (enclosing.empty()) GTEST_SKIP() << "no pids controller here";
        ASSERT_TRUE(fs::create_directory(enclosing)) << enclosing;
        write_file(enclosing / "pids.max", std::to_string(kEnclosingTasks));
        client = start_in(mode, enclosing);
        ASSERT_GT(client.pid, 0);
        wait_loaded("main");
        wait_loaded("zorlet");
        approve_run("/usr/bin/python3", {"-c", varn::test::kForkTree});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_until([&] { return read_file(granted / "forked").ends_with("\n"); }, kStepTimeout))
            << "waited for the fork tree to run out; client:\n"
            << read_file(dir / "client.err");
        long forked = 0, error = 0;
        std::istringstream(read_file(granted / "forked")) >> forked >> error;
        EXPECT_EQ(error, EAGAIN) << "the fork tree ended otherwise than by running out, after " << forked;
        if (mode == Mode::process_group) {
            // Without a group of its own the job has no limit of its own:
            // it takes what the program would need (which shows what the
            // case would find were the limit gone).
            EXPECT_GT(forked, kEnclosingTasks / 2) << "the fork tree stopped early";
            return;
        }
        EXPECT_LE(forked, kEnclosingTasks / 2) << "the job had no limit of its own";
        ASSERT_NO_FATAL_FAILURE(still_answers_and_starts_web_processes());
    }

    // What the group around the client allows: room for the client (a few
    // dozen tasks) and a job's share, and far below what the fork tree would
    // take.
    static constexpr long kEnclosingTasks = 400;

    // Asks main's page to run `program` with `args` in the granted folder as
    // an approved shell.run, and approves it; the run's end is reported as
    // "run-ended".
    void approve_run(const std::string& program, const std::vector<std::string>& args) {
        Value list = Value::array();
        for (const auto& a : args) list.push_back(a);
        Value run{{"taskId", "keeper-task"},
                  {"callId", "c-run"},
                  {"name", "shell.run"},
                  {"input", {{"program", program}, {"args", list}, {"cwd", granted.string()}, {"timeoutMs", 120000}}}};
        Value asked = value_of("main", "const owner = " + js(kOwner) + ", run = " + run.dump() + R"(;
          const step = (name, command, args) =>
            S.invoke(command, args).catch(e => { throw new Error(name + ': ' + e); });
          await step('begin', 'agent_task_begin', {id: 'keeper-task', goal: '与看守作对的命令', owner});
          const first = await step('asked', 'agent_execute_tool', {request: run, owner});
          await step('approved', 'agent_approval_decide', {taskId: 'keeper-task', callId: 'c-run', owner, allow: true});
          S.invoke('agent_execute_tool', {request: run, owner}).then(r => T.report({t: 'run-ended', r}));
          return first.error ? first.error.code : first;)");
        ASSERT_EQ(asked, Value("APPROVAL_REQUIRED")) << read_file(dir / "client.err");
    }

    void run_against_keeper(Mode mode, Against against, End end) {
        client = start_in(mode);
        ASSERT_GT(client.pid, 0);
        wait_loaded("main");
        const std::string main_id = window_of("main", client.pid);
        ASSERT_FALSE(main_id.empty());

        approve_run(against == Against::steal ? "/usr/bin/python3" : "/bin/sh",
                    {"-c", against == Against::steal ? kSteal : kStop});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_until([&] { return read_file(granted / "stolen").ends_with("\n"); }, kStepTimeout))
            << "waited for the command to work against its keeper; client:\n"
            << read_file(dir / "client.err");

        // The command ran in the mode the case means, and did what it meant.
        const bool own_namespace =
            read_file(granted / "ns") != std::string(fs::read_symlink("/proc/self/ns/pid")) + "\n";
        if (mode == Mode::namespaced && !own_namespace) GTEST_SKIP() << "the client could make no PID namespace here";
        EXPECT_EQ(own_namespace, mode == Mode::namespaced);
        if (against == Against::steal && mode != Mode::namespaced) {
            EXPECT_NE(read_file(granted / "stolen"), "0\n") << "the command copied none of the program's sockets";
        }
        // Every process of the job, its stopped keeper included, once the
        // detached ones have started.
        const std::size_t expected = against == Against::steal ? 3 : 4;  // keeper, command, and what it left
        ASSERT_TRUE(wait_until(
            [&] {
                job = job_processes(client.pid);
                return job.size() >= expected;
            },
            kStepTimeout))
            << "waited for the job's " << expected << " processes; found " << job.size();
        if (against == Against::steal) {
            // In a namespace the keeper holds nothing of the program for a
            // command to take; elsewhere its pidfd of the program is how it
            // learns of the program's end (which shows that the look finds
            // one).
            for (pid_t keeper : keepers_of(client.pid)) {
                const KeeperHolds holds = held_by(keeper, client.pid);
                EXPECT_EQ(holds.program_pidfds, mode == Mode::namespaced ? 0 : 1) << "keeper " << keeper;
                EXPECT_LE(holds.sockets, 1) << "keeper " << keeper << " holds sockets of others";
            }
        }
        if (against == Against::stop && mode != Mode::namespaced) {
            bool keeper_stopped = false;
            for (pid_t pid : job) {
                const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
                if (stat.find("(varn-job-keeper) T") != std::string::npos) keeper_stopped = true;
            }
            EXPECT_TRUE(keeper_stopped) << "the command could not stop its keeper";
        }

        ASSERT_NO_FATAL_FAILURE(end_client(end, main_id));
        const auto gone_by = std::chrono::steady_clock::now() + kJobGoneBound;
        for (pid_t pid : job) {
            EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, gone_by))
                << "pid " << pid << " of the job still runs " << kJobGoneBound.count()
                << " s after the client ended: " << read_file("/proc/" + std::to_string(pid) + "/stat");
        }
    }

    // The program still answers after a command ran its fork tree out, and
    // starts its web processes anew (which needs room for tasks).
    void still_answers_and_starts_web_processes() {
        std::set<pid_t> web;
        ASSERT_TRUE(wait_until(
            [&] {
                web = web_processes_of(client.pid);
                return !web.empty();
            },
            kStepTimeout))
            << "the client has no web process";
        web_process_ends_on_purpose = true;
        const std::size_t loads = loads_of("main");
        for (pid_t pid : web) kill(pid, SIGKILL);
        wait_loaded("main", loads);
        EXPECT_EQ(value_of("main", "return 40 + 2;"), Value(42));
        EXPECT_TRUE(process_alive(client.pid));
    }
};

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenTheProgramIsKilledInItsNamespace) {
    run_against_keeper(Mode::namespaced, Against::steal, End::sigkill);
}

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenMainIsClosedInItsNamespace) {
    run_against_keeper(Mode::namespaced, Against::steal, End::close_main);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenTheProgramIsKilledInItsNamespace) {
    run_against_keeper(Mode::namespaced, Against::stop, End::sigkill);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenMainIsClosedInItsNamespace) {
    run_against_keeper(Mode::namespaced, Against::stop, End::close_main);
}

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenTheProgramIsKilledInTheCgroupMode) {
    run_against_keeper(Mode::cgroup, Against::steal, End::sigkill);
}

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenMainIsClosedInTheCgroupMode) {
    run_against_keeper(Mode::cgroup, Against::steal, End::close_main);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenTheProgramIsKilledInTheCgroupMode) {
    run_against_keeper(Mode::cgroup, Against::stop, End::sigkill);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenMainIsClosedInTheCgroupMode) {
    run_against_keeper(Mode::cgroup, Against::stop, End::close_main);
}

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenTheProgramIsKilledInTheFallback) {
    run_against_keeper(Mode::process_group, Against::steal, End::sigkill);
}

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenMainIsClosedInTheFallback) {
    run_against_keeper(Mode::process_group, Against::steal, End::close_main);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenTheProgramIsKilledInTheFallback) {
    run_against_keeper(Mode::process_group, Against::stop, End::sigkill);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenMainIsClosedInTheFallback) {
    run_against_keeper(Mode::process_group, Against::stop, End::close_main);
}

}  // namespace

namespace {

// A command that lowers its keeper's descriptor limit to nothing: the keeper
// can no longer poll, and ends the job at once.
TEST_F(KeeperE2E, ACommandLimitingItsKeepersDescriptorsEndsAtOnceInTheFallback) {
    run_limit_attack(kKeeperLimitsKillProgram);
}

TEST_F(KeeperE2E, ACommandLimitingItsKeepersDescriptorsEndsAtOnceInTheCgroupMode) {
    run_limit_attack(kKeeperLimitsKillProgramInTheCgroupMode);
}

// The same after it left the program no descriptor to open either.
TEST_F(KeeperE2E, ACommandLimitingItsKeepersAndTheProgramsDescriptorsEndsAtOnceInTheFallback) {
    run_limit_attack(kKeeperAndProgramLimitsCloseMain);
}

// A command that stops its keeper and leaves the program no descriptor to
// open: the program's own sweep cannot read the process table, so it leaves
// the job to its keeper, woken, which ends it.
TEST_F(KeeperE2E, ACommandStoppingItsKeeperAndLimitingTheProgramsDescriptorsEndsWhenMainIsClosedInTheFallback) {
    run_limit_attack(kStoppedKeeperAndProgramLimitsCloseMain);
}

// What a command can still do without a namespace: kill its keeper; what
// left the job's session then outlives a program killed outright.
TEST_F(KeeperE2E, WhatLeftTheSessionOfACommandThatKilledItsKeeperOutlivesTheProgramInTheFallback) {
    run_limit_attack(kKilledKeeperKillProgram);
}

// A fork tree of a job runs out inside its job's own limit, and the program,
// under a limit that holds it and the job, still starts its web processes.
TEST_F(KeeperE2E, AForkTreeRunsOutInsideItsJobAndTheProgramStillStartsItsWebProcesses) {
    run_fork_tree(Mode::namespaced);
}

TEST_F(KeeperE2E, AForkTreeRunsOutInsideItsJobInTheCgroupMode) { run_fork_tree(Mode::cgroup); }

// As an ordinary user (a second account, with a delegated group) a command
// owns its job's groups: one that writes "max" into its job's and the jobs
// folder's pids.max and then forks is ended at once, and the program keeps
// the room to start its web processes and to answer its page.
TEST_F(KeeperE2E, ACommandOfAnOrdinaryUserThatRaisesItsTaskLimitsIsEndedAndTheProgramKeepsItsRoom) {
    const auto account = varn::test::second_account({VARN_CLIENT});
    if (!account.why_not.empty()) GTEST_SKIP() << account.why_not;
    delegated.emplace(account, "varn-keeper-e2e-" + std::to_string(getpid()) + "-user", kEnclosingTasks);
    if (!delegated->why_not.empty()) GTEST_SKIP() << delegated->why_not;
    if (!delegated->has_pids()) GTEST_SKIP() << "no pids controller here";
    client = start_as(account);
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    const bool v1 = !delegated->pids_v1.empty();
    const std::string raise = "echo $$ > pids; G='" + (v1 ? delegated->pids_mount : delegated->v2_mount).string() +
                              "'$(sed -n 's/^" + (v1 ? "[0-9]*:pids:" : "0::") +
                              "//p' /proc/self/cgroup); echo max > \"$G/pids.max\" && echo max > \"$(dirname "
                              "\"$G\")/pids.max\" || { echo refused > refused; exit 3; }; exec python3 -c \"$0\"";
    approve_run("/bin/sh", {"-c", raise, varn::test::kForkTree});
    if (HasFatalFailure()) return;
    pid_t shell = 0;
    ASSERT_TRUE(wait_until([&] { return (std::istringstream(read_file(granted / "pids")) >> shell) && shell > 0; },
                           kStepTimeout))
        << "waited for the command to start; client:\n"
        << read_file(dir / "client.err");
    job.insert(shell);
    EXPECT_TRUE(wait_until([&] { return !process_alive(shell); }, kStepTimeout))
        << "the command that raised its limits still runs: " << read_file(granted / "forked");
    EXPECT_FALSE(fs::exists(granted / "refused")) << "the command could not raise its limits";
    EXPECT_EQ(read_file(granted / "forked"), "") << "the fork tree ran to its end";
    ASSERT_NO_FATAL_FAILURE(still_answers_and_starts_web_processes());
}

// Without a group the job has no limit of its own (the control).
TEST_F(KeeperE2E, AForkTreeWithoutAGroupTakesWhatTheProgramWouldNeed) { run_fork_tree(Mode::process_group); }

}  // namespace

namespace {

// As root in its namespace a command can undo its bounds on purpose: trace
// its keeper (and so keep it from dying with the program), see every process
// of the machine by unmounting its /proc, enter the namespaces of others.
TEST_F(KeeperE2E, ACommandRunningAsRootCanUndoItsBoundsOnPurpose) {
    const auto done = undo(Mode::namespaced, false);
    if (HasFatalFailure()) return;
    if (done.at("proc").empty()) GTEST_SKIP() << "the client could make no PID namespace here";
    EXPECT_EQ(done.at("own"), "0");
    EXPECT_EQ(done.at("trace"), "0");
    long before = 0, after = 0;
    std::istringstream(done.at("proc")) >> before >> after;
    EXPECT_GT(after, before) << done.at("proc");
    EXPECT_EQ(done.at("enter"), "0") << "nsenter into the program's mount namespace";
}

// Without the right to trace any process (an ordinary user) a command cannot
// trace its keeper, which is not dumpable, though it can trace its own.
TEST_F(KeeperE2E, ACommandOfAnOrdinaryUserCannotTraceItsKeeper) {
    const auto done = undo(Mode::process_group, true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(done.at("own"), "0") << "tracing as such does not work here: the case shows nothing";
    EXPECT_EQ(done.at("trace"), std::to_string(EPERM));
}

}  // namespace
