// Long histories through the real page commands: the page command table of
// the program (its router, dispatcher and lanes, the real folder tools) over
// a windowless application, with a task ledger grown by fs.read calls of
// 5 MiB files to 200 MB (and to 800 MB when VARN_BENCH_LEDGER_800=1: that
// growth writes about 130 GB and takes minutes).
//
// At each size, in one run:
//   - the median time of agent_task_begin (a new task: one save) and of a
//     small tool call (fs.list of a small folder: two saves), each against
//     one write + fsync of the ledger's number of bytes into a new file in
//     the same folder, measured interleaved with them (ratio);
//   - where the time of one save goes (the ledger's step hook stamps each
//     durable step), for the save as it is and for a save that serialises
//     the whole map again (what every save did before the task texts were
//     kept between saves);
//   - the resident size against the ledger's size.
// Then the longest stall of a GTK main loop (a 1 ms heartbeat) while it
// drives a 50-call agent run through the table as a page would (each call
// delivered on the main loop, each answer posted back to it), on an empty
// ledger (the baseline, after a first run that warms the process up), on
// the grown ledger, and on the grown ledger with the disk commands run on
// the main loop as they were before. The longest gap grows with the time
// watched (a late timer on a virtual machine shows as a gap too), and the
// empty ledger's run takes a fraction of a second where the grown one takes
// half a minute; so beside each grown run, the same run on the empty ledger
// again, its calls spread over as long as the grown run took (the loop waits
// between them as it waits on the disk there), and the heartbeat alone on
// the loop for as long.
//
// Ledgers go under /work/bench-data (VARN_BENCH_DATA overrides) and are
// removed at the end.
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/records.hpp"
#include "app/wiring.hpp"
#include "commands/dispatcher.hpp"
#include "commands/router.hpp"
#include "core/headless_app.hpp"
#include "folder_access/grants.hpp"
#include "memory.hpp"
#include "support/files.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace varn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using agent_runtime::SaveStep;

constexpr const char* kOwner = "owner@example";
constexpr std::size_t kReadFileBytes = 5'000'000;  // under the 5 MiB read limit

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string samples(const std::vector<double>& v) {
    std::string out;
    char one[32];
    for (double x : v) {
        std::snprintf(one, sizeof one, "%.0f ", x);
        out += one;
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Removed at exit, also when the benchmark gives up half way (die).
std::optional<varn::testing::TempDir> g_root;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "ledger_growth_bench: %s\n", why.c_str());
    std::exit(1);
}

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Value v = json::Value::object();
    for (const auto& [k, m] : members) v[k] = m;
    return v;
}

// The page command table of the program over a windowless application whose
// data directory is `data`, with `granted` granted.
class Client {
public:
    // `before`: the disk commands run where they ran before (inline, on the
    // caller's thread) instead of on their lanes.
    Client(const fs::path& data, const fs::path& granted, bool before = false) : app_(data) {
        Wiring wiring = wire_features();
        OperationTable table = page_commands(wiring);
        if (before) {
            std::vector<CommandRow> rows(table.rows().begin(), table.rows().end());
            for (CommandRow& row : rows)
                if (row.runs == Runs::ordered) row.runs = Runs::inline_call;
            table = OperationTable(std::move(rows));
        }
        run_startup_steps(wiring.steps, app_);
        (*folder_access::granted_folders(app_.state()).lock())->push_back(fs::canonical(granted).string());
        router_ = std::make_unique<Router>(
            std::make_shared<const Dispatcher>(std::make_shared<const OperationTable>(std::move(table))));
    }

    // Routes the call on this thread; `done` gets the answer on whichever
    // thread gives it.
    void send(const std::string& name, json::Value args, std::function<void(Answer)> done) {
        CommandCall call;
        call.name = name;
        call.payload = std::move(args);
        call.window = "main";
        call.context = "local";
        call.app = &app_;
        call.responder = Responder(std::move(done));
        router_->route(std::move(call));
    }

    Answer call(const std::string& name, json::Value args) {
        auto answer = std::make_shared<std::promise<Answer>>();
        auto got = answer->get_future();
        send(name, std::move(args), [answer](Answer a) { answer->set_value(std::move(a)); });
        if (got.wait_for(std::chrono::minutes(10)) != std::future_status::ready) die(name + " was not answered");
        return got.get();
    }

