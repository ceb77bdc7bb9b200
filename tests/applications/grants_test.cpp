/*
 * Tests the per-owner program grants: choosing a program through a file dialog and a yes/no/cancel
 * confirmation, the JSON grant file that records the choice, listing, revoking, and checking a
 * grant against the executable as it is on disk. Each test builds a Fixture whose scripted dialogs
 * take their answers from queues, so every answer must be pushed before the call that uses it. All
 * commands for one owner share the file that app_grant_file_path names. Several tests plant
 * damaged contents there and expect kGrantFileCorrupt from every command, with the file left as it
 * was. Revoking also drops that owner's observations for the grant from the observation store the
 * app shares.
 */
#include "applications/grants.hpp"
#include "applications/launch.hpp"
#include "applications/observation_store.hpp"
#include "applications/policy.hpp"
#include "applications/texts.hpp"
#include "applications/testing_paths.hpp"
#include "test_app.hpp"
#include "util/sha256.hpp"
#include "util/small_disk.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace varn::applications {
namespace {

using testing::copy_program;
using testing::read_file;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;
using Choice = Dialogs::Choice;

// The owner most tests grant to; its sha256 names the grant file, and the owner string itself goes
// into every grant id.
const std::string kOwner = "alice@example.com";

// Fresh data and program directories for each Fixture, so grant files and copied programs never
// carry over between cases or loop rounds.
struct Fixture {
    TempDir data;
    TempDir programs;
    // Members initialise in declaration order, so data must stay above app: app is built from
    // data's path, which would not yet exist if the order were swapped.
    TestApp app{data.path()};

