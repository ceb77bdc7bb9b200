#pragma once
// A second account for the tests of what a command of the program's own
// user can do (made here when missing: a system account without a home),
// and cgroups given to it as a delegated desktop gets them. Making either
// needs root.
#include "support/files.hpp"
#include "support/wait.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varn::test {

inline constexpr const char* kSecondAccount = "varn-test-user";

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string why_not;  // why there is none, when not empty
};

inline int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The second account, which must be able to run each of `programs` (the
// build tree readable by it).
inline Account second_account(std::initializer_list<const char*> programs) {
    Account a;
    if (::geteuid() != 0) {
        a.why_not = "making a second account and giving it cgroups needs root";
        return a;
    }
    if (!::getpwnam(kSecondAccount) &&
        run_shell(std::string("useradd --system --no-create-home ") + kSecondAccount + " >/dev/null 2>&1") != 0 &&
        !::getpwnam(kSecondAccount)) {
        a.why_not = std::string("cannot make the account ") + kSecondAccount;
        return a;
    }
    const passwd* pw = ::getpwnam(kSecondAccount);
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
    for (const char* program : programs) {
        const std::string check = "setpriv --reuid=" + std::to_string(a.uid) + " --regid=" + std::to_string(a.gid) +
                                  " --clear-groups test -x '" + program + "'";
        if (run_shell(check) != 0) a.why_not = std::string(program) + " cannot be run by " + kSecondAccount;
    }
    return a;
}

// A hierarchy's mount point whose root is the hierarchy's: cgroup2, or the
// v1 hierarchy that has `controller`.
inline std::filesystem::path mount_of(std::string_view type, std::string_view controller = "") {
    std::istringstream in(testing::read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3)), head(line.substr(0, dash));
        std::string kind, source, options, id, parent, devices, root, point;
        tail >> kind >> source >> options;
        head >> id >> parent >> devices >> root >> point;
        if (kind != type || root != "/") continue;
        if (controller.empty()) return point;
        std::istringstream opts(options);
        for (std::string o; std::getline(opts, o, ',');)
            if (o == controller) return point;
    }
    return {};
}

inline bool lists(const std::filesystem::path& file, std::string_view word) {
    std::istringstream in(testing::read_file(file));
    for (std::string w; in >> w;)
        if (w == word) return true;
    return false;
}

inline bool write_text(const std::filesystem::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Thaws, ends and removes a group and everything below it.
inline void end_group_tree(const std::filesystem::path& group) {
    std::error_code ec;
    if (!std::filesystem::exists(group, ec)) return;
    for (const auto& entry : std::filesystem::directory_iterator(group, ec))
        if (entry.is_directory(ec)) end_group_tree(entry.path());
    write_text(group / "cgroup.freeze", "0");
    write_text(group / "freezer.state", "THAWED");
    wait_for(
        [&] {
            std::istringstream procs(testing::read_file(group / "cgroup.procs"));
            for (long pid; procs >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
            return ::rmdir(group.c_str()) == 0 || errno != EBUSY;
        },
        std::chrono::seconds(10));
}

// The groups given to the second account for one case: its v2 group
// (delegated: the folder, cgroup.procs, cgroup.threads and
// cgroup.subtree_control are the account's), and where the v2 hierarchy has
// no pids controller the folder of a v1 pids group around it, and the
// folder of a v1 freezer group; the enclosing pids limit (`tasks`) stays
// root's. A process joins them by writing its id into each `cgroup.procs`
// as root (`join_command`).
struct DelegatedGroups {
    std::filesystem::path v2, pids_v1, freezer_v1;
    std::filesystem::path v2_mount, pids_mount, freezer_mount;
    std::string why_not;

    DelegatedGroups(const Account& account, const std::string& name, long tasks) {
        namespace fs = std::filesystem;
        v2_mount = mount_of("cgroup2");
        if (v2_mount.empty()) {
            why_not = "no cgroup v2 hierarchy";
            return;
        }
        v2 = v2_mount / name;
        if (::mkdir(v2.c_str(), 0755) != 0) {
            why_not = "cannot make " + v2.string() + ": " + std::strerror(errno);
            v2.clear();
            return;
        }
        for (const fs::path& p : {v2, v2 / "cgroup.procs", v2 / "cgroup.threads", v2 / "cgroup.subtree_control"})
            if (::chown(p.c_str(), account.uid, account.gid) != 0) why_not = "cannot delegate " + p.string();
        if (lists(v2_mount / "cgroup.subtree_control", "pids")) {
            write_text(v2 / "pids.max", std::to_string(tasks));
        } else if (pids_mount = mount_of("cgroup", "pids"); !pids_mount.empty()) {
            pids_v1 = pids_mount / name;
            if (::mkdir(pids_v1.c_str(), 0755) == 0) {
                write_text(pids_v1 / "pids.max", std::to_string(tasks));
                if (::chown(pids_v1.c_str(), account.uid, account.gid) != 0) why_not = "cannot delegate " + name;
            } else {
                pids_v1.clear();
            }
        }
        if (freezer_mount = mount_of("cgroup", "freezer"); !freezer_mount.empty()) {
            freezer_v1 = freezer_mount / name;
            if (::mkdir(freezer_v1.c_str(), 0755) == 0) {
                if (::chown(freezer_v1.c_str(), account.uid, account.gid) != 0) why_not = "cannot delegate " + name;
            } else {
                freezer_v1.clear();
            }
        }
    }
    DelegatedGroups(const DelegatedGroups&) = delete;
    DelegatedGroups& operator=(const DelegatedGroups&) = delete;
    ~DelegatedGroups() {
        for (const std::filesystem::path& g : {v2, pids_v1, freezer_v1})
            if (!g.empty()) end_group_tree(g);
    }
    bool has_pids() const { return !pids_v1.empty() || lists(v2_mount / "cgroup.subtree_control", "pids"); }
    // Shell commands that move the shell running them into every group.
    std::string join_command() const {
        std::string join;
        for (const std::filesystem::path& g : {v2, pids_v1, freezer_v1})
            if (!g.empty()) join += "echo $$ > '" + (g / "cgroup.procs").string() + "' || exit 96; ";
        return join;
    }
};

}  // namespace varn::test