    HeadlessApp& app() { return app_; }

private:
    HeadlessApp app_;
    std::unique_ptr<Router> router_;
};

Answer must(Client& c, const std::string& name, json::Value args) {
    Answer a = c.call(name, std::move(args));
    if (!a.ok) die(name + " failed: " + a.json);
    return a;
}

json::Value begin_args(const std::string& id) {
    return object({{"id", json::Value(id)}, {"goal", json::Value("read the archive")}, {"owner", json::Value(kOwner)}});
}

json::Value tool_args(const std::string& task, const std::string& call, const std::string& name, json::Value input) {
    return object({{"request", object({{"taskId", json::Value(task)},
                                       {"callId", json::Value(call)},
                                       {"name", json::Value(name)},
                                       {"input", std::move(input)}})},
                   {"owner", json::Value(kOwner)}});
}

std::uintmax_t ledger_size(const fs::path& data) {
    std::error_code ec;
    const auto size = fs::file_size(data / std::string(agent_runtime::kLedgerFileName), ec);
    return ec ? 0 : size;
}

// One write + fsync of `bytes` into a new file in `dir`: the disk's own cost
// of a save of that size. With `piece`, the bytes go in writes of that size
// instead of one.
double write_and_sync(const fs::path& dir, const std::string& bytes, std::size_t piece = 0) {
    const fs::path file = dir / "baseline.bin";
    fs::remove(file);
    const auto t0 = Clock::now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create the baseline file");
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t want = piece ? std::min(piece, bytes.size() - at) : bytes.size() - at;
        const ssize_t n = ::write(fd, bytes.data() + at, want);
        if (n <= 0) die("baseline write failed");
        at += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) die("baseline fsync failed");
    ::close(fd);
    const double took = ms_since(t0);
    fs::remove(file);
    return took;
}

// Where one save's time goes, by the ledger's step hook: the stamps of the
// steps it reaches, in order, from `t0`.
struct Steps {
    std::mutex m;
    Clock::time_point t0;
    std::vector<std::pair<SaveStep, double>> at;

    void arm() {
        std::lock_guard lock(m);
        at.clear();
        t0 = Clock::now();
        agent_runtime::set_ledger_fault_hook([this](SaveStep s) {
            std::lock_guard l(m);
            at.emplace_back(s, ms_since(t0));
            return 0;
        });
    }
    void disarm() { agent_runtime::set_ledger_fault_hook(nullptr); }

    // "lock+text 0.2 | write 40.1 | fsync 100.2 | previous 0.1 | rename 0.2 | dir fsync+answer 3.0", one
    // such part per save seen (a tool call saves twice); a save that
    // another follows ends where the next one starts.
    std::string describe(double total) {
        std::lock_guard lock(m);
        std::vector<std::map<SaveStep, double>> saves;
        for (const auto& [s, t] : at) {
            if (s == SaveStep::write_temp || saves.empty()) saves.emplace_back();
            if (!saves.back().contains(s)) saves.back()[s] = t;
        }
        if (saves.empty()) return "(no save seen)";
        std::string out;
        double start = 0;
        for (std::size_t i = 0; i < saves.size(); ++i) {
            auto& stamp = saves[i];
            const auto get = [&](SaveStep s) { return stamp.contains(s) ? stamp[s] : -1.0; };
            const double write = get(SaveStep::write_temp), sync = get(SaveStep::sync_temp),
                         prev = get(SaveStep::link_previous), rename = get(SaveStep::rename_ledger),
                         dir = get(SaveStep::sync_directory);
            if (write < 0 || sync < 0 || rename < 0 || dir < 0) return out + "(a save cut short)";
            const double end = i + 1 < saves.size() ? saves[i + 1][SaveStep::write_temp] : total;
            char part[256];
            std::snprintf(
                part, sizeof part,
                "%slock+text %.1f | write %.1f | fsync %.1f | previous %.1f | rename %.1f | dir fsync+%s %.1f",
                i ? " || " : "", write - start, sync - write, (prev >= 0 ? prev : rename) - sync,
                prev >= 0 ? rename - prev : 0.0, dir - rename, i + 1 < saves.size() ? "next" : "answer", end - dir);
            out += part;
            start = end;
        }
        return out;
    }
};

