#pragma once
// The operation table: one row per page command, holding its name, where it
// runs, the readers of its arguments in reading order, and the operation they
// feed. The dispatcher handles exactly the names of its table, so a command
// exists by having a row and nowhere else.
//
// A row reads every argument before its operation runs; the first refused
// argument answers the call with the reader's text and the operation is not
// called. A row whose operation is missing answers kNotAvailable after its
// arguments were read, never a made-up success.
#include "core/app.hpp"
#include "core/command_args.hpp"
#include "core/replies.hpp"
#include "json/json.hpp"

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace varn {

// On the caller's thread (answered when the dispatcher returns), as a task on
// the application's worker pool (answered from there), or ordered: on the
// one thread of a named lane, after every call of that lane that came before
// it (answered from there). A lane keeps the order in which the page sent
// its commands without holding the caller's thread while they run.
enum class Runs { inline_call, task, ordered };

// Where a row runs: a Runs, and for in_order the lane's name.
struct Where {
    Where(Runs r) : runs(r) {}  // NOLINT(google-explicit-constructor): a plain Runs reads as itself
    Runs runs;
    std::string_view lane;
};

inline Where in_order(std::string_view lane) {
    Where where(Runs::ordered);
    where.lane = lane;
    return where;
}

// An arm's reply: encoded, or nothing when the operation answers the call
// itself later.
using ArmReply = std::optional<EncodedReply>;

// Reply kinds by the operation's result type. One template rather than
// overloads, so no result converts into another kind's result type.
template <typename T>
EncodedReply encode_reply(Result<T>&& r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<T>) {
        return reply_none();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return reply_text(*r);
    } else if constexpr (std::is_same_v<T, FolderList>) {
        return reply_text_list(*r);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return *r ? reply_text(**r) : reply_none();
    } else if constexpr (std::is_same_v<T, json::Value>) {
        return reply_json(*r);
    } else {
        static_assert(std::is_same_v<T, JsonText>, "no reply kind for this result type");
        return reply_record(*r);
    }
}

// The argument readers of a row. Each gives the operation one parameter of
// type `param`, or fails with the text the page receives.
namespace arg {

// A payload argument under `key`, read by one of the argument readers.
template <typename T, Result<T> (*Read)(std::string_view command, std::string_view key, const CommandCall& call)>
struct keyed {
    std::string_view key;
    using param = T;
    Result<T> read(std::string_view command, const CommandCall& call) const { return Read(command, key, call); }
};

using text = keyed<std::string, command_arg_string>;
using optional_text = keyed<std::optional<std::string>, command_arg_optional_string>;
using flag = keyed<bool, command_arg_bool>;
using text_list = keyed<std::vector<std::string>, command_arg_string_list>;
using optional_json = keyed<std::optional<json::Value>, command_arg_optional_json>;

// A record under `key`, read by its module's own reader (a function from the
// JSON value to Result<T>): the operation gets the record. The table knows
// no record type; a row names the reader, as in
//   arg::record{"request", agent_runtime::tool_call_from_json}
template <typename T>
struct record {
    std::string_view key;
    Result<T> (*reader)(const json::Value&);
    using param = T;
    Result<T> read(std::string_view command, const CommandCall& call) const {
        return command_arg_record(command, key, call, reader);
    }
};
template <typename T>
record(std::string_view, Result<T> (*)(const json::Value&)) -> record<T>;

// The same check, but the operation gets the value as the page sent it: for
// a module that reads the record again itself (its record may point into
// the value, which the call keeps alive while the operation runs).
template <typename T>
struct checked_value {
    std::string_view key;
    Result<T> (*reader)(const json::Value&);
    using param = json::Value;
    Result<json::Value> read(std::string_view command, const CommandCall& call) const {
        auto found = command_arg_lookup(command, key, call);
        if (!found) return std::unexpected(std::move(found.error()));
        if (auto read = reader(**found); !read) return std::unexpected(invalid_args_text(key, command, read.error()));
        return **found;
    }
};
template <typename T>
checked_value(std::string_view, Result<T> (*)(const json::Value&)) -> checked_value<T>;

// The implicit arguments; none of them reads the payload.
struct window_label {
    using param = WindowLabel;
    Result<WindowLabel> read(std::string_view, const CommandCall& call) const {
        return get_invoking_webview_window(call);
    }
};

struct app_handle {
    using param = App&;
    Result<std::reference_wrapper<App>> read(std::string_view, const CommandCall& call) const {
        return std::ref(app_handle_from_webview(call));
    }
};

struct app_state {
    using param = AppState&;
    Result<std::reference_wrapper<AppState>> read(std::string_view, const CommandCall& call) const {
        return std::ref(app_state_command_arg(call));
    }
};

// The operation answers later through this callback (a picker that must not
// block the main loop); the value is encoded like a result, and the call's
// responder keeps the answer to one.
template <typename T>
struct answer_later {
    using param = std::function<void(Result<T>)>;
    Result<param> read(std::string_view, const CommandCall& call) const {
        Responder responder = call.responder;
        return param(
            [responder](Result<T> value) { send_command_response(responder, encode_reply(std::move(value))); });
    }
};

inline constexpr window_label window{};
inline constexpr app_handle app{};
inline constexpr app_state state{};
template <typename T>
inline constexpr answer_later<T> answer{};

}  // namespace arg