    // The copy's bytes are always the same executable; only the name changes, which is what the
    // grantable table varies.
    std::filesystem::path program(const std::string& name) { return copy_program(kElfProgram, programs.path() / name); }
    // Dereferenced without a check, so this is only for owners the grant commands accept.
    std::filesystem::path grant_file() { return *app_grant_file_path(app, kOwner); }
    // Queues one file-dialog answer and one confirmation answer, then asks from the "main" window,
    // the only label the commands serve.
    Result<json::Value> choose(const std::filesystem::path& path, Choice answer, const std::string& owner = kOwner) {
        app.dialogs_.programs.push_back(path.string());
        app.dialogs_.answers.push_back(answer);
        return choose_application(app, owner, "main");
    }
};

// Owner length is counted in bytes. Here 0 and 201 are refused and 1 and 200 are accepted. A
// refused owner gets kLoginRequired from every command and from the tool policy, and no dialog of
// either kind is shown.
TEST(AppGrants, OwnerLengthIsCheckedBeforeAnyDialog) {
    struct Case {
        std::size_t bytes;
        bool accepted;
    };
    for (Case c : {Case{0, false}, Case{1, true}, Case{200, true}, Case{201, false}}) {
        Fixture f;
        std::string owner(c.bytes, 'o');
        // An accepted owner who cancels sees the file dialog once and gets a null result rather
        // than an error.
        auto chosen = f.choose(f.program("tool"), Choice::cancel, owner);
        auto listed = list_app_grants(f.app, owner, "main");
        // For an accepted owner, revoking an id that was never granted still succeeds.
        auto revoked = revoke_application(f.app, owner, "x", "main");
        if (c.accepted) {
            ASSERT_TRUE(chosen) << c.bytes;
            EXPECT_TRUE(chosen->is_null());
            EXPECT_EQ(f.app.dialogs_.program_dialogs, 1);
            EXPECT_TRUE(listed && listed->empty());
            EXPECT_TRUE(revoked);
        } else {
            EXPECT_EQ(chosen.error(), kLoginRequired) << c.bytes;
            EXPECT_EQ(listed.error(), kLoginRequired);
            EXPECT_EQ(revoked.error(), kLoginRequired);
            // The refusal also reaches agents, through the tool policy as the runtime evaluates
            // it.
            EXPECT_EQ(testing::judge_app_tool(f.app, owner, "t", "app.list", json::Value::object()), kLoginRequired);
            EXPECT_EQ(f.app.dialogs_.program_dialogs, 0);
            EXPECT_EQ(f.app.dialogs_.confirm_dialogs, 0);
        }
    }
}

// The window label is compared exactly: "zorlet" and even "Main" are refused, and no dialog opens.
TEST(AppGrants, CommandsAnswerOnlyTheMainWindow) {
    Fixture f;
    EXPECT_EQ(list_app_grants(f.app, kOwner, "zorlet").error(), kGrantsMainWindowOnly);
    EXPECT_EQ(choose_application(f.app, kOwner, "zorlet").error(), kGrantsMainWindowOnly);
    EXPECT_EQ(revoke_application(f.app, kOwner, "x", "Main").error(), kGrantsMainWindowOnly);
    EXPECT_EQ(f.app.dialogs_.program_dialogs, 0);
}

// Grantability comes from the file's content and mode, not its name. An ELF executable passes
// under a new name, yet the same bytes named as a shell or an interpreter (plain or versioned, any
// case) are refused.
TEST(AppGrants, GrantableProgramTable) {
    Fixture f;
    const auto& dir = f.programs.path();
    auto script = dir / "runme";
    write_file(script, "#!/bin/sh\necho hi\n");
    ::chmod(script.c_str(), 0755);
    auto plain = copy_program(kElfProgram, dir / "not-executable");
    ::chmod(plain.c_str(), 0644);
    std::filesystem::create_directory(dir / "folder");
    // The link's target, renamed.bin, is only copied when the cases array below is initialised, so
    // the link dangles until then; array elements initialise in order, so it exists before any
    // check runs.
    std::filesystem::create_symlink(dir / "renamed.bin", dir / "link-to-elf");

    struct Case {
        std::filesystem::path path;
        bool grantable;
    };
    const Case cases[] = {
        {f.program("renamed.bin"), true},  // any ELF, whatever its name
        {f.program("powershell2.exe"), true},
        {dir / "link-to-elf", true},  // links followed
        {f.program("sh"), false},
        {f.program("bash"), false},
        {f.program("dash"), false},
        {f.program("busybox"), false},
        {f.program("env"), false},
        {f.program("python3"), false},
        {f.program("python3.11"), false},
        {f.program("perl5.36"), false},
        {f.program("node"), false},
        {f.program("PowerShell.EXE"), false},
        {f.program("CMD.exe"), false},
        {script, false},  // scripts are refused
        {plain, false},   // not executable
        {dir / "folder", false},
        {dir / "missing", false},
    };
    // Each path is streamed on failure so a wrong row is named in the output.
    for (const Case& c : cases) EXPECT_EQ(is_grantable_program(c.path), c.grantable) << c.path;

    // Choosing one that is not grantable is refused after the file dialog,
    // before the confirmation.
    for (const char* name : {"bash", "python3.11"}) {
        // A refused program is caught after the file dialog and answers kNotAProgram.
        auto refused = f.choose(dir / name, Choice::yes);
        EXPECT_EQ(refused.error(), kNotAProgram);
    }
    EXPECT_EQ(f.choose(script, Choice::yes).error(), kNotAProgram);
    // Across all three refused choices, the confirmation dialog never opened.
    EXPECT_EQ(f.app.dialogs_.confirm_dialogs, 0);
}

TEST(AppGrants, ChoosingWritesTheGrantFileAndAsksWithTheProgramNamed) {
    Fixture f;
    auto path = f.program("calc.bin");
    auto chosen = f.choose(path, Choice::yes);
    ASSERT_TRUE(chosen) << chosen.error();

    std::string canonical = std::filesystem::canonical(path).string();
    std::string digest = util::sha256_hex(testing::read_file(path));
    // The id hashes owner, canonical path and content digest together, so the same path with new
    // bytes, or the same file for another owner, gets a different id.
    std::string id = util::sha256_hex(kOwner + ":" + canonical + ":" + digest);
    // The name "calc" comes from "calc.bin" without its extension, and the yes answer gives
    // control true.
    json::Value expected = {{"id", id}, {"name", "calc"}, {"path", canonical}, {"sha256", digest}, {"control", true}};
    EXPECT_EQ(*chosen, expected);

    EXPECT_EQ(f.app.dialogs_.last_title, kConfirmTitle);
    // The confirmation text names the program and shows its canonical path, then explains the
    // three answers.
    EXPECT_EQ(f.app.dialogs_.last_message,
              "软件：calc\n" + canonical +
                  "\n\n是：允许打开、读取窗口控件并请求操作。\n否：仅允许打开。\n取消：不授权。\n\n"
                  "窗口读取可能包含当前软件内容；点击、输入等操作仍逐次确认。文件工具的目录权限单独管理；软件窗口并非文"
                  "件系统沙箱。");

    auto file = f.grant_file();
    // One file per owner: "authorized-apps-" plus the owner's sha256 plus ".json".
    EXPECT_EQ(file.filename().string(), "authorized-apps-" + util::sha256_hex(kOwner) + ".json");
    // The exact bytes are pinned: two-space indentation, keys in this order, and no trailing
    // newline.
    EXPECT_EQ(read_file(file), "[\n  {\n    \"id\": \"" + id + "\",\n    \"name\": \"calc\",\n    \"path\": \"" +
                                   canonical + "\",\n    \"sha256\": \"" + digest +
                                   "\",\n    \"control\": true\n  }\n]");
    // A successful write leaves no ".tmp" file beside the grant file.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    auto listed = list_app_grants(f.app, kOwner, "main");
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, json::Value::array({expected}));
}