// Grows the ledger with fs.read calls of the 5 MiB files until it holds
// `target` bytes; ten calls per task.
void grow(Client& c, const fs::path& data, const std::vector<fs::path>& files, std::uintmax_t target, int& calls) {
    const auto t0 = Clock::now();
    while (ledger_size(data) < target) {
        const std::string task = "grow-" + std::to_string(calls / 10);
        if (calls % 10 == 0) must(c, "agent_task_begin", begin_args(task));
        const json::Value input = object({{"path", json::Value(files[calls % files.size()].string())}});
        Answer a = must(c, "agent_execute_tool", tool_args(task, "read-" + std::to_string(calls), "fs.read", input));
        if (a.json.find("\"success\":true") == std::string::npos)
            die("fs.read did not succeed: " + a.json.substr(0, 300));
        ++calls;
    }
    std::printf("grown to %.0f MB with %d fs.read calls in %.1f s\n", ledger_size(data) / 1e6, calls,
                ms_since(t0) / 1e3);
}

void measure_latency(Client& c, const fs::path& data, const fs::path& small, int& tasks, const char* label) {
    const std::uintmax_t bytes_on_disk = ledger_size(data);
    const long rss = bench::status_kib("VmRSS:");
    const long hwm = bench::status_kib("VmHWM:");
    std::printf(
        "%s: ledger %.1f MB, resident %.1f MB (peak %.1f MB): %.2fx the ledger\tratio resident/ledger %.2f (goal <= "
        "2)\n",
        label, bytes_on_disk / 1e6, rss / 1024.0, hwm / 1024.0, rss * 1024.0 / bytes_on_disk,
        rss * 1024.0 / bytes_on_disk);

    const std::string bytes(bytes_on_disk, 'x');
    const json::Value list_input = object({{"path", json::Value(small.string())}});
    std::string call_task = "small-" + std::string(label);
    std::replace(call_task.begin(), call_task.end(), ' ', '-');  // an id takes no spaces
    must(c, "agent_task_begin", begin_args(call_task));
    std::vector<double> base, pieces, begin, tool;
    std::vector<std::string> begin_steps, tool_steps;
    Steps steps;
    // On a virtual machine, putting the bytes into the page cache alone
    // sometimes takes several times its usual time (the write step of a save,
    // and the baseline's write, alike): nine samples keep a median of five
    // from following two slow ones.
    constexpr int kRuns = 9;
    // Each measurement starts with the disk's earlier work done: a save
    // leaves the previous copy it replaced to be freed after its answer.
    const auto settle = [] {
        agent_runtime::wait_for_released_copies();
        ::sync();
    };
    // The four measurements run in the orders of a balanced Latin square:
    // over four runs each goes first once and follows each of the others
    // once, so none pays more often for what the one before it left (pages
    // to free, blocks to discard).
    const std::array<std::function<void(int)>, 4> measure = {
        [&](int) { base.push_back(write_and_sync(data, bytes)); },
        [&](int) { pieces.push_back(write_and_sync(data, bytes, std::size_t{1} << 20)); },
        [&](int) {
            steps.arm();
            const auto t0 = Clock::now();
            must(c, "agent_task_begin", begin_args("measure-" + std::to_string(tasks++)));
            begin.push_back(ms_since(t0));
            steps.disarm();
            begin_steps.push_back(steps.describe(begin.back()));
        },
        [&](int i) {
            steps.arm();
            const auto t0 = Clock::now();
            Answer a =
                must(c, "agent_execute_tool", tool_args(call_task, "list-" + std::to_string(i), "fs.list", list_input));
            tool.push_back(ms_since(t0));
            steps.disarm();
            tool_steps.push_back(steps.describe(tool.back()));
            if (a.json.find("\"success\":true") == std::string::npos) die("fs.list did not succeed: " + a.json);
        },
    };
    constexpr std::array<std::array<int, 4>, 4> kOrders = {{{0, 1, 3, 2}, {1, 2, 0, 3}, {2, 3, 1, 0}, {3, 0, 2, 1}}};
    for (int i = 0; i < kRuns; ++i) {
        for (int k : kOrders[i % kOrders.size()]) {
            settle();
            measure[k](i);
        }
    }
    const double b = median(base);
    // Every sample, by run (run i measured in the order kOrders[i % 4] of
    // write+fsync, in 1 MiB writes, begin, call): a median hides whether
    // one slow run or a slow half set it.
    std::printf("%s: samples (ms): write+fsync %s| in 1 MiB writes %s| agent_task_begin %s| small tool call %s\n",
                label, samples(base).c_str(), samples(pieces).c_str(), samples(begin).c_str(), samples(tool).c_str());
    std::printf("%s: write+fsync %.1f ms; agent_task_begin %.1f ms\tratio begin/write %.2f (goal <= 1.3)\n", label, b,
                median(begin), median(begin) / b);
    std::printf("%s: small tool call %.1f ms\tratio call/write %.2f (goal <= 2.6)\n", label, median(tool),
                median(tool) / b);
    // The same bytes in 1 MiB writes, as a save writes them: the stricter baseline.
    const double p = median(pieces);
    std::printf(
        "%s: write+fsync in 1 MiB writes %.1f ms\tratio begin/write-in-pieces %.2f, call/write-in-pieces "
        "%.2f (goals <= 1.3, <= 2.6)\n",
        label, p, median(begin) / p, median(tool) / p);

    for (int i = 0; i < kRuns; ++i)
        std::printf("%s: sample %d by steps (ms): agent_task_begin %.0f: %s\n%s:   small tool call %.0f: %s\n", label,
                    i, begin[i], begin_steps[i].c_str(), label, tool[i], tool_steps[i].c_str());

    // Where one save goes: a begin through the table, and the same map saved
    // by writing its whole text again.
    Clock::time_point t0;
    {
        std::vector<std::pair<double, std::string>> runs;
        for (int i = 0; i < 3; ++i) {
            agent_runtime::wait_for_released_copies();
            ::sync();
            steps.arm();
            t0 = Clock::now();
            must(c, "agent_task_begin", begin_args("measure-" + std::to_string(tasks++)));
            const double total = ms_since(t0);
            steps.disarm();
            runs.emplace_back(total, steps.describe(total));
        }
        std::sort(runs.begin(), runs.end());
        std::printf("%s: one save now (%.1f ms): %s\n", label, runs[1].first, runs[1].second.c_str());
    }
    {
        // As every save did before: the whole map's text made again, then
        // the same durable steps -- the program's commit with none of the
        // task texts kept (the first save after a start). Median of three.
        auto lock = agent_runtime::native_task_store(c.app().state()).lock();
        if (!lock) die("task map unusable");
        std::vector<std::pair<double, std::string>> runs;
        for (int i = 0; i < 3; ++i) {
            agent_runtime::wait_for_released_copies();
            ::sync();
            (*lock)->images = {};
            steps.arm();
            t0 = Clock::now();
            if (!agent_runtime::commit_native_task_store(c.app(), **lock, {})) die("whole-text save failed");
            const double total = ms_since(t0);
            steps.disarm();
            runs.emplace_back(total, steps.describe(total));
        }
        std::sort(runs.begin(), runs.end());
        std::printf("%s: one save writing the whole map's text again (%.1f ms): %s\n", label, runs[1].first,
                    runs[1].second.c_str());
    }
}

