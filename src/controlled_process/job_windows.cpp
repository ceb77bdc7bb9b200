// The job of a child process on Windows: a job object that ends every
// process in it when its last handle closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE,
// its only limit). The child is created suspended, put into the job and only
// then resumed, so neither it nor anything it starts runs outside the job;
// should the desktop itself die, the system closes the job handle and the
// whole tree ends with it.
#include "controlled_process/job.hpp"

#include "controlled_process/texts.hpp"
#include "util/wide_text.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace varn::controlled_process {

namespace {

// Bounds the wait for a process that was just ended: the system ends it at
// once, so only a broken system would take longer.
constexpr DWORD kEndedProcessWaitMs = 10'000;

std::string last_error_text() { return util::windows_error_text(::GetLastError()); }

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h) ::CloseHandle(h);
        h = nullptr;
    }
    HANDLE release() { return std::exchange(h, nullptr); }
    explicit operator bool() const { return h != nullptr; }
};

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds a blank or a quote (or is empty), with the
// backslashes before a quote doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line.push_back(L' ');
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

// "NAME=value\0...\0\0", sorted by name without regard to case as the
// system keeps its own blocks.
std::wstring environment_block(const Environment& env) {
    std::vector<std::pair<std::wstring, std::wstring>> vars;
    for (const auto& [name, value] : env) vars.emplace_back(util::to_wide(name), util::to_wide(value));
    std::sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) {
        return ::CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                      static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [name, value] : vars) {
        block += name;
        block += L'=';
        block += value;
        block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// `create_kill_on_close_job`: no name, no security attributes, and only the
// kill-on-close limit.
std::expected<Handle, std::string> create_kill_on_close_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return std::unexpected(last_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return std::unexpected(last_error_text());
    return job;
}

int to_fd(Handle& handle, int flags) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.h), flags | _O_BINARY | _O_NOINHERIT);
    if (fd >= 0) handle.release();
    return fd;
}

void close_fd(int& fd) {
    if (fd >= 0) ::_close(fd);
    fd = -1;
}

}  // namespace

struct JobBoundedChild::Impl {
    Handle job;
    Handle process;
    DWORD pid = 0;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;

    // `release_job_bounded_child`: never fails.
    ~Impl() {
        if (job) ::TerminateJobObject(job.h, 1);
        if (process) {
            ::TerminateProcess(process.h, 1);
            close_fd(stdin_fd);
            ::WaitForSingleObject(process.h, kEndedProcessWaitMs);
        }
        close_fd(stdin_fd);
        close_fd(stdout_fd);
        close_fd(stderr_fd);
    }
};

JobBoundedChild::JobBoundedChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JobBoundedChild::JobBoundedChild(JobBoundedChild&&) noexcept = default;
JobBoundedChild& JobBoundedChild::operator=(JobBoundedChild&& other) noexcept {
    impl_ = std::move(other.impl_);
    return *this;
}
JobBoundedChild::~JobBoundedChild() = default;

int JobBoundedChild::pid() const { return static_cast<int>(impl_->pid); }
bool JobBoundedChild::namespaced() const { return false; }
bool JobBoundedChild::tree_bounded() const { return true; }
std::filesystem::path JobBoundedChild::group_path() const { return {}; }
int JobBoundedChild::stdout_fd() const { return impl_->stdout_fd; }
int JobBoundedChild::stderr_fd() const { return impl_->stderr_fd; }
int JobBoundedChild::take_stdin() { return std::exchange(impl_->stdin_fd, -1); }
void JobBoundedChild::close_output_pipes() {
    close_fd(impl_->stdout_fd);
    close_fd(impl_->stderr_fd);
}

// Output does not end the wait early here (an anonymous pipe cannot be
// waited on); the drain at the next pass takes it, and a pipe whose
// writers have gone answers "broken pipe" there.
void JobBoundedChild::wait_for_news(bool&, bool&) const {
    ::WaitForSingleObject(impl_->process.h, static_cast<DWORD>(kPollInterval.count()));
}

// `terminate_job`: every process of the job ends with exit code 1.
std::expected<void, std::string> JobBoundedChild::terminate() {
    if (!::TerminateJobObject(impl_->job.h, 1)) return std::unexpected(last_error_text());
    return {};
}

std::expected<std::optional<int>, std::string> JobBoundedChild::try_wait() {
    const DWORD r = ::WaitForSingleObject(impl_->process.h, 0);
    if (r == WAIT_TIMEOUT) return std::optional<int>{};
    if (r != WAIT_OBJECT_0) return std::unexpected(last_error_text());
    DWORD code = 0;
    if (!::GetExitCodeProcess(impl_->process.h, &code)) return std::unexpected(last_error_text());
    return std::optional<int>{static_cast<int>(code)};
}