// Choosing a program again removes its old entry and appends the new one, so first moves behind
// second; answering no stores control false.
TEST(AppGrants, ChoosingAgainReplacesTheGrantAtTheEnd) {
    Fixture f;
    auto first = f.program("first");
    auto second = f.program("second");
    ASSERT_TRUE(f.choose(first, Choice::yes));
    ASSERT_TRUE(f.choose(second, Choice::yes));
    auto again = f.choose(first, Choice::no);
    ASSERT_TRUE(again);
    auto grants = *load_app_grants(f.app, kOwner);
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].name, "second");
    EXPECT_EQ(grants[1].name, "first");
    EXPECT_FALSE(grants[1].control);

    // New bytes give a new id; the old grant is replaced, not kept.
    std::string old_id = grants[1].id;
    // Appending bytes changes the digest and so the id.
    std::ofstream(first, std::ios::app) << "changed";
    auto changed = f.choose(first, Choice::yes);
    ASSERT_TRUE(changed);
    grants = *load_app_grants(f.app, kOwner);
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_NE(grants[1].id, old_id);
    // The old id is gone, not kept beside the new one.
    EXPECT_EQ(find_verified_grant(f.app, kOwner, old_id, false).error(), kGrantNotFound);
}

TEST(AppGrants, CancellingEitherDialogLeavesTheFileUnchanged) {
    Fixture f;
    ASSERT_TRUE(f.choose(f.program("kept"), Choice::yes));
    std::string before = read_file(f.grant_file());

    // A null file-dialog answer stands for closing the dialog; that gives a null result, not an
    // error.
    f.app.dialogs_.programs.push_back(std::nullopt);
    auto no_file = choose_application(f.app, kOwner, "main");
    ASSERT_TRUE(no_file);
    EXPECT_TRUE(no_file->is_null());

    auto cancelled = f.choose(f.program("other"), Choice::cancel);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
    // Neither a closed file dialog nor a cancelled confirmation touches the file.
    EXPECT_EQ(read_file(f.grant_file()), before);
}