// The longest gap between heartbeats while a loop was watched, in ms; and
// the most processor time one stretch of a harness's own work on the loop
// took (routing a call, taking an answer), to tell work on the loop from a
// loop that waited for a processor.
struct Stalls {
    double longest = 0;
    double own = 0;
    double p99 = 0;     // of the gaps between heartbeats
    int over_20ms = 0;  // gaps longer than 20 ms
    // Where the longest gap went, from the loop thread's scheduler
    // statistics: running, runnable but waiting for a processor, and
    // the rest, asleep or blocked (in poll, on a lock, in the kernel).
    double longest_running = 0;
    double longest_waiting = 0;
    double seconds = 0;  // how long the watch took
};

// A 1 ms heartbeat on a GTK main loop: the gaps between its beats are the
// loop's stalls.
class Heartbeat {
public:
    // Runs a loop with the heartbeat until quit(); `start` is called once,
    // on this thread, before the loop runs.
    template <class Start>
    Stalls watch(Start start) {
        loop_ = g_main_loop_new(nullptr, FALSE);
        const auto t0 = Clock::now();
        last_beat_ = t0;
        last_stat_ = sched_stat();
        const guint beat = g_timeout_add(1, &Heartbeat::beat, this);
        start();
        g_main_loop_run(loop_);
        g_source_remove(beat);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        std::sort(gaps_.begin(), gaps_.end());
        Stalls out;
        out.longest = longest_;
        out.p99 = gaps_.empty() ? 0 : gaps_[gaps_.size() * 99 / 100];
        out.over_20ms = static_cast<int>(gaps_.end() - std::upper_bound(gaps_.begin(), gaps_.end(), 20.0));
        out.longest_running = longest_running_;
        out.longest_waiting = longest_waiting_;
        out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return out;
    }
    void quit() { g_main_loop_quit(loop_); }