std::expected<int, std::string> JobBoundedChild::wait() {
    if (::WaitForSingleObject(impl_->process.h, INFINITE) != WAIT_OBJECT_0) return std::unexpected(last_error_text());
    DWORD code = 0;
    if (!::GetExitCodeProcess(impl_->process.h, &code)) return std::unexpected(last_error_text());
    return static_cast<int>(code);
}

std::expected<JobBoundedChild, SpawnError> spawn_job_bounded(const SpawnRequest& request) {
    auto job = create_kill_on_close_job();
    if (!job) return std::unexpected(SpawnError{SpawnError::Kind::job, job.error()});
    auto start_error = [](std::string text) {
        return std::unexpected(SpawnError{SpawnError::Kind::start, std::move(text)});
    };

    // The child's ends are inheritable, ours are not.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in_child, in_ours, out_child, out_ours, err_child, err_ours;
    HANDLE r = nullptr, w = nullptr;
    if (request.pipe_stdin) {
        if (!::CreatePipe(&r, &w, &inherit, 0)) return start_error(last_error_text());
        in_child = Handle(r);
        in_ours = Handle(w);
        ::SetHandleInformation(in_ours.h, HANDLE_FLAG_INHERIT, 0);
    } else {
        in_child = Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        OPEN_EXISTING, 0, nullptr));
        if (!in_child) return start_error(last_error_text());
    }
    if (!::CreatePipe(&r, &w, &inherit, 0)) return start_error(last_error_text());
    out_ours = Handle(r);
    out_child = Handle(w);
    if (!::CreatePipe(&r, &w, &inherit, 0)) return start_error(last_error_text());
    err_ours = Handle(r);
    err_child = Handle(w);
    ::SetHandleInformation(out_ours.h, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_ours.h, HANDLE_FLAG_INHERIT, 0);

    // Only these three handles pass to the child, so a spawn on another
    // thread never hands this child's pipe ends to its own child.
    HANDLE inherited[] = {in_child.h, out_child.h, err_child.h};
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_bytes(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) return start_error(last_error_text());
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
    } list_guard{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr))
        return start_error(last_error_text());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_child.h;
    startup.StartupInfo.hStdOutput = out_child.h;
    startup.StartupInfo.hStdError = err_child.h;
    startup.lpAttributeList = attributes;

    std::wstring line;
    append_argument(line, util::to_wide(request.program));
    for (const auto& arg : request.args) append_argument(line, util::to_wide(arg));
    std::wstring env = environment_block(request.env);
    const std::wstring cwd = util::to_wide(request.cwd);

    PROCESS_INFORMATION info{};
    // The system finds the program as it always does (".exe" added when the
    // name has no extension).
    if (!::CreateProcessW(
            nullptr, line.data(), nullptr, nullptr, TRUE,
            CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
            cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info))
        return start_error(last_error_text());
    Handle thread(info.hThread);

    auto impl = std::make_unique<JobBoundedChild::Impl>();
    impl->job = std::move(*job);
    impl->process = Handle(info.hProcess);
    impl->pid = info.dwProcessId;
    // From here on, dropping `impl` ends the (still suspended) child.
    if (!::AssignProcessToJobObject(impl->job.h, impl->process.h))
        return std::unexpected(SpawnError{SpawnError::Kind::assign, last_error_text()});
    in_child.reset();
    out_child.reset();
    err_child.reset();
    impl->stdout_fd = to_fd(out_ours, _O_RDONLY);
    impl->stderr_fd = to_fd(err_ours, _O_RDONLY);
    if (in_ours) impl->stdin_fd = to_fd(in_ours, _O_WRONLY);

    // The thread CreateProcessW made is the child's only one while it is
    // suspended: resuming it from count 1 is what starts the program.
    const DWORD previous = ::ResumeThread(thread.h);
    if (previous == static_cast<DWORD>(-1)) return start_error(last_error_text());
    if (previous != 1) return start_error(std::string(kInitialThreadResumeFailed));
    return JobBoundedChild(std::move(impl));
}

// A job object needs no preparation and leaves nothing behind: the system
// closes a dead desktop's job handles, which ends their processes.
ContainmentStatus prepare_process_containment(const ContainmentSetup&) { return containment_status(); }

int remove_stale_job_groups() { return 0; }

const ContainmentStatus& containment_status() {
    static const ContainmentStatus status{.cgroup = true};
    return status;
}

// Every job carries the kill-on-close limit: when the process ends, the
// system closes its job handles and ends each tree. Nothing to do here.
JobsEnded end_all_jobs() { return {}; }

}  // namespace varn::controlled_process