// parse_grant_file accepts an array of objects (extra keys ignored) or of five-element arrays. It
// rejects other tops, unclosed input, duplicate keys, a missing or non-boolean control, wrong
// array lengths, trailing text, non-record items and empty text.
TEST(AppGrants, GrantFileReading) {
    const std::string h(64, 'a');
    struct Case {
        std::string text;
        // An empty optional means the text must be rejected as corrupt.
        std::optional<std::size_t> grants;  // nothing: corrupt
    };
    const Case cases[] = {
        {"[]", 0},
        {" [ ] \n", 0},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"/p\",\"sha256\":\"" + h + "\",\"control\":false,\"extra\":1}]", 1},
        {"[[\"a\",\"n\",\"/p\",\"" + h + "\",true]]", 1},
        {"{}", std::nullopt},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"/p\",\"sha256\":\"" + h + "\",\"control\":true}", std::nullopt},
        {"[{\"id\":\"a\",\"id\":\"b\",\"name\":\"n\",\"path\":\"/p\",\"sha256\":\"x\",\"control\":true}]",
         std::nullopt},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"/p\",\"sha256\":\"x\"}]", std::nullopt},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"/p\",\"sha256\":\"x\",\"control\":\"yes\"}]", std::nullopt},
        {"[[\"a\",\"n\",\"/p\",\"x\"]]", std::nullopt},
        {"[[\"a\",\"n\",\"/p\",\"x\",true,1]]", std::nullopt},
        {"[] x", std::nullopt},
        {"[1]", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = parse_grant_file(c.text);
        // Accept or reject must match first; the count is compared only for accepted texts.
        ASSERT_EQ(parsed.has_value(), c.grants.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->size(), *c.grants) << c.text;
        }
    }
}

// Once the file is corrupt, every path answers kGrantFileCorrupt: listing, choosing, revoking,
// verifying, and the launch and inspect policies.
TEST(AppGrants, CorruptFileGivesTheCorruptionTextEverywhere) {
    for (const char* text : {"{}", "[{\"id\":\"a\""}) {
        Fixture f;
        write_file(f.grant_file(), text);
        EXPECT_EQ(list_app_grants(f.app, kOwner, "main").error(), kGrantFileCorrupt);
        EXPECT_EQ(f.choose(f.program("tool"), Choice::yes).error(), kGrantFileCorrupt);
        EXPECT_EQ(revoke_application(f.app, kOwner, "a", "main").error(), kGrantFileCorrupt);
        EXPECT_EQ(find_verified_grant(f.app, kOwner, "a", false).error(), kGrantFileCorrupt);
        for (const char* tool : {"app.launch", "app.inspect"})
            EXPECT_EQ(testing::judge_app_tool(f.app, kOwner, "t", tool, {{"appId", "a"}}), kGrantFileCorrupt);
        // Even a confirmed choice did not overwrite the damaged file.
        EXPECT_EQ(read_file(f.grant_file()), text);
    }
}

// find_verified_grant re-reads the executable on each call; its last argument asks for control,
// which an open-only grant refuses with kOpenOnlyGrant. Ids are looked up only in the asking
// owner's file, so another owner gets kGrantNotFound.
TEST(AppGrants, VerificationFollowsTheExecutableAsItIsNow) {
    Fixture f;
    auto control = f.program("control-app");
    auto open_only = f.program("open-only-app");
    std::string control_id = (*f.choose(control, Choice::yes))["id"];
    std::string open_id = (*f.choose(open_only, Choice::no))["id"];

    EXPECT_TRUE(find_verified_grant(f.app, kOwner, control_id, true));
    EXPECT_TRUE(find_verified_grant(f.app, kOwner, open_id, false));
    EXPECT_EQ(find_verified_grant(f.app, kOwner, open_id, true).error(), kOpenOnlyGrant);
    EXPECT_EQ(find_verified_grant(f.app, kOwner, "unknown", false).error(), kGrantNotFound);
    EXPECT_EQ(find_verified_grant(f.app, "bob", control_id, false).error(), kGrantNotFound);

    // The hash check comes before the control check.
    std::ofstream(open_only, std::ios::app) << "new version";
    // A changed open-only program answers kProgramChanged even when control is asked, which shows
    // the hash is checked before the control flag.
    EXPECT_EQ(find_verified_grant(f.app, kOwner, open_id, true).error(), kProgramChanged);
    EXPECT_EQ(find_verified_grant(f.app, kOwner, open_id, false).error(), kProgramChanged);

    // Replaced by a script, made non-executable, or gone.
    write_file(control, "#!/bin/sh\n");
    // A script now stands at the path, and a removed file gives the same answer.
    EXPECT_EQ(find_verified_grant(f.app, kOwner, control_id, true).error(), kProgramChanged);
    std::filesystem::remove(control);
    EXPECT_EQ(find_verified_grant(f.app, kOwner, control_id, true).error(), kProgramChanged);
}