    // The heartbeat on a loop with nothing else to do, for `seconds`: the
    // machine's own stalls (a virtual processor not scheduled in time is
    // "asleep" here too) grow with the time watched.
    static Stalls alone(double seconds) {
        Heartbeat heart;
        return heart.watch([&heart, seconds] {
            g_timeout_add(
                static_cast<guint>(seconds * 1000),
                [](gpointer self) -> gboolean {
                    static_cast<Heartbeat*>(self)->quit();
                    return G_SOURCE_REMOVE;
                },
                &heart);
        });
    }

private:
    static gboolean beat(gpointer self) {
        auto* heart = static_cast<Heartbeat*>(self);
        const auto now = Clock::now();
        const SchedStat stat = sched_stat();
        const double gap = std::chrono::duration<double, std::milli>(now - heart->last_beat_).count();
        if (gap > heart->longest_) {
            heart->longest_ = gap;
            heart->longest_running_ = stat.running_ms - heart->last_stat_.running_ms;
            heart->longest_waiting_ = stat.waiting_ms - heart->last_stat_.waiting_ms;
        }
        heart->gaps_.push_back(gap);
        heart->last_beat_ = now;
        heart->last_stat_ = stat;
        return G_SOURCE_CONTINUE;
    }
    // The calling thread's time on a processor and waiting in the run
    // queue, in ms (/proc/thread-self/schedstat); zeros where it cannot be read.
    struct SchedStat {
        double running_ms = 0;
        double waiting_ms = 0;
    };
    static SchedStat sched_stat() {
        std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
        if (!f) return {};
        unsigned long long running = 0, waiting = 0;
        const bool ok = std::fscanf(f, "%llu %llu", &running, &waiting) == 2;
        std::fclose(f);
        return ok ? SchedStat{running / 1e6, waiting / 1e6} : SchedStat{};
    }

    GMainLoop* loop_ = nullptr;
    Clock::time_point last_beat_;
    SchedStat last_stat_;
    double longest_ = 0;
    double longest_running_ = 0;
    double longest_waiting_ = 0;
    std::vector<double> gaps_;
};

// A 50-call agent run driven from the GTK main loop as the page's worker
// drives it: per task a begin, then its calls; an approval asked for is
// given and the call sent again. Answers are posted back to the loop.
class AgentRun {
public:
    static constexpr int kCalls = 50;

    // `seconds`: the run is held to about that long, call i starting no
    // sooner than i/50 of it in, the loop idle between; 0: each call as soon
    // as the one before is answered.
    AgentRun(Client& c, const fs::path& small, const fs::path& granted, std::string prefix, double seconds = 0)
        : c_(&c), small_(small), granted_(granted), prefix_(std::move(prefix)), seconds_(seconds) {
        for (int i = 0; i < 5; ++i) {
            const fs::path f = granted_ / ("overwrite-" + std::to_string(i) + ".txt");
            std::ofstream(f) << "old";
        }
    }

