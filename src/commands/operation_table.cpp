/*
 * Implements the table's lookups and operation swaps; each refusal throws std::logic_error naming
 * the command.
 */
#include "commands/operation_table.hpp"

#include <stdexcept>

namespace varn {

namespace {

[[noreturn]] void refuse(std::string_view name, std::string_view why) {
    throw std::logic_error("operation table: `" + std::string(name) + "` " + std::string(why));
}

}  // namespace

// Each row is compared with every row before it, so a repeated name is refused when the table is
// built.
OperationTable::OperationTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (rows_[i].name == rows_[j].name) refuse(rows_[i].name, "has two rows");
}

// A linear scan returning the first row whose name matches.
const CommandRow* OperationTable::find(std::string_view name) const {
    for (const CommandRow& row : rows_)
        if (row.name == name) return &row;
    return nullptr;
}

std::vector<std::string_view> OperationTable::names() const {
    std::vector<std::string_view> out;
    out.reserve(rows_.size());
    for (const CommandRow& row : rows_) out.push_back(row.name);
    return out;
}

// The copy keeps each row's readers; every operation becomes one with an empty function.
OperationTable OperationTable::unavailable() const {
    OperationTable out = *this;
    for (CommandRow& row : out.rows_) row.operation = row.operation->unavailable();
    return out;
}

// with() returns null when `op` holds another std::function type, which becomes a logic_error
// here.
void OperationTable::replace_erased(std::string_view name, const std::any& op) {
    for (CommandRow& row : rows_) {
        if (row.name != name) continue;
        auto replaced = row.operation->with(op);
        if (!replaced) refuse(name, "takes another operation type");
        row.operation = std::move(replaced);
        return;
    }
    refuse(name, "is not a command");
}

// Returns the address of the row's std::function; the template operation() casts it back to its
// type.
const void* OperationTable::function_of(std::string_view name, const std::type_info& type) const {
    const CommandRow* row = find(name);
    if (row == nullptr) refuse(name, "is not a command");
    const void* function = row->operation->function(type);
    if (function == nullptr) refuse(name, "has another operation type");
    return function;
}

}  // namespace varn
