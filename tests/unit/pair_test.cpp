/*
 * Checks that random pairing codes are six characters from a fixed alphabet and almost always
 * distinct. It also checks that newRelay uppercases a given code or generates one when the code is
 * empty, and that relayDialURL builds the engine dial address from it.
 */
#include <gtest/gtest.h>

#include <set>

#include "harness/pair.hpp"

TEST(Pair, GeneratedCodesUseTheAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string c = quva::randomPairCode();
        ASSERT_EQ(c.size(), 6u);
        EXPECT_EQ(c.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << c;
        seen.insert(c);
    }
    EXPECT_GT(seen.size(), 190u);
}

TEST(Pair, NewRelayCodeAndDialURL) {
    auto r = quva::newRelay("wss://relay.example/ws//", "abc");
    EXPECT_EQ(r->code, "ABC");
    EXPECT_EQ(quva::relayDialURL(*r), "wss://relay.example/ws?role=engine&code=ABC");
    EXPECT_EQ(r->conn, nullptr);
    auto g = quva::newRelay("ws://127.0.0.1:1/ws", "");
    EXPECT_EQ(g->code.size(), 6u);
}