TEST(AppGrants, RevokingRewritesTheFileAndDropsOnlyThatProgramsObservations) {
    Fixture f;
    std::string a = (*f.choose(f.program("a-app"), Choice::yes))["id"];
    std::string b = (*f.choose(f.program("b-app"), Choice::yes))["id"];
    std::string before = read_file(f.grant_file());

    // Revoking an unknown id succeeds and leaves the file byte for byte as it was.
    ASSERT_TRUE(revoke_application(f.app, kOwner, "not-there", "main"));
    EXPECT_EQ(read_file(f.grant_file()), before);

    auto& store = observation_store(f.app.state());
    {
        // The lock is held only in this block; revoke_application below takes the same store.
        auto map = store.map.lock();
        (**map)["o1"] = AppObservation{1, kOwner, "t", a, "1", {}, 1};
        (**map)["o2"] = AppObservation{1, kOwner, "t", b, "1", {}, 1};
        (**map)["o3"] = AppObservation{1, "bob", "t", a, "1", {}, 1};
    }
    // Only o1 matches both this owner and this grant; o2 belongs to another grant and o3 to
    // another owner, so both stay.
    ASSERT_TRUE(revoke_application(f.app, kOwner, a, "main"));
    auto grants = *load_app_grants(f.app, kOwner);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].id, b);
    auto map = store.map.lock();
    EXPECT_EQ((*map)->count("o1"), 0u);
    EXPECT_EQ((*map)->count("o2"), 1u);
    EXPECT_EQ((*map)->count("o3"), 1u);
}

// With the store poisoned, revoking still removes the grant from the file and only then reports
// kObservationsUnavailable, so the grant file is saved before the observations are touched.
TEST(AppGrants, RevokingWithThePoisonedStoreStillSavesTheFile) {
    Fixture f;
    std::string a = (*f.choose(f.program("a-app"), Choice::yes))["id"];
    observation_store(f.app.state()).map.poison_for_test();
    EXPECT_EQ(revoke_application(f.app, kOwner, a, "main").error(), kObservationsUnavailable);
    EXPECT_TRUE(load_app_grants(f.app, kOwner)->empty());
}

// Whatever stands where the grant file should be and is no grant list
// answers the corruption text at once, for every command and check, now and
// after a restart, and nothing writes over it.
TEST(AppGrants, DamagedOrSpecialGrantFilesAnswerTheCorruptionTextAtOnce) {
    // Each case plants something at the grant file's path that is not a valid grant list.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"truncated", [](const auto& f) { write_file(f, "[{\"id\":\"a\",\"na"); }},
        {"wrong types", [](const auto& f) { write_file(f, "[[\"a\",\"n\",\"/p\",\"x\",\"yes\"]]"); }},
        {"junk", [](const auto& f) { write_file(f, std::string("\0\xffjunk", 6)); }},
        {"a directory",
         [](const auto& f) {
             // Even a directory holding a valid list inside counts as corrupt.
             std::filesystem::create_directories(f);
             write_file(f / "x", "[]");
         }},
        {"a fifo", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const auto& f) { std::filesystem::create_symlink("/dev/zero", f); }},
        {"far too large",
         [](const auto& f) {
             write_file(f, "[");
             // resize_file fills the growth with zero bytes, leaving one byte past
             // kGrantFileMaxBytes.
             std::filesystem::resize_file(f, kGrantFileMaxBytes + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto file = f.grant_file();
        c.plant(file);
        // The planted entry's type is recorded so the end of the case can show nothing replaced
        // it.
        const auto type = std::filesystem::symlink_status(file).type();
        for (int start = 0; start < 2; ++start) {
            // A fresh TestApp over the same data directory acts as a restart, so the answer cannot
            // come only from state held in memory.
            TestApp app{f.data.path()};
            EXPECT_EQ(list_app_grants(app, kOwner, "main").error(), kGrantFileCorrupt);
            EXPECT_EQ(revoke_application(app, kOwner, "a", "main").error(), kGrantFileCorrupt);
            EXPECT_EQ(find_verified_grant(app, kOwner, "a", false).error(), kGrantFileCorrupt);
            // choose goes through the fixture's own app, not the restarted one.
            EXPECT_EQ(f.choose(f.program("tool"), Choice::yes).error(), kGrantFileCorrupt);
        }
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), type);
    }
}