// A row's readers bound to its operation, with the operation's type erased.
class Operation {
public:
    virtual ~Operation() = default;
    // Reads the arguments and calls the operation; what the operation throws
    // passes through to the dispatcher.
    virtual ArmReply run(std::string_view command, const CommandCall& call) const = 0;
    // The same readers before a missing operation.
    virtual std::shared_ptr<const Operation> unavailable() const = 0;
    // The same readers before `op`; null unless `op` holds a std::function of
    // this operation's type.
    virtual std::shared_ptr<const Operation> with(const std::any& op) const = 0;
    // The std::function the row calls, when `type` is its type; else null.
    virtual const void* function(const std::type_info& type) const = 0;
};

template <typename R, typename... Readers>
class BoundOperation final : public Operation {
public:
    using Function = std::function<R(typename Readers::param...)>;

    BoundOperation(std::tuple<Readers...> readers, Function op) : readers_(std::move(readers)), op_(std::move(op)) {}

    ArmReply run(std::string_view command, const CommandCall& call) const override {
        std::tuple<std::optional<typename decltype(std::declval<const Readers&>().read(command, call))::value_type>...>
            values;
        std::optional<std::string> refused;
        auto read_one = [&](const auto& reader, auto& slot) {
            auto got = reader.read(command, call);
            if (!got) {
                refused = std::move(got.error());
                return false;
            }
            slot.emplace(std::move(*got));
            return true;
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)(read_one(std::get<I>(readers_), std::get<I>(values)) && ...);
        }
        (std::index_sequence_for<Readers...>{});
        if (refused) return EncodedReply(std::unexpected(std::move(*refused)));
        if (!op_) return EncodedReply(std::unexpected(std::string(kNotAvailable)));
        return std::apply(
            [&](auto&... value) -> ArmReply {
                if constexpr (std::is_void_v<R>) {
                    op_(std::move(*value)...);
                    return std::nullopt;
                } else {
                    return encode_reply(op_(std::move(*value)...));
                }
            },
            values);
    }

    std::shared_ptr<const Operation> unavailable() const override {
        return std::make_shared<const BoundOperation>(readers_, Function());
    }

    std::shared_ptr<const Operation> with(const std::any& op) const override {
        const auto* function = std::any_cast<Function>(&op);
        if (function == nullptr) return nullptr;
        return std::make_shared<const BoundOperation>(readers_, *function);
    }

    const void* function(const std::type_info& type) const override {
        return type == typeid(Function) ? &op_ : nullptr;
    }

