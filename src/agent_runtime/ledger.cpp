// Crash model of a save (L = the ledger, T = L.tmp, P = L.previous,
// Q = L.previous.tmp). Every file that a later step depends on is fsynced
// before that step, and names change only by rename(2), which replaces its
// target atomically:
//   1. write T, fsync T      crash: L and P as before; T is never read.
//   2. Q := L (hard link, or a copy that is fsynced), rename Q -> P
//                             crash: L as before; P is the old P or a full
//                             durable copy of L; Q is never read.
//   3. rename T -> L          crash before: L old. After: L new. Either name
//                             points at a complete, fsynced file: there is no
//                             moment without a ledger (the delete-then-rename
//                             of old is gone).
//   4. fsync the directory    makes the renames themselves survive power loss.
// On any failure the temporary files are removed again (a full disk gets its
// space back) and L is as it was.
// A load that finds L unreadable moves it aside (L.corrupt-<ms>) before
// anything else can copy it over a good P; should that rename fail, the next
// save replaces L without keeping it as P.
#include "agent_runtime/ledger.hpp"

#include "agent_runtime/texts.hpp"
#include "util/os_file.hpp"
#include "util/path_text.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace varn::agent_runtime {

namespace {

std::mutex g_hook_mutex;
std::function<int(SaveStep)> g_hook;

int injected(SaveStep step) {
    std::function<int(SaveStep)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    return hook ? hook(step) : 0;
}

// Companions are named by appending to the path itself: a round trip
// through narrow text loses every name outside the ANSI code page on Windows.
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
    return util::path_with_suffix(p, suffix);
}

std::unexpected<std::string> os_failure(int error) { return std::unexpected(util::os_error_text(error)); }

using util::Fd;

// Creates `path` afresh (a stale one is removed first, and a link planted in
// its place is never followed) and writes the bytes.
int create_with(const std::filesystem::path& path, std::span<const std::string_view> pieces, bool sync, SaveStep write_step,
                SaveStep sync_step) {
    if (int e = injected(write_step)) return e;
    if (int e = util::remove_file(path)) return e;
    Fd fd(util::create_private_file(path));
    if (fd.get() < 0) return errno;
    for (std::string_view bytes : pieces) {
        if (int e = util::write_all(fd.get(), bytes)) return e;
    }
    if (sync) {
        if (int e = injected(sync_step)) return e;
        if (int e = util::sync_file(fd.get())) return e;
    }
    if (fd.close() != 0) return errno;
    return 0;
}

int sync_directory(const std::filesystem::path& dir) {
    if (int e = injected(SaveStep::sync_directory)) return e;
    return util::sync_directory(dir);
}

// Q := a durable copy of L, then Q -> P. A hard link is free and as durable
// as L itself (L was fsynced when it was written); a file system without
// links gets a copy that is fsynced before it is renamed into place.
int keep_previous(const std::filesystem::path& ledger, const std::filesystem::path& previous) {
    const std::filesystem::path staging = with_suffix(previous, kLedgerTempSuffix);
    const int fault = injected(SaveStep::link_previous);
    if (fault > 0) return fault;
    if (int e = util::remove_file(staging)) return e;
    if (fault == kNoHardLinks || util::hard_link(ledger, staging) != 0) {
        const util::StateFile content = util::read_state_file(ledger, texts::kMaxLedgerBytes);
        if (content.status != util::StateFileStatus::ok) return content.status == util::StateFileStatus::missing ? ENOENT : EIO;
        const std::string_view piece = content.bytes;
        if (int e = create_with(staging, {&piece, 1}, true, SaveStep::copy_previous, SaveStep::sync_previous)) {
            (void)util::remove_file(staging);
            return e;
        }
    }
    int e = injected(SaveStep::rename_previous);
    if (e == 0) e = util::replace_file(staging, previous);
    if (e != 0) (void)util::remove_file(staging);
    return e;
}

// Ledgers found unreadable whose setting aside failed: the next save must
// not keep them as the previous copy (it would replace a good one).
std::mutex g_untrusted_mutex;
std::set<std::filesystem::path> g_untrusted;

bool untrusted(const std::filesystem::path& ledger) {
    std::lock_guard lock(g_untrusted_mutex);
    return g_untrusted.contains(ledger);
}

void set_untrusted(const std::filesystem::path& ledger, bool on) {
    std::lock_guard lock(g_untrusted_mutex);
    if (on) g_untrusted.insert(ledger);
    else g_untrusted.erase(ledger);
}

}  // namespace