TEST(AppGrants, AFullOrReadOnlyDiskFailsTheChangeAndKeepsTheGrants) {
    varn::testing::SmallDisk disk(64 * 1024);
    // The test needs a small filesystem it can fill and make read-only, and skips where one cannot
    // be mounted.
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    TempDir programs;
    TestApp app{disk.path()};
    auto choose = [&](const std::string& name) {
        app.dialogs_.programs.push_back(copy_program(kElfProgram, programs.path() / name).string());
        app.dialogs_.answers.push_back(Choice::yes);
        return choose_application(app, kOwner, "main");
    };
    std::string a = (*choose("a-app"))["id"];
    const auto file = *app_grant_file_path(app, kOwner);
    const std::string before = read_file(file);
    {
        auto map = observation_store(app.state()).map.lock();
        (**map)["o1"] = AppObservation{1, kOwner, "t", a, "1", {}, 1};
    }

    disk.fill();
    // The failure text is the operating system's message with its error number, passed through
    // unchanged.
    EXPECT_EQ(choose("b-app").error(), "No space left on device (os error 28)");
    EXPECT_EQ(revoke_application(app, kOwner, a, "main").error(), "No space left on device (os error 28)");
    // With .filler removed and the disk made read-only, the next failure comes from the read-only
    // mount instead of lack of space.
    std::filesystem::remove(disk.path() / ".filler");
    disk.set_read_only(true);
    EXPECT_EQ(revoke_application(app, kOwner, a, "main").error(), "Read-only file system (os error 30)");
    disk.set_read_only(false);

    // Nothing of the failed changes shows, now or after a restart.
    EXPECT_EQ(read_file(file), before);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    // The failed revoke kept observation o1, since observations are dropped only after the file is
    // saved.
    EXPECT_EQ((*observation_store(app.state()).map.lock())->count("o1"), 1u);
    TestApp restarted{disk.path()};
    auto listed = list_app_grants(restarted, kOwner, "main");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], a);
    // After the restart, the one grant still lists and still verifies with control.
    EXPECT_TRUE(find_verified_grant(restarted, kOwner, a, true));
}

// A program swapped for a pipe or a device is judged without waiting for a
// writer or reading without end.
TEST(AppGrants, AProgramSwappedForAPipeOrDeviceFailsAtOnce) {
    Fixture f;
    auto program = f.program("tool");
    std::string id = (*f.choose(program, Choice::yes))["id"];
    std::filesystem::remove(program);
    // A FIFO is put in the program's place; opening one for reading could wait for a writer.
    ASSERT_EQ(::mkfifo(program.c_str(), 0700), 0);
    EXPECT_FALSE(is_grantable_program(program));
    EXPECT_EQ(find_verified_grant(f.app, kOwner, id, false).error(), kProgramChanged);
    EXPECT_EQ(f.choose(program, Choice::yes).error(), kNotAProgram);
    std::filesystem::remove(program);
    std::filesystem::create_symlink("/dev/zero", program);
    // A link to /dev/zero gives a file whose reading never ends; it too is refused as changed.
    EXPECT_EQ(find_verified_grant(f.app, kOwner, id, false).error(), kProgramChanged);
}

}  // namespace
}  // namespace varn::applications