    Stalls run() {
        Stalls out = heart_.watch([this] {
            t0_ = Clock::now();
            g_idle_add(&AgentRun::start, this);
        });
        out.own = own_;
        return out;
    }

private:
    // The processor time of this thread, in ms: what the loop's own work
    // took, apart from the time the thread waited for a processor.
    static double thread_cpu_ms() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    }
    void own(double cpu0) { own_ = std::max(own_, thread_cpu_ms() - cpu0); }

    // Also the paced run's next call, when its time has come.
    static gboolean start(gpointer self) {
        auto* run = static_cast<AgentRun*>(self);
        const double cpu0 = thread_cpu_ms();
        run->next();
        run->own(cpu0);
        return G_SOURCE_REMOVE;
    }

    // Sends on the main loop; the answer comes back to it as an idle job.
    void send(const std::string& name, json::Value args, std::function<void(Answer)> then) {
        c_->send(name, std::move(args), [this, then = std::move(then)](Answer a) {
            auto* job = new std::function<void()>([this, then, a = std::move(a)] {
                const double cpu0 = thread_cpu_ms();
                then(a);
                own(cpu0);
            });
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer p) -> gboolean {
                    (*static_cast<std::function<void()>*>(p))();
                    return G_SOURCE_REMOVE;
                },
                job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        });
    }

    void check(const Answer& a, const std::string& what) {
        if (!a.ok) die(what + " failed: " + a.json);
    }

    // As the page's worker does for each job: a begin (a new task is saved,
    // a known one answered at once), then the call.
    void next() {
        if (call_ == kCalls) {
            heart_.quit();
            return;
        }
        send("agent_task_begin", begin_args(task()), [this](Answer a) {
            check(a, "agent_task_begin");
            tool_call();
        });
    }

    void next_in_time() {
        const auto due =
            t0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_ * call_ / kCalls));
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        if (wait <= 0)
            next();
        else
            g_timeout_add(static_cast<guint>(wait), &AgentRun::start, this);
    }

    std::string task() const { return prefix_ + "-task-" + std::to_string(call_ / 5); }

    void tool_call() {
        const std::string task = this->task();
        const std::string id = prefix_ + "-call-" + std::to_string(call_);
        // Every fifth call overwrites a file: the user is asked first.
        const bool ask = call_ % 5 == 4;
        const json::Value input =
            ask ? object({{"path",
                           json::Value((granted_ / ("overwrite-" + std::to_string(call_ / 5 % 5) + ".txt")).string())},
                          {"content", json::Value("new")}})
                : object({{"path", json::Value(small_.string())}});
        const std::string name = ask ? "fs.write" : "fs.list";
        const auto finished = [this](Answer r) {
            check(r, "agent_execute_tool");
            if (r.json.find("\"success\":true") == std::string::npos) die("a call of the run failed: " + r.json);
            ++call_;
            next_in_time();
        };
        send("agent_execute_tool", tool_args(task, id, name, input), [=, this](Answer a) {
            check(a, "agent_execute_tool");
            if (a.json.find("APPROVAL_REQUIRED") == std::string::npos) {
                finished(a);
                return;
            }
            send("agent_approval_decide",
                 object({{"taskId", json::Value(task)},
                         {"callId", json::Value(id)},
                         {"owner", json::Value(kOwner)},
                         {"allow", json::Value(true)}}),
                 [=, this](Answer d) {
                     check(d, "agent_approval_decide");
                     send("agent_execute_tool", tool_args(task, id, name, input), finished);
                 });
        });
    }

    Client* c_;
    fs::path small_, granted_;
    std::string prefix_;
    double seconds_;
    Clock::time_point t0_;
    Heartbeat heart_;
    double own_ = 0;
    int call_ = 0;
};

struct Folders {
    fs::path root, data, granted, small;
    std::vector<fs::path> files;
};

