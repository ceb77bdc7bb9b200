// The ledger's direct reader: from the file's text straight into the task map.
#include "agent_runtime/records.hpp"
#include "agent_runtime/records_internal.hpp"

#include "json/number.hpp"
#include "json/serde.hpp"
#include "json/text.hpp"
#include "util/state_file.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

namespace varn::agent_runtime {

namespace {

// A repeated key is refused inside the record objects of the ledger (task,
// call, request, result); elsewhere (the map of tasks, the map of calls and
// the free values held in records) the later member wins.
bool refuse_ledger_duplicate(json::ObjectPath path, std::string_view) {
    if (path.size() == 1) return true;                        // a task
    if (path.size() < 3 || path[1] != "calls") return false;  // the task map, a task's result
    if (path.size() == 3) return true;                        // a call
    if (path.size() == 4) return path[3] == "request" || path[3] == "result";
    return false;
}

// Reads the ledger text straight into the records, without a tree of the
// whole document: the file can run to hundreds of megabytes, and a tree of
// it costs many times that. A tool's output is checked to be valid JSON and,
// when it is already in the compact form that json::dump writes (always so
// for our own saves), kept as the very bytes of the file. A record written
// as an array, which our writer never does, is read through the JSON layer,
// exactly as the tree readers of records.cpp read it.
//
// From a file, the text is read only as far as the reader has come (the
// file's bytes come in steps that double): a file that is not a ledger is
// refused at its first bytes, and one that goes wrong after a good start
// costs memory for the part read, not for the whole file.
//
// The rules are the JSON layer's: whitespace only SP/HT/CR/LF, strings of
// valid UTF-8 with proper escapes, nesting below the ledger's depth limit
// counted from the outer object, a key repeated inside a record refused and
// elsewhere the later member winning.
class LedgerReader {
public:
    explicit LedgerReader(std::string_view text) : s_(text) {}
    // Outputs of at least kShareBytes keep referring to `owner`'s bytes:
    // smaller ones are copied, so that a few small outputs do not keep a
    // large file's bytes alive.
    explicit LedgerReader(std::shared_ptr<const std::string> owner) : s_(*owner), owner_(std::move(owner)) {}
    explicit LedgerReader(util::StateFileStream& source) : source_(&source) {}

    std::expected<NativeTaskStore, std::string> run() {
        NativeTaskStore store;
        ws();
        if (!at('{')) return std::unexpected(failure("expected a map of tasks"));
        const bool ok = members(0, [&](std::string key) {
            NativeTask task;
            if (!task_record(key, task)) return false;
            if (task.id != key) return fail("task `" + task.id + "` filed under `" + key + "`");
            for (const auto& [callId, call] : task.calls) {
                if (call.request.callId != callId)
                    return fail("call `" + call.request.callId + "` filed under `" + callId + "`");
            }
            store.insert_or_assign(std::move(key), std::move(task));
            return true;
        });
        if (!ok) return std::unexpected(error_);
        ws();
        if (have(1)) return std::unexpected(failure(json::kTrailingCharacters));
        if (source_ && source_->state().status != util::StateFileStatus::ok)
            return std::unexpected(source_->state().reason);
        return store;
    }

private:
    // Depths of the records, counted as the JSON layer counts them.
    static constexpr std::size_t kTaskDepth = 2, kCallDepth = 4, kCallPartDepth = 5;

    static constexpr std::size_t kShareBytes = 4096;
    // The first step read from a file; each later one reads as much as is there.
    static constexpr std::size_t kFirstStep = 64 << 10;
    // A token that breaks off this close to the end of what is read may
    // only be cut by it (a UTF-8 sequence, an escape): read on and try again.
    static constexpr std::size_t kEdgeBytes = 16;

    std::string_view s_;  // what is read so far
    std::shared_ptr<const std::string> owner_;
    util::StateFileStream* source_ = nullptr;
    std::size_t pos_ = 0;
    std::string error_;
    std::vector<std::string> path_;  // keys leading to the record being read
    bool blanks_ = false;            // a blank between tokens was skipped: not json::dump's form

