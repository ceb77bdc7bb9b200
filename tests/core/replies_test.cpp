// Reply encodings and the one-shot responder.
#include "call_fixture.hpp"
#include "core/replies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace varn {
namespace {

TEST(Replies, EachKindIsCompactJson) {
    EXPECT_EQ(reply_none(), "null");
    EXPECT_EQ(reply_text("data:image/png;base64,AA=="), R"("data:image/png;base64,AA==")");
    EXPECT_EQ(reply_text("第一行\n\"引号\"\t"), "\"第一行\\n\\\"引号\\\"\\t\"");
    EXPECT_EQ(reply_text_list({}), "[]");
    EXPECT_EQ(reply_text_list({"/b", "/a"}), R"(["/b","/a"])");  // list order, not sorted
    EXPECT_EQ(reply_text("/home/u/文档"), R"("/home/u/文档")");
    // A JSON value built natively: every object's keys in ascending byte order,
    // floats stay floats.
    json::Value v = {{"status", "pending"}, {"id", "t1"}, {"nested", {{"b", 1.0}, {"B", nullptr}, {"a", {1, 2}}}}};
    EXPECT_EQ(reply_json(v), R"({"id":"t1","nested":{"B":null,"a":[1,2],"b":1.0},"status":"pending"})");
    // A record the module wrote keeps its field order.
    EXPECT_EQ(reply_record(JsonText{R"({"name":"a","path":"/a","is_dir":false,"size":3})"}),
              R"({"name":"a","path":"/a","is_dir":false,"size":3})");
}

TEST(Replies, InvalidUtf8InATextIsReplacedNotFatal) {
    EXPECT_EQ(reply_text(std::string("a\xff") + "b"),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

TEST(Replies, SendCommandResponseEncodesFailureAsJsonString) {
    testing::AnswerLog log;
    Responder r = log.responder();
    EXPECT_TRUE(send_command_response(r, std::unexpected(std::string("任务状态不可用"))));
    EXPECT_FALSE(send_command_response(r, std::string("null")));
    auto all = log.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].answer.ok);
    EXPECT_EQ(all[0].answer.json, "\"任务状态不可用\"");
}

TEST(Responder, FirstAnswerWinsAcrossThreadsAndCopies) {
    for (int round = 0; round < 20; ++round) {
        testing::AnswerLog log;
        Responder r = log.responder();
        std::atomic<int> accepted{0};
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([copy = r, i, &accepted] {
                if (copy.succeed(std::to_string(i))) accepted.fetch_add(1);
            });
        }
        threads.clear();
        EXPECT_EQ(accepted.load(), 1);
        EXPECT_EQ(log.count(), 1u);
        EXPECT_TRUE(r.answered());
    }
}

TEST(Responder, AnswerDeliveredOnTheAnsweringThreadOutsideTheLock) {
    // A delivery that answers the same responder again (a re-entrant page
    // callback) must neither deadlock nor deliver twice.
    std::vector<std::string> seen;
    Responder* self = nullptr;
    Responder r([&](Answer a) {
        seen.push_back(a.json);
        EXPECT_FALSE(self->fail("again"));
    });
    self = &r;
    EXPECT_TRUE(r.succeed("1"));
    EXPECT_EQ(seen, std::vector<std::string>{"1"});
    Responder nowhere;
    EXPECT_TRUE(nowhere.fail("dropped"));
    EXPECT_TRUE(nowhere.answered());
}

}  // namespace
}  // namespace varn