Folders make_folders(const fs::path& root) {
    Folders f;
    f.root = root;
    f.data = root / "data";
    f.granted = root / "granted";
    f.small = f.granted / "small";
    fs::create_directories(f.data);
    fs::create_directories(f.small);
    for (int i = 0; i < 3; ++i) std::ofstream(f.small / ("note-" + std::to_string(i) + ".md")) << "note";
    // Text with line breaks and quotes, so its JSON form is escaped as a
    // real file's would be.
    std::string text;
    const std::string line = "第一季度报告 \"summary\" 2024-03-31\tok\n";
    while (text.size() < kReadFileBytes - line.size()) text += line;
    for (int i = 0; i < 4; ++i) {
        f.files.push_back(f.granted / ("archive-" + std::to_string(i) + ".txt"));
        std::ofstream(f.files.back(), std::ios::binary) << text << i;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured, also into a file
    gtk_init(&argc, &argv);
    const char* base_env = std::getenv("VARN_BENCH_DATA");
    const fs::path base = base_env ? base_env : "/work/bench-data";
    fs::create_directories(base);
    g_root.emplace("ledger-growth", base);
    const fs::path root = g_root->path();
    const bool big = std::getenv("VARN_BENCH_LEDGER_800") != nullptr;

    // The baseline stall: the same run on an empty ledger, after a first
    // run in the same process. The grown ledger's run comes after its
    // growth; a baseline taken cold would also count the process's first
    // calls (its first approval, its first file tools), which the grown
    // run never pays. The empty ledger's client stays for the runs paced to
    // the grown runs' length.
    const Folders ef = make_folders(root / "empty");
    Client empty_client(ef.data, ef.granted);
    AgentRun(empty_client, ef.small, ef.granted, "warm-up").run();
    const Stalls empty = AgentRun(empty_client, ef.small, ef.granted, "empty").run();

    const auto parts = [](const Stalls& s) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%.1f running, %.1f waiting for a processor, %.1f asleep or blocked; 99th percentile %.1f ms, %d "
                      "gaps over 20 ms",
                      s.longest_running, s.longest_waiting,
                      std::max(0.0, s.longest - s.longest_running - s.longest_waiting), s.p99, s.over_20ms);
        return std::string(text);
    };
    const auto report = [&](const char* what, const Stalls& s) {
        std::printf(
            "50-call agent run, %s: longest main-loop stall %.1f ms (%s; most processor time of one piece "
            "of work on the loop %.1f ms; run %.1f s)\tratio stall/empty-ledger stall %.2f\n",
            what, s.longest, parts(s).c_str(), s.own, s.seconds, s.longest / empty.longest);
    };
    // The heartbeat alone for as long as a run took: the machine's own stalls.
    const auto report_idle = [&](const Stalls& s) {
        const Stalls idle = Heartbeat::alone(s.seconds);
        std::printf("  the main loop alone for %.1f s: longest gap %.1f ms (%s)\tratio stall/idle-loop stall %.2f\n",
                    idle.seconds, idle.longest, parts(idle).c_str(), s.longest / idle.longest);
    };
    // A grown ledger's run, then, for as long as it took, the same run on
    // the empty ledger paced to that length and the heartbeat alone: the
    // stalls the loop has over that time without the grown ledger, and
    // without any work.
    const auto report_grown = [&](const char* what, const Stalls& s, const char* prefix) {
        report(what, s);
        const Stalls paced = AgentRun(empty_client, ef.small, ef.granted, prefix, s.seconds).run();
        std::printf(
            "  the same run on the empty ledger, paced to %.1f s: longest stall %.1f ms (%s; most processor "
            "time of one piece of work on the loop %.1f ms)\tratio stall/paced-empty-ledger stall %.2f\n",
            paced.seconds, paced.longest, parts(paced).c_str(), paced.own, s.longest / paced.longest);
        report_idle(s);
    };
    report("empty ledger", empty);
    report_idle(empty);

    Folders f = make_folders(root / "grown");
    int calls = 0;
    int tasks = 0;
    {
        Client c(f.data, f.granted);
        grow(c, f.data, f.files, 200'000'000, calls);
        measure_latency(c, f.data, f.small, tasks, "200 MB");
        report_grown("200 MB ledger (goals <= 20 ms and <= 2x)", AgentRun(c, f.small, f.granted, "grown").run(),
                     "paced-200");
        if (big) {
            grow(c, f.data, f.files, 800'000'000, calls);
            measure_latency(c, f.data, f.small, tasks, "800 MB");
            report_grown("800 MB ledger", AgentRun(c, f.small, f.granted, "big").run(), "paced-800");
        }
    }
    {
        // The same run with the disk commands on the main loop, as before:
        // a fresh process state loading the grown ledger.
        Client before(f.data, f.granted, true);
        report("grown ledger, disk commands inline on the main loop as before",
               AgentRun(before, f.small, f.granted, "before").run());
    }
    if (!big) std::printf("(800 MB: set VARN_BENCH_LEDGER_800=1; its growth writes about 130 GB and takes minutes)\n");
    return 0;
}
