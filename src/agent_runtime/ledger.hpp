#pragma once
// The task ledger file: the whole task map, saved after every change and
// read back once at start-up.
#include "agent_runtime/records.hpp"
#include "core/app.hpp"
#include "util/guarded.hpp"

#include <filesystem>
#include <functional>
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

// Saves the map; the caller holds the task-map lock. On failure the map in
// memory keeps its change and the text of the failed step comes back.
Done save_native_task_store(App& app, const NativeTaskStore& store);
Done save_native_task_store_at(const std::filesystem::path& ledger, const NativeTaskStore& store);
// The durable steps alone, on bytes already serialised.
Done write_ledger_bytes(const std::filesystem::path& ledger, std::string_view bytes);

// For the commands: saves the map after a change to the task `changed_task`
// and remembers in it whether the save failed, so that the change it holds
// is written before any later answer reports success. The map keeps each
// task's text between saves (NativeTaskStore::changed), so a save writes the
// whole map but serialises only the tasks that changed.
Done commit_native_task_store(App& app, NativeTaskStore& store, std::string_view changed_task);
Done commit_native_task_store_at(const std::filesystem::path& ledger, NativeTaskStore& store,
                                 std::string_view changed_task);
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