    std::string failure(std::string message) {
        fail(std::move(message));
        return error_;
    }
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message) + " at byte " + std::to_string(pos_);
        return false;
    }
    // Reads on until `want` bytes are there; false when the file ends first.
    // The bytes read never move once the source is settled; before that
    // they may, so nothing keeps a view of them across this call, only
    // positions.
    bool read_more(std::size_t want) {
        if (!source_ || source_->ended()) return false;
        source_->read_to(std::max({want, 2 * s_.size(), kFirstStep}));
        s_ = source_->text();
        if (source_->settled() && !owner_) owner_ = source_->bytes();
        return s_.size() >= want;
    }
    // At least `n` bytes from pos_ on.
    bool have(std::size_t n) { return pos_ + n <= s_.size() || read_more(pos_ + n); }
    void ws() {
        const std::size_t start = pos_;
        while (have(1) && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
        if (pos_ != start) blanks_ = true;
    }
    bool at(char c) { return have(1) && s_[pos_] == c; }
    bool literal(std::string_view word) {
        if (!have(word.size()) || s_.substr(pos_, word.size()) != word) return fail(json::kExpectedValue);
        pos_ += word.size();
        return true;
    }

    // The members of the object at pos_ (at depth `depth` + 1): `on_member`
    // is called with each key, positioned at its value, and must read it.
    // `canonical` (when given) is cleared by a key that json::dump would
    // escape differently.
    template <typename F>
    bool members(std::size_t depth, F&& on_member, bool* canonical = nullptr) {
        bool empty = false;
        if (!open(depth, '}', empty)) return false;
        if (empty) return true;
        for (;;) {
            ws();
            if (!at('"')) return fail(json::kKeyNotString);
            std::string key;
            if (!string(key, canonical)) return false;
            ws();
            if (!at(':')) return fail(json::kExpectedColon);
            ++pos_;
            ws();
            if (!on_member(std::move(key))) return false;
            bool more = false;
            if (!next('}', more)) return false;
            if (!more) return true;
        }
    }

    // Enters the container at pos_ (at depth `depth` + 1); `empty` when it
    // closes at once.
    bool open(std::size_t depth, char close, bool& empty) {
        if (depth + 1 >= kLedgerDepthLimit) return fail(json::kRecursionLimit);
        ++pos_;
        ws();
        empty = at(close);
        if (empty) ++pos_;
        return true;
    }

    // After a member or element: a ',' (`more`) or the container's end.
    bool next(char close, bool& more) {
        ws();
        more = at(',');
        if (more || at(close)) {
            ++pos_;
            return true;
        }
        return fail(close == '}' ? json::kExpectedCommaOrBrace : json::kExpectedCommaOrBracket);
    }

    // ---- Validation ----------------------------------------------------

    // Moves past the value at pos_, whose container (if it is one) sits at
    // depth `depth` + 1. `canonical` is cleared when json::dump would write
    // the value differently.
    bool scan(std::size_t depth, bool& canonical) {
        if (!have(1)) return fail(json::kValueEof);
        switch (s_[pos_]) {
            case '{': {
                std::string last;
                bool first = true;
                return members(
                    depth,
                    [&](std::string key) {
                        // json::dump writes members in byte order of their keys, once each.
                        if (!first && key <= last) canonical = false;
                        first = false;
                        last = std::move(key);
                        return scan(depth + 1, canonical);
                    },
                    &canonical);
            }
            case '[': {
                bool empty = false;
                if (!open(depth, ']', empty)) return false;
                if (empty) return true;
                for (;;) {
                    ws();
                    if (!scan(depth + 1, canonical)) return false;
                    bool more = false;
                    if (!next(']', more)) return false;
                    if (!more) return true;
                }
            }
            case '"':
                return string_bytes(canonical, nullptr);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number(canonical);
        }
    }

    // Validates the string at pos_ and moves past it. `plain` (when given)
    // tells whether its bytes are the decoded text as they stand (no escape).
    bool string_bytes(bool& canonical, bool* plain) {
        struct Check {
            bool& canonical;
            bool escaped = false;
            void text(const char*, std::size_t) {}
            void escape(const json::StringEscape& e) {
                escaped = true;
                if (!json::is_dump_escape(e)) canonical = false;
            }
        };
        const std::size_t start = pos_;
        for (;;) {
            Check check{canonical};
            const char* fault = json::read_string(s_, pos_, check);
            if (fault && pos_ + kEdgeBytes >= s_.size() && read_more(s_.size() + 1)) {
                pos_ = start;
                continue;
            }
            if (fault) return fail(fault);
            if (plain) *plain = !check.escaped;
            return true;
        }
    }

    // Validates the number at pos_ and moves past it.
    bool number(bool& canonical) {
        const std::size_t start = pos_;
        if (have(1) && !at('-') && (s_[pos_] < '0' || s_[pos_] > '9')) return fail(json::kExpectedValue);
        json::NumberToken number = json::scan_number(s_, pos_);
        // A number that runs to the end of what is read may go on past it.
        while (number.end >= s_.size() && read_more(s_.size() + 1)) number = json::scan_number(s_, start);
        pos_ = number.end;
        if (number.fault) return fail(number.fault);
        const std::string_view text = s_.substr(start, pos_ - start);
        json::Number value;
        if (!json::number_value(text, number.is_float, value)) {
            pos_ = start;
            return fail(json::kNumberOutOfRange);
        }
        // An integer is written back digit for digit; a float (also "-0" and
        // integers beyond 64 bits) in its shortest form, with ".0" on whole
        // numbers.
        if (canonical && value.kind == json::Number::Kind::floating) {
            char buf[64];
            char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value.d);
            canonical = std::string_view(buf, static_cast<std::size_t>(end - buf)) == text;
        }
        return true;
    }

