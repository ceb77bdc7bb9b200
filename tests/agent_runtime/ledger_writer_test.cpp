// The ledger's text writer against a reference built from json::dump, over
// randomized task maps: the bytes must not change when the writer does.
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/records.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

namespace varn::agent_runtime {
namespace {

// ---- Reference: every field through json::dump, in declaration order ----

std::string ref(const json::Value& v) { return json::dump(v); }
// A plain string is wrapped in json::Value so that its escaping, including how invalid UTF-8 is
// replaced, comes from the JSON layer and not from the writer under test.
std::string ref(const std::string& s) { return json::dump(json::Value(s)); }
// A tool's output is held as json::dump's text from the start.
std::string ref(const StoredJson& v) { return std::string(v.text()); }
// An absent optional writes the literal null and a present one writes its value, so the key is
// always written and never left out.
std::string ref_opt(const std::optional<std::string>& s) { return s ? ref(*s) : "null"; }
std::string ref_opt(const std::optional<json::Value>& v) { return v ? ref(*v) : "null"; }

// Keys are spelled out in declaration order (taskId, callId, name, input), which is the order the
// writer must keep; json::dump of a whole object sorts its keys instead.
std::string ref_call(const ToolCall& c) {
    return "{\"taskId\":" + ref(c.taskId) + ",\"callId\":" + ref(c.callId) + ",\"name\":" + ref(c.name) +
           ",\"input\":" + ref(c.input) + "}";
}

// exitCode goes through json::Value, so an int32 edge such as -2147483648 is formatted by the JSON
// layer; success is written as a bare literal because a bool has only two forms.
std::string ref_result(const ToolResult& r) {
    return "{\"taskId\":" + ref(r.taskId) + ",\"callId\":" + ref(r.callId) + ",\"name\":" + ref(r.name) +
           ",\"success\":" + (r.success ? "true" : "false") + ",\"output\":" + ref(r.output) +
           ",\"error\":" + ref_opt(r.error) + ",\"path\":" + ref_opt(r.path) +
           ",\"exitCode\":" + (r.exitCode ? json::dump(json::Value(*r.exitCode)) : "null") +
           ",\"metadata\":" + ref(r.metadata) + "}";
}

// Walks the map in its own iteration order, which is the order the writer must use for task ids
// and for call ids within each task.
std::string ref_store(const NativeTaskStore& store) {
    std::string out = "{";
    for (const auto& [id, t] : store) {
        // Before the first task, out holds only the opening brace, so a size above one means a
        // task was already written and a comma is due.
        if (out.size() > 1) out += ',';
        out += ref(id) + ":{\"id\":" + ref(t.id) + ",\"goal\":" + ref(t.goal) + ",\"owner\":" + ref(t.owner) +
               ",\"status\":" + "\"" + std::string(status_text(t.status)) + "\"" +
               ",\"currentStep\":" + ref_opt(t.currentStep) + ",\"calls\":{";
        // Plays the same role for calls that the size check plays for tasks, since out is already
        // long at this point.
        bool first = true;
        for (const auto& [callId, c] : t.calls) {
            if (!first) out += ',';
            first = false;
            // decision has three states: null when unset, otherwise true or false; result is null
            // while the call has no result.
            out += ref(callId) + ":{\"request\":" + ref_call(c.request) +
                   ",\"decision\":" + (c.decision ? (*c.decision ? "true" : "false") : "null") +
                   ",\"running\":" + (c.running ? "true" : "false") +
                   ",\"result\":" + (c.result ? ref_result(*c.result) : "null") + "}";
        }
        // updatedAt is a uint64 and may be its maximum, so it goes through json::Value to get the
        // integer form the JSON layer gives.
        out += "},\"result\":" + ref_opt(t.result) + ",\"updatedAt\":" + json::dump(json::Value(t.updatedAt)) + "}";
    }
    return out + "}";
}

// ---- Random task maps ---------------------------------------------------

class Gen {
public:
    // Each seed fixes the whole random sequence, so the seed printed by a failing assertion
    // rebuilds the same maps.
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // Returns a value in 0..n-1, both ends included; every caller passes an n of at least one, and
    // an n of one always yields 0.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
    bool coin() { return below(2) == 0; }
    // Casts one of the underlying values 0..6 to TaskStatus.
    TaskStatus any_status() { return static_cast<TaskStatus>(below(7)); }