private:
    std::tuple<Readers...> readers_;
    Function op_;
};

struct CommandRow {
    std::string_view name;  // matched byte for byte
    Runs runs;
    std::shared_ptr<const Operation> operation;
    std::string_view lane;  // ordered rows only
};

// An operation named with its result type, for a row that one build lacks
// the operation of: `built<R>(op)` where the build has it (R must be what
// `op` returns), `not_built<R>` where it does not. The row keeps its name and
// readers in every build; without an operation it answers kNotAvailable once
// its arguments were read.
template <typename R, typename F = void>
struct Declared {
    using result = R;
    F op;
};
template <typename R>
struct Declared<R, void> {
    using result = R;
};

template <typename R, typename F>
Declared<R, F> built(F op) {
    return {std::move(op)};
}
template <typename R>
inline constexpr Declared<R> not_built{};

namespace detail {

template <typename T>
inline constexpr bool is_declared = false;
template <typename R, typename F>
inline constexpr bool is_declared<Declared<R, F>> = true;

template <typename... Readers, typename Op>
CommandRow make_row(std::string_view name, Where where, std::tuple<Readers...> readers, Op op) {
    if constexpr (is_declared<Op>) {
        using R = typename Op::result;
        using Bound = BoundOperation<R, Readers...>;
        typename Bound::Function function;
        if constexpr (requires { op.op; }) {
            static_assert(std::is_same_v<std::invoke_result_t<decltype(op.op)&, typename Readers::param...>, R>,
                          "built<R>: R is not what the operation returns");
            function = std::move(op.op);
        }
        return {name, where.runs, std::make_shared<const Bound>(std::move(readers), std::move(function)), where.lane};
    } else {
        using R = std::invoke_result_t<Op&, typename Readers::param...>;
        using Bound = BoundOperation<R, Readers...>;
        return {name, where.runs,
                std::make_shared<const Bound>(std::move(readers), typename Bound::Function(std::move(op))), where.lane};
    }
}

}  // namespace detail

// One row: the command's name, where it runs, its argument readers in
// reading order, and last the operation, called with what they read.
template <typename... Parts>
CommandRow command(std::string_view name, Where where, Parts... parts) {
    static_assert(sizeof...(Parts) >= 1, "a row ends with its operation");
    constexpr std::size_t kReaders = sizeof...(Parts) - 1;
    auto all = std::make_tuple(std::move(parts)...);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return detail::make_row(name, where, std::make_tuple(std::get<I>(all)...), std::move(std::get<kReaders>(all)));
    }
    (std::make_index_sequence<kReaders>{});
}

class OperationTable {
public:
    OperationTable() = default;
    explicit OperationTable(std::vector<CommandRow> rows);

    // The row of the name, matched byte for byte; null when there is none.
    const CommandRow* find(std::string_view name) const;
    std::span<const CommandRow> rows() const { return rows_; }
    std::vector<std::string_view> names() const;

    // The same rows, every operation missing: each command answers
    // kNotAvailable once its arguments were read.
    OperationTable unavailable() const;

    // Puts `op` in place of the operation of `name` (drivers and tests); its
    // parameters and result must be the row's. Throws std::logic_error for an
    // unknown name or another type.
    template <typename F>
    void replace(std::string_view name, F op) {
        std::function function(std::move(op));
        replace_erased(name, std::any(std::move(function)));
    }

    // The operation of `name` as the row calls it. Throws std::logic_error
    // for an unknown name or another type.
    template <typename Signature>
    const std::function<Signature>& operation(std::string_view name) const {
        return *static_cast<const std::function<Signature>*>(function_of(name, typeid(std::function<Signature>)));
    }

private:
    void replace_erased(std::string_view name, const std::any& op);
    const void* function_of(std::string_view name, const std::type_info& type) const;

    std::vector<CommandRow> rows_;
};

}  // namespace varn