void set_ledger_fault_hook(std::function<int(SaveStep)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

Result<std::filesystem::path> native_task_store_path(App& app) {
    auto dir = app.data_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(util::os_error_text(ec.value()));
    return *dir / std::string(kLedgerFileName);
}

namespace {

// The durable steps on the bytes of `pieces`, in order.
Done write_ledger_pieces(const std::filesystem::path& ledger_path, std::span<const std::string_view> pieces) {
    const std::filesystem::path& ledger = ledger_path;
    const std::filesystem::path temp = with_suffix(ledger_path, kLedgerTempSuffix);
    const std::filesystem::path previous = with_suffix(ledger_path, kLedgerPreviousSuffix);

    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    // The load reads no more than this: a larger ledger would be lost at the
    // next start, so it is never written.
    if (size > texts::kMaxLedgerBytes) return std::unexpected(std::string(texts::kLedgerTooLarge));

    const auto failed = [&](int e) {
        (void)util::remove_file(temp);
        return os_failure(e);
    };
    if (int e = create_with(temp, pieces, true, SaveStep::write_temp, SaveStep::sync_temp)) return failed(e);

    if (util::has_metadata(ledger) && !untrusted(ledger)) {
        if (int e = keep_previous(ledger, previous)) return failed(e);
    }

    if (int e = injected(SaveStep::rename_ledger)) return failed(e);
    if (int e = util::replace_file(temp, ledger)) return failed(e);
    set_untrusted(ledger, false);

    if (int e = sync_directory(ledger_path.parent_path())) return os_failure(e);
    return kOk;
}

// A large map is serialised in parts on several threads: the writer's time
// goes mostly to fetching scattered tasks from memory, and those waits
// overlap across cores. The parts are joined in map order, so the bytes are
// those of task_store_to_json_text.
constexpr std::size_t kTasksPerPart = 256;
constexpr std::size_t kMaxParts = 4;

std::size_t part_count(std::size_t tasks) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(tasks / kTasksPerPart, 1, std::min(kMaxParts, cores));
}

}  // namespace

Done write_ledger_bytes(const std::filesystem::path& ledger_path, std::string_view bytes) {
    return write_ledger_pieces(ledger_path, {&bytes, 1});
}

Done save_native_task_store_at(const std::filesystem::path& ledger, const NativeTaskStore& store) {
    // Buffers kept across saves: a ledger of many megabytes would otherwise
    // fault in fresh pages on every change.
    static std::mutex buffer_mutex;
    static std::array<std::string, kMaxParts> buffers;
    std::lock_guard lock(buffer_mutex);

    const std::size_t parts = part_count(store.size());
    std::array<NativeTaskStore::const_iterator, kMaxParts + 1> bounds;
    bounds[0] = store.begin();
    for (std::size_t k = 1; k < parts; ++k) bounds[k] = std::next(bounds[k - 1], store.size() / parts);
    bounds[parts] = store.end();

    const auto write_part = [&](std::size_t k) {
        std::string& out = buffers[k];
        out.clear();
        out += k == 0 ? '{' : ',';
        task_range_to_json_text(out, bounds[k], bounds[k + 1]);
        if (k + 1 == parts) out += '}';
    };
    {
        // Declared after `bounds`: an exception waits for every helper here.
        std::vector<std::future<void>> helpers;
        for (std::size_t k = 1; k < parts; ++k) {
            try {
                helpers.push_back(std::async(std::launch::async, write_part, k));
            } catch (const std::system_error&) {
                write_part(k);  // no thread to be had: this one does it
            }
        }
        write_part(0);
        for (auto& helper : helpers) helper.get();
    }

    std::array<std::string_view, kMaxParts> pieces;
    for (std::size_t k = 0; k < parts; ++k) pieces[k] = buffers[k];
    return write_ledger_pieces(ledger, {pieces.data(), parts});
}

Done save_native_task_store(App& app, const NativeTaskStore& store) {
    auto path = native_task_store_path(app);
    if (!path) return std::unexpected(path.error());
    return save_native_task_store_at(*path, store);
}

Done commit_native_task_store(App& app, NativeTaskStore& store) {
    auto saved = save_native_task_store(app, store);
    store.unsaved = !saved;
    return saved;
}

Done flush_native_task_store(App& app, NativeTaskStore& store) {
    if (!store.unsaved) return kOk;
    return commit_native_task_store(app, store);
}

namespace {

enum class Outcome { loaded, missing, unreadable };

Outcome try_read(const std::filesystem::path& path, NativeTaskStore& out) {
    util::StateFile file = util::read_state_file(path, texts::kMaxLedgerBytes);
    if (file.status == util::StateFileStatus::missing) return Outcome::missing;
    if (file.status == util::StateFileStatus::damaged) return Outcome::unreadable;
    auto store = task_store_from_json_text(std::make_shared<const std::string>(std::move(file.bytes)));
    if (!store) return Outcome::unreadable;
    out = std::move(*store);
    return Outcome::loaded;
}

}  // namespace

NativeTaskStore read_native_task_store(const std::filesystem::path& ledger) {
    NativeTaskStore store;
    const Outcome main = try_read(ledger, store);
    if (main == Outcome::loaded) {
        recover_task_store(store);
        return store;
    }
    // Keeps the evidence and takes the file out of the save's way.
    if (main == Outcome::unreadable && !util::set_aside_state_file(ledger, kLedgerCorruptSuffix))
        set_untrusted(ledger, true);
    const std::filesystem::path previous = with_suffix(ledger, kLedgerPreviousSuffix);
    const Outcome prev = try_read(previous, store);
    if (prev == Outcome::unreadable) {
        (void)util::set_aside_state_file(previous, kLedgerCorruptSuffix);
        store.clear();
    }
    recover_task_store(store);
    return store;
}

void recover_task_store(NativeTaskStore& store) {
    for (auto& [id, task] : store) {
        if (task.status == kStatusRunning) task.status = std::string(kStatusBlocked);
        for (auto& [callId, call] : task.calls) {
            if (!call.running) continue;
            call.running = false;
            call.result = fail_tool_call(call.request, texts::kCodeInterrupted, texts::kInterrupted);
        }
    }
}

void load_native_task_store(util::Guarded<NativeTaskStore>& tasks, App& app) {
    auto lock = tasks.lock();
    if (!lock) return;
    NativeTaskStore store;
    if (auto path = native_task_store_path(app)) store = read_native_task_store(*path);
    **lock = std::move(store);
}

}  // namespace varn::agent_runtime