    // Pieces chosen to land escapes, multi-byte sequences and invalid bytes
    // at every offset of the writer's 8-byte plain-run scan.
    std::string text() {
        static const char* const kPieces[] = {
            "a",
            "plain text ",
            "0123456789abcdefghij",
            "\"",
            "\\",
            "/",
            "\x7F",
            "\b",
            "\f",
            "\n",
            "\r",
            "\t",
            "\xC2\x80",
            "\xDF\xBF",
            "\xE0\xA0\x80",
            "\xED\x9F\xBF",
            "\xEE\x80\x80",
            "\xEF\xBF\xBF",
            "\xF0\x90\x80\x80",
            "\xF4\x8F\xBF\xBF",
            "中文",
            "é",
            // Invalid: lone continuation, overlongs, surrogates, above U+10FFFF, bytes never valid, truncations.
            "\x80",
            "\xBF",
            "\xC0\x80",
            "\xC1\xBF",
            "\xE0\x80\x80",
            "\xE0\x9F\xBF",
            "\xED\xA0\x80",
            "\xED\xBF\xBF",
            "\xF0\x80\x80\x80",
            "\xF0\x8F\xBF\xBF",
            "\xF4\x90\x80\x80",
            "\xF5\x80\x80\x80",
            "\xFE",
            "\xFF",
            "\xC3",
            "\xE4\xB8",
            "\xF0\x9F\x98",
            "\xC3(",
            "\xE4\xB8(",
        };
        // kCount counts table entries; the three choices past it in pick draw bytes from
        // elsewhere.
        constexpr std::size_t kCount = sizeof kPieces / sizeof kPieces[0];
        std::string s;
        // Zero to eleven pieces, so about one text in twelve is empty.
        const std::uint64_t pieces = below(12);
        for (std::uint64_t i = 0; i < pieces; ++i) {
            // A pick beyond the table adds one of three extras: at kCount one control byte, at
            // kCount+1 any byte, and at kCount+2 a run of 0..39 copies of one uppercase letter.
            const std::uint64_t pick = below(kCount + 3);
            if (pick < kCount)
                s += kPieces[pick];
            else if (pick == kCount)
                s += static_cast<char>(below(0x20));  // any control byte
            else if (pick == kCount + 1)
                s += static_cast<char>(below(256));  // any byte
            else
                s += std::string(below(40), static_cast<char>('A' + below(26)));
        }
        return s;
    }

    // Mostly valid: the common case must take the fast path and still match.
    std::string clean_text() {
        std::string s;
        // Up to 29 units. One in six is a three-byte CJK character, one in six a quote that needs
        // escaping, and four in six a printable ASCII byte from 0x20 to 0x7E (0x20 plus 0..94).
        // That byte can itself be a quote or a backslash.
        const std::uint64_t n = below(30);
        for (std::uint64_t i = 0; i < n; ++i) {
            switch (below(6)) {
                case 0:
                    s += "中";
                    break;
                case 1:
                    s += '"';
                    break;
                default:
                    s += static_cast<char>(0x20 + below(0x5F));
            }
        }
        return s;
    }

    // One text in three comes from text(), with its invalid bytes; the other two come from
    // clean_text().
    std::string any_text() { return below(3) == 0 ? text() : clean_text(); }

    json::Value number() {
        // The fixed doubles include both signed zeros, the largest magnitudes, the smallest
        // subnormal, NaN and infinity; whatever the JSON layer writes for each one, the writer
        // must write too.
        static const double kFloats[] = {1.0,
                                         -0.0,
                                         0.0,
                                         1e300,
                                         -1e-300,
                                         0.1,
                                         5e-324,
                                         std::numeric_limits<double>::max(),
                                         std::numeric_limits<double>::lowest(),
                                         123456789012345680.0,
                                         1e16,
                                         1e15,
                                         1e-5,
                                         1e-4,
                                         std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity()};
        // Six cases: a table float, any 64-bit pattern read as a double, a random int64 divided by
        // 1..1000 to give fractions, uint64 edges or random values, int64 edges or random values,
        // and small negative integers.
        switch (below(6)) {
            case 0:
                return json::Value(kFloats[below(std::size(kFloats))]);
            case 1:
                return json::Value(std::bit_cast<double>(rng_()));  // any bit pattern, NaNs included
            case 2:
                return json::Value(static_cast<double>(static_cast<std::int64_t>(rng_())) / (1 + below(1000)));
            case 3: {
                static const std::uint64_t kEdges[] = {
                    0, 1, 9, 10, 4294967295u, 9007199254740993u, std::numeric_limits<std::uint64_t>::max()};
                return json::Value(coin() ? kEdges[below(std::size(kEdges))] : rng_());
            }
            case 4: {
                static const std::int64_t kEdges[] = {-1, -9, -10, std::numeric_limits<std::int64_t>::min(),
                                                      std::numeric_limits<std::int64_t>::max()};
                return json::Value(coin() ? kEdges[below(std::size(kEdges))] : static_cast<std::int64_t>(rng_()));
            }
            default:
                // below gives 0..999999, so the result runs from -1 down to -1000000 and is never
                // zero.
                return json::Value(-static_cast<std::int64_t>(below(1000000)) - 1);
        }
    }

