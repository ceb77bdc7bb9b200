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

#include "agent_runtime/records_internal.hpp"
#include "agent_runtime/texts.hpp"
#include "util/os_file.hpp"
#include "util/path_text.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>
#include <fcntl.h>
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
int create_with(const std::filesystem::path& path, std::span<const std::string_view> pieces, bool sync,
                SaveStep write_step, SaveStep sync_step) {
    if (int e = injected(write_step)) return e;
    if (int e = util::remove_file(path)) return e;
    Fd fd(util::create_private_file(path));
    if (fd.get() < 0) return errno;
    if (int e = util::write_pieces(fd.get(), pieces)) return e;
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

// Freeing the blocks of a replaced copy of a large ledger takes about as
// long as writing a good part of it, and a rename that drops the last name
// of a file does it on the spot. Held open across the rename, the old copy
// is freed when it is closed, which a thread of its own does after the save.
// (Not on Windows: there a file held open cannot be replaced.)
Fd hold_for_release([[maybe_unused]] const std::filesystem::path& file) {
#if defined(_WIN32)
    return Fd();
#else
    // Never waits on whatever stands there, and never follows a link.
    return Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
#endif
}

std::mutex g_release_mutex;
std::condition_variable g_released;
int g_releasing = 0;

// Below this size, freeing the copy on the spot costs less than starting a
// thread for it.
constexpr off_t kReleaseApartBytes = 8 << 20;

void release_later(Fd held) {
    if (held.get() < 0) return;
    if (struct stat st{}; ::fstat(held.get(), &st) == 0 && st.st_size < kReleaseApartBytes) return;
    std::lock_guard lock(g_release_mutex);
    try {
        std::thread([fd = std::make_shared<Fd>(std::move(held))] {
            fd->reset();
            std::lock_guard done(g_release_mutex);
            if (--g_releasing == 0) g_released.notify_all();
        }).detach();
        ++g_releasing;
    } catch (const std::system_error&) {
        // No thread to be had: closed here, on the save's time.
    }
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
        if (content.status != util::StateFileStatus::ok)
            return content.status == util::StateFileStatus::missing ? ENOENT : EIO;
        const std::string_view piece = content.bytes;
        if (int e = create_with(staging, {&piece, 1}, true, SaveStep::copy_previous, SaveStep::sync_previous)) {
            (void)util::remove_file(staging);
            return e;
        }
    }
    int e = injected(SaveStep::rename_previous);
    // The copy that the rename replaces is freed only once nobody holds it.
    Fd replaced = hold_for_release(previous);
    if (e == 0) e = util::replace_file(staging, previous);
    if (e != 0) (void)util::remove_file(staging);
    release_later(std::move(replaced));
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
    if (on)
        g_untrusted.insert(ledger);
    else
        g_untrusted.erase(ledger);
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

// The durable steps on the bytes of `pieces`, in order. `in_place` tells a
// failure after the rename (the ledger holds the new bytes) from one before
// it (the ledger is as it was).
Done write_ledger_pieces(const std::filesystem::path& ledger_path, std::span<const std::string_view> pieces,
                         bool& in_place) {
    in_place = false;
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
    in_place = true;

    if (int e = sync_directory(ledger_path.parent_path())) return os_failure(e);
    return kOk;
}

// Tasks without a kept image are made into one in parts on several threads
// when there are many (the first save after start-up): the writer's time
// goes mostly to fetching scattered tasks from memory, and those waits
// overlap across cores.
constexpr std::size_t kTasksPerPart = 256;
constexpr std::size_t kMaxParts = 4;

std::size_t part_count(std::size_t tasks) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(tasks / kTasksPerPart, 1, std::min(kMaxParts, cores));
}

// The bytes of one save: the images of every task in map order, joined as
// pieces that point into them (and into the outputs they leave out).
struct StoreImage {
    std::vector<std::shared_ptr<const TaskImage>> images;  // keeps the pieces alive
    std::vector<std::string_view> pieces;
};

// Takes each task's image from `kept` where it is there; makes the others
// and keeps them there.
StoreImage image_of_store(const NativeTaskStore& store, TaskImages& kept) {
    StoreImage out;
    out.images.resize(store.size());
    std::vector<std::pair<std::size_t, NativeTaskStore::const_iterator>> missing;
    std::size_t k = 0;
    for (auto it = store.begin(); it != store.end(); ++it, ++k) {
        if (auto found = kept.by_id.find(it->first); found != kept.by_id.end()) {
            out.images[k] = found->second;
            continue;
        }
        missing.emplace_back(k, it);
    }
    const auto make = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            auto image = std::make_shared<TaskImage>();
            task_to_image(*image, missing[i].second->first, missing[i].second->second);
            out.images[missing[i].first] = std::move(image);
        }
    };
    const std::size_t parts = part_count(missing.size());
    {
        std::vector<std::future<void>> helpers;
        const auto bound = [&](std::size_t part) { return missing.size() * part / parts; };
        for (std::size_t part = 1; part < parts; ++part) {
            try {
                helpers.push_back(std::async(std::launch::async, make, bound(part), bound(part + 1)));
            } catch (const std::system_error&) {
                make(bound(part), bound(part + 1));  // no thread to be had: this one does it
            }
        }
        make(0, bound(1));
        for (auto& helper : helpers) helper.get();
    }
    for (const auto& [index, it] : missing) kept.by_id.insert_or_assign(it->first, out.images[index]);

    std::size_t count = 2;
    for (const auto& image : out.images) count += 2 * image->holes.size() + 2;
    out.pieces.reserve(count);
    const auto piece = [&](std::string_view bytes) {
        if (!bytes.empty()) out.pieces.push_back(bytes);
    };
    piece("{");
    for (std::size_t i = 0; i < out.images.size(); ++i) {
        if (i != 0) piece(",");
        const TaskImage& image = *out.images[i];
        const std::string_view text = image.text;
        std::size_t at = 0;
        for (const auto& hole : image.holes) {
            piece(text.substr(at, hole.at - at));
            piece(hole.output.text());
            at = hole.at;
        }
        piece(text.substr(at));
    }
    piece("}");
    return out;
}

