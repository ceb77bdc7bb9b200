// Reading the application tools' inputs: only the record's keys, or an array
// in declaration order, with the reader's own error texts.
#include "applications/inputs.hpp"
#include "support/reader_table.hpp"

#include <gtest/gtest.h>

namespace varn::applications {
namespace {

using test::parse_input;
using test::run_reader_table;

TEST(ToolInputs, AppAndActInputs) {
    // A null processId reads the same as an absent one.
    auto none = app_input_from_json(parse_input(R"({"appId":"a","processId":null})"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->processId);
    // The array form is positional, and trailing optional fields may be left out.
    auto one = app_input_from_json(parse_input(R"(["a"])"));
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->processId);
    // Each row gives input and expected error, nullptr meaning accepted. processId must fit u32.
    // Fields are read in input order: with appId first its type error wins, with the unknown key
    // first that one does.
    run_reader_table(
        app_input_from_json,
        {
            {R"({"appId":"a","processId":4294967295})", nullptr},
            {R"({"appId":"a","processId":4294967296})", "invalid value: integer `4294967296`, expected u32"},
            {R"({"appId":5,"zz":1})", "invalid type: integer `5`, expected a string"},
            {R"({"Zz":1,"appId":5})", "unknown field `Zz`, expected `appId` or `processId`"},
        });
    // elementId must be an integer, and the array form needs all five fields.
    run_reader_table(act_input_from_json,
                     {
                         {R"({"appId":"a","observationId":"o","elementId":3,"action":"invoke"})", nullptr},
                         {R"({"appId":"a","observationId":"o","elementId":"3","action":"invoke"})",
                          "invalid type: string \"3\", expected u64"},
                         {"{}", "missing field `appId`"},
                         {R"(["a","o",1])", "invalid length 3, expected struct ActInput with 5 elements"},
                     });
}

}  // namespace
}  // namespace varn::applications
