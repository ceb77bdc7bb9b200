// Reading the file tools' inputs: only the record's keys, or an array in
// declaration order, with the reader's own error texts.
#include "folder_access/inputs.hpp"
#include "support/reader_table.hpp"

#include <gtest/gtest.h>

namespace varn::folder_access {
namespace {

using test::run_reader_table;

// In each table row, nullptr means the input must be accepted; otherwise the exact error text is
// expected. Keys are case-sensitive, an unknown key fails even next to a valid path, the array
// form must hold exactly one element, and a bare string is refused.
TEST(ToolInputs, PathAndWriteInputs) {
    run_reader_table(path_input_from_json,
                     {
                         {R"({"path":"/a"})", nullptr},
                         {R"(["/a"])", nullptr},
                         {R"({"path":"/a","Path":"/b"})", "unknown field `Path`, expected `path`"},
                         {R"({"PATH":"/a"})", "unknown field `PATH`, expected `path`"},
                         {"[]", "invalid length 0, expected struct PathInput with 1 element"},
                         {R"(["/a","/b"])", "invalid length 2, expected fewer elements in array"},
                         {R"({"path":null})", "invalid type: null, expected a string"},
                         {"{}", "missing field `path`"},
                         {R"("/a")", "invalid type: string \"/a\", expected struct PathInput"},
                     });
    // WriteInput takes path and content, and an empty content is accepted. Its array form must
    // carry both values, so a single element fails on length.
    run_reader_table(write_input_from_json,
                     {
                         {R"({"path":"p","content":""})", nullptr},
                         {R"({"path":"p"})", "missing field `content`"},
                         {R"(["p"])", "invalid length 1, expected struct WriteInput with 2 elements"},
                     });
}

}  // namespace
}  // namespace varn::folder_access
