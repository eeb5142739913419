/*
 * Checks a list of texts with a fixed capacity: additions past the size given to the constructor
 * are dropped without raising, lookups compare every byte and the length, and several threads add
 * and look up at once.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "executor/THashList.h"

namespace {

TEST(HashList, FullListKeepsItsFirstEntries) {
    qel::THashList list(2);
    list.add("one");
    list.add("two");
    list.add("three");
    EXPECT_TRUE(list.contains("one"));
    EXPECT_TRUE(list.contains("two"));
    EXPECT_FALSE(list.contains("three"));
}

TEST(HashList, ComparesExactBytes) {
    qel::THashList list(4);
    list.add("ABCDEF");
    list.add("");
    EXPECT_FALSE(list.contains("abcdef"));
    EXPECT_FALSE(list.contains("ABCDE"));
    EXPECT_FALSE(list.contains(std::string("ABCDEF\0", 7)));
    EXPECT_TRUE(list.contains(""));
}

TEST(HashList, ReadersAndWritersShareIt) {
    qel::THashList list(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&list, t] {
            for (int i = 0; i < 16; ++i) {
                const std::string own = std::to_string(t * 1000 + i);
                list.add(own);
                EXPECT_TRUE(list.contains(own));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_TRUE(list.contains(std::to_string(t * 1000 + 15))) << t;
    }
    // Four threads adding 16 different numbers each fill all 64 places, so this text finds no
    // room. Had a race lost an entry, a place would be free here.
    list.add("full");
    EXPECT_FALSE(list.contains("full"));
}

}  // namespace