    // At depth zero only choices 0..4 remain, and all of them are scalars, so recursion stops;
    // value(4) nests containers at most four deep, each holding up to four elements.
    json::Value value(int depth) {
        switch (below(depth > 0 ? 7 : 5)) {
            case 0:
                return json::Value(nullptr);
            case 1:
                return json::Value(coin());
            case 2:
            case 3:
                return number();
            case 4:
                return json::Value(any_text());
            case 5: {
                json::Value a = json::Value::array();
                const std::uint64_t n = below(5);
                for (std::uint64_t i = 0; i < n; ++i) a.push_back(value(depth - 1));
                return a;
            }
            default: {
                json::Value o = json::Value::object();
                const std::uint64_t n = below(5);
                // Keys come from any_text(), so when a key repeats, the member keeps the later
                // value.
                for (std::uint64_t i = 0; i < n; ++i) o[any_text()] = value(depth - 1);
                return o;
            }
        }
    }

    std::optional<std::string> opt_text() { return coin() ? std::optional(any_text()) : std::nullopt; }
    std::optional<json::Value> opt_value() { return coin() ? std::optional(value(4)) : std::nullopt; }

    // Fields follow ToolCall's aggregate order (taskId, callId, name, input), matching ref_call.
    ToolCall call() { return ToolCall{any_text(), any_text(), any_text(), value(4)}; }

    // Starts from new_tool_result so the ids and name come from a fresh call, then overwrites
    // every other field with random content.
    ToolResult result() {
        ToolResult r = new_tool_result(call());
        r.success = coin();
        r.output = value(4);
        r.error = opt_value();
        r.path = opt_text();
        // exitCode stays empty half the time. When it is set, half the time it is an int32 edge,
        // and otherwise it is a random draw converted to int32.
        if (coin()) {
            static const std::int32_t kCodes[] = {0, 1, -1, std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()};
            r.exitCode = coin() ? kCodes[below(std::size(kCodes))] : static_cast<std::int32_t>(rng_());
        }
        // metadata is either a random value of depth three, which need not be an object, or an
        // empty object.
        r.metadata = coin() ? value(3) : json::Value::object();
        return r;
    }

    NativeTaskStore store() {
        NativeTaskStore s;
        // Up to seven tasks with up to three calls each. Map keys are drawn apart from the ids
        // inside, so a key need not equal the task's id or the call's callId, and a repeated key
        // replaces the earlier entry.
        const std::uint64_t tasks = below(8);
        for (std::uint64_t i = 0; i < tasks; ++i) {
            // Aggregate order is id, goal, owner, status, currentStep, calls, result, updatedAt,
            // the same order ref_store writes; updatedAt is the uint64 maximum half the time.
            NativeTask t{
                any_text(), any_text(), any_text(),  any_status(),
                opt_text(), {},         opt_value(), coin() ? std::numeric_limits<std::uint64_t>::max() : rng_()};
            const std::uint64_t calls = below(4);
            for (std::uint64_t c = 0; c < calls; ++c) {
                SavedCall saved;
                saved.request = call();
                // decision is unset one time in three; otherwise it is true or false with equal
                // chance.
                saved.decision = below(3) == 0 ? std::nullopt : std::optional(coin());
                saved.running = coin();
                if (coin()) saved.result = result();
                t.calls[any_text()] = std::move(saved);
            }
            s[any_text()] = std::move(t);
        }
        return s;
    }

private:
    // mt19937_64 gives 64-bit draws, which number(), exitCode and updatedAt use directly.
    std::mt19937_64 rng_;
};

// Each of the 400 seeds builds a fresh generator and checks one store, one call and one result;
// ASSERT stops at the first mismatch, and the streamed seed names it.
TEST(LedgerWriter, RandomTaskMapsMatchTheJsonLayerByteForByte) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        Gen gen(seed);
        const NativeTaskStore store = gen.store();
        ASSERT_EQ(native_task_store_to_json_text(store), ref_store(store)) << "seed " << seed;
        const ToolCall call = gen.call();
        ASSERT_EQ(tool_call_to_json_text(call), ref_call(call)) << "seed " << seed;
        const ToolResult result = gen.result();
        ASSERT_EQ(tool_result_to_json_text(result), ref_result(result)) << "seed " << seed;
    }
}

