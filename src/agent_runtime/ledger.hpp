#pragma once
// The task ledger file: the whole task map, saved after every change and
// read back once at start-up.
#include "agent_runtime/records.hpp"
#include "core/app.hpp"
#include "util/guarded.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varn::agent_runtime {

inline constexpr std::string_view kLedgerFileName = "tarvo-native-tasks-v1.json";
inline constexpr std::string_view kLedgerTempSuffix = ".tmp";           // tarvo-native-tasks-v1.json.tmp
inline constexpr std::string_view kLedgerPreviousSuffix = ".previous";  // tarvo-native-tasks-v1.json.previous
inline constexpr std::string_view kLedgerCorruptSuffix = ".corrupt-";   // + Unix ms: an unreadable ledger set aside

// The durable steps of a save, in order, for fault injection in tests.
enum class SaveStep {
    write_temp,       // create and write the temporary file
    sync_temp,        // fsync it
    link_previous,    // hard-link the current ledger to previous.tmp
    copy_previous,    // where links fail: copy it to previous.tmp instead
    sync_previous,    // fsync that copy
    rename_previous,  // previous.tmp -> previous
    rename_ledger,    // temporary -> ledger
    sync_directory,   // fsync the directory
};

// Called before each step; a non-zero errno makes that step fail with it,
// and kNoHardLinks at link_previous makes the save copy instead of linking.
// Null (the default): no faults. Tests only.
inline constexpr int kNoHardLinks = -1;
void set_ledger_fault_hook(std::function<int(SaveStep)> hook);

// The ledger's path; creates the data directory when missing.
Result<std::filesystem::path> native_task_store_path(App& app);

// For the commands: saves the map after a change to the task `changed_task`.
// The map keeps each task's text between saves (NativeTaskStore::changed),
// so a save writes the whole map but serialises only the tasks that
// changed. On failure the change stays in memory and the map remembers that
// it is unsaved, so that it is written before any later answer reports
// success: for a change that cannot be taken back (the result of a tool
// that ran). Any other change is committed with a TaskUndo.
Done commit_native_task_store(App& app, NativeTaskStore& store, std::string_view changed_task);
Done commit_native_task_store_at(const std::filesystem::path& ledger, NativeTaskStore& store,
                                 std::string_view changed_task);

// A change to one task that is taken back when its save fails, so that a
// change answered as failed is not kept: the map is then as it was before
// the change, and no later save writes any of it. Taken just before the
// change: the task's own fields (or that there was no such task) and the
// one call that the change may touch.
class TaskUndo {
public:
    TaskUndo(const NativeTaskStore& store, const std::string& task_id, const std::string& call_id = {});
    // Saves the map with the change made since; on failure puts the task
    // back and answers the save's error.
    Done commit(App& app, NativeTaskStore& store) const;

private:
    Done kept_or_undone(NativeTaskStore& store, Done saved) const;

    // The fields a change may touch (id, goal and owner never change).
    std::string task_id_;
    bool task_existed_ = false;
    TaskStatus status_ = TaskStatus::pending;
    std::optional<std::string> step_;
    std::optional<json::Value> result_;
    std::uint64_t updated_at_ = 0;
    std::string call_id_;
    bool call_existed_ = false;
    std::optional<bool> decision_;
    bool running_ = false;
    bool had_result_ = false;
    bool unsaved_ = false;
};

// Before an answer that reports success without changing the map: writes a
// change that an earlier save left unwritten; nothing when there is none.
Done flush_native_task_store(App& app, NativeTaskStore& store);

// Benchmarks: waits until the previous copies that earlier saves replaced
// are freed (a thread of their own does it after each save).
void wait_for_released_copies();

// Tests: every commit compares the bytes it joins from the kept task texts
// with the writer's bytes for the whole map, and aborts on a difference.
void set_ledger_image_check(bool on);

// Reads the ledger, else its previous copy, else nothing. Whatever stands
// under those names is read without waiting and up to a cap, and only as far
// as it reads as a ledger: a file that is not a regular file, is too large or
// does not read as a task map is set aside under a ".corrupt-<ms>" name, so
// no later save copies it over the good previous copy. Then repairs what an
// interrupted process left.
NativeTaskStore read_native_task_store(const std::filesystem::path& ledger);
// A "running" task becomes "blocked"; a running call gets the interruption result.
void recover_task_store(NativeTaskStore& store);

// Start-up: replaces the task map with the recovered ledger. Never fails;
// a poisoned map is left alone.
void load_native_task_store(util::Guarded<NativeTaskStore>& tasks, App& app);

}  // namespace varn::agent_runtime
