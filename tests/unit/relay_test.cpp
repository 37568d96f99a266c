/*
 * Exercises the relay helpers: pairing codes, building a relay and its dial URL, the retry delay
 * sequence, parsing incoming relay messages and pulling text from an engine answer. The remaining
 * tests cover what happens with no live relay. They use loopback port 1 as an address that refuses
 * connections immediately, so send and run are tested without a server. Malformed messages are
 * dropped outright, while a reply body either yields text, possibly empty, or an error that names
 * where reading failed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "harness/relay.hpp"

TEST(Pair, GeneratedCodesUseTheAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string c = quva::harness::randomPairCode();
        ASSERT_EQ(c.size(), 6u);
        // The alphabet has 32 characters and leaves out I, O, 0 and 1.
        EXPECT_EQ(c.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << c;
        seen.insert(c);
    }
    // 32^6 is about 1.07e9 possible codes, so 200 draws rarely repeat; the threshold still allows
    // up to nine duplicates.
    EXPECT_GT(seen.size(), 190u);
}

TEST(Pair, NewRelayCodeAndDialUrl) {
    auto r = quva::harness::newRelay("wss://relay.example/ws//", "abc");
    EXPECT_EQ(r->code, "ABC");
    // Trailing slashes are dropped from the URL, the code is upper-cased, and the dial URL carries
    // role=engine and the code as query parameters. Creating the relay does not connect it.
    EXPECT_EQ(quva::harness::relayDialUrl(*r), "wss://relay.example/ws?role=engine&code=ABC");
    EXPECT_FALSE(r->connected());
    auto g = quva::harness::newRelay("ws://127.0.0.1:1/ws", "");
    // An empty code is replaced by a generated six-character one.
    EXPECT_EQ(g->code.size(), 6u);
}

TEST(Pair, RetryDelaysDoubleWhileBelowThirty) {
    // The last doubling goes from 16 to 32; the delay then stays at 32.
    const unsigned expected[] = {1, 2, 4, 8, 16, 32, 32, 32};
    // The comparison runs before each call, so the first row checks the seed value 1 rather than a
    // result of nextRetryDelay.
    unsigned d = 1;
    for (unsigned want : expected) {
        EXPECT_EQ(d, want);
        d = quva::harness::nextRetryDelay(d);
    }
}

TEST(Pair, ParsesOrDropsRelayMessages) {
    struct Case {
        const char* payload;
        bool kept;
        const char* type;
        const char* id;
    };
    // Absent or null type and id become "", and unknown fields are ignored. Any field of the wrong
    // JSON type, or a messages array holding a non-object, drops the message. So do anything other
    // than a single top-level object, trailing values and truncation.
    const Case cases[] = {
        {R"({"type":"ping","id":"7"})", true, "ping", "7"},
        {R"({"type":"ping"})", true, "ping", ""},
        {R"({"type":"ping","id":null})", true, "ping", ""},
        // Keys match in any letter case; the type's value is compared later, exactly.
        {R"({"TYPE":"ping","Id":"k"})", true, "ping", "k"},
        {R"({"type":"Ping","id":"1"})", true, "Ping", "1"},
        {R"({"id":"1"})", true, "", "1"},
        {R"({"type":"ping","id":"1","extra":[1,{"x":2}]})", true, "ping", "1"},
        {"\t{\"type\":\"models\"}\n", true, "models", ""},
        // Dropped whole.
        {R"({"type":"ping","id":7})", false, "", ""},
        {R"({"type":1})", false, "", ""},
        {R"({"type":"chat","engine_id":true})", false, "", ""},
        {R"({"type":"chat","model":["m"]})", false, "", ""},
        {R"({"type":"chat","messages":"hi"})", false, "", ""},
        {R"({"type":"chat","messages":[{"role":"user","content":1}]})", false, "", ""},
        {R"({"type":"chat","messages":["hi"]})", false, "", ""},
        {R"(["ping"])", false, "", ""},
        {R"("ping")", false, "", ""},
        {"null", false, "", ""},
        {"", false, "", ""},
        {"ping", false, "", ""},
        {R"({"type":"ping"} {"type":"ping"})", false, "", ""},
        {R"({"type":"ping")", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto r = quva::harness::parseRelayRequest(c.payload);
        // ASSERT stops the row before r is dereferenced when its kept status is wrong.
        ASSERT_EQ(r.has_value(), c.kept);
        if (!r) continue;
        EXPECT_EQ(r->type, c.type);
        EXPECT_EQ(r->id, c.id);
    }
}

TEST(Pair, ChatRequestFields) {
    auto r = quva::harness::parseRelayRequest(
        R"({"type":"chat","id":"a","engine_id":"e1","model":"m","messages":[{"role":"user","content":"hi"},null]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->engineId, "e1");
    EXPECT_EQ(r->model, "m");
    ASSERT_TRUE(r->messages);
    ASSERT_EQ(r->messages->size(), 2u);
    // A null entry in messages is kept, so the array still has two elements.
    EXPECT_EQ((*r->messages)[0].at("content"), "hi");

    auto bare = quva::harness::parseRelayRequest(R"({"type":"chat","messages":null})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->messages);  // sent on as JSON null
}

TEST(Pair, ReplyTextOfAnEngineAnswer) {
    struct Case {
        const char* body;
        bool ok;
        const char* textOrError;  // the text, or a part of the error
    };
    // The text is the first choice's message content. An error object, empty or null choices, a
    // null message or a top-level null all give success with empty text. Unlike parseRelayRequest,
    // trailing bytes after the first value are ignored.
    const Case cases[] = {
        {R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})", true, "hi"},
        {R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", true, "one"},
        {R"({"Choices":[{"Message":{"Content":"any case"}}]})", true, "any case"},
        // Only the first JSON value counts.
        {R"({"choices":[{"message":{"content":"a"}}]} trailing <junk>)", true, "a"},
        // An engine's error object: no choices, an empty answer.
        {R"({"error":{"message":"model not found"}})", true, ""},
        {R"({"choices":[]})", true, ""},
        {R"({"choices":null})", true, ""},
        {R"({"choices":[{"message":null}]})", true, ""},
        {"null", true, ""},
        // Not of the expected form.
        {"<html><body>502 Bad Gateway</body></html>", false, "unexpected character '<' at line 1, column 1"},
        {"", false, "unexpected end of JSON input"},
        {R"({"choices":[{"message":{"content":"cut)", false, "unexpected end of JSON input"},
        {R"("text")", false, "expected an object, got string"},
        {R"({"choices":{}})", false, "cannot read \"choices\": expected an array, got object"},
        {R"({"choices":[{"message":{"content":5}}]})", false,
         "cannot read \"choices[0].message.content\": expected a string, got number"},
        // A later choice of the wrong shape spoils the whole reply.
        {R"({"choices":[{"message":{"content":"a"}},{"message":"b"}]})", false,
         "cannot read \"choices[1].message\": expected an object, got string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = quva::harness::relayReplyText(c.body);
        // Printing either the text or the error makes a failing row show what actually came back.
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.errorText());
        if (c.ok) {
            EXPECT_EQ(*r, c.textOrError);
        } else {
            // Only a fragment of the error text is required, so surrounding wording can change
            // without breaking the table.
            EXPECT_NE(r.errorText().find(c.textOrError), std::string::npos) << r.errorText();
        }
    }
}

TEST(Pair, SendWithoutConnectionFails) {
    auto r = quva::harness::newRelay("ws://127.0.0.1:1/ws", "X");
    auto st = r->send(R"({"type":"pong"})");
    // Sending on a relay that was never run fails with a fixed message.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.errorText(), "relay not connected");
}

TEST(Pair, RunReturnsWhenStoppedWhileRetrying) {
    // Port 1 on loopback refuses at once, so the loop is in its retry wait.
    auto r = quva::harness::newRelay("ws://127.0.0.1:1/ws", "X");
    std::atomic<bool> stop{false};
    std::atomic<int> dials{0};
    // run executes on another thread. Its first callback counts calls and reports whether to stop;
    // waiting for three calls means the loop has gone round at least twice before stop is set.
    auto done = std::async(std::launch::async, [&] {
        r->run([&] { ++dials; return stop.load(); }, [](std::string_view) {});
    });
    // The 30-second bounds only stop a broken loop from hanging the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (dials.load() < 3 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    // A future from std::async blocks in its destructor until the task ends, so if run never
    // returns, the test stalls even after this assertion fails.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Refused dials leave the relay unconnected after run returns.
    EXPECT_FALSE(r->connected());
}