TEST(LedgerWriter, AppendsToAReusedBufferOfAnySize) {
    Gen gen(7);
    // Stores from one generator are merged until the map holds at least 40 tasks, since one
    // gen.store() adds at most seven.
    NativeTaskStore big;
    while (big.size() < 40) big.merge(gen.store());
    NativeTaskStore small = gen.store();
    // small always holds task "x", so it is never empty even when gen.store() returns no tasks.
    small["x"] = NativeTask{"x", "g", "o", TaskStatus::pending, std::nullopt, {}, std::nullopt, 1};

    // One buffer across saves, as the ledger keeps it: a large save leaves
    // spare capacity, and a smaller one after it must end exactly at its size.
    std::string buffer;
    // clear() keeps the capacity, so the second and fourth saves write into a buffer larger than
    // they need.
    for (const NativeTaskStore* store : {&big, &small, &big, &small}) {
        buffer.clear();
        native_task_store_to_json_text(buffer, *store);
        ASSERT_EQ(buffer, ref_store(*store));
    }
    // Appending keeps what is already there.
    buffer = "prefix:";
    // The writer appends after "prefix:" and does not replace what the buffer holds.
    native_task_store_to_json_text(buffer, small);
    EXPECT_EQ(buffer, "prefix:" + ref_store(small));
    const ToolCall call = gen.call();
    const ToolResult result = gen.result();
    // Two writers append into one buffer, as when a reply array is built; the expected text has no
    // closing bracket because none is appended.
    std::string reply = "[";
    tool_call_to_json_text(reply, call);
    reply += ',';
    tool_result_to_json_text(reply, result);
    EXPECT_EQ(reply, "[" + ref_call(call) + "," + ref_result(result));
}

TEST(LedgerWriter, LongStringsGrowTheBufferMidString) {
    // Strings far larger than the buffer's first allocation, with escapes
    // (which expand six-fold) and invalid bytes near the end, where a
    // fallback must undo what was already written.
    const std::string controls(20000, '\x01');
    std::string mixed;
    // Of the 6000 pieces, every third (2000) holds a quote, a three-byte character and a newline;
    // the other 4000 are nine plain letters.
    for (int i = 0; i < 6000; ++i) mixed += i % 3 == 0 ? "\"中\n" : "abcdefghi";
    // Sixty thousand plain bytes come before the invalid sequence, so they are already copied when
    // it is reached.
    const std::string late_invalid = std::string(60000, 'x') + "\xED\xA0\x80" + "\n";
    for (const std::string* s : std::initializer_list<const std::string*>{&controls, &mixed, &late_invalid}) {
        // The string is the taskId and both elements of the input array; callId and name stay
        // short.
        const ToolCall call{*s, "c", "n", json::Value::array({*s, *s})};
        EXPECT_EQ(tool_call_to_json_text(call), ref_call(call));
        NativeTaskStore store;
        // The same string is the map key, id, goal, currentStep and result, so one task carries it
        // five times.
        store[*s] = NativeTask{*s, *s, "o", TaskStatus::running, *s, {}, json::Value(*s), 2};
        // The buffer starts with '#' so that every growth happens after content that is already
        // there.
        std::string buffer = "#";
        native_task_store_to_json_text(buffer, store);
        EXPECT_EQ(buffer, "#" + ref_store(store));
    }
}