std::atomic<bool> g_check_images{false};

// The kept images must give the bytes the writer gives for the whole map: a
// change that did not drop its task's image would be lost from the file.
void check_images(const NativeTaskStore& store, const StoreImage& image) {
    std::string joined;
    for (std::string_view piece : image.pieces) joined += piece;
    if (joined == native_task_store_to_json_text(store)) return;
    std::fprintf(stderr, "task ledger: a kept task image differs from its task (a change without changed())\n");
    std::abort();
}

}  // namespace

void set_ledger_image_check(bool on) { g_check_images = on; }

void wait_for_released_copies() {
    std::unique_lock lock(g_release_mutex);
    g_released.wait(lock, [] { return g_releasing == 0; });
}

namespace {

Done commit_images(const Result<std::filesystem::path>& path, NativeTaskStore& store) {
    Done saved = path ? Done{} : Done(std::unexpected(path.error()));
    bool in_place = false;
    if (saved) {
        const StoreImage image = image_of_store(store, store.images);
        if (g_check_images) check_images(store, image);
        saved = write_ledger_pieces(*path, image.pieces, in_place);
    }
    store.unsaved = !saved;
    // Only the directory's flush failed: every reader, and the next start,
    // finds the change in the ledger, so it counts as written and cannot be
    // taken back. The flush is owed: the next save, or the next answer that
    // reports success, writes again.
    if (!saved && in_place) return kOk;
    return saved;
}

Done commit_images(App& app, NativeTaskStore& store) { return commit_images(native_task_store_path(app), store); }

}  // namespace

Done commit_native_task_store_at(const std::filesystem::path& ledger, NativeTaskStore& store,
                                 std::string_view changed_task) {
    store.changed(changed_task);
    return commit_images(ledger, store);
}

Done commit_native_task_store(App& app, NativeTaskStore& store, std::string_view changed_task) {
    store.changed(changed_task);
    return commit_images(app, store);
}

Done flush_native_task_store(App& app, NativeTaskStore& store) {
    if (!store.unsaved) return kOk;
    return commit_images(app, store);
}

TaskUndo::TaskUndo(const NativeTaskStore& store, const std::string& task_id, const std::string& call_id)
    : task_id_(task_id), call_id_(call_id), unsaved_(store.unsaved) {
    const auto it = store.find(task_id);
    if (it == store.end()) return;
    const NativeTask& t = it->second;
    task_existed_ = true;
    status_ = t.status;
    step_ = t.currentStep;
    result_ = t.result;
    updated_at_ = t.updatedAt;
    if (call_id.empty()) return;
    const auto c = t.calls.find(call_id);
    if (c == t.calls.end()) return;
    call_existed_ = true;
    decision_ = c->second.decision;
    running_ = c->second.running;
    had_result_ = c->second.result.has_value();
}

Done TaskUndo::commit(App& app, NativeTaskStore& store) const {
    store.changed(task_id_);
    return kept_or_undone(store, commit_images(app, store));
}

Done TaskUndo::kept_or_undone(NativeTaskStore& store, Done saved) const {
    if (saved) return saved;
    const auto it = store.find(task_id_);
    if (!task_existed_) {
        if (it != store.end()) store.erase(it);
    } else if (it != store.end()) {
        NativeTask& t = it->second;
        t.status = status_;
        t.currentStep = step_;
        t.result = result_;
        t.updatedAt = updated_at_;
        if (const auto c = t.calls.find(call_id_); !call_id_.empty() && c != t.calls.end()) {
            if (!call_existed_) {
                t.calls.erase(c);
            } else {
                // No change replaces a result: one that was there stays.
                c->second.decision = decision_;
                c->second.running = running_;
                if (!had_result_) c->second.result.reset();
            }
        }
    }
    // The failed save kept the changed task's text: it is not the task's now.
    store.changed(task_id_);
    // The ledger is as it was, and so is the map.
    store.unsaved = unsaved_;
    return saved;
}

namespace {

enum class Outcome { loaded, missing, unreadable };

Outcome try_read(const std::filesystem::path& path, NativeTaskStore& out) {
    util::StateFileStream file(path, texts::kMaxLedgerBytes);
    if (file.state().status == util::StateFileStatus::missing) return Outcome::missing;
    if (file.state().status == util::StateFileStatus::damaged) return Outcome::unreadable;
    auto store = native_task_store_from_stream(file);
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
        if (task.status == TaskStatus::running) task.status = TaskStatus::blocked;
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