    // ---- Fields --------------------------------------------------------

    bool string(std::string& out, bool* canonical_out = nullptr) {
        if (!at('"')) return fail("invalid type: expected a string");
        const std::size_t start = pos_;
        bool canonical = true, plain = true;
        if (!string_bytes(canonical, &plain)) return false;
        if (canonical_out && !canonical) *canonical_out = false;
        if (plain) {
            out.assign(s_.data() + start + 1, pos_ - start - 2);
            return true;
        }
        auto v = json::parse(s_.substr(start, pos_ - start));
        if (!v) return fail(v.error().message);
        out = std::move(v->get_ref<std::string&>());
        return true;
    }

    bool optional_string(std::optional<std::string>& out) {
        return nullable(out, [&](std::string& text) { return string(text); });
    }

    bool boolean(bool& out) {
        if (at('t')) {
            out = true;
            return literal("true");
        }
        if (at('f')) {
            out = false;
            return literal("false");
        }
        return fail("invalid type: expected a boolean");
    }

    // An integer field: digits only, as our writer puts them.
    template <typename Int>
    bool integer(Int& out, std::string_view expected) {
        const std::size_t start = pos_;
        bool canonical = true;
        if (!at('-') && !(have(1) && s_[pos_] >= '0' && s_[pos_] <= '9'))
            return fail("invalid type: expected " + std::string(expected));
        if (!number(canonical)) return false;
        const std::string_view digits = s_.substr(start, pos_ - start);
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits == "-0")
            return fail("invalid value: expected " + std::string(expected));
        return true;
    }

    // Any value, as a json::Value built by the JSON layer from its bytes.
    bool value(std::size_t depth, json::Value& out) {
        const std::size_t start = pos_;
        bool canonical = true;
        if (!scan(depth, canonical)) return false;
        json::ParseOptions options;
        options.max_depth = kLedgerDepthLimit - depth;
        auto v = json::parse(s_.substr(start, pos_ - start), options);
        if (!v) return fail(v.error().message);
        out = std::move(*v);
        return true;
    }

    // Any value, kept as compact text: the file's own bytes when they are
    // already in that form.
    bool stored(std::size_t depth, StoredJson& out) {
        const std::size_t start = pos_;
        bool canonical = true;
        blanks_ = false;
        if (!scan(depth, canonical)) return false;
        const std::string_view bytes = s_.substr(start, pos_ - start);
        if (canonical && !blanks_) {
            out = owner_ && bytes.size() >= kShareBytes ? StoredJson::from_compact_slice(owner_, bytes)
                                                        : StoredJson::from_compact_text(std::string(bytes));
            return true;
        }
        json::ParseOptions options;
        options.max_depth = kLedgerDepthLimit - depth;
        auto v = json::parse(bytes, options);
        if (!v) return fail(v.error().message);
        out = StoredJson(*v);
        return true;
    }

    // ---- Records -------------------------------------------------------

    // A field seen twice in one record object is refused; a missing required one too.
    struct Seen {
        std::uint32_t bits = 0;
        bool first(std::size_t k) {
            const std::uint32_t bit = 1u << k;
            const bool fresh = (bits & bit) == 0;
            bits |= bit;
            return fresh;
        }
        bool has(std::size_t k) const { return (bits >> k) & 1u; }
    };

    template <std::size_t N>
    bool record_object(std::size_t depth, const std::array<std::string_view, N>& keys, std::uint32_t required,
                       bool skip_unknown, const auto& read_field) {
        Seen seen;
        std::vector<std::string> skipped;
        const bool ok = members(depth, [&](std::string key) {
            const auto k = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
            if (k == N) {
                if (!skip_unknown) return fail(json::unknown_field(key, keys));
                if (std::find(skipped.begin(), skipped.end(), key) != skipped.end())
                    return fail(json::duplicate_field(key));
                skipped.push_back(key);
                bool canonical = true;
                return scan(depth + 1, canonical);
            }
            if (!seen.first(k)) return fail(json::duplicate_field(key));
            return read_field(k);
        });
        if (!ok) return false;
        for (std::size_t k = 0; k < N; ++k) {
            if (((required >> k) & 1u) && !seen.has(k)) return fail(json::missing_field(keys[k]));
        }
        return true;
    }

    // A record that is not written as an object: through the JSON layer, with
    // the duplicate rule of its place in the ledger.
    template <typename Reader>
    bool through_tree(std::size_t depth, const Reader& read) {
        const std::size_t start = pos_;
        bool canonical = true;
        if (!scan(depth, canonical)) return false;
        json::ParseOptions options;
        options.max_depth = kLedgerDepthLimit - depth;
        options.refuse_duplicate = [this](json::ObjectPath inner, std::string_view key) {
            std::vector<std::string_view> full(path_.begin(), path_.end());
            full.insert(full.end(), inner.begin(), inner.end());
            return refuse_ledger_duplicate(full, key);
        };
        auto v = json::parse(s_.substr(start, pos_ - start), options);
        if (!v) return fail(v.error().text());
        if (auto f = read(*v)) return fail(*f);
        return true;
    }

    // A record written as an array, read by its tree reader `from_value`.
    template <typename T, typename FromValue>
    bool tree_record(std::size_t depth, T& out, FromValue from_value) {
        return through_tree(depth, [&](const json::Value& v) -> json::Fault {
            auto read = from_value(v);
            if (!read) return read.error();
            out = std::move(*read);
            return std::nullopt;
        });
    }

    // null, or what `read` reads into the emplaced value.
    template <typename T, typename Read>
    bool nullable(std::optional<T>& out, Read read) {
        if (at('n')) {
            out.reset();
            return literal("null");
        }
        out.emplace();
        return read(*out);
    }

    struct PathGuard {
        std::vector<std::string>& path;
        PathGuard(std::vector<std::string>& p, std::string key) : path(p) { path.push_back(std::move(key)); }
        ~PathGuard() { path.pop_back(); }
    };

    // The task, its status judged once the whole record is read.
    bool task_record(const std::string& key, NativeTask& t) {
        std::string status;
        if (!task_fields(key, t, status)) return false;
        auto known = task_status_from_text(status);
        if (!known) return fail("unknown task status `" + status + "`");
        t.status = *known;
        return true;
    }

    bool task_fields(const std::string& key, NativeTask& t, std::string& status) {
        PathGuard guard(path_, key);
        if (!at('{'))
            return tree_record(kTaskDepth - 1, t,
                               [&](const json::Value& v) { return detail::task_from_json(v, status); });
        static constexpr std::array<std::string_view, 8> keys{"id",          "goal",  "owner",  "status",
                                                              "currentStep", "calls", "result", "updatedAt"};
        constexpr std::uint32_t required = 0b10101111;
        return record_object(kTaskDepth - 1, keys, required, true, [&](std::size_t k) {
            switch (k) {
                case 0:
                    return string(t.id);
                case 1:
                    return string(t.goal);
                case 2:
                    return string(t.owner);
                case 3:
                    return string(status);
                case 4:
                    return optional_string(t.currentStep);
                case 5:
                    return calls(t.calls);
                case 6:
                    return nullable(t.result, [&](json::Value& v) { return value(kTaskDepth, v); });
                default:
                    return integer(t.updatedAt, "u64");
            }
        });
    }

    bool calls(std::map<std::string, SavedCall>& out) {
        if (!at('{')) return fail("invalid type: expected a map");
        PathGuard guard(path_, "calls");
        std::map<std::string, SavedCall> read;
        const bool ok = members(kTaskDepth, [&](std::string key) {
            SavedCall call;
            if (!call_record(key, call)) return false;
            read.insert_or_assign(std::move(key), std::move(call));
            return true;
        });
        if (!ok) return false;
        out = std::move(read);
        return true;
    }

    bool call_record(const std::string& key, SavedCall& c) {
        PathGuard guard(path_, key);
        if (!at('{')) return tree_record(kCallDepth - 1, c, detail::saved_call_from_json);
        static constexpr std::array<std::string_view, 4> keys{"request", "decision", "running", "result"};
        return record_object(kCallDepth - 1, keys, 0b0101, true, [&](std::size_t k) {
            switch (k) {
                case 0:
                    return request_record(c.request);
                case 1:
                    return nullable(c.decision, [&](bool& b) { return boolean(b); });
                case 2:
                    return boolean(c.running);
                default:
                    return nullable(c.result, [&](ToolResult& r) { return result_record(r); });
            }
        });
    }

    bool request_record(ToolCall& call) {
        PathGuard guard(path_, "request");
        if (!at('{')) return tree_record(kCallPartDepth - 1, call, tool_call_from_json);
        static constexpr std::array<std::string_view, 4> keys{"taskId", "callId", "name", "input"};
        return record_object(kCallPartDepth - 1, keys, 0b1111, false, [&](std::size_t k) {
            switch (k) {
                case 0:
                    return string(call.taskId);
                case 1:
                    return string(call.callId);
                case 2:
                    return string(call.name);
                default:
                    return value(kCallPartDepth, call.input);
            }
        });
    }

    bool result_record(ToolResult& r) {
        PathGuard guard(path_, "result");
        if (!at('{')) return tree_record(kCallPartDepth - 1, r, tool_result_from_json);
        static constexpr std::array<std::string_view, 9> keys{"taskId", "callId", "name",     "success", "output",
                                                              "error",  "path",   "exitCode", "metadata"};
        constexpr std::uint32_t required = 0b100011111;
        return record_object(kCallPartDepth - 1, keys, required, true, [&](std::size_t k) {
            switch (k) {
                case 0:
                    return string(r.taskId);
                case 1:
                    return string(r.callId);
                case 2:
                    return string(r.name);
                case 3:
                    return boolean(r.success);
                case 4:
                    return stored(kCallPartDepth, r.output);
                case 5:
                    return nullable(r.error, [&](json::Value& v) { return value(kCallPartDepth, v); });
                case 6:
                    return optional_string(r.path);
                case 7:
                    return nullable(r.exitCode, [&](std::int32_t& n) { return integer(n, "i32"); });
                default:
                    return value(kCallPartDepth, r.metadata);
            }
        });
    }
};

}  // namespace

std::expected<NativeTaskStore, std::string> native_task_store_from_json_text(std::string_view text) {
    return LedgerReader(text).run();
}

std::expected<NativeTaskStore, std::string> native_task_store_from_json_text(std::shared_ptr<const std::string> text) {
    return LedgerReader(std::move(text)).run();
}

std::expected<NativeTaskStore, std::string> native_task_store_from_stream(util::StateFileStream& file) {
    return LedgerReader(file).run();
}

}  // namespace varn::agent_runtime