TEST(LedgerWriter, ASavedLargeMapIsWrittenInPartsWithTheSameBytes) {
    // Large enough that the first save makes the task texts in parts across
    // threads (on a machine with more than one core); the file must still
    // read as one text.
    Gen gen(11);
    // Stores from Gen(11) are merged until at least 1100 tasks exist.
    NativeTaskStore store;
    while (store.size() < 1100) store.merge(gen.store());
    test::TempDir dir("varn-ledger-writer");
    // The file uses the ledger's own file name inside the temporary directory.
    const std::filesystem::path ledger = dir.path() / std::string(kLedgerFileName);

    for (int save = 0; save < 2; ++save) {  // the second save joins the texts the first one kept
        // Both saves must leave exactly ref_store's text in the file.
        ASSERT_TRUE(commit_native_task_store_at(ledger, store, {}).has_value());
        ASSERT_EQ(test::read_file(ledger), ref_store(store));
    }
    NativeTaskStore few;
    // few holds a copy of the first task only; after the large map is saved, the file must then
    // hold only this one task's text, with nothing of the larger save left after it.
    few.insert(*store.begin());
    ASSERT_TRUE(test::save_store(ledger, few).has_value());
    EXPECT_EQ(test::read_file(ledger), ref_store(few));
}

// A save writes each task from the text it kept since the task last changed,
// and large outputs from where they lie: after any sequence of changes, each
// committed with the task it changed, the file holds exactly the writer's
// bytes for the whole map.
TEST(LedgerWriter, KeptTaskTextsWriteTheWholeMapsBytesAfterEachChange) {
    test::TempDir dir;
    test::TestApp app(dir / "data");
    Gen gen(23);
    NativeTaskStore store;
    while (store.size() < 12) store.merge(gen.store());
    // Outputs on both sides of the size from which they are written in place,
    // with escapes and characters beyond ASCII.
    const auto large = [&](std::size_t n) {
        // Repeats an 11-byte piece and cuts it to n bytes. 64 is five pieces plus 9 bytes, 300000
        // is 27272 pieces plus 8 bytes, and 5000 is 454 pieces plus 6 bytes, so no size used here
        // splits the three-byte character.
        std::string text;
        while (text.size() < n) text += "第 \"row\"\n\t";
        return StoredJson(json::Value(text.substr(0, n)));
    };
    // k alternates the two sizes in iteration order, so a map with at least two results gets both.
    int k = 0;
    for (auto& [id, task] : store)
        for (auto& [callId, call] : task.calls)
            if (call.result) call.result->output = large(k++ % 2 == 0 ? 64 : 300000);
    const auto on_disk = [&] { return test::read_file(app.ledger()); };

    // The first commit names no changed task; every later commit names the one task that round
    // changed.
    ASSERT_TRUE(commit_native_task_store(app, store, ""));
    ASSERT_EQ(on_disk(), ref_store(store));
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The task index comes from the same generator that built the map, so every round is
        // reproducible.
        auto it = std::next(store.begin(), static_cast<long>(gen.below(store.size())));
        NativeTask& task = it->second;
        // Rounds rotate through four changes: the status, a new call with a result, the task's
        // result, and clearing all calls.
        switch (round % 4) {
            case 0:
                task.status = gen.any_status();
                break;
            case 1: {
                SavedCall call;
                call.request = gen.call();
                call.result = gen.result();
                // Rounds 1, 9, 17 and so on get a 5000-byte output; the other case-1 rounds get a
                // 10-byte one.
                call.result->output = large(round % 8 == 1 ? 5000 : 10);
                task.calls[gen.any_text()] = std::move(call);
                break;
            }
            case 2:
                task.result = gen.value(3);
                break;
            default:
                task.calls.clear();
                break;
        }
        ASSERT_TRUE(commit_native_task_store(app, store, it->first));
        ASSERT_EQ(on_disk(), ref_store(store));
    }
    // A copy keeps no texts of its own: its changes never reach the original's.
    NativeTaskStore copy = store;
    TaskStatus& changed = copy.begin()->second.status;
    // Sets the copy's first status to whichever of failed or cancelled it is not, so the copy
    // always differs from the original.
    changed = changed == TaskStatus::failed ? TaskStatus::cancelled : TaskStatus::failed;
    ASSERT_TRUE(commit_native_task_store(app, copy, ""));
    EXPECT_EQ(on_disk(), ref_store(copy));
    // Committing the unchanged original afterwards must bring back its own bytes, not the copy's.
    ASSERT_TRUE(commit_native_task_store(app, store, ""));
    EXPECT_EQ(on_disk(), ref_store(store));
}

}  // namespace
}  // namespace varn::agent_runtime
